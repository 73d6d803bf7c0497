#!/usr/bin/env bash
# device-sim started as careless scripts start it: standard output closed, piped into a reader
# that leaves after the first line, or into one that never reads while it is told to stop;
# under a limit that leaves too few threads for its devices; with --fail lists that make no
# sense. Connects only to the simulator on 127.0.0.1.
#
#   sim_program.sh DEVICE_SIM
set -euo pipefail
sim=$1
work=$(mktemp -d)
sim_pid=""
trap '[ -z "$sim_pid" ] || kill -9 "$sim_pid" 2>/dev/null || true; exec 3>&- 4>&-; wait 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

# The port device-sim $sim_pid listens on, from the system's table of sockets: its standard
# output may not tell.
listening_port() {
  local port=""
  for _ in $(seq 100); do
    port=$(ss -Hltnp 2>/dev/null | grep "pid=$sim_pid," | awk '{print $4}' | sed 's/.*://' | head -1)
    [ -n "$port" ] && { echo "$port"; return; }
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "device-sim is not listening"
}

# Opens a connection, sends what the device answers with lines of its output, takes the
# answers and hangs up.
poke() {
  exec 4<>"/dev/tcp/127.0.0.1/$1"
  cat "$work/sizes" >&4
  head -c $((4000 * 12)) <&4 >/dev/null
  exec 4>&-
}
# UPGRADE_SIZE requests with no payload, each worth a line of output ("upgrade-size, 0 payload
# bytes"): 4000 of them are more than a pipe holds.
for _ in $(seq 4000); do printf 'ZORV\003\000\010\000\000\000\000\000'; done >"$work/sizes"

# Stops device-sim with SIGTERM; it must be gone soon, with exit status 0.
stop_sim() {
  kill -TERM "$sim_pid"
  for _ in $(seq 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$sim_pid" 2>/dev/null && fail "$1: device-sim still runs 5 s after SIGTERM"
  local status=0
  wait "$sim_pid" || status=$?
  sim_pid=""
  [ "$status" -eq 0 ] || fail "$1: device-sim ended with status $status (141: SIGPIPE)"
}

echo "-- standard output closed: a socket must not take its place"
"$sim" --port 0 <&- >&- 2>"$work/err" &
sim_pid=$!
port=$(listening_port)
[ "$(readlink "/proc/$sim_pid/fd/1")" = /dev/null ] ||
  fail "standard output is $(readlink "/proc/$sim_pid/fd/1"), not /dev/null"
poke "$port"
poke "$port"
kill -0 "$sim_pid" 2>/dev/null || fail "device-sim ended after two connections"
stop_sim "closed output"

echo "-- a reader that goes away after the first line"
mkfifo "$work/out"
head -1 <"$work/out" >"$work/first" &
"$sim" --port 0 >"$work/out" 2>"$work/err" &
sim_pid=$!
wait %1  # head has read its line and gone
grep -q 'listening on 127\.0\.0\.1:' "$work/first" || fail "no listening line: $(cat "$work/first")"
port=$(listening_port)
poke "$port"
sleep 0.5
kill -0 "$sim_pid" 2>/dev/null || fail "device-sim was ended by the reader going away"
poke "$port"  # still serving
stop_sim "reader gone"

echo "-- SIGTERM while nobody reads the output"
mkfifo "$work/stalled"
exec 3<>"$work/stalled"  # held open, never read beyond the first line
"$sim" --port 0 >"$work/stalled" 2>"$work/err" &
sim_pid=$!
read -r first <&3
port=$(listening_port)
poke "$port"
sleep 0.5  # the output is full by now and the printer waits for room
stop_sim "stalled output"
exec 3>&-

echo "-- too few threads for its devices"
# A limit on memory is a limit on threads (each takes a stack) that applies to root as well.
# Where the program cannot even start under it (a sanitizer's reservations), this is skipped.
if [ -n "$( (ulimit -v 400000 && "$sim" --version) 2>/dev/null)" ]; then
  status=0
  (ulimit -v 400000 && exec "$sim" --port 0 --devices 5000) >/dev/null 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] || fail "--devices 5000 with too few threads: status $status, expected 1"
  grep -q "would not start a thread" "$work/err" || fail "no word about threads: $(cat "$work/err")"
else
  echo "(skipped: device-sim does not start under a memory limit here)"
fi

echo "-- usage errors: exit status 2 and a word on what is wrong"
while IFS='|' read -r args expected; do
  status=0
  # shellcheck disable=SC2086 # the arguments are split on purpose
  # A list taken by mistake would serve until the time limit: status 124.
  timeout 10 "$sim" --port 0 $args >/dev/null 2>"$work/err" || status=$?
  [ "$status" -eq 2 ] || fail "$args: status $status, expected 2"
  grep -qF -- "$expected" "$work/err" || fail "$args: expected '$expected', got: $(cat "$work/err")"
done <<'EOF'
--devices 5 --fail :login|no devices before the step
--devices 5 --fail 6:login|device 6 is past --devices 5
--fail 1-70000:data|device 70000 is past --devices 1
--devices 5 --fail 0:login|device numbers start at 1
--devices 5 --fail 4-2:login|a range runs from the lower number to the higher
--devices 5 --fail 2:progress:once|not with progress
--devices 5 --fail 2:login:twice|only ':once' may follow the step
--devices 5 --fail 2:flash|unknown step 'flash'
--devices 5 --fail 2x:login|bad device number
--port 70000|--port
--devices 0|--devices
EOF

echo "-- --help shows the defaults"
"$sim" --help >"$work/help"
grep -q '=6258' "$work/help" || fail "--help does not show the default port"
echo "sim program: ok"
