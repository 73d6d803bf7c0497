#!/usr/bin/env bash
# What a device runs, through the real programs: an upload that failed, a restart the device
# refused, a device that never came back. The history's lists, `restart` and `status` agree on
# each device's state, and a restart never makes a failed upgrade run.
#
#   state_end_to_end.sh DEVICE_SIM CLI
set -euo pipefail
export LC_ALL=C.UTF-8  # the lines a person reads in English
source "$(dirname "$0")/support/end_to_end.sh"
export REMOTE_UPGRADE_HISTORY=$work/history.sqlite3
head -c 50000 /dev/urandom >"$work/fw.bin"
run() {
  status=0
  "$cli" "$@" </dev/null >"$work/out.txt" 2>"$work/err.txt" || status=$?
}
# The state column of the device 127.0.0.N in a CSV whose last column is the state.
state_of() { grep "^127\.0\.0\.$2,$port,ipc," "$1" | tr -d '\r' | awk -F, '{print $NF}'; }

# Device 1's upload fails, device 2 refuses the restart command, device 4 never comes back.
start_device_sim "$work/sim.out" --devices 4 --apply-seconds 0.2 --restart-seconds 0.5 --fail 1:data \
  --fail 2:reboot --fail 4:return

echo "-- the upgrade, restarted and watched"
run --ip 127.0.0.1-4 --port "$port" --reboot --verify-return=5 --report "$work/report.json" \
  "$work/fw.bin"
[ "$status" -eq 1 ] || fail "exit status $status: $(cat "$work/err.txt")"
# Only the device that came back has a return time.
[ "$(grep -c '"return_seconds": null' "$work/report.json")" -eq 3 ] || fail "$(cat "$work/report.json")"
"$cli" history --json | grep '"address":"127.0.0.4"' | grep -q '"returned":false,"return_seconds":null' ||
  fail "$("$cli" history --json)"

echo "-- restarting the device whose upload failed does not make it run the image"
run restart --ip 127.0.0.1 --port "$port" --verify-return=5
[ "$status" -eq 0 ] || fail "restart: exit status $status: $(cat "$work/err.txt")"

echo "-- the history's lists"
"$cli" history --not-image "$work/fw.bin" --csv >"$work/left.csv"
[ "$(state_of "$work/left.csv" 1)" = failed ] || fail "$(cat "$work/left.csv")"
[ "$(state_of "$work/left.csv" 2)" = awaiting-restart ] || fail "$(cat "$work/left.csv")"
[ "$(state_of "$work/left.csv" 4)" = not-back ] || fail "$(cat "$work/left.csv")"
! grep -q "^127\.0\.0\.3," "$work/left.csv" || fail "device 3 runs it: $(cat "$work/left.csv")"
"$cli" history --latest --not-restarted --csv >"$work/restart.csv"
[ "$(tail -n +2 "$work/restart.csv" | grep -c .)" -eq 1 ] || fail "$(cat "$work/restart.csv")"
grep -q "^127\.0\.0\.2,$port,ipc," "$work/restart.csv" || fail "$(cat "$work/restart.csv")"

echo "-- status: each device's state, and not done"
run status "$work/fw.bin" --ip 127.0.0.1-4 --port "$port" --csv
[ "$status" -eq 1 ] || fail "status: exit status $status: $(cat "$work/err.txt")"
for expected in 1:failed 2:awaiting-restart 3:running 4:not-back; do
  grep -q "^127\.0\.0\.${expected%%:*},$port,ipc,${expected#*:}," "$work/out.txt" ||
    fail "device ${expected%%:*}: $(cat "$work/out.txt")"
done
run status "$work/fw.bin" --ip 127.0.0.3 --port "$port"
[ "$status" -eq 0 ] || fail "status of the running device: exit status $status"

echo "-- skipping: what runs it or awaits its restart is left out, the rest is upgraded"
run --ip 127.0.0.1-4 --port "$port" --skip-upgraded --dry-run --json "$work/fw.bin"
[ "$status" -eq 0 ] || fail "dry run: exit status $status: $(cat "$work/err.txt")"
for expected in 1:upgrade:failed 2:skip:awaiting-restart 3:skip:running 4:upgrade:not-back; do
  IFS=: read -r n action state <<<"$expected"
  grep -q "\"device\":\"127.0.0.$n:$port\",\"action\":\"$action\",.*\"state\":\"$state\"" \
    "$work/out.txt" || fail "device $n: $(cat "$work/out.txt")"
done
echo "ok"
