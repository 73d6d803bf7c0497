#!/usr/bin/env bash
# The upgrade history through the real programs: a fleet recorded, run again with
# --skip-upgraded doing only what is left, and a history that cannot be used never stopping an
# upgrade.
#
#   history_end_to_end.sh DEVICE_SIM CLI
#
# SIM_RUNNER and CLI_RUNNER, when set, run the programs (Wine, for the Windows programs).
set -euo pipefail
source "$(dirname "$0")/support/end_to_end.sh"
# Runs the CLI in the work folder (files are named relative to it, which Wine maps to a drive
# of its own); its exit status in $status, standard output in out.txt, standard error in
# err.txt, without Windows' CRs.
run_cli() {
  status=0
  (cd "$work" && ${CLI_RUNNER:-} "$cli" --port "$port" --no-reboot "$@") >"$work/out.crlf" \
    2>"$work/err.crlf" || status=$?
  tr -d '\r' <"$work/out.crlf" >"$work/out.txt"
  tr -d '\r' <"$work/err.crlf" >"$work/err.txt"
}
expect_status() {
  [ "$status" -eq "$1" ] || { cat "$work/err.txt"; fail "exit status $status, expected $1"; }
}
# The CLI's history command, its output without CRs (Windows', and the CSV's own line ends) and
# without the CSV's byte-order mark.
history_of() {
  (cd "$work" && ${CLI_RUNNER:-} "$cli" history "$@") | tr -d '\r' | sed $'1s/^\xEF\xBB\xBF//'
}
# Device N's outcome in the --json result events of the last run.
result_of() { grep "\"device\":\"127\\.0\\.0\\.$1:$port\"" "$work/out.txt" | grep '"event":"result"' || true; }

export REMOTE_UPGRADE_HISTORY=history.sqlite3
head -c 200000 /dev/urandom >"$work/fw.bin"
start_device_sim "$work/sim.out" --progress-interval-ms 0 --progress-step 50 --devices 4 \
  --fail 3:login:once

echo "-- run 1: device 3 refuses the login once; the others are upgraded, all recorded"
run_cli --ip 127.0.0.1-4 --json fw.bin
expect_status 1
tail -n 1 "$work/out.txt" | grep -q '"upgraded":3,"failed":1,' || fail "$(tail -n 1 "$work/out.txt")"
[ -s "$work/history.sqlite3" ] || fail "no history in $work"

echo "-- what failed, from the history, as a device list"
history_of --image fw.bin --outcome failed --csv >"$work/again.csv"
head -n 1 "$work/again.csv" | grep -q '^address,port,target,' || fail "$(cat "$work/again.csv")"
[ "$(tail -n +2 "$work/again.csv" | grep -c .)" -eq 1 ] || fail "$(cat "$work/again.csv")"
grep -q "^127\.0\.0\.3,$port,ipc," "$work/again.csv" || fail "$(cat "$work/again.csv")"
before=()
for n in 1 2 3 4; do before[n]=$(logins "$n"); done

echo "-- the CSV as written: a byte-order mark and CRLF line ends, for spreadsheets"
(cd "$work" && ${CLI_RUNNER:-} "$cli" history --image fw.bin --outcome failed --csv) >"$work/raw.csv"
head -c 3 "$work/raw.csv" | cmp -s - <(printf '\xEF\xBB\xBF') || fail "no byte-order mark"
# Every line ends with one CR (Windows' text mode would add a second).
[ "$(grep -c $'[^\r]\r$' "$work/raw.csv")" -eq 2 ] || fail "not CRLF: $(od -c "$work/raw.csv")"

echo "-- run 2 with --skip-upgraded: only device 3 is contacted"
run_cli --ip 127.0.0.1-4 --skip-upgraded --json fw.bin
expect_status 0
for n in 1 2 4; do
  result_of "$n" | grep -q '"outcome":"skipped","attempts":0' || fail "device $n: $(result_of "$n")"
  [ "$(logins "$n")" -eq "${before[n]}" ] || fail "device $n was contacted"
  ! grep -q "\"event\":\"start\",\"device\":\"127\\.0\\.0\\.$n:" "$work/out.txt" ||
    fail "device $n has a start event"
done
result_of 3 | grep -q '"outcome":"upgraded"' || fail "device 3: $(result_of 3)"
[ "$(logins 3)" -gt "${before[3]}" ] || fail "device 3 was not contacted"
tail -n 1 "$work/out.txt" | grep -qx '{"event":"summary","upgraded":1,"failed":0,"interrupted":0,"not-started":0,"unknown":0,"skipped":3,"not-restarted":1,"awaiting-restart":3}' ||
  fail "$(tail -n 1 "$work/out.txt")"

