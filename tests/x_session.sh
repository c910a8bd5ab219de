# Sourced by the scripts that start the real program, after isolated.sh: a
# scratch directory removed on exit with every job started, the failure
# report, waiting, what they ask the X server about windows, and the way to
# the program's tabs and buttons.

work=$(mktemp -d)
# What the programs a script starts keep of their own (openbox's log, say)
# goes to its scratch directory, not to the user's home.
export XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data \
  XDG_STATE_HOME=$work/state
cleanup() {
  # A script's own clean-up, if it has one, before its jobs end.
  if declare -F on_exit >/dev/null; then on_exit; fi
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# FAIL, then the context a script gives (its mode, say), then the reason.
fail() {
  echo "FAIL${fail_context:+ ($fail_context)}: $*"
  exit 1
}

wait_for() { # SECONDS COMMAND...: until the command succeeds
  local tries=$(($1 * 20))
  shift
  until "$@" 2>/dev/null; do
    ((--tries > 0)) || return 1
    sleep 0.05
  done
}

# The pointer and keyboard are this X server's, also when a script later
# points DISPLAY at another one (XWayland's) for the program's windows.
input_display=$DISPLAY
input() { DISPLAY=$input_display xdotool "$@"; }

# Position of a window as "X Y".
position() { xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} END {print x, y}'; }
size() { xwininfo -id "$1" | awk '/^ *Width:/ {w=$2} /^ *Height:/ {h=$2} END {print w "x" h}'; }
# Direct children of a window as "ID CENTER_X CENTER_Y", top to bottom, left to right.
children() {
  xwininfo -children -id "$1" | awk '$1 ~ /^0x/ && match($0, /[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+ +\+-?[0-9]+\+-?[0-9]+/) {
      split(substr($0, RSTART, RLENGTH), g, /[x+ ]+/)
      print $1, g[5] + int(g[1] / 2), g[6] + int(g[2] / 2)
    }' | sort -k3,3n -k2,2n
}
# Where a window as a whole was put: the window manager's frame, if any, or
# else Tk's own wrapper.
placed() { # [WINDOW], `window` if none
  local id=${1:-$window} parent root
  root=$(xwininfo -root | awk '/Window id:/ {print $4}')
  while parent=$(xwininfo -tree -id "$id" | awk '/Parent window id:/ {print $4}') &&
    [[ $parent != "$root" ]]; do
    id=$parent
  done
  position "$id"
}
viewable() { xwininfo -id "$1" | grep -q 'Map State: IsViewable'; }
count_children() { xwininfo -children -id "$1" | awk '/children?[:.]/ {print $1; exit}'; }
has_children() { [[ $(count_children "$1") == "$2" ]]; } # WINDOW COUNT
# XWayland misplaces a pointer that jumps into a window from outside it (it
# adds the jump to the place of entry), and a click then lands elsewhere; a
# second, short move inside the window puts the pointer where it is.
click_at() {
  input mousemove $(($1 + 1)) "$2"
  sleep 0.05
  input mousemove "$1" "$2"
  sleep 0.1
  input click 1
  sleep 0.2
}

# Sets `window` to the program's window once it is on the screen; fails
# after 10 s, with what the program said if it says where.
find_window() { # [ERRORS_FILE]
  window=$(timeout 10 xdotool search --sync --name '^Tolvane$' | head -n 1) || true
  [[ -n $window ]] && wait_for 5 viewable "$window" ||
    fail "the window never appeared${1:+: $(cat "$1")}"
}

# Sets `remote` and `settings` to the X windows of the two tabs of WINDOW.
# The wrapper holds ".", which holds the notebook, which holds the two tabs;
# Tk makes a widget's X window when it is first shown, so only the Remote
# tab has its buttons yet.
find_tabs() {
  local main notebook frame
  main=$(children "$1" | awk 'NR == 1 {print $1}')
  notebook=$(children "$main" | awk 'NR == 1 {print $1}')
  remote='' settings=''
  for frame in $(children "$notebook" | awk '{print $1}'); do
    if [[ $(count_children "$frame") == 13 ]]; then remote=$frame; else settings=$frame; fi
  done
  [[ -n $remote && -n $settings ]] || fail "could not find the two tabs"
}

# Clicks a tab in the notebook's top strip, OFFSET from the window's left,
# until FRAME shows. The window is looked up again before each try: a
# compositor may still be placing it.
open_tab() { # WINDOW OFFSET FRAME
  local left top
  for _ in 1 2 3 4 5; do
    read -r left top < <(position "$1")
    click_at $(($left + $2)) $(($top + 12))
    wait_for 1 viewable "$3" && return 0
  done
  return 1
}

# Opens the Settings tab of WINDOW, found by find_tabs, and sets edit_x,
# edit_y, save_x and save_y to where its Edit and Save buttons are.
open_settings() {
  local widgets
  open_tab "$1" 95 "$settings" && wait_for 2 has_children "$settings" 6 ||
    fail "the Settings tab did not open"
  mapfile -t widgets < <(children "$settings")
  read -r _ edit_x edit_y <<<"${widgets[1]}"
  read -r _ save_x save_y <<<"${widgets[2]}"
}

open_remote() {
  open_tab "$1" 30 "$remote" || fail "the Remote tab did not open"
}
