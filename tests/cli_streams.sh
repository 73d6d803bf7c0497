#!/usr/bin/env bash
# The CLI started as careless scripts start it: with standard input, output and error closed,
# and with its JSON output piped into a reader that goes away after the first line.
#
#   cli_streams.sh DEVICE_SIM CLI
set -euo pipefail
source "$(dirname "$0")/support/end_to_end.sh"

# Slow progress reports: the reader is surely gone before the tool's last lines.
start_device_sim "$work/sim.out" --progress-interval-ms 100 --progress-step 20
head -c 3000000 /dev/urandom >"$work/image.bin"
uploads() { grep -c 'upgrade-start' "$work/sim.out" || true; }

echo "-- standard input, output and error closed"
status=0
"$cli" --ip 127.0.0.1 --port "$port" --no-reboot "$work/image.bin" <&- >&- 2>&- || status=$?
[ "$status" -eq 0 ] || { echo "exit status $status, expected 0"; cat "$work/sim.out"; exit 1; }
# Progress text written into the device's connection would have broken the exchange.
if grep -q unknown "$work/sim.out"; then echo "the device got stray text"; exit 1; fi

echo "-- a reader that goes away after the first line"
before=$(uploads)
set +o pipefail
"$cli" --ip 127.0.0.1 --port "$port" --no-reboot --json "$work/image.bin" </dev/null 2>/dev/null |
  head -1 >"$work/first.json"
status=${PIPESTATUS[0]}
set -o pipefail
cat "$work/first.json"
[ "$status" -eq 0 ] || { echo "exit status $status, expected 0 (141 is SIGPIPE)"; exit 1; }
[ "$(uploads)" -gt "$before" ] || { echo "the upgrade did not reach its start command"; exit 1; }
echo "cli streams: ok"
