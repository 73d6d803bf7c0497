#!/usr/bin/env bash
# The canary's question in a real terminal (tmux): asked there with the password piped in and
# with standard error in a log, whole at 80 columns, and answered by an interrupt at once.
#
#   cli_canary_question.sh DEVICE_SIM CLI
set -euo pipefail
command -v tmux >/dev/null || { echo "tmux is not installed"; exit 77; }
source "$(dirname "$0")/support/end_to_end.sh"
socket="cli-canary-$$"
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
cleanup_more() { tmux_ kill-server 2>/dev/null; }

# What is asked here comes after the canary is done: its apply need not take the usual seconds.
start_device_sim "$work/sim.out" --devices 3 --apply-seconds 0.2
head -c 200000 /dev/urandom >"$work/fw.bin"
question='continue with the remaining 2 devices? \[y/N\]'
batch="echo tovel | $cli --ip 127.0.0.1-3 --port $port --password-stdin --canary 1 --no-history --no-reboot --report $work/report.json $work/fw.bin"

# Runs `command` in an 80-column pane and waits (at most 20 s) for the question on it.
ask() {
  tmux_ new-session -d -s ask -x 80 -y 30 "bash -c '$1; echo EXIT=\$?; sleep 30'"
  for _ in $(seq 400); do
    tmux_ capture-pane -p -t ask | grep -q "$question" && return 0
    sleep 0.05
  done
  tmux_ capture-pane -p -t ask
  echo "no question at the terminal"
  exit 1
}

# Waits (at most `2` seconds) for the pane's EXIT line, and prints the pane.
ended() {
  local pane
  for _ in $(seq $(($1 * 20))); do
    pane=$(tmux_ capture-pane -p -J -t ask)
    grep -q '^EXIT=' <<<"$pane" && { echo "$pane"; return 0; }
    sleep 0.05
  done
  echo "$pane"
  echo "the batch did not end in $1 s"
  exit 1
}

echo "-- the password piped in: the question is on the terminal, and y goes on"
ask "$batch"
tmux_ send-keys -t ask y Enter
pane=$(ended 20)
tmux_ kill-session -t ask
grep -qx 'EXIT=0' <<<"$pane" || { echo "$pane"; exit 1; }
grep -q '^upgraded 3, failed 0' <<<"$pane" || { echo "$pane"; exit 1; }
# Whole: the question's line is not cut or drawn over, and fits 80 columns.
grep -qx "continue with the remaining 2 devices? \[y/N\] y" <<<"$pane" || { echo "$pane"; exit 1; }

echo "-- standard error in a log: the question is on the terminal, not in the log"
ask "$batch 2>$work/run.log"
tmux_ send-keys -t ask n Enter
pane=$(ended 20)
tmux_ kill-session -t ask
grep -qx 'EXIT=1' <<<"$pane" || { echo "$pane"; exit 1; }
grep -q 'halted: not continued after the canary' "$work/run.log" || { cat "$work/run.log"; exit 1; }
! grep -q 'continue with the remaining' "$work/run.log" || { cat "$work/run.log"; exit 1; }

for signal in INT TERM HUP; do
  echo "-- SIG$signal at the question: no further start, exit 1 at once, the report says so"
  rm -f "$work/report.json"
  ask "$batch 2>$work/run.log"
  # The program itself, not the shells around it whose command lines name the same report.
  child=""
  for pid in $(pgrep -f -- "$work/report.json"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$(basename "$cli" | cut -c1-15)" ] && child=$pid
  done
  [ -n "$child" ] || { echo "the program was not found"; exit 1; }
  kill -"$signal" "$child"
  pane=$(ended 5)
  tmux_ kill-session -t ask
  grep -qx 'EXIT=1' <<<"$pane" || { echo "$pane"; exit 1; }
  grep -q '"interrupted": true' "$work/report.json" || { cat "$work/report.json"; exit 1; }
  grep -q '^upgraded 1, failed 0, interrupted 0, not started 2' "$work/run.log" ||
    { cat "$work/run.log"; exit 1; }
done
echo "cli canary question: ok"
