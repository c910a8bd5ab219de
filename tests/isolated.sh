# Sourced by every test script. Re-runs the calling script in a network
# namespace of its own, holding only its loopback, where nothing it starts can
# reach this machine's network, whatever the code under test computes; and,
# unless the script set isolated_display=none first, on an Xvfb display of its
# own. Without root, in a user namespace of its own too, in which its user is
# root and may make that namespace; where neither is to be had, the script is
# skipped (CTest's code 77) rather than run in the machine's own network.
# The X servers it starts put their sockets in a /tmp/.X11-unix of its own,
# so that no display number is taken from, or by, another test's server, and
# compile their keymaps (as root, in /var/lib/xkb) in a tmpfs of its own.
if [[ ${TOLVANE_ISOLATED:-} != 1 ]]; then
  own=(unshare --net --mount)
  if ((EUID != 0)); then
    own=(unshare --map-root-user --net --mount)
    if ! "${own[@]}" true 2>/dev/null; then
      echo "SKIP: this test may only run in a network namespace of its own, which needs root or a user namespace of its own"
      exit 77
    fi
  fi
  export TOLVANE_ISOLATED=1
  own+=(sh -c 'mkdir -p -m 1777 /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix &&
    { [ ! -d /var/lib/xkb ] || mount -t tmpfs -o mode=755 tmpfs /var/lib/xkb; } && exec "$@"' isolated)
  if [[ ${isolated_display:-} == none ]]; then
    exec "${own[@]}" "$0" "$@"
  fi
  me=isolated && source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
  exec "${own[@]}" "${xvfb[@]}" "$0" "$@"
fi
ip link set lo up
# No session bus, unless the script starts its own: without an address,
# libdbus would start one on the display (dbus-launch --autolaunch), which
# outlives the program and writes under $HOME; and the user's own, on a
# desktop, is not the tests' to use.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tolvane-tests-no-session-bus
