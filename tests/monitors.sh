#!/usr/bin/env bash
# Where the real program opens on desktops of several monitors, each laid out
# on an X server of its own as RandR 1.5 monitors (xrandr --setmonitor), as
# Xinerama screens, or with neither: at the design's place, 10 pixels from
# the screen's right edge and 50 from its bottom, where one monitor shows
# that place, and else at the same corner of the nearest monitor.
#
# Usage: monitors.sh TOLVANE [SCREENSHOT_DIRECTORY]
# Runs itself in a network namespace of its own; starts its own displays.
set -euo pipefail

isolated_display=none
source "$(dirname "$0")/isolated.sh"

tolvane=$1
shots=${2:-}
DISPLAY=
source "$(dirname "$0")/x_session.sh"

# Starts an Xvfb with ARGS and points DISPLAY at it. No reset when a client
# leaves: the monitors set by xrandr, which then ends, stay.
start_display() { # ARGS...
  rm -f "$work/display"
  Xvfb -displayfd 3 -nolisten tcp -noreset -dpi 96 "$@" 3>"$work/display" 2>"$work/xvfb.log" &
  server=$!
  wait_for 10 grep -q . "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=:$(head -n 1 "$work/display")
  input_display=$DISPLAY
}

# Ends PID, and waits for it: TERM, and KILL if it is still there after 5 s,
# said on stderr. A fresh Debian 13 once held the row's last stop past the
# test's time-out.
stop() { # PID
  kill "$1" 2>/dev/null || true
  local tenths
  for ((tenths = 0; tenths < 50; tenths++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$1" 2>/dev/null; then
    echo "monitors.sh: $(ps -o comm= -p "$1") ($1) still ran 5 s after TERM; killed" >&2
    kill -KILL "$1" 2>/dev/null || true
  fi
  wait "$1" 2>/dev/null || true
}

# One row: its name, the window manager (none or openbox), where the window
# must open, the Xvfb arguments, then after "--" the xrandr calls, each one
# word with its arguments separated by commas.
row() { # NAME WM X Y XVFB_ARGS... [-- XRANDR_CALL...]
  local name=$1 wm=$2 x=$3 y=$4 args=() calls=() call wm_pid='' program
  shift 4
  while (($#)) && [[ $1 != -- ]]; do
    args+=("$1")
    shift
  done
  (($#)) && shift
  calls=("$@")
  fail_context=$name
  start_display "${args[@]}"
  for call in "${calls[@]}"; do
    IFS=, read -r -a words <<<"$call"
    xrandr "${words[@]}" >/dev/null || fail "xrandr ${words[*]} failed"
  done
  if [[ $wm == openbox ]]; then
    openbox --sm-disable >"$work/openbox.log" 2>&1 &
    wm_pid=$!
    managed() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }
    wait_for 10 managed || fail "openbox never took over the display: $(cat "$work/openbox.log")"
  fi
  "$tolvane" 2>"$work/stderr" &
  program=$!
  find_window "$work/stderr"
  placed_at() { [[ $(placed) == "$x $y" ]]; }
  wait_for 5 placed_at || fail "the window opened at $(placed | tr ' ' ,), not $x,$y"
  [[ $(size "$window") == 310x235 ]] || fail "the window is $(size "$window"), not 310x235"
  if [[ -n $shots ]]; then
    mkdir -p "$shots"
    import -window root "$shots/${name// /-}.png"
  fi
  echo "ok ($name): at $x,$y on $(xdpyinfo | awk '/dimensions:/ {print $2}')" \
    "$(xrandr --listmonitors 2>/dev/null | tail -n +2 | awk '{print $2, $3}' | paste -sd ' ')"
  stop "$program"
  [[ -z $wm_pid ]] || stop "$wm_pid"
  stop "$server"
}

# The external monitor 2560x1440 on the left, the laptop's 1920x1080 on its
# right, tops aligned; the laptop's is the output-less monitor.
side_by_side=(--setmonitor,external,2560/677x1440/381+0+0,screen
  --setmonitor,laptop,1920/344x1080/194+2560+0,none)

row "one monitor" none 480 315 -screen 0 800x600x24
row "side by side, the right one shorter" none 4160 795 -screen 0 4480x1440x24 -- \
  "${side_by_side[@]}"
row "side by side, the right one shorter, under openbox" openbox 4160 795 \
  -screen 0 4480x1440x24 -- "${side_by_side[@]}"
row "stacked, the lower one narrower" none 1600 2235 -screen 0 2560x2520x24 -- \
  --setmonitor,upper,2560/677x1440/381+0+0,screen --setmonitor,lower,1920/344x1080/194+0+1440,none
# The primary monitor is the left one: the window goes by where the corner
# is, not by which monitor is primary.
row "the primary on the left, the corner on neither" none 4160 795 -screen 0 4480x1440x24 -- \
  "--setmonitor,*external,2560/677x1440/381+0+0,screen" --setmonitor,laptop,1920/344x1080/194+2560+0,none
row "the primary on the left, the corner on the right one" none 4160 1155 \
  -screen 0 4480x1440x24 -- "--setmonitor,*laptop,1920/344x1080/194+0+0,screen" \
  --setmonitor,external,2560/677x1440/381+1920+0,none
# The server takes a monitor reaching past the screen; clipped to it, the
# monitor shows 200x200 at +600+400, too small for the window, which then
# covers all of it and stays on the screen, its lower right at the corner.
row "a monitor past the screen's edge" none 490 365 -screen 0 800x600x24 -- \
  --setmonitor,a,800/1x600/1+600+400,screen
# Xvfb puts every Xinerama screen at 0,0, so only one of them lays out a
# desktop: the read of Xinerama, and the design's place on it.
row "Xinerama without RandR" none 480 315 +xinerama -extension RANDR -screen 0 800x600x24
# Two heads at 0,0 make an 800x600 screen whose corner lies on neither: the
# window goes to the corner of the nearer head, the wide one, and so shows
# only where Xinerama is read.
row "Xinerama without RandR, the corner on no head" none 480 15 \
  +xinerama -extension RANDR -screen 0 800x300x24 -screen 1 400x600x24
row "no RandR and no Xinerama: the screen" none 4160 1155 -extension RANDR -screen 0 4480x1440x24
echo "PASS: the window opens on a monitor in every layout"
