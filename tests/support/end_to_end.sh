# Sourced by the end-to-end scripts, right after their `set -euo pipefail`, as the first thing they
# do. Such a script is called as SCRIPT DEVICE_SIM [CLI]: this sets sim and cli from its
# arguments, work to a temporary folder, and a trap that, however the script ends, stops what it
# started in the background (sim_pid, cli_pid, when set) and removes the folder. A script with
# more to undo (a tmux server) defines cleanup_more, which runs first.
sim=$1
cli=${2:-}
work=$(mktemp -d)
sim_pid=""
cli_pid=""
end_to_end_cleanup() {
  if declare -F cleanup_more >/dev/null; then cleanup_more || true; fi
  [ -z "$cli_pid" ] || kill -9 "$cli_pid" 2>/dev/null || true
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  # A test may take its write permission away to make the history unusable.
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap end_to_end_cleanup EXIT

fail() {
  echo "$*"
  exit 1
}

# start_device_sim OUT [ARG...] starts device-sim ("$sim", through $SIM_RUNNER when set) on a
# port the system chooses, with its output in OUT, and sets sim_pid and port once it listens.
# wait_for_lines waits for what a program writes, so that a script acts when something has
# happened rather than after a guess at how long it takes.
start_device_sim() {
  local out=$1
  shift
  ${SIM_RUNNER:-} "$sim" --port 0 "$@" >"$out" 2>&1 &
  sim_pid=$!
  port=""
  # Generous: Wine takes a while to start a program.
  for _ in $(seq 300); do
    # The file may not be there yet: the background job's shell opens it when it gets to run.
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" 2>/dev/null || true)
    [ -n "$port" ] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "device-sim did not start:"
  cat "$out"
  exit 1
}

# wait_for_lines FILE PATTERN COUNT: waits until FILE has at least COUNT lines matching PATTERN
# (a basic regular expression), for 20 s at most (Wine is slow to start a program); fails the
# test when they do not come.
wait_for_lines() {
  local file=$1 pattern=$2 count=$3
  for _ in $(seq 400); do
    [ "$(grep -c -- "$pattern" "$file" 2>/dev/null || true)" -ge "$count" ] && return 0
    sleep 0.05
  done
  echo "no $count lines matching '$pattern' in $file:"
  cat "$file"
  exit 1
}

# logins N: the logins device 127.0.0.N has seen so far, from device-sim's output in
# $work/sim.out.
logins() { grep -c "^127\.0\.0\.$1 \[[0-9]*\] login" "$work/sim.out" || true; }
