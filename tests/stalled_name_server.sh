#!/usr/bin/env bash
# The real program where the name server never answers, as behind a router
# whose DNS has hung: Save of a host name gives up with the address check's
# own 10 s time-out, and closing the window then ends the program at once,
# although the look-up it gave up on is still waiting for an answer.
#
# Usage: stalled_name_server.sh TOLVANE DEAF_NAME_SERVER CLOSE_WINDOW
# Runs itself in network and mount namespaces of its own, on a display of
# its own, with a resolv.conf of its own.
set -euo pipefail

source "$(dirname "$0")/isolated.sh"
if [[ ${TOLVANE_OWN_FILES:-} != 1 ]]; then
  export TOLVANE_OWN_FILES=1
  exec unshare -m --propagation private "$0" "$@"
fi

tolvane=$1
deaf_name_server=$2
close_window=$3
source "$(dirname "$0")/x_session.sh"
now_ms() { echo $(($(date +%s%N) / 1000000)); }
threads_of() { ls "/proc/$1/task" | wc -l; }

# The resolver would keep asking for 90 s.
printf 'nameserver 127.0.0.53\noptions timeout:30 attempts:3\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
"$deaf_name_server" 127.0.0.53 >"$work/name_server" &
name_server=$!
for _ in $(seq 100); do
  [[ -s $work/name_server ]] && break
  sleep 0.05
done

"$tolvane" &
program=$!
window=$(timeout 10 xdotool search --sync --name '^Tolvane$' | head -n 1)
[[ -n $window ]] || fail "the window never appeared"
sleep 0.5

read -r left top < <(position "$window")
main=$(children "$window" | awk 'NR == 1 {print $1}')
notebook=$(children "$main" | awk 'NR == 1 {print $1}')
click_at $((left + 95)) $((top + 12))
for frame in $(children "$notebook" | awk '{print $1}'); do
  [[ $(count_children "$frame") == 6 ]] && settings=$frame
done
[[ -n ${settings:-} ]] || fail "the Settings tab did not open"
mapfile -t settings_widgets < <(children "$settings")
read -r _ edit_x edit_y <<<"${settings_widgets[1]}"
read -r _ save_x save_y <<<"${settings_widgets[2]}"

click_at "$edit_x" "$edit_y"
input type --delay 20 "player.lan"
sleep 0.2
threads=$(threads_of "$program")
saved=$(now_ms)
click_at "$save_x" "$save_y"

# The window is held while the check runs, and takes the close when it ends:
# asked to close just after the check's 10 s, the program ends within the
# 2.5 s waited for it below only if the check gave up at its own time-out.
sleep 10
(($(threads_of "$program") > threads)) || fail "no look-up is out after Save: no name was looked up?"
closed=$(now_ms)
"$close_window" "$window" || fail "could not ask the window to close"
status=0
for _ in $(seq 50); do
  kill -0 "$program" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$program" 2>/dev/null &&
  fail "still running $(($(now_ms) - closed)) ms after the close, $(($(now_ms) - saved)) ms after Save"
wait "$program" || status=$?
ended=$(now_ms)
((status == 0)) || fail "the program exited with $status"

kill "$name_server"
wait "$name_server" || true
queries=$(awk '/queries/ {print $1}' "$work/name_server")
((queries > 0)) || fail "the name server was never asked"

echo "PASS: the program ended $((ended - saved)) ms after Save, $((ended - closed)) ms after the" \
  "close, with a look-up still out; the name server took $queries queries"
