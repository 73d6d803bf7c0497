#!/usr/bin/env bash
# Ctrl-C while devices that never come back are watched after their restart: the first SIGINT
# ends the watch within moments, one device, a fleet or `restart` alike; the run exits 1 and
# each watched device is restarted, not seen back: unverified.
#
#   watch_interrupt_end_to_end.sh DEVICE_SIM CLI
set -euo pipefail
export LC_ALL=C.UTF-8
source "$(dirname "$0")/support/end_to_end.sh"
export REMOTE_UPGRADE_HISTORY=$work/history.sqlite3
head -c 50000 /dev/urandom >"$work/fw.bin"
# Runs the CLI with ARGS in the background until COUNT devices have confirmed their restart
# (as FILE, the simulator's log or the CLI's standard error, shows by PATTERN) and gone for
# good, then sends SIGINT once and waits for it; `status` and `seconds` (from the signal to its
# end) then say how it ended.
interrupt_watch() {
  local count=$1 file=$2 pattern=$3
  shift 3
  local seen=0
  [ "$file" != "$work/sim.out" ] || seen=$(grep -c "$pattern" "$file" || true)
  "$cli" "$@" </dev/null >"$work/out.txt" 2>"$work/err.txt" &
  cli_pid=$!
  wait_for_lines "$file" "$pattern" $((seen + count))
  local sent
  sent=$(date +%s%N)
  kill -INT "$cli_pid"
  status=0
  { wait "$cli_pid"; } 2>/dev/null || status=$?
  cli_pid=""
  seconds=$((($(date +%s%N) - sent) / 1000000000))
}
# The newest record of device N, as `history --json` has it.
newest() { "$cli" history --device "127.0.0.$1" --json | head -n 1; }
# The device's state against the image, as `status` tells it.
state_of() { "$cli" status "$work/fw.bin" --ip "127.0.0.$1" --port "$port" --csv | tail -n 1 |
  tr -d '\r' | cut -d, -f4; }

start_device_sim "$work/sim.out" --devices 3 --apply-seconds 0.2 --restart-seconds 0.5 --fail 1:return \
  --fail 2:return --fail 3:return

for run in "one device:1:--ip 127.0.0.1 --port $port --reboot --verify-return=60" \
  "a fleet:2:--ip 127.0.0.2-3 --port $port --parallel 2 --reboot --verify-return=60"; do
  IFS=: read -r name count args <<<"$run"
  echo "-- $name"
  # shellcheck disable=SC2086
  interrupt_watch "$count" "$work/sim.out" 'away for good' $args "$work/fw.bin"
  [ "$status" -eq 1 ] || fail "$name: exit status $status: $(cat "$work/err.txt")"
  [ "$seconds" -lt 5 ] || fail "$name: $seconds s from the interrupt to the end"
done
for device in 1 2 3; do
  newest "$device" | grep '"outcome":"upgraded"' | grep '"restarted":true' |
    grep -q '"returned":false,"return_seconds":null' || fail "device $device: $(newest "$device")"
  [ "$(state_of "$device")" = unverified ] || fail "device $device: $(state_of "$device")"
done

# Devices of a new simulator (another port): their restart records stand alone.
echo "-- restart"
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
start_device_sim "$work/sim.out" --devices 2 --apply-seconds 0.2 --restart-seconds 0.5 --fail 1:return \
  --fail 2:return
interrupt_watch 2 "$work/err.txt" ' restarted$' restart --ip 127.0.0.1-2 --port "$port" --parallel 2 --verify-return=60
[ "$status" -eq 1 ] || fail "restart: exit status $status: $(cat "$work/err.txt")"
[ "$seconds" -lt 5 ] || fail "restart: $seconds s from the interrupt to the end"
for device in 1 2; do
  newest "$device" | grep '"outcome":"interrupted"' | grep '"restarted":true' |
    grep -q '"returned":false,"return_seconds":null' || fail "device $device: $(newest "$device")"
done
echo "ok"
