#!/usr/bin/env bash
# Regenerates docs/history-window-qt.png: the real Linux remote-upgrade's history window (Qt),
# opened with --history-window, on an X server of its own (Xvfb) at 96 dpi, inside a network
# namespace of its own with only loopback (tools/window-session). The history is made first by
# the real command line against device-sims on 127.0.0.x (docs/history-sample.sh); the times
# are shown in Beijing time, as a technician in China sees them.
#   docs/make-screenshot-history-qt.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
program=$build/ui/qt/remote-upgrade
for f in "$program" "$build/sim/device-sim" "$build/cli/remote-upgrade-cli"; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done
out=$here/history-window-qt.png
[ -n "${WINDOW_SESSION:-}" ] || exec "$root/tools/window-session" 1100x680 "$0" "$@"

work=$(mktemp -d)
program_pid=""
trap '[ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export REMOTE_UPGRADE_HISTORY="$work/history.sqlite3" TZ=Asia/Shanghai
"$here/history-sample.sh" "$build" "$REMOTE_UPGRADE_HISTORY"
"$program" --history-window &
program_pid=$!
window=""
for _ in $(seq 1 100); do
  window=$(xdotool search --onlyvisible --name '^升级记录$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "the history window did not appear" >&2; exit 1; }
sleep 1.5  # the rows read and drawn
xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
# The table from the keyboard: Tab from the device field past the filters to it.
xdotool key Tab Tab Tab Tab Tab Tab Tab Tab
sleep 0.5
import -window root "$work/screen.png"
convert "$work/screen.png" -trim +repage -strip "$out"
identify "$out"
