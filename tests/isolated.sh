# Sourced by the scripts that start the real program. Re-runs the calling
# script in a network namespace of its own, where the program cannot reach
# this machine's network, on an Xvfb display of its own; without root, which
# the namespace needs, the script is skipped (CTest's code 77).
if [[ ${TOLVANE_ISOLATED:-} != 1 ]]; then
  if ((EUID != 0)); then
    echo "SKIP: the program may only run in a network namespace of its own, which needs root"
    exit 77
  fi
  export TOLVANE_ISOLATED=1
  exec unshare -n xvfb-run --auto-servernum \
    --server-args "-screen 0 800x600x24 -dpi 96 -nolisten tcp" "$0" "$@"
fi
ip link set lo up
