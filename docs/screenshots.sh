#!/usr/bin/env bash
# Takes the README's screenshots of both tabs: the built program on an Xvfb
# display of its own, in a network namespace of its own (it needs root), with
# the test suite's fake player at 127.0.0.2 as the player.
# Usage: docs/screenshots.sh [build directory]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/default}")

source tests/isolated.sh

"$build/tests/fake_server" player 127.0.0.2 /dev/null >/dev/null &
"$build/tolvane" &
trap 'kill $(jobs -p)' EXIT
window=$(timeout 10 xdotool search --sync --name '^Tolvane$' | head -n 1)
sleep 1
shot() { import -window root -crop 310x235+480+315 +repage "$1"; }

shot docs/remote.png
xdotool mousemove 575 327 click 1 # the Settings tab
sleep 0.3
xdotool mousemove 603 358 click 1 # Edit
xdotool type --delay 20 127.0.0.2
xdotool mousemove 715 358 click 1 # Save
xdotool mousemove 700 520         # away from the buttons
sleep 0.5
shot docs/settings.png
echo "window $window: docs/remote.png docs/settings.png"
