/*
 * Turns the batch window's plain values (rows, plans, totals, file facts, typed addresses) into
 * the Chinese text it shows, and reads two kinds of input back: the address field and an export's
 * file name. The functions work from their arguments and shared constants and keep no state, so
 * they can be called in any order. A row's cells come from CellText, which hands the state column
 * to PlanText or StateText; the summary line comes from TotalsText, which picks a line builder by
 * phase and appends the remarks that apply. Limits and shared wording come from the upgrade,
 * history and protocol code.
 */
#include "ui/common/batch_texts.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "net/sha256.h"
#include "protocol/upgrade_protocol.h"
#include "upgrade/device_list.h"
#include "upgrade/spoken_text.h"
#include "upgrade/text_formats.h"

namespace ui {

std::string ParallelInvalid() {
  return "并行数应为" + std::to_string(upgrade::kParallel.min) + "到" +
         std::to_string(upgrade::kParallel.max);
}

std::string RetriesInvalid() {
  return "重试次数应为" + std::to_string(upgrade::kRetries.min) + "到" +
         std::to_string(upgrade::kRetries.max);
}

std::string ReturnWatchInvalid() {
  return "确认设备恢复的时限应为" + std::to_string(upgrade::kVerifyReturn.min) + "到" +
         std::to_string(upgrade::kVerifyReturn.max) + "秒：";
}

std::string PortQuestion(std::size_t rows) {
  return "选中的 " + std::to_string(rows) + " 台设备的端口（" + std::to_string(upgrade::kPort.min) +
         "到" + std::to_string(upgrade::kPort.max) + "）";
}

// Anything other than TARGET_DSP reads as IPC, so a value outside the two would be shown as IPC
// too.
std::string_view TargetText(std::uint32_t target) {
  return target == protocol::TARGET_DSP ? "DSP" : "IPC";
}

// The switch has no default, so a compiler that checks enum switches can point out a new state
// without a word. The views refer to string literals and stay valid after the call.
std::string_view StateText(RowState state) {
  switch (state) {
    case RowState::kNotStarted:
      return "未开始";
    case RowState::kWaiting:
      return "等待";
    case RowState::kLogin:
      return "登录";
    case RowState::kUploading:
      return "上传中";
    case RowState::kApplying:
      return "升级中";
    case RowState::kRestarting:
      return "重启中";
    case RowState::kUpgraded:
      return "已升级";
    case RowState::kFailed:
      return "失败";
    case RowState::kInterrupted:
      return "已中断";
    case RowState::kSkipped:
      return "已跳过";
    case RowState::kUnknown:
      return "结果未知";
    case RowState::kRestarted:
      return "已重启";
    case RowState::kNotBack:
      return "未恢复";
    case RowState::kRestartFailed:
      return "重启失败";
  }
  return "";
}

// kUnknown is left out: the outcome of such a row was not learned, so it is neither a success nor
// a failure here.
bool IsFailure(RowState state) {
  return state == RowState::kFailed || state == RowState::kInterrupted ||
         state == RowState::kNotBack || state == RowState::kRestartFailed;
}

std::string PlanText(const RowPlan& plan) {
  using history::State;
  const std::string since = plan.since.empty() ? std::string() : "（" + plan.since + "）";
  std::string text;
  switch (plan.state) {
    case State::kRunning:
    case State::kRestarted:
      text = "已升级" + since;
      break;
    case State::kAwaitingRestart:
      text = "待重启" + since;
      break;
    case State::kNever:
    case State::kOtherImage:
      return "未升级";
    case State::kFailed:
      // A failure with a recorded message names it; one without falls through to the history's
      // general word for the state, so the cell never ends in a bare colon.
      if (!plan.message.empty()) return "上次失败：" + plan.message;
      [[fallthrough]];
    case State::kInterrupted:
    case State::kUnknown:
    case State::kUnverified:
    case State::kDidNotRestart:
    case State::kNotBack:
      return "上次" + std::string(history::StateText(plan.state, upgrade::Language::kChinese));
  }
  return plan.skip ? "将跳过：" + text : text;
}

std::string_view ColumnTitle(BatchColumn column) {
  switch (column) {
    case BatchColumn::kAddress:
      return "地址";
    case BatchColumn::kPort:
      return "端口";
    case BatchColumn::kTarget:
      return "目标";
    case BatchColumn::kState:
      return "状态";
    case BatchColumn::kProgress:
      return "进度";
    case BatchColumn::kSpeed:
      return "速度";
    case BatchColumn::kAttempts:
      return "尝试";
    case BatchColumn::kMessage:
      return "信息";
  }
  return "";
}

std::string CellText(const BatchRow& row, BatchColumn column) {
  switch (column) {
    case BatchColumn::kAddress:
      return row.device.address;
    case BatchColumn::kPort:
      return row.device.port;
    case BatchColumn::kTarget:
      return std::string(TargetText(row.device.target));
    case BatchColumn::kState:
      // The plan shows only while the row is kNotStarted; once a batch moves the row on, its live
      // state takes the cell even if a plan is still stored.
      if (row.plan && row.state == RowState::kNotStarted) return PlanText(*row.plan);
      return std::string(StateText(row.state));
    case BatchColumn::kProgress:
      // An upgraded row shows 100% whatever percent last held, as the final progress report may
      // have stopped short of it.
      if (row.state == RowState::kUpgraded) return "100%";
      if (row.state == RowState::kUploading || row.state == RowState::kApplying)
        return std::to_string(row.percent) + "%";
      return {};
    case BatchColumn::kSpeed:
      // Outside the upload the cell is blank, so a rate left in the row from earlier is not shown
      // as current.
      return row.state == RowState::kUploading ? upgrade::RateText(row.bytesPerSecond)
                                               : std::string();
    case BatchColumn::kAttempts:
      return row.attempts > 0 ? std::to_string(row.attempts) : std::string();
    case BatchColumn::kMessage:
      // The note appears only when there is no message, and this test comes first: a failure
      // stored without a message is not shown.
      if (row.message.empty()) return row.note;
      // The structured failure is preferred because it can be worded in Chinese; the stored
      // message and detail are the fallback when there is none. Either way the detail goes in
      // brackets, which are dropped when it is empty.
      if (row.failure) {
        const std::string detail = upgrade::DetailOf(upgrade::Language::kChinese, *row.failure);
        const std::string step = upgrade::StepIn(upgrade::Language::kChinese, row.failure->step);
        return detail.empty() ? step : step + "（" + detail + "）";
      }
      return row.detail.empty() ? row.message : row.message + "（" + row.detail + "）";
  }
  return {};
}

namespace {

// "完成：已升级 19，失败 1，用时 0:26": the batch's end in the totals' own words.
std::string EndLine(const BatchTotals& totals) {
  std::string text = std::string(totals.interrupted ? "已中断" : "完成") + "：已升级 " +
                     std::to_string(totals.upgraded) + "，失败 " + std::to_string(totals.failed);
  const std::pair<const char*, int> others[] = {
      {"已跳过", totals.skipped}, {"已重启", totals.restarted}, {"未开始", totals.notStarted}};
  // Upgraded and failed are stated even at zero; these three appear only when they happened.
  for (const auto& [word, count] : others) {
    if (count > 0) text += "，" + std::string(word) + " " + std::to_string(count);
  }
  text += "，用时 " + upgrade::ClockText(totals.elapsedSeconds);
  if (totals.notRestarted > 0) text += "  " + NotRestartedText(totals.notRestarted);
  return text;
}

// "（IPC 25，DSP 5）": the targets present, so that a list meant for one kind of board shows
// at a glance when it holds the other.
std::string TargetCounts(const BatchTotals& totals) {
  std::string counts;
  const std::pair<std::uint32_t, int> targets[] = {{protocol::TARGET_IPC, totals.ipc},
                                                   {protocol::TARGET_DSP, totals.dsp}};
  for (const auto& [target, count] : targets) {
    if (count == 0) continue;
    counts += (counts.empty() ? "" : "，") + std::string(TargetText(target)) + " " +
              std::to_string(count);
  }
  // With no devices the result is empty rather than a pair of empty brackets.
  return counts.empty() ? counts : "（" + counts + "）";
}

// "已重启 3，未恢复 1": a restart alone's counts, joined by `gap`; 重启失败 and 未开始 when any.
std::string RestartCounts(const BatchTotals& totals, std::string_view gap, bool ended) {
  std::string text = "已重启 " + std::to_string(totals.restarted) + std::string(gap) + "未恢复 " +
                     std::to_string(totals.notBack);
  if (totals.restartFailed > 0)
    text += std::string(gap) + "重启失败 " + std::to_string(totals.restartFailed);
  // Rows that never started are named only at the end; while the batch runs, RestartLine gives a
  // waiting count instead.
  if (ended && totals.notStarted > 0)
    text += std::string(gap) + "未开始 " + std::to_string(totals.notStarted);
  return text;
}

// The ended form joins its counts with commas after a verdict, the running form with double
// spaces. Any phase other than kEnded gets the running form, so TotalsText calls this only for the
// running and ended phases.
std::string RestartLine(const BatchTotals& totals) {
  if (totals.phase == BatchPhase::kEnded) {
    std::string text = std::string(totals.interrupted ? "已中断" : "完成") + "：" +
                       RestartCounts(totals, "，", true) + "，用时 " +
                       upgrade::ClockText(totals.elapsedSeconds);
    if (totals.notRestarted > 0) text += "  " + NotRestartedText(totals.notRestarted);
    return text;
  }
  std::string text = RestartCounts(totals, "  ", false) + "  进行中 " +
                     std::to_string(totals.inWork) + "  等待 " + std::to_string(totals.waiting) +
                     "  用时 " + upgrade::ClockText(totals.elapsedSeconds);
  if (!totals.waitingUntil.empty()) text += "  " + WaitingText(totals.waitingUntil);
  return text;
}

// The remaining time is shown as --:-- while there is no estimate, which keeps the field in place
// instead of claiming zero.
std::string RunningLine(const BatchTotals& totals) {
  std::string text =
      "已升级 " + std::to_string(totals.upgraded) + "  失败 " + std::to_string(totals.failed);
  if (totals.skipped > 0) text += "  已跳过 " + std::to_string(totals.skipped);
  text += "  进行中 " + std::to_string(totals.inWork) + "  等待 " + std::to_string(totals.waiting) +
          "  " + upgrade::RateText(totals.bytesPerSecond) + "  用时 " +
          upgrade::ClockText(totals.elapsedSeconds) + "  剩余上传 " +
          (totals.uploadSecondsLeft ? upgrade::ClockText(*totals.uploadSecondsLeft)
                                    : std::string("--:--"));
  if (!totals.waitingUntil.empty()) text += "  " + WaitingText(totals.waitingUntil);
  return text;
}

}  // namespace

std::string TotalsText(const BatchTotals& totals) {
  std::string text;
  switch (totals.phase) {
    case BatchPhase::kIdle:
      text = "共 " + std::to_string(totals.devices) + " 台" + TargetCounts(totals);
      // Devices handed over to be restarted, or left waiting by a batch before the list changed.
      if (totals.notRestarted > 0) text += "  " + NotRestartedText(totals.notRestarted);
      break;
    case BatchPhase::kRunning:
      text = totals.restartOnly ? RestartLine(totals) : RunningLine(totals);
      break;
    case BatchPhase::kEnded:
      text = totals.restartOnly ? RestartLine(totals) : EndLine(totals);
      break;
  }
  // The idle phase leaves the halt out, so a reason kept from an earlier batch does not appear
  // beside a changed list. The order of these additions is the order on the line: halt, export,
  // then the history's warning, which has no phase condition.
  if (totals.phase != BatchPhase::kIdle && !totals.halted.empty()) text += "  " + totals.halted;
  if (totals.phase == BatchPhase::kEnded && !totals.exported.empty())
    text += "  " + ExportedText(totals.exported);
  if (!totals.historyNote.empty()) text += "  " + totals.historyNote;
  return text;
}

std::string ImageText(const upgrade::ImageInfo& info) {
  const std::string digits = std::to_string(info.size);
  std::string bytes;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three. For 16777216, eight
    // digits, that is at i = 2 (six left) and i = 5 (three left), giving 16,777,216. The i > 0
    // test stops a leading comma when the length itself is a multiple of three, as in 123456.
    if (i > 0 && (digits.size() - i) % 3 == 0) bytes += ',';
    bytes += digits[i];
  }
  const std::string mib =
      upgrade::FixedText(static_cast<double>(info.size) / (1024.0 * 1024.0), 1) + " MiB";
  return mib + "（" + bytes + " 字节）  SHA-256 " + net::ToHex(info.sha256);
}

