# Sourced by the end-to-end scripts. start_device_sim OUT [ARG...] starts device-sim ("$sim",
# through $SIM_RUNNER when set) on a port the system chooses, with its output in OUT, and sets
# sim_pid and port once it listens. wait_for_lines waits for what a program writes, so that a
# script acts when something has happened rather than after a guess at how long it takes.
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
