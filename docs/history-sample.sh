#!/usr/bin/env bash
# Makes an upgrade history as a site's technicians would leave it, for the history window's
# pictures: the real remote-upgrade-cli against twelve device-sims on 127.0.0.1 to 127.0.0.12
# (the fifth refusing the login, the seventh not confirming a restart, the ninth failing while it
# applies the image), three runs: one image to all, a newer one to the first eight with a
# restart each, a DSP image to the last three. Run inside a
# network namespace with only loopback (the screenshot scripts are, through
# tools/window-session).
#   docs/history-sample.sh LINUX_BUILD_DIR HISTORY_FILE
set -euo pipefail
build=$(cd "$1" && pwd)
history=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
sim=$build/sim/device-sim
cli=$build/cli/remote-upgrade-cli
"$(dirname "$0")/../tools/in-loopback-netns" --inside ||
  { echo "history-sample.sh: run it in a loopback-only namespace" >&2; exit 1; }
work=$(mktemp -d)
sim_pid=""
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
"$sim" --port 0 --devices 12 --fail 5:login --fail 7:reboot --fail 9:progress --progress-interval-ms 20 \
  --progress-step 20 >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 50); do grep -q listening "$work/sim.log" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.log")
[ -n "$port" ] || { cat "$work/sim.log" >&2; exit 1; }
mkdir -p "$work/site-a"
for image in camera-fw-3.1.0.bin camera-fw-3.2.0.bin camera-dsp-1.4.bin; do
  head -c $((512 * 1024)) /dev/urandom >"$work/site-a/$image"
done
# From the images' folder, as a technician runs it: the history keeps the name as given.
run() {  # ADDRESSES IMAGE [OPTION...]
  local ip=$1 image=$2
  shift 2
  (cd "$work/site-a" && echo tovel | "$cli" --ip "$ip" --port "$port" --password-stdin \
    --history "$history" "$@" "$image" >/dev/null 2>&1) || true
  sleep 1
}
run 127.0.0.1-12 camera-fw-3.1.0.bin --no-reboot
run 127.0.0.1-8 camera-fw-3.2.0.bin --reboot --no-verify-return
run 127.0.0.10-12 camera-dsp-1.4.bin --no-reboot --target dsp
"$cli" history --history "$history" --utc | head -3