std::string WaitingText(std::string_view until) {
  return "等待维护时段：" + std::string(until) + " 开始";
}

std::string NotRestartedText(int devices) {
  return std::to_string(devices) + " 台未重启，重启后生效";
}

std::string ExportedText(std::string_view path) { return "已导出：" + std::string(path); }

std::string CanaryQuestion(int upgraded, std::size_t remaining) {
  return "试点的 " + std::to_string(upgraded) + " 台设备已升级。继续升级其余 " +
         std::to_string(remaining) + " 台设备吗？";
}

// Returns a view into the argument, so the caller's string must outlive it. A path ending in a
// slash gives an empty name.
std::string_view FileNameOf(std::string_view pathUtf8) {
  const auto slash = pathUtf8.find_last_of("/\\");
  return slash == std::string_view::npos ? pathUtf8 : pathUtf8.substr(slash + 1);
}

std::string HandOverQuestion(std::size_t listed, std::size_t handed) {
  return "列表中已有 " + std::to_string(listed) + " 台设备。用选中的 " + std::to_string(handed) +
         " 台设备替换列表，还是添加到列表中？";
}

std::string ExportName(std::string_view imagePathUtf8, std::string_view localDate) {
  std::string name(FileNameOf(imagePathUtf8));
  // Without an image name, or with a path ending in a slash, the file is still given a usable
  // stem: report-2026-12-17.csv.
  if (name.empty()) name = "report";
  return name + "-" + std::string(localDate) + ".csv";
}

