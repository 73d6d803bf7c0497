#!/usr/bin/env bash
# The real programs, as a script would use them: device-sim on 127.0.0.1, then the CLI.
set -euo pipefail
sim=$1
cli=$2
work=$(mktemp -d)
trap 'kill "$sim_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

"$sim" --port 0 --progress-interval-ms 0 --progress-step 25 >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "device-sim did not start"; exit 1; }

head -c 100000 /dev/urandom >"$work/image.bin"

echo "-- a whole upgrade, JSON events"
echo tovel | "$cli" --ip 127.0.0.1 --port "$port" --password-stdin --no-reboot --json \
  "$work/image.bin" >"$work/out.json"
cat "$work/out.json"
expected='{"event":"upload","percent":32}
{"event":"upload","percent":65}
{"event":"upload","percent":98}
{"event":"upload","percent":100}
{"event":"upgrade","percent":0}
{"event":"upgrade","percent":25}
{"event":"upgrade","percent":50}
{"event":"upgrade","percent":75}
{"event":"upgrade","percent":100}
{"event":"ask-restart"}
{"event":"ended"}'
[ "$(cat "$work/out.json")" = "$expected" ] || { echo "unexpected JSON lines"; exit 1; }

echo "-- a missing file: the run's message and exit status 1"
status=0
"$cli" --ip 127.0.0.1 --port "$port" "$work/missing.bin" 2>"$work/err.txt" </dev/null || status=$?
cat "$work/err.txt"
[ "$status" -eq 1 ] || { echo "exit status $status, expected 1"; exit 1; }
grep -qx '打开升级文件失败' "$work/err.txt"

echo "-- a usage error: exit status 2"
status=0
"$cli" --port nope "$work/image.bin" 2>/dev/null </dev/null || status=$?
[ "$status" -eq 2 ] || { echo "exit status $status, expected 2"; exit 1; }
echo "cli end-to-end: ok"
