#!/usr/bin/env bash
# However the command line ends, every device it contacted has a true record: a hang-up (an ssh
# session that drops) stops it as an interrupt does, with its report and records; a kill leaves
# the row written at the first contact, saying what was true then. And what a run would do can
# be asked first, without contacting anything.
#
#   leaving_end_to_end.sh DEVICE_SIM CLI
set -euo pipefail
source "$(dirname "$0")/support/end_to_end.sh"
export REMOTE_UPGRADE_HISTORY=$work/history.sqlite3
head -c 4000000 /dev/urandom >"$work/fw.bin"
# The device's outcome in the history's newest record of it, and how many records it has.
outcome() { "$cli" history --device "127.0.0.$1" --json | head -n 1 | sed -n 's/.*"outcome":"\([a-z-]*\)".*/\1/p'; }
records() { "$cli" history --device "127.0.0.$1" --json | grep -c . || true; }
# Starts the CLI on device N in the background, output in WORK/NAME.*.
start_cli() {
  local name=$1
  shift
  "$cli" --port "$port" --no-reboot "$@" "$work/fw.bin" </dev/null >"$work/$name.out" \
    2>"$work/$name.err" &
  cli_pid=$!
}
# Waits until the simulator's log has COUNT lines (one when not given) matching PATTERN.
wait_for() { wait_for_lines "$work/sim.out" "$1" "${2:-1}"; }
# Waits until COMMAND's output is TEXT, polling for 10 s at most.
wait_until_is() {
  local text=$1
  shift
  for _ in $(seq 200); do
    [ "$("$@")" = "$text" ] && return 0
    sleep 0.05
  done
  fail "'$*' is $("$@"), not $text, after 10 s"
}
finish_cli() {
  status=0
  { wait "$cli_pid"; } 2>/dev/null || status=$?
  cli_pid=""
}

# Device 1 takes the upload slowly; device 2 takes it at once and applies it slowly.
start_device_sim "$work/sim.out" --devices 3 --rate 400000 --progress-interval-ms 400

echo "-- a hang-up during the upload: stopped, reported and recorded like an interrupt"
start_cli hup --ip 127.0.0.1 --report "$work/hup.json"
wait_for '^127\.0\.0\.1 \[[0-9]*\] upgrade-size'
kill -HUP "$cli_pid"
finish_cli
[ "$status" -eq 1 ] || fail "exit status $status after SIGHUP, expected 1: $(cat "$work/hup.err")"
grep -q '"outcome": "interrupted"' "$work/hup.json" || fail "report: $(cat "$work/hup.json")"
[ "$(outcome 1)" = interrupted ] || fail "recorded $(outcome 1) after SIGHUP"
[ "$(records 1)" -eq 1 ] || fail "$(records 1) records of one attempt"

echo "-- killed during the upload: the row of its first contact says interrupted"
start_cli kill-upload --ip 127.0.0.1
wait_for '^127\.0\.0\.1 \[[0-9]*\] upgrade-size' 2  # the first was the hang-up's
# The row is written by a thread of its own, at once: the kill comes once it is there.
wait_until_is 2 records 1
kill -9 "$cli_pid"
finish_cli
[ "$(outcome 1)" = interrupted ] || fail "recorded $(outcome 1) after a kill during the upload"
[ "$(records 1)" -eq 2 ] || fail "$(records 1) records after two attempts"

echo "-- killed while the device applies the image: unknown"
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
start_device_sim "$work/sim.out" --devices 3 --progress-interval-ms 400
start_cli kill-apply --ip 127.0.0.2
wait_for '^127\.0\.0\.2 \[[0-9]*\] upgrade-start'
# The tool has its reply and its row says so (a thread of its own writes it): then the kill.
wait_until_is unknown outcome 2
kill -9 "$cli_pid"
finish_cli
[ "$(outcome 2)" = unknown ] || fail "recorded $(outcome 2) after a kill while applying"

