#!/usr/bin/env bash
# What a screen reader meets: the real program on a session bus and an
# accessibility bus of the test's own, read and worked by the test kit's
# AT-SPI client (kit/atspi_client.py), as assistive technology reads and
# works it. Then accessibility off, turned on later, and buses that are
# missing, die, or are sent nonsense.
#
# Usage: accessible.sh TOLVANE FAKE_SERVER CLOSE_WINDOW CASE, where CASE is
#   on        the tree, clicks that reach the player, refusals, focus,
#             announcements, nonsense calls
#   later     off as the program starts, turned on while it runs; and
#             the accessibility bus started, on, after the program
#   buses     no session bus; the accessibility bus killed; the session
#             bus killed
# Runs itself in a network namespace of its own, on a display of its own.
set -euo pipefail

source "$(dirname "$0")/isolated.sh"
source "$(dirname "$0")/x_session.sh"

tolvane=$1
fake_server=$2
close_window=$3
case_name=$4
fail_context=$case_name
client=(/usr/bin/python3 "$(dirname "$0")/kit/atspi_client.py")
source "$(dirname "$0")/kit/buses.sh"

player_ip=127.0.0.2
start_player() {
  "$fake_server" player "$player_ip" "$work/requests" >"$work/player" &
  wait_for 5 grep -q listening "$work/player" || fail "the fake player never listened"
}

start_program() {
  "$tolvane" 2>"$work/stderr" &
  program=$!
  find_window "$work/stderr"
}

said_nothing() {
  [[ ! -s $work/stderr ]] || fail "the program said: $(cat "$work/stderr")"
}

module_loaded() { grep -q '/accessible\.so$' "/proc/$program/maps"; }

# A key pressed at the keyboard still reaches the player.
keyboard_reaches_player() { # KEY...: the keys that press Power
  local before
  before=$(grep -c 'POST /keypress/Power' "$work/requests" || true)
  xdotool windowfocus --sync "$window"
  sleep 0.2
  xdotool key --delay 60 "$@"
  power_pressed() { (($(grep -c 'POST /keypress/Power' "$work/requests" || true) > before)); }
  wait_for 5 power_pressed || fail "Power at the keyboard sent nothing: $(cat "$work/requests")"
}

# Closed as a window manager closes it, the program ends with status 0.
closes() {
  "$close_window" "$window" || fail "could not ask the window to close"
  local status=0
  timeout 5 tail --pid="$program" -f /dev/null || fail "the program outlived its closed window"
  wait "$program" || status=$?
  ((status == 0)) || fail "closed, the program ended with status $status"
}

case $case_name in
  on)
    session_bus
    accessibility_bus 1
    start_player
    start_program
    "${client[@]}" tree
    "${client[@]}" refused "$work/requests"
    "${client[@]}" status
    "${client[@]}" keys "$player_ip" "$work/requests"
    "${client[@]}" focus "$window"
    "${client[@]}" nonsense
    closes
    said_nothing
    echo "PASS: tree, clicks, refusals, focus, announcements, nonsense; closed with status 0"
    ;;
  later)
    session_bus
    accessibility_bus 0
    start_program
    sleep 1
    module_loaded && fail "the accessibility module was loaded with accessibility off"
    said_nothing
    # The desktop turns a screen reader on.
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
      org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:ScreenReaderEnabled \
      variant:boolean:true >/dev/null
    wait_for 5 module_loaded || fail "turned on, accessibility did not load"
    "${client[@]}" tree
    closes
    said_nothing
    # No accessibility bus as the program starts; the desktop starts one,
    # with accessibility on, later.
    kill "$launcher_pid"
    wait "$launcher_pid" 2>/dev/null || true
    no_a11y_bus() { ! has_a11y_bus; }
    wait_for 5 no_a11y_bus || fail "the accessibility bus did not go"
    start_program
    sleep 1
    module_loaded && fail "the accessibility module was loaded without an accessibility bus"
    accessibility_bus 1
    wait_for 5 module_loaded || fail "the accessibility bus started later was not found"
    "${client[@]}" alive
    closes
    said_nothing
    echo "PASS: off at start (module not loaded, nothing said), found once turned on, and found by a bus started later"
    ;;
  buses)
    # No session bus at all: nothing said, and the remote works.
    start_player
    DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus start_program
    sleep 1
    kill -0 "$program" || fail "without a session bus the program ended"
    said_nothing
    module_loaded && fail "without a session bus the accessibility module was loaded"
    kill "$program"
    wait "$program" || true

    # The accessibility bus dies under a running program; then the session
    # bus. The program keeps working at the keyboard and says nothing.
    session_bus
    accessibility_bus 1
    start_program
    "${client[@]}" keys "$player_ip" "$work/requests"
    # The bus, its launcher, and the registry the bus started.
    a11y_daemon=$(pgrep -P "$launcher_pid" dbus-daemon)
    registry=$(pgrep -P "$a11y_daemon" || true)
    kill -9 "$a11y_daemon" "$launcher_pid" $registry 2>/dev/null || true
    sleep 1
    if ! kill -0 "$program"; then
      status=0
      wait "$program" || status=$?
      fail "the program ended with the accessibility bus, status $status: $(cat "$work/stderr")"
    fi
    # From the window's first focus, the notebook, past eight keys to Power.
    keyboard_reaches_player Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab space
    kill -9 "$bus_pid"
    sleep 1
    kill -0 "$program" || fail "the program ended with the session bus"
    keyboard_reaches_player space
    closes
    said_nothing
    echo "PASS: no session bus, the accessibility bus killed, the session bus killed: all silent"
    ;;
  *) fail "no such case" ;;
esac
