# Sourced by every test script. Re-runs the calling script in a network
# namespace of its own, holding only its loopback, where nothing it starts can
# reach this machine's network, whatever the code under test computes; and,
# unless the script set isolated_display=none first, on an Xvfb display of its
# own. Without root, which the namespace needs, the script is skipped (CTest's
# code 77) rather than run in the machine's own network.
if [[ ${TOLVANE_ISOLATED:-} != 1 ]]; then
  if ((EUID != 0)); then
    echo "SKIP: this test may only run in a network namespace of its own, which needs root"
    exit 77
  fi
  export TOLVANE_ISOLATED=1
  if [[ ${isolated_display:-} == none ]]; then
    exec unshare -n "$0" "$@"
  fi
  exec unshare -n xvfb-run --auto-servernum \
    --server-args "-screen 0 800x600x24 -dpi 96 -nolisten tcp" "$0" "$@"
fi
ip link set lo up