echo "-- a dry run: a range and a semicolon list, nothing contacted"
printf 'address;port\n127.0.0.3;%s\n' "$port" >"$work/devices.csv"
before=$(grep -c 'connection opened' "$work/sim.out" || true)
status=0
"$cli" --port "$port" --ip 127.0.0.1-2 --devices "$work/devices.csv" --dry-run --json \
  --skip-upgraded "$work/fw.bin" >"$work/dry.out" 2>"$work/dry.err" || status=$?
[ "$status" -eq 0 ] || fail "dry run: exit status $status: $(cat "$work/dry.err")"
[ "$(grep -c '"event":"plan"' "$work/dry.out")" -eq 3 ] || fail "$(cat "$work/dry.out")"
grep -q "\"device\":\"127.0.0.3:$port\",\"action\":\"upgrade\"" "$work/dry.out" ||
  fail "$(cat "$work/dry.out")"
[ "$(grep -c 'connection opened' "$work/sim.out" || true)" -eq "$before" ] ||
  fail "the dry run contacted a device"
[ "$(records 3)" -eq 0 ] || fail "the dry run recorded something"

echo "-- a report that would replace the history is refused before anything is done"
cp "$REMOTE_UPGRADE_HISTORY" "$work/before.sqlite3"
status=0
"$cli" --port "$port" --ip 127.0.0.3 --report "$REMOTE_UPGRADE_HISTORY" "$work/fw.bin" \
  </dev/null >/dev/null 2>"$work/same.err" || status=$?
[ "$status" -eq 2 ] || fail "exit status $status, expected 2"
grep -q 'is the upgrade history itself' "$work/same.err" || fail "$(cat "$work/same.err")"
cmp -s "$REMOTE_UPGRADE_HISTORY" "$work/before.sqlite3" || fail "the history was changed"
echo "-- a history another program holds: the end waits its bound, says so, and leaves"
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
start_device_sim "$work/sim.out" --devices 3 --progress-interval-ms 0
# A write lock held for longer than the program's bound, by another program.
/usr/bin/python3 -c '
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
time.sleep(40)' "$REMOTE_UPGRADE_HISTORY" >"$work/lock.out" 2>&1 &
lock_pid=$!
for _ in $(seq 100); do grep -q locked "$work/lock.out" && break; sleep 0.05; done
started=$(date +%s)
status=0
"$cli" --port "$port" --ip 127.0.0.3 --no-reboot "$work/fw.bin" </dev/null >/dev/null \
  2>"$work/locked.err" || status=$?
took=$(($(date +%s) - started))
[ "$status" -eq 0 ] || fail "exit status $status with the history held: $(cat "$work/locked.err")"
# 10 s for what is queued, then a last try of two seconds (the one write in flight may take the
# busy timeout): never as long as the lock.
[ "$took" -le 17 ] || fail "took $took s with the history held"
grep -q 'records\? not written' "$work/locked.err" || fail "$(cat "$work/locked.err")"
[ "$(grep -c 'history:' "$work/locked.err")" -eq 1 ] || fail "$(cat "$work/locked.err")"

echo "-- the same, and two interrupts while it waits: it leaves at once"
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
start_device_sim "$work/sim.out" --devices 3 --progress-interval-ms 0
start_cli locked-leave --ip 127.0.0.3
# Its two connections (the login's, the upgrade's) closed: the device is done with, and all
# the program has left is the wait for the history, 10 s long.
wait_for '^127\.0\.0\.3 \[[0-9]*\] closed by the tool' 2
kill -INT "$cli_pid"
wait_for_lines "$work/locked-leave.err" '^interrupted: ' 1  # the first is taken
kill -INT "$cli_pid"
left_at=$(date +%s)
finish_cli
[ $(($(date +%s) - left_at)) -le 4 ] || fail "it did not leave at once"
kill "$lock_pid" 2>/dev/null || true
wait "$lock_pid" 2>/dev/null || true
echo "ok"
