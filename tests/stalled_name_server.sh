#!/usr/bin/env bash
# The real program where the name server never answers, as behind a router
# whose DNS has hung: Save of a host name gives up with the address check's
# own 10 s time-out, and closing the window then ends the program at once,
# although the look-up it gave up on is still waiting for an answer.
#
# Usage: stalled_name_server.sh TOLVANE FAKE_SERVER CLOSE_WINDOW
# Runs itself in network and mount namespaces of its own, on a display of
# its own, with a resolv.conf of its own.
set -euo pipefail

source "$(dirname "$0")/isolated.sh"
if [[ ${TOLVANE_OWN_FILES:-} != 1 ]]; then
  export TOLVANE_OWN_FILES=1
  exec unshare -m --propagation private "$0" "$@"
fi

tolvane=$1
fake_server=$2
close_window=$3
source "$(dirname "$0")/x_session.sh"
# Milliseconds since boot, in hundredths of a second: durations from a clock
# that is never set, unlike `date`'s, which may be stepped while a test runs.
now_ms() {
  local up
  read -r up _ </proc/uptime
  echo $((10#${up/./} * 10))
}
threads_of() { ls "/proc/$1/task" | wc -l; }

# The resolver would keep asking for 90 s.
printf 'nameserver 127.0.0.53\noptions timeout:30 attempts:3\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
"$fake_server" deaf-name-server 127.0.0.53 >"$work/name_server" &
name_server=$!
wait_for 5 grep -q listening "$work/name_server" || fail "the name server never started"

"$tolvane" &
program=$!
find_window
find_tabs "$window"
open_settings "$window"

click_at "$edit_x" "$edit_y"
input type --delay 20 "player.lan"
sleep 0.2
threads=$(threads_of "$program")
saved=$(now_ms)
click_at "$save_x" "$save_y"
looking_up() { (($(threads_of "$program") > threads)); }
wait_for 5 looking_up || fail "no look-up is out after Save: no name was looked up?"

# The window is held while the check runs, and takes the close when the
# check ends, so the program ends 10 s after Save if the check gave up at its
# own time-out, and 90 s after if it waited for the resolver.
"$close_window" "$window" || fail "could not ask the window to close"
ended() { ! kill -0 "$program" 2>/dev/null; }
wait_for 15 ended || fail "still running $(($(now_ms) - saved)) ms after Save"
ended=$(now_ms)
status=0
wait "$program" || status=$?
((status == 0)) || fail "the program exited with $status"
taken=$((ended - saved))
((taken >= 9500 && taken <= 12500)) ||
  fail "the program ended $taken ms after Save, not when the check's 10 s were up"

kill "$name_server"
wait "$name_server" || true
queries=$(awk '/queries/ {print $1}' "$work/name_server")
((queries > 0)) || fail "the name server was never asked"

echo "PASS: the program ended $taken ms after Save, with a look-up still out; the name" \
  "server took $queries queries"
