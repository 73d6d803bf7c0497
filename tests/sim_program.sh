#!/usr/bin/env bash
# device-sim started as careless scripts start it: standard output closed, piped into a reader
# that leaves after the first line, or into one that never reads while it is told to stop;
# under a limit that leaves too few threads for its devices; with --fail lists that make no
# sense. And what its options make of its devices: a share that fails, restarts that go away
# and come back (or not), their lines in the log, the time to apply. Connects only to the
# simulator on 127.0.0.x.
#
#   sim_program.sh DEVICE_SIM
set -euo pipefail
source "$(dirname "$0")/support/end_to_end.sh"
# A simulator told to stop may be stuck on a pipe nobody reads: killed outright, its pipes closed.
cleanup_more() {
  [ -z "$sim_pid" ] || kill -9 "$sim_pid" 2>/dev/null || true
  exec 3>&- 4>&-
}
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

# Threads of device-sim $sim_pid waiting in poll(), as the kernel tells (/proc/PID/task/*/wchan);
# empty where it does not tell.
polling_threads() {
  grep -qsv '^0$' /proc/"$sim_pid"/task/*/wchan || return 0
  grep -ls 'poll' /proc/"$sim_pid"/task/*/wchan | wc -l
}
# Until more threads poll than BEFORE did, for 10 s at most: the printer, idle on its queue
# until then, waits in poll() for room in its output. Where the kernel does not tell, half a
# second stands in: by then 4000 lines have long filled the pipe.
wait_printer_waits() {
  local before=$1
  if [ -z "$before" ]; then
    sleep 0.5
    return
  fi
  for _ in $(seq 200); do
    [ "$(polling_threads)" -gt "$before" ] && return
    sleep 0.05
  done
  fail "device-sim's printer never waited for room"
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
# It must not die of the reader's going: its lines for the poke are written, and would kill
# it, within milliseconds of the poke's last answer. Half a second of watching tells.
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
polling=$(polling_threads)  # the acceptor's
poke "$port"
wait_printer_waits "$polling"  # the output is full: 4000 lines are more than a pipe holds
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

# Messages as the tool sends them: a login with an empty user name and password, the restart
# command, the image's size (0) and the start command.
login='ZORV\001\000\002\000\040\000\000\000'
restart='ZORV\001\000\007\000\000\000\000\000'
size='ZORV\003\000\010\000\004\000\000\000\000\000\000\000'
start='ZORV\005\000\010\000\000\000\000\000'
# The code of the reply at OFFSET among the first COUNT bytes that device $1 answers to the
# printf format FORMAT with, as 8 hex digits, little-endian: 00000000 for success.
reply_code() {
  local address=$1 format=$2 count=$3 offset=$4
  exec 5<>"/dev/tcp/$address/$port"
  # shellcheck disable=SC2059 # the format holds the messages
  { printf "$format"; } >&5
  timeout 10 head -c "$count" <&5 | od -An -tx1 -j "$offset" -N 4 | tr -d ' \n'
  exec 5>&-
}
login_code() { reply_code "$1" "$login%032d" 12 4 0; }
restart_code() { reply_code "$1" "$login%032d$restart" 28 20 0; }
refused() { ! (exec 6<>"/dev/tcp/$1/$port") 2>/dev/null; }

echo "-- a share of the fleet fails, and each of them only once"
"$sim" --port 0 --devices 10 --fail 30%:login:once >"$work/share" 2>&1 &
sim_pid=$!
port=$(listening_port)
for n in $(seq 10); do
  expected=00000000
  case $n in 4 | 7 | 10) expected=01400000 ;; esac  # refused with 0x4001
  [ "$(login_code "127.0.0.$n")" = $expected ] || fail "30%: device $n's first login"
  [ "$(login_code "127.0.0.$n")" = 00000000 ] || fail "30%: device $n's second login"
done
# The restart as it is by default: away for 3 s.
[ "$(restart_code 127.0.0.5)" = 00000000 ] || fail "device 5 did not acknowledge the restart"
refused 127.0.0.5 || fail "device 5 took a connection right after its restart"
[ "$(login_code 127.0.0.6)" = 00000000 ] || fail "device 6 does not serve while 5 is away"
stop_sim "share"
grep -qx '127\.0\.0\.5 restarting: away for 3\.0 s' "$work/share" ||
  fail "no restart line for device 5: $(cat "$work/share")"

