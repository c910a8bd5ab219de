#!/usr/bin/env bash
# Works the real program with real X input, as a user would: Settings, Edit,
# type the player's address, Save, then every key of the Remote tab, then a
# drag. Checks what the fake player received and where the window went.
#
# Usage: end_to_end.sh TOLVANE FAKE_PLAYER
# Runs itself in a network namespace of its own, on a display of its own.
set -euo pipefail

source "$(dirname "$0")/isolated.sh"

tolvane=$1
fake_player=$2
work=$(mktemp -d)
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

player_ip=127.0.0.2
"$fake_player" "$player_ip" "$work/requests" &
for _ in $(seq 100); do
  [[ -f $work/requests ]] && (: </dev/tcp/$player_ip/8060) 2>/dev/null && break
  sleep 0.05
done

"$tolvane" &
window=$(timeout 10 xdotool search --sync --name '^Tolvane$' | head -n 1)
[[ -n $window ]] || fail "the window never appeared"
sleep 0.5

# Position of a window as "X Y".
position() { xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} END {print x, y}'; }
# Direct children of a window as "ID CENTER_X CENTER_Y", top to bottom, left to right.
children() {
  xwininfo -children -id "$1" | awk '$1 ~ /^0x/ && match($0, /[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+ +\+-?[0-9]+\+-?[0-9]+/) {
      split(substr($0, RSTART, RLENGTH), g, /[x+ ]+/)
      print $1, g[5] + int(g[1] / 2), g[6] + int(g[2] / 2)
    }' | sort -k3,3n -k2,2n
}
count_children() { xwininfo -children -id "$1" | awk '/children?[:.]/ {print $1; exit}'; }
click_at() {
  xdotool mousemove "$1" "$2"
  sleep 0.1
  xdotool click 1
  sleep 0.2
}

xprop -id "$window" WM_CLASS | grep -q '"tolvane", "Tolvane"' ||
  fail "the window's class is not Tolvane: $(xprop -id "$window" WM_CLASS)"

read -r left top < <(position "$window")
[[ "$left $top" == "480 315" ]] || fail "the window opened at $left,$top, not 480,315"

# The wrapper holds ".", which holds the notebook, which holds the two tabs.
main=$(children "$window" | awk 'NR == 1 {print $1}')
notebook=$(children "$main" | awk 'NR == 1 {print $1}')
frames=$(children "$notebook" | awk '{print $1}')
# Tk makes a widget's X window when it is first shown, so only the Remote
# tab has its buttons yet.
for frame in $frames; do
  if [[ $(count_children "$frame") == 13 ]]; then remote=$frame; else settings=$frame; fi
done
[[ -n ${remote:-} && -n ${settings:-} ]] || fail "could not find the two tabs"

# The tabs sit in the notebook's top strip.
click_at $((left + 95)) $((top + 12))
[[ $(count_children "$settings") == 6 ]] || fail "the Settings tab did not open"
mapfile -t settings_widgets < <(children "$settings")
read -r _ edit_x edit_y <<<"${settings_widgets[1]}"
read -r _ save_x save_y <<<"${settings_widgets[2]}"

click_at "$edit_x" "$edit_y"
xdotool type --delay 20 "  $player_ip  "
sleep 0.2
click_at "$save_x" "$save_y"
sleep 0.3
grep -qx "GET / " "$work/requests" || fail "Save sent no address check: $(cat "$work/requests")"

click_at $((left + 30)) $((top + 12))
keys=(up left select right down back home play Power VolumeUp VolumeDown VolumeMute InputTuner)
mapfile -t buttons < <(children "$remote")
((${#buttons[@]} == 13)) || fail "the Remote tab has ${#buttons[@]} buttons"
for button in "${buttons[@]}"; do
  read -r _ x y <<<"$button"
  click_at "$x" "$y"
done
sleep 0.3

expected=$(printf 'GET / \n'; printf 'POST /keypress/%s {}\n' "${keys[@]}")
received=$(cat "$work/requests")
[[ $received == "$expected" ]] || fail "the player received:
$received
instead of:
$expected"

read -r now_left now_top < <(position "$window")
[[ "$now_left $now_top" == "$left $top" ]] || fail "clicks moved the window to $now_left,$now_top"

# A drag that starts 7,5 into OK puts the window 7,5 up and left of the pointer.
read -r _ ok_x ok_y <<<"${buttons[2]}"
ok_id=$(echo "${buttons[2]}" | awk '{print $1}')
read -r ok_left ok_top < <(position "$ok_id")
xdotool mousemove $((ok_left + 7)) $((ok_top + 5))
sleep 0.1
xdotool mousedown 1
sleep 0.1
xdotool mousemove 200 150
sleep 0.1
xdotool mousemove 210 170
sleep 0.2
xdotool mouseup 1
sleep 0.3
read -r dragged_left dragged_top < <(position "$window")
[[ "$dragged_left $dragged_top" == "203 165" ]] ||
  fail "after the drag the window is at $dragged_left,$dragged_top, not 203,165"

echo "PASS: address check, 13 keys in order, clicks leave the window, drag follows the pointer"
