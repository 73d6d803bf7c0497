#!/usr/bin/env bash
# Regenerates docs/batch-window-qt.png: the real Linux remote-upgrade's batch window (Qt) in the
# middle of a batch, on an X server of its own (Xvfb) at 96 dpi, inside a network namespace of
# its own with only loopback (tools/window-session). Twelve device-sims on 127.0.0.1 to
# 127.0.0.12, slowed to 400 kB/s each, the fifth refusing the login; the window opened with
# --devices, 并行 set to 4, Enter.
#   docs/make-screenshot-batch-qt.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
program=$build/ui/qt/remote-upgrade
sim=$build/sim/device-sim
for f in "$program" "$sim"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
out=$here/batch-window-qt.png
[ -n "${WINDOW_SESSION:-}" ] || exec "$root/tools/window-session" 900x640 "$0" "$@"

work=$(mktemp -d)
sim_pid="" program_pid=""
trap '[ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true; [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime
# A history of its own: nothing is skipped for an earlier run, and the user's stays as it was.
export REMOTE_UPGRADE_HISTORY="$work/history.sqlite3"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
mkdir -p "$work/site-a"
head -c $((2 * 1024 * 1024)) /dev/urandom >"$work/site-a/firmware-v2.bin"
"$sim" --port 0 --devices 12 --rate 400000 --fail 5:login --progress-interval-ms 300 \
  >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 50); do grep -q listening "$work/sim.log" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.log")
[ -n "$port" ] || { cat "$work/sim.log" >&2; exit 1; }
{ echo "address,port"; for n in $(seq 1 12); do echo "127.0.0.$n,$port"; done; } >"$work/site-a/devices.csv"
"$program" --devices "$work/site-a/devices.csv" "$work/site-a/firmware-v2.bin" &
program_pid=$!
window=""
for _ in $(seq 1 100); do
  window=$(xdotool search --onlyvisible --name '^批量升级$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "the batch window did not appear" >&2; exit 1; }
sleep 2  # the window drawn and the file's SHA-256 shown
xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
# Four at a time, so that the devices go in waves: Shift+Tab from 开始 past the table, the two
# check boxes and the retries to 并行; then Enter starts.
xdotool key shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab ctrl+a
xdotool type 4
xdotool key Return
sleep 14  # the first wave upgraded, the second uploading, the rest waiting
import -window root "$work/screen.png"
convert "$work/screen.png" -trim +repage -strip "$out"
identify "$out"