echo "-- restarts: away and back, away for good, never away; their lines in the log"
"$sim" --port 0 --devices 3 --restart-seconds 0.8 --fail 2:return --fail 3:restart \
  >"$work/restarts" 2>&1 &
sim_pid=$!
port=$(listening_port)
for n in 1 2 3; do
  [ "$(restart_code "127.0.0.$n")" = 00000000 ] || fail "device $n did not acknowledge the restart"
done
refused 127.0.0.1 || fail "device 1 took a connection while away"
refused 127.0.0.2 || fail "device 2 took a connection while away"
[ "$(login_code 127.0.0.3)" = 00000000 ] || fail "device 3 went away for its restart"
for _ in $(seq 100); do
  grep -q '^127\.0\.0\.1 back' "$work/restarts" && break
  sleep 0.1
done
[ "$(login_code 127.0.0.1)" = 00000000 ] || fail "device 1 did not come back"
refused 127.0.0.2 || fail "device 2 came back"
stop_sim "restarts"  # device 2, away for good, does not hold it up
for line in '127.0.0.1 restarting: away for 0.8 s' '127.0.0.1 back: listening again' \
  '127.0.0.2 restarting: away for good' '127.0.0.3 acknowledged the restart and stays'; do
  grep -qxF "$line" "$work/restarts" || fail "no line '$line' in: $(cat "$work/restarts")"
done
grep -q '^127\.0\.0\.[23] back' "$work/restarts" && fail "a device came back that should not"

echo "-- --restart-seconds 0: the device stays, as it always did"
"$sim" --port 0 --restart-seconds 0 >"$work/stays" 2>&1 &
sim_pid=$!
port=$(listening_port)
[ "$(restart_code 127.0.0.1)" = 00000000 ] || fail "no acknowledged restart"
[ "$(login_code 127.0.0.1)" = 00000000 ] || fail "the device went away"
stop_sim "restart 0"
grep -q 'restarting' "$work/stays" && fail "a restart line with --restart-seconds 0"

echo "-- --apply-seconds for all and for a device of its own, over the pause of each report"
"$sim" --port 0 --devices 2 --progress-step 50 --progress-interval-ms 5000 \
  --apply-seconds 2:1.5 --apply-seconds 0 >"$work/apply" 2>&1 &
sim_pid=$!
port=$(listening_port)
# Sets ms to the time the size's and the start's replies and 3 reports (0, 50, 100) take.
apply_ms() {
  local began
  began=$(date +%s%N)
  # The value of the last report, after 12 + 12 + 2 * 16 bytes and its header.
  [ "$(reply_code "$1" "$size$start" $((12 + 12 + 3 * 16)) 68)" = 64000000 ] ||
    fail "$1: no report of 100"
  ms=$((($(date +%s%N) - began) / 1000000))
}
apply_ms 127.0.0.1
[ "$ms" -lt 2000 ] || fail "device 1 took $ms ms with --apply-seconds 0"
apply_ms 127.0.0.2
{ [ "$ms" -ge 1500 ] && [ "$ms" -lt 10000 ]; } || fail "device 2 took $ms ms with 2:1.5"
stop_sim "apply"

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
--devices 10 --fail 101%:login|a share of the devices is a whole percentage from 0% to 100%
--devices 10 --fail 2.5%:login|a share of the devices is a whole percentage
--devices 5 --fail 2:return:once|not with progress, return or restart
--devices 5 --fail 2:restart:once|not with progress, return or restart
--devices 5 --fail 6:return|device 6 is past --devices 5
--devices 5 --fail 2:return --fail 1-3:restart|device 2 cannot both never come back
--apply-seconds -1|in --apply-seconds -1
--devices 5 --apply-seconds 2:-0.5|in --apply-seconds 2:-0.5
--apply-seconds 1:soon|in --apply-seconds 1:soon
--devices 5 --apply-seconds 6:2|device 6 is past --devices 5 in --apply-seconds 6:2
--apply-seconds :2|no devices before the time
--restart-seconds -3|in --restart-seconds -3
--restart-seconds nan|in --restart-seconds nan
--port 70000|--port
--devices 0|--devices
EOF

echo "-- --help shows the defaults"
"$sim" --help >"$work/help"
grep -q '=6258' "$work/help" || fail "--help does not show the default port"
grep -q 'restart-seconds TEXT=3 ' "$work/help" || fail "--help does not show the restart's time"
grep -qF 'floor(n*P/100) > floor((n-1)*P/100)' "$work/help" || fail "--help has no share rule"
echo "sim program: ok"
