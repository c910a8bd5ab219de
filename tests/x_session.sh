# Sourced by the scripts that work the real program with X input, after
# isolated.sh: a scratch directory removed on exit with every job started,
# the failure report, and what they ask the X server about windows.

work=$(mktemp -d)
cleanup() {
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
count_children() { xwininfo -children -id "$1" | awk '/children?[:.]/ {print $1; exit}'; }
click_at() {
  input mousemove "$1" "$2"
  sleep 0.1
  input click 1
  sleep 0.2
}