AddressField ReadAddressField(std::string_view text) {
  const std::vector<std::string> tokens = upgrade::SplitAddresses(text);
  AddressField field;
  // A lone token counts as a batch when it contains a hyphen, the mark of a range. This is decided
  // before parsing, so batch stays set even when an address is then refused.
  field.batch =
      tokens.size() > 1 || (tokens.size() == 1 && tokens[0].find('-') != std::string::npos);
  for (const std::string& each : tokens) {
    const upgrade::AddressRange range = upgrade::ExpandAddress(each);
    if (!range.error.empty()) {
      // One bad token voids the whole field: addresses gathered from the tokens before it are
      // dropped, so a caller cannot run part of what was typed.
      field.addresses.clear();
      field.error = std::string(kAddressInvalid) +
                    upgrade::DeviceListErrorIn(upgrade::Language::kChinese, range.error);
      return field;
    }
    // Addresses keep the order they were typed in, and one typed twice is added twice; repeats are
    // not removed here.
    field.addresses.insert(field.addresses.end(), range.addresses.begin(), range.addresses.end());
  }
  // Empty or separator-only text skips the loop, so it needs its own error; otherwise the result
  // would be no addresses and no reason.
  if (tokens.empty()) field.error = std::string(kAddressInvalid) + "没有地址";
  return field;
}

std::string CloseQuestion(int inWork) {
  return std::to_string(inWork) +
         " 台设备正在升级。关闭后：上传中的设备停止上传，记为“已中断”，设备上的软件不变；"
         "已在升级中的设备自行完成升级，结果不再跟踪；未开始的设备不升级。确定关闭吗？";
}

// With JSON chosen, report.CSV still gives CSV, while report.txt has no known ending and keeps
// JSON.
ReportFormat ExportFormat(std::string_view nameUtf8, ReportFormat chosen) {
  const auto endsWith = [nameUtf8](std::string_view end) {
    // The length check must come first: for a shorter name the unsigned subtraction below would
    // wrap and substr would throw.
    if (nameUtf8.size() < end.size()) return false;
    const std::string_view tail = nameUtf8.substr(nameUtf8.size() - end.size());
    return std::equal(tail.begin(), tail.end(), end.begin(), [](char a, char b) {
      // The cast matters because UTF-8 bytes can be negative as plain char, which tolower does not
      // accept. Only the name's side is lowered, so the endings passed in must be lower case.
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
  };
  if (endsWith(".csv")) return ReportFormat::kCsv;
  if (endsWith(".json")) return ReportFormat::kJson;
  return chosen;
}

}  // namespace ui
