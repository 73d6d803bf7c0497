#!/usr/bin/env bash
# A refused login as every reader gets it: a person a whole line in the locale's language, and
# scripts (--json, the report, the history) the English detail they always had plus the
# failure's code.
#
#   failure_end_to_end.sh DEVICE_SIM CLI
set -euo pipefail
source "$(dirname "$0")/support/end_to_end.sh"
unset LC_ALL LC_MESSAGES
export REMOTE_UPGRADE_HISTORY="$work/history.sqlite3"

start_device_sim "$work/sim.out" --devices 2 --fail 2:login --progress-interval-ms 0 \
  --progress-step 50
head -c 50000 /dev/urandom >"$work/fw.bin"
device="127.0.0.2:$port"
english="$device: refused by the device with code 0x4001"

# batch LANG JSON: the batch of two under LANG, its standard error in err.txt.
batch() {
  local status=0
  env LANG="$1" "$cli" --ip 127.0.0.1-2 --port "$port" --no-reboot $2 \
    --report "$work/report.json" "$work/fw.bin" >"$work/out.txt" 2>"$work/err.txt" || status=$?
  cat "$work/err.txt"
  [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
}

echo "-- Chinese: the device's lines are Chinese from the address on"
batch zh_CN.UTF-8 ""
grep -qx "$device 失败：登录失败" "$work/err.txt" || fail "no Chinese outcome line"
grep -qx "  $device：设备拒绝，代码 0x4001。请检查用户名和密码" "$work/err.txt" ||
  fail "no Chinese detail line"
grep -qx "  $device 失败：登录失败" "$work/err.txt" || fail "no Chinese line under 未升级"
grep -qx "已升级 1，失败 1，已中断 0，未开始 0" "$work/err.txt" || fail "no Chinese summary"
grep -q "failed\|login" "$work/err.txt" && fail "English words in the Chinese output"

echo "-- English: the same lines, English throughout"
batch C ""
grep -qx "$device failed: login failed" "$work/err.txt" || fail "no English outcome line"
grep -qx "  $english" "$work/err.txt" || fail "no English detail line"
grep -q "$(printf '\xe5\|\xe7\|\xe8')" "$work/err.txt" && fail "Chinese in the English output"

echo "-- --json and the report: the English detail as before, and the code after it"
batch zh_CN.UTF-8 --json
grep -qF "{\"event\":\"failed\",\"device\":\"$device\",\"message\":\"登录失败\",\"detail\":\"$english\",\"cause\":\"refused\",\"cause_values\":\"code=16385\"}" \
  "$work/out.txt" || { cat "$work/out.txt"; fail "no failed event with its code"; }
grep -qF "\"detail\": \"$english\"," "$work/report.json" || fail "the report's detail changed"
grep -qF '"cause": "refused",' "$work/report.json" || fail "no code in the report"
grep -qF '"cause_values": "code=16385"' "$work/report.json" || fail "no code values in the report"

echo "-- the history: the same English detail and the code; its table in the reader's language"
"$cli" history --json --device "$device" --limit 1 >"$work/history.json"
cat "$work/history.json"
grep -qF "\"message\":\"登录失败\",\"detail\":\"$english\"" "$work/history.json" ||
  fail "the history's detail changed"
grep -qF '"cause":"refused","cause_values":"code=16385"' "$work/history.json" ||
  fail "no code in the history"
env LANG=zh_CN.UTF-8 "$cli" history --device "$device" --limit 1 >"$work/table.txt"
cat "$work/table.txt"
grep -qF "登录失败  $device：设备拒绝，代码 0x4001。请检查用户名和密码" "$work/table.txt" ||
  fail "the table's message and detail are not Chinese"
env LANG=C "$cli" history --device "$device" --limit 1 >"$work/table.txt"
cat "$work/table.txt"
grep -qF "login failed  $english" "$work/table.txt" || fail "the table is not English"
echo "ok"
