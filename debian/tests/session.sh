# Sourced by each test: runs it again in a network namespace of its own, where
# nothing the program sends can leave loopback, and on an Xvfb display of its
# own; then the source tree's helpers for driving the window. The program is
# the installed one, or TOLVANE_PROGRAM.
# As root the namespace is made directly; otherwise inside a user namespace
# of the test's own, where the user is root.
if [[ ${TOLVANE_ISOLATED:-} != 1 ]]; then
  export TOLVANE_ISOLATED=1
  as_root=()
  ((EUID == 0)) || as_root=(--map-root-user)
  me=session && source "$(dirname "$0")/../../scripts/lib.sh"
  exec unshare "${as_root[@]}" --net "${xvfb[@]}" "$0" "$@"
fi
ip link set lo up
source "$(dirname "$0")/../../tests/x_session.sh"
# No session bus, unless a test starts its own: without an address, libdbus
# would start one on the test's display, which outlives the program.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tolvane-tests-no-session-bus
tolvane=${TOLVANE_PROGRAM:-/usr/bin/tolvane}
# Another architecture's package runs under its emulator, named here with
# its options: TOLVANE_EMULATOR="qemu-aarch64 -L /".
read -r -a emulator <<<"${TOLVANE_EMULATOR:-}"
# The children of a window in the order the program made them: Tk stacks each
# new widget above the ones made before it in the same parent, and the X
# server lists children from the bottom of the stack up. Its own structure,
# not its sizes or places, tells each widget.
made_in_order() { # WINDOW
  /usr/bin/python3 - "$1" <<'PYTHON'
import sys
from Xlib import display

window = display.Display().create_resource_object("window", int(sys.argv[1], 0))
for child in window.query_tree().children:
    print(hex(child.id))
PYTHON
}
