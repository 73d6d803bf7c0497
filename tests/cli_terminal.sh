#!/usr/bin/env bash
# The CLI in a real terminal (tmux): the fleet's live view at 60, 80 and 120 columns never
# wraps and leaves no stale rows, and a signal at the password prompt gives the terminal its
# echo back.
#
#   cli_terminal.sh DEVICE_SIM CLI
set -euo pipefail
command -v tmux >/dev/null || { echo "tmux is not installed"; exit 77; }
source "$(dirname "$0")/support/end_to_end.sh"
socket="cli-terminal-$$"
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
cleanup_more() { tmux_ kill-server 2>/dev/null; }

start_device_sim "$work/sim.out" --devices 6 --rate 1500000 --progress-interval-ms 200 --progress-step 25
# A second's upload per device, ten looks at the screen in it; two rounds of three devices, so
# that rows start, move and end while the view is looked at.
head -c 1500000 /dev/urandom >"$work/fw.bin"

for width in 60 80 120; do
  echo "-- the live view at $width columns"
  tmux_ new-session -d -s view -x "$width" -y 40 \
    "$cli --ip 127.0.0.1-6 --port $port --parallel 3 --no-reboot $work/fw.bin; echo EXIT=\$?; sleep 30"
  stale=0
  for _ in $(seq 100); do
    pane=$(tmux_ capture-pane -p -J -t view)
    # The totals line is the view's last: more than one on the screen is a row left behind.
    totals=$(grep -c ' elapsed, ' <<<"$pane" || true)
    [ "$totals" -le 1 ] || { stale=1; echo "$pane"; }
    # A joined line wider than the terminal wrapped.
    while IFS= read -r line; do
      [ "${#line}" -lt "$width" ] || { stale=1; echo "too wide: $line"; }
    done < <(grep -E ' elapsed, |^  127\.0\.0\.' <<<"$pane" || true)
    grep -q '^EXIT=' <<<"$pane" && break
    sleep 0.1
  done
  pane=$(tmux_ capture-pane -p -J -t view)
  tmux_ kill-session -t view
  grep -qx 'EXIT=0' <<<"$pane" || { echo "$pane"; echo "the batch did not end well"; exit 1; }
  grep -q '^upgraded 6, failed 0, interrupted 0, not started 0$' <<<"$pane" || { echo "$pane"; exit 1; }
  [ "$stale" -eq 0 ] || { echo "the live view wrapped or left a row behind at $width columns"; exit 1; }
done

for signal in INT TERM HUP; do
  echo "-- SIG$signal at the password prompt: echo comes back"
  tmux_ new-session -d -s prompt -x 80 -y 20 \
    "bash -c '$cli --ip 127.0.0.1 --port 1 --password-stdin $work/fw.bin; stty -a >$work/stty.txt; sleep 30'"
  for _ in $(seq 100); do
    tmux_ capture-pane -p -t prompt | grep -q 'Password:' && break
    sleep 0.05
  done
  shell=$(tmux_ display-message -p -t prompt '#{pane_pid}')
  child=$(pgrep -P "$shell" | head -1)
  rm -f "$work/stty.txt"
  kill -"$signal" "$child"
  for _ in $(seq 100); do [ -s "$work/stty.txt" ] && break; sleep 0.05; done
  tmux_ kill-session -t prompt
  grep -qw -- '-echo' "$work/stty.txt" && { cat "$work/stty.txt"; echo "echo left off"; exit 1; }
  grep -qw -- 'echo' "$work/stty.txt"
done
echo "cli terminal: ok"
