#!/usr/bin/env bash
# The real programs in fleet mode: device-sim --devices on 127.0.0.1..N, the CLI upgrading
# them all, then interrupted by signals as a technician's Ctrl-C would.
#
#   fleet_end_to_end.sh DEVICE_SIM CLI
set -euo pipefail
source "$(dirname "$0")/support/end_to_end.sh"
start_sim() { start_device_sim "$work/sim.out" --progress-interval-ms 0 --progress-step 50 "$@"; }
stop_sim() { kill "$sim_pid"; wait "$sim_pid" || true; sim_pid=""; }
# The CLI on devices 1-4, two at a time, in the background: start_batch REPORT FILE.
start_batch() {
  "$cli" --ip 127.0.0.1-4 --port "$port" --parallel 2 --no-reboot --report "$1" "$2" \
    >/dev/null 2>"$work/err.txt" &
  cli_pid=$!
}
# Waits for the batch and fails unless it ended with exit status 1.
expect_batch_failed() {
  local status=0
  wait "$cli_pid" || status=$?
  cli_pid=""
  cat "$work/err.txt"
  [ "$status" -eq 1 ] || { echo "exit status $status, expected 1"; exit 1; }
}

head -c 200000 /dev/urandom >"$work/fw.bin"

echo "-- five devices, the third refuses the login: exit 1, a report, one summary line"
start_sim --devices 5 --fail 3:login
status=0
"$cli" --ip 127.0.0.1-2 --ip 127.0.0.3-5 --port "$port" --parallel 2 --no-reboot --json \
  --report "$work/report.json" "$work/fw.bin" >"$work/out.json" 2>"$work/err.txt" || status=$?
cat "$work/err.txt"
[ "$status" -eq 1 ] || { echo "exit status $status, expected 1"; exit 1; }
tail -n 1 "$work/out.json" | grep -qx '{"event":"summary","upgraded":4,"failed":1,"interrupted":0,"not-started":0,"unknown":0,"skipped":0,"not-restarted":4}'
grep -q '"device":"127.0.0.3:'"$port"'","message":"登录失败"' "$work/out.json"
grep -q '"outcome": "failed"' "$work/report.json"
grep -q "\"sha256\": \"$(sha256sum "$work/fw.bin" | cut -c1-64)\"" "$work/report.json"
stop_sim

echo "-- slow devices, SIGINT: uploads stop at once, the rest never start, the report is written"
head -c 8000000 /dev/urandom >"$work/big.bin"
start_sim --devices 4 --rate 1000000
start_batch "$work/stopped.json" "$work/big.bin"
wait_for_lines "$work/err.txt" ' upload$' 2  # two uploads under way, 8 s long each
kill -INT "$cli_pid"
expect_batch_failed
grep -q '"interrupted": true' "$work/stopped.json"
[ "$(grep -c '"outcome": "interrupted"' "$work/stopped.json")" -eq 2 ]
[ "$(grep -c '"outcome": "not-started"' "$work/stopped.json")" -eq 2 ]
stop_sim

echo "-- two SIGTERMs while devices apply the image: the CLI leaves at once, still with a report"
# Each device takes 5 s to apply the image: the first SIGTERM waits for them, the second not.
start_device_sim "$work/sim.out" --progress-interval-ms 1000 --progress-step 25 --devices 4
start_batch "$work/left.json" "$work/fw.bin"
wait_for_lines "$work/err.txt" ' upgrade$' 2  # both applying, as the tool knows
kill -TERM "$cli_pid"
wait_for_lines "$work/err.txt" '^interrupted: ' 1
# It must not leave now. One that did would be gone within milliseconds of saying it was
# interrupted; half a second of watching tells, on a loaded machine as well.
sleep 0.5
kill -0 "$cli_pid" || { echo "the CLI did not wait for the devices applying the image"; exit 1; }
kill -TERM "$cli_pid"
expect_batch_failed
grep -q '"interrupted": true' "$work/left.json"
# The tool left while they applied the image: how that ended is not known.
[ "$(grep -c '"outcome": "unknown"' "$work/left.json")" -eq 2 ]
stop_sim
echo "fleet end-to-end: ok"
