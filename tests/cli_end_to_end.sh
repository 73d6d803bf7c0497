#!/usr/bin/env bash
# The real programs, as a script would use them: device-sim on 127.0.0.1, then the CLI with an
# upgrade file whose name is Chinese.
#
#   cli_end_to_end.sh DEVICE_SIM CLI
#
# SIM_RUNNER and CLI_RUNNER, when set, run the programs (tools/windows-smoke sets Wine there).
set -euo pipefail
# Lines a person reads follow the locale: English here, unless a check asks for Chinese.
export LC_ALL=C.UTF-8
source "$(dirname "$0")/support/end_to_end.sh"

# Windows writes text with CR LF line ends; compare without the CR.
run_cli() { (cd "$work" && ${CLI_RUNNER:-} "$cli" "$@") | tr -d '\r'; }

start_device_sim "$work/sim.out" --progress-interval-ms 0 --progress-step 25

# Named relative to the working folder, which Wine maps to a drive of its own.
image=升级文件-测试.bin
head -c 100000 /dev/urandom >"$work/$image"

echo "-- a whole upgrade, JSON events"
printf 'tovel\n' | run_cli --ip 127.0.0.1 --port "$port" --password-stdin --no-reboot --json \
  "$image" >"$work/out.json"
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
(cd "$work" && ${CLI_RUNNER:-} "$cli" --ip 127.0.0.1 --port "$port" missing.bin </dev/null \
  2>"$work/err.raw") || status=$?
tr -d '\r' <"$work/err.raw" >"$work/err.txt"
cat "$work/err.txt"
[ "$status" -eq 1 ] || { echo "exit status $status, expected 1"; exit 1; }
grep -qx 'cannot open the upgrade file' "$work/err.txt"
grep -qx 'missing.bin: no such file' "$work/err.txt"
# Under a Chinese locale the message and the detail are Chinese (Wine takes its language from
# the system's locales, which need not include Chinese: Linux only).
if [ -z "${CLI_RUNNER:-}" ]; then
  (cd "$work" && env LC_ALL=zh_CN.UTF-8 "$cli" --ip 127.0.0.1 --port "$port" missing.bin \
    </dev/null 2>"$work/err.txt") || true
  cat "$work/err.txt"
  grep -qx '打开升级文件失败' "$work/err.txt"
  grep -qx 'missing.bin：文件不存在' "$work/err.txt"
fi

echo "-- a usage error: exit status 2"
status=0
(cd "$work" && ${CLI_RUNNER:-} "$cli" --port nope "$image" </dev/null 2>/dev/null) || status=$?
[ "$status" -eq 2 ] || { echo "exit status $status, expected 2"; exit 1; }
echo "cli end-to-end: ok"
