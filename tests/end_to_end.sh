#!/usr/bin/env bash
# Works the real program with real X input, as a user would: Settings, Edit,
# type the player's address, Save, then every key of the Remote tab, then a
# drag. Checks what the fake player received and where the window went.
#
# Usage: end_to_end.sh MODE TOLVANE FAKE_SERVER, where MODE is the desktop:
#   bare      an X server and nothing else
#   openbox   under a window manager, which frames the window
#   xwayland  under a Wayland compositor, through XWayland: Weston on the
#             X server, whose pointer and keyboard it takes as its seat.
#             Weston's headless backend has no seat, and its XWayland then
#             drops every key and dies on the first pointer motion.
# Runs itself in a network namespace of its own, on a display of its own.
set -euo pipefail

source "$(dirname "$0")/isolated.sh"
source "$(dirname "$0")/x_session.sh"

mode=$1
tolvane=$2
fake_server=$3
fail_context=$mode

case $mode in
  bare) ;;
  openbox)
    openbox --sm-disable >"$work/openbox.log" 2>&1 &
    managed() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }
    wait_for 10 managed ||
      fail "openbox never took over the display: $(cat "$work/openbox.log")"
    ;;
  xwayland)
    # Weston wants a private runtime directory; no panel, no launchers, no
    # screen lock, so that nothing but the remote takes the clicks; and no
    # animations: a window zooming in on a busy machine, drawn in software,
    # is not yet where its clicks go.
    export XDG_RUNTIME_DIR=$work/runtime
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    printf '%s\n' '[core]' 'idle-time=0' '[shell]' 'panel-position=none' 'locking=false' \
      'animation=none' 'startup-animation=none' 'focus-animation=none' >"$work/weston.ini"
    weston --backend=x11-backend.so --use-pixman --width=800 --height=600 --xwayland \
      --socket=tolvane-test --config="$work/weston.ini" --log="$work/weston.log" &
    wait_for 10 grep -q 'xserver listening on display' "$work/weston.log" ||
      fail "Weston started no XWayland: $(cat "$work/weston.log")"
    DISPLAY=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$work/weston.log")
    export DISPLAY
    unset WAYLAND_DISPLAY
    # Weston follows the pointer only once it has seen it move.
    input mousemove 10 10
    sleep 0.2
    input mousemove 20 20
    ;;
  *) fail "no such mode" ;;
esac

player_ip=127.0.0.2
"$fake_server" player "$player_ip" "$work/requests" >"$work/player" &
wait_for 5 grep -q listening "$work/player" || fail "the fake player never listened"

"$tolvane" &
find_window

xprop -id "$window" WM_CLASS | grep -q '"tolvane", "Tolvane"' ||
  fail "the window's class is not Tolvane: $(xprop -id "$window" WM_CLASS)"
[[ $(size "$window") == 310x235 ]] || fail "the window is $(size "$window"), not 310x235"

placed_at() { [[ $(placed) == "$1 $2" ]]; }
# Only a window manager decides where XWayland's windows go.
if [[ $mode != xwayland ]]; then
  wait_for 5 placed_at 480 315 || fail "the window opened at $(placed | tr ' ' ,), not 480,315"
  read -r placed_left placed_top < <(placed)
fi
if [[ $mode == openbox ]]; then
  xprop -id "$window" _NET_WM_ALLOWED_ACTIONS | grep -q _NET_WM_ACTION_MOVE ||
    fail "openbox does not let the window move: $(xprop -id "$window" _NET_WM_ALLOWED_ACTIONS)"
  ! xprop -id "$window" _NET_WM_ALLOWED_ACTIONS | grep -q _NET_WM_ACTION_RESIZE ||
    fail "openbox offers to resize the window"
  input windowsize "$window" 400 300
  sleep 0.3
  [[ $(size "$window") == 310x235 ]] || fail "openbox resized the window to $(size "$window")"
fi
find_tabs "$window"
open_settings "$window"
click_at "$edit_x" "$edit_y"
input type --delay 20 "  $player_ip  "
sleep 0.2
click_at "$save_x" "$save_y"
wait_for 3 grep -qx "GET / " "$work/requests" ||
  fail "Save sent no address check: $(cat "$work/requests")"

open_remote "$window"
keys=(up left select right down back home play Power VolumeUp VolumeDown VolumeMute InputTuner)
mapfile -t buttons < <(children "$remote")
((${#buttons[@]} == 13)) || fail "the Remote tab has ${#buttons[@]} buttons"
for button in "${buttons[@]}"; do
  read -r _ x y <<<"$button"
  click_at "$x" "$y"
done

expected=$(printf 'GET / \n'; printf 'POST /keypress/%s {}\n' "${keys[@]}")
received() { [[ $(cat "$work/requests") == "$expected" ]]; }
wait_for 3 received || fail "the player received:
$(cat "$work/requests")
instead of:
$expected"

if [[ $mode == xwayland ]]; then
  echo "PASS ($mode): 310x235, address check, 13 keys in order"
  exit 0
fi

read -r now_left now_top < <(placed)
[[ "$now_left $now_top" == "$placed_left $placed_top" ]] ||
  fail "clicks moved the window to $now_left,$now_top"

# A drag that starts 7,5 into OK puts the window 7,5 up and left of the
# pointer; a window manager puts its frame there.
ok_id=$(echo "${buttons[2]}" | awk '{print $1}')
read -r ok_left ok_top < <(position "$ok_id")
input mousemove $((ok_left + 7)) $((ok_top + 5))
sleep 0.1
input mousedown 1
sleep 0.1
input mousemove 200 150
sleep 0.1
input mousemove 210 170
sleep 0.2
input mouseup 1
wait_for 3 placed_at 203 165 ||
  fail "after the drag the window is at $(placed | tr ' ' ,), not 203,165"
[[ $(size "$window") == 310x235 ]] || fail "the drag left the window $(size "$window")"

echo "PASS ($mode): placed at 480,315, 310x235, address check, 13 keys in order," \
  "clicks leave the window, drag follows the pointer"
