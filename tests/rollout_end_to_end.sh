#!/usr/bin/env bash
# A guarded rollout and the restarts after it, through the real programs: a limit of failures
# halts a fleet and nothing starts after it, the same command with --skip-upgraded does what is
# left; restarts are watched until each device is back; a batch without restart says so, and
# the restart command finishes the job from the history's list.
#
#   rollout_end_to_end.sh DEVICE_SIM CLI
set -euo pipefail
export LC_ALL=C.UTF-8  # the lines a person reads in English
source "$(dirname "$0")/support/end_to_end.sh"
export REMOTE_UPGRADE_HISTORY=$work/history.sqlite3
head -c 100000 /dev/urandom >"$work/fw.bin"
run_cli() {
  status=0
  "$cli" --port "$port" "$@" </dev/null >"$work/out.txt" 2>"$work/err.txt" || status=$?
}

start_device_sim "$work/sim.out" --devices 10 --apply-seconds 0.2 --fail 30%:progress \
  --restart-seconds 1 --fail 9:return

echo "-- a limit of one failure: the batch halts, nothing starts after it"
run_cli --ip 127.0.0.1-10 --parallel 1 --halt-at 1 --no-reboot --json "$work/fw.bin"
[ "$status" -eq 1 ] || fail "exit status $status, expected 1: $(cat "$work/err.txt")"
grep -qx '{"event":"halted","reason":"halted: 1 of 10 failed, limit 1"}' "$work/out.txt" ||
  fail "no halted event: $(cat "$work/out.txt")"
tail -n 1 "$work/out.txt" | grep -q '"halted":"halted: 1 of 10 failed, limit 1"}$' ||
  fail "summary: $(tail -n 1 "$work/out.txt")"
# Device 4 is the first of the 30 % that fail: none after it was contacted.
for n in 5 6 7 8 9 10; do [ "$(logins "$n")" -eq 0 ] || fail "device $n was contacted"; done

echo "-- what is left, by the same command with --skip-upgraded"
run_cli --ip 127.0.0.1-10 --parallel 4 --skip-upgraded --no-reboot "$work/fw.bin"
for n in 1 2 3; do [ "$(logins "$n")" -eq 1 ] || fail "device $n was contacted again"; done
for n in 4 5 6; do [ "$(logins "$n")" -ge 1 ] || fail "device $n was left out"; done
grep -q '^not restarted: ' "$work/err.txt" || fail "$(cat "$work/err.txt")"

echo "-- restarts watched until each device is back; the one that never returns fails"
# Watched for 3 s, which the one that never returns holds the run for: the other is back after
# its second away, seen within a probe (half a second) of that.
run_cli --ip 127.0.0.8-9 --reboot --verify-return=3 --json "$work/fw.bin"
[ "$status" -eq 1 ] || fail "exit status $status, expected 1"
[ "$(grep -c '"event":"returned"' "$work/out.txt")" -eq 1 ] || fail "$(cat "$work/out.txt")"
grep -q '"device":"127.0.0.9:'"$port"'","outcome":"failed"' "$work/out.txt" ||
  fail "$(cat "$work/out.txt")"
grep -q 'the device did not come back after its restart' "$work/err.txt" || fail "$(cat "$work/err.txt")"

echo "-- devices upgraded without a restart: listed by the history, restarted by restart"
"$cli" history --latest --not-restarted --csv >"$work/left.csv"
[ "$(tail -n +2 "$work/left.csv" | grep -c .)" -eq 5 ] || fail "$(cat "$work/left.csv")"
status=0
"$cli" restart --devices "$work/left.csv" --verify-return=10 </dev/null >"$work/out.txt" \
  2>"$work/err.txt" || status=$?
[ "$status" -eq 0 ] || fail "restart: exit status $status: $(cat "$work/err.txt")"
"$cli" history --latest --not-restarted --csv >"$work/still.csv"
[ "$(tail -n +2 "$work/still.csv" | grep -c .)" -eq 0 ] || fail "$(cat "$work/still.csv")"
"$cli" history --latest --outcome restarted --json | grep -q '"returned":true' ||
  fail "no restarted record"
echo "ok"