echo "-- run 3 with the history's list: only what failed in run 1"
for n in 1 2 3 4; do before[n]=$(logins "$n"); done
run_cli --devices again.csv --json fw.bin
expect_status 0
for n in 1 2 4; do [ "$(logins "$n")" -eq "${before[n]}" ] || fail "device $n was contacted"; done
[ "$(logins 3)" -gt "${before[3]}" ] || fail "device 3 was not contacted"
result_of 3 | grep -q '"outcome":"upgraded"' || fail "device 3: $(result_of 3)"

echo "-- the same image under another name, one device: skipped, without --json said in a line"
cp "$work/fw.bin" "$work/copy.bin"
run_cli --ip 127.0.0.2 --skip-upgraded copy.bin
expect_status 0
grep -qx 'skipped (already upgraded with this image)' "$work/err.txt" || fail "$(cat "$work/err.txt")"
[ ! -s "$work/out.txt" ] || fail "standard output: $(cat "$work/out.txt")"

# Exactly one line of standard error names the history, the upgrade of devices 1 and 2 goes on
# and ends with exit status 0, and standard output stays JSON.
expect_one_warning() {
  expect_status 0
  [ "$(grep -c '^remote-upgrade-cli: history: ' "$work/err.txt")" -eq 1 ] ||
    { cat "$work/err.txt"; fail "not one warning"; }
  [ "$(grep -c 'history' "$work/err.txt")" -eq 1 ] || { cat "$work/err.txt"; fail "more said"; }
  grep -q "^remote-upgrade-cli: history: .*$1" "$work/err.txt" || fail "the file is not named"
  ! grep -v '^{"event":' "$work/out.txt" || fail "standard output is not only JSON"
  tail -n 1 "$work/out.txt" | grep -q '"upgraded":2,' || fail "$(tail -n 1 "$work/out.txt")"
}

echo "-- a corrupt history: one warning, the upgrade goes on"
head -c 65536 /dev/urandom >"$work/corrupt.sqlite3"
REMOTE_UPGRADE_HISTORY=corrupt.sqlite3 run_cli --ip 127.0.0.1-2 --json fw.bin
expect_one_warning corrupt.sqlite3
REMOTE_UPGRADE_HISTORY=corrupt.sqlite3 run_cli --ip 127.0.0.1-2 --skip-upgraded --json \
  fw.bin
expect_one_warning corrupt.sqlite3

echo "-- a history whose folder cannot be made: the same"
REMOTE_UPGRADE_HISTORY=fw.bin/history.sqlite3 run_cli --ip 127.0.0.1-2 --json \
  --skip-upgraded fw.bin
expect_one_warning history.sqlite3

if [ "$(id -u)" -ne 0 ]; then  # root writes into a read-only folder all the same
  echo "-- a history in a read-only folder: the same"
  mkdir "$work/read-only"
  chmod 555 "$work/read-only"
  REMOTE_UPGRADE_HISTORY=read-only/history.sqlite3 run_cli --ip 127.0.0.1-2 --json \
    fw.bin
  expect_one_warning history.sqlite3
fi

if [ -z "${CLI_RUNNER:-}" ]; then
  echo "-- two SIGTERMs while devices apply the image: the CLI leaves at once, their records kept"
  kill "$sim_pid"
  wait "$sim_pid" || true
  start_device_sim "$work/sim.out" --progress-interval-ms 1000 --progress-step 25 --devices 2
  (cd "$work" && REMOTE_UPGRADE_HISTORY=left.sqlite3 exec "$cli" --ip 127.0.0.1-2 --port "$port" \
    --no-reboot fw.bin) >/dev/null 2>"$work/left.err" &
  cli_pid=$!
  wait_for_lines "$work/left.err" ' upgrade$' 2  # both applying, as the tool knows
  kill -TERM "$cli_pid"
  wait_for_lines "$work/left.err" '^interrupted: ' 1  # the first is taken
  kill -TERM "$cli_pid"
  status=0
  wait "$cli_pid" || status=$?
  [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
  REMOTE_UPGRADE_HISTORY=left.sqlite3 history_of --json >"$work/left.json"
  [ "$(grep -c '"outcome":"unknown"' "$work/left.json")" -eq 2 ] || fail "$(cat "$work/left.json")"
fi

echo "history end-to-end: ok"
