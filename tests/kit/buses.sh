# shellcheck shell=bash
# Sourced after x_session.sh by the scripts that show the program to a
# screen reader: a session bus and an accessibility bus of the script's own
# (session_bus, accessibility_bus 1|0), as a desktop has them, and nothing
# of the user's. Skips the script (77) where AT-SPI's pieces are missing.
launcher=/usr/libexec/at-spi-bus-launcher
[[ -x $launcher ]] || {
  echo "SKIP: no $launcher (at-spi2-core)"
  exit 77
}
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || {
  echo "SKIP: no pyatspi (python3-pyatspi)"
  exit 77
}
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
# No gsettings backend to read or write: the launcher's settings are its
# options.
export GSETTINGS_BACKEND=memory
unset AT_SPI_BUS_ADDRESS NO_AT_BRIDGE

# A session bus that starts no services of its own: the test starts the
# accessibility bus itself, with its own options.
cat >"$work/session.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
session_bus() { # starts a session bus of the test's own
  rm -f "$work/bus.address"
  dbus-daemon --config-file="$work/session.conf" --nofork --print-address=3 --print-pid=4 \
    3>"$work/bus.address" 4>"$work/bus.pid" 2>"$work/bus.log" &
  wait_for 5 test -s "$work/bus.address" || fail "the session bus never started"
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
  bus_pid=$(cat "$work/bus.pid")
}

accessibility_bus() { # 1|0: whether accessibility is on
  "$launcher" --launch-immediately --a11y="$1" --screen-reader=0 >"$work/launcher.log" 2>&1 &
  launcher_pid=$!
  has_a11y_bus() {
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
      >/dev/null
  }
  wait_for 5 has_a11y_bus || fail "the accessibility bus never started: $(cat "$work/launcher.log")"
}

