// What the batch window says, for every window toolkit alike: its captions and messages, the
// states of its rows and the text of each cell, the totals line, and the questions it asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/device_state.h"
#include "upgrade/image_file.h"
#include "upgrade/upgrade_defaults.h"

namespace ui {

inline constexpr std::string_view kBatchCaption = "批量升级";
inline constexpr std::string_view kBatchMenuItem = "批量升级…";
inline constexpr std::string_view kStartButton = "开始";
inline constexpr std::string_view kStopButton = "停止";
inline constexpr std::string_view kRetryFailedButton = "重试失败的设备";
inline constexpr std::string_view kExportButton = "导出报告…";
inline constexpr std::string_view kRestartEachDevice = "每台设备升级完成后重启";
// On by default: the history's "upgraded" rows are left out.
inline constexpr std::string_view kSkipUpgradedDevices = "跳过已升级的设备";
// On by default, for restarts: each device is watched go away and come back.
inline constexpr std::string_view kVerifyReturn = "重启后确认设备恢复";
// Restarts the rows upgraded without a restart, and only those.
inline constexpr std::string_view kRestartRowsButton = "重启这些设备";
inline constexpr std::string_view kContinueButton = "继续";
// The history window hands devices over to a list that has some: replace it, or add to it.
inline constexpr std::string_view kReplaceButton = "替换";
inline constexpr std::string_view kAddToListButton = "添加到列表";
inline constexpr std::string_view kCancelButton = "取消";

// The guarded rollout's settings, each a field between two words: 先升级 [N] 台作为试点,
// 失败达到 [N] 台或 [P]% 时停止, 仅在 [HH:MM]–[HH:MM] 之间升级, 限速 [N] Mbit/s.
inline constexpr std::string_view kCanaryBefore = "先升级";
inline constexpr std::string_view kCanaryAfter = "台作为试点";
inline constexpr std::string_view kHaltBefore = "失败达到";
inline constexpr std::string_view kHaltBetween = "台或";
inline constexpr std::string_view kHaltAfter = "% 时停止";
inline constexpr std::string_view kWindowBefore = "仅在";
inline constexpr std::string_view kWindowBetween = "–";
inline constexpr std::string_view kWindowAfter = "之间升级";
inline constexpr std::string_view kRateBefore = "限速";
inline constexpr std::string_view kRateAfter = "Mbit/s";
inline constexpr std::string_view kClockHint = "HH:MM";
// Refusals at the start, naming the field; what was typed follows.
inline constexpr std::string_view kCanaryInvalid = "试点台数无效：";
inline constexpr std::string_view kHaltInvalid = "停止条件无效：";
inline constexpr std::string_view kHaltTwice = "停止条件：台数和百分比只能填一个";
inline constexpr std::string_view kWindowInvalid = "维护时段无效：";
inline constexpr std::string_view kWindowHalf = "维护时段：开始和结束时间都要填";
inline constexpr std::string_view kRateInvalid = "限速无效：";
// + the least rate: below it one chunk takes longer than a device waits for it.
inline constexpr std::string_view kRateTooLow = "限速太低，设备会断开连接；最低：";

// Messages of the list and of the checks before a start.
inline constexpr std::string_view kNoDevices = "没有设备";
inline constexpr std::string_view kNoFailedDevices = "没有失败的设备";
inline constexpr std::string_view kAddressInvalid = "地址无效：";     // + the text
inline constexpr std::string_view kDeviceListedTwice = "设备重复：";  // + address:port
inline constexpr std::string_view kPortInvalid = "端口无效：";        // + the text
// Each row keeps its own port and target; these change the selected rows'.
inline constexpr std::string_view kSetIpcButton = "设为 IPC";
inline constexpr std::string_view kSetDspButton = "设为 DSP";
inline constexpr std::string_view kSetPortButton = "端口…";
inline constexpr std::string_view kNoRowsSelected = "没有选中的设备";
// The port dialog's question: "选中的 3 台设备的端口（1到65535）".
std::string PortQuestion(std::size_t rows);
// The restart watch's limit, beside 重启后确认设备恢复: [300] 秒.
inline constexpr std::string_view kReturnWatchAfter = "秒";
// "确认设备恢复的时限应为1到86400秒：" + what was typed.
std::string ReturnWatchInvalid();
inline constexpr std::string_view kCannotReadFile = "无法读取文件：";     // + the path
inline constexpr std::string_view kReportNotWritable = "无法写入报告：";  // + the path
inline constexpr std::string_view kBatchRunning = "批量升级正在进行";
// The exported report is each device's state read from the history, across every batch: with
// no history to read, nothing is exported rather than a report that misses the retries.
inline constexpr std::string_view kExportNoHistory =
    "无法导出报告：没有升级记录文件，报告要从中读出每台设备的状态";
inline constexpr std::string_view kExportHistoryUnreadable =
    "无法导出报告：无法读取升级记录：";  // + why
inline constexpr std::string_view kExportNoImage = "无法导出报告：还不知道镜像的 SHA-256";

// "并行数应为1到256", "重试次数应为0到10": from the limits every front end shares.
std::string ParallelInvalid();
std::string RetriesInvalid();

enum class RowState {
  kNotStarted,
  kWaiting,
  kLogin,
  kUploading,
  kApplying,
  kRestarting,
  kUpgraded,
  kFailed,
  kInterrupted,
  kSkipped,
  kUnknown,    // the tool left while the device was applying the image
  kRestarted,  // restarted alone, after an upgrade without a restart
  // Restarted alone and watched: the restart command was confirmed, the device was not seen
  // back (it never went away, or never came back).
  kNotBack,
  kRestartFailed,  // restarted alone: the restart command was refused or went unanswered
};
// 未开始, 等待, 登录, 上传中, 升级中, 重启中, 已升级, 失败, 已中断, 已跳过, 结果未知, 已重启,
// 未恢复, 重启失败.
std::string_view StateText(RowState state);
// The rows the table marks: the totals count them as failed (the interrupted too: none of them
// has the new image), or as restarts that did not bring the device back.
bool IsFailure(RowState state);

// What 开始 will do with a row's device, by its state against the chosen image in the history
// (history/device_state.h), shown in the state column until a batch runs the row.
struct RowPlan {
  history::State state = history::State::kNever;
  bool skip = false;      // 跳过已升级的设备 is on and the state is one it leaves out
  std::string since{};    // the date (UTC) of the record the state stands on, "2026-12-17"
  std::string message{};  // the failed step's message, for a failed last attempt
};
// 已升级（2026-12-17）, 待重启（2026-12-17）, each after 将跳过： when the skip leaves it out;
// 上次失败：登录失败 (上次 and the history's word for a failed, interrupted or unknown attempt,
// or a restart that did not bring it back; the step's message after a failure); 未升级 for a
// device never upgraded with the image, or last upgraded with another.
std::string PlanText(const RowPlan& plan);
// Their background in the table: a pale red under black text, readable in every state.
struct Colour {
  int red, green, blue;
};
inline constexpr Colour kFailedRowBackground{255, 221, 221};

enum class BatchColumn { kAddress, kPort, kTarget, kState, kProgress, kSpeed, kAttempts, kMessage };
inline constexpr int kBatchColumnCount = 8;
// 地址, 端口, 目标, 状态, 进度, 速度, 尝试, 信息.
std::string_view ColumnTitle(BatchColumn column);

// The window's default fields (UTF-8): the port and the target are given to each row as it is
// added, and stay with it; the user and password are given at the start to every row whose CSV
// row had none.
struct BatchDefaults {
  std::string port{};
  std::string user{};
  std::string password{};
  bool dsp = false;
};

// A device as the list holds it: its address, port and target, and whatever login its CSV row
// gave of its own.
struct BatchDevice {
  std::string address{};
  std::string port{};  // decimal, as the core names it ("6258")
  std::uint32_t target = upgrade::kDefaultTarget;
  std::optional<std::string> user{};      // bytes as they go on the wire
  std::optional<std::string> password{};  // bytes as they go on the wire
};

// One row of the device table, as plain values.
struct BatchRow {
  BatchDevice device;
  RowState state = RowState::kNotStarted;
  int percent = 0;            // the upload's while uploading, the device's own while applying
  double bytesPerSecond = 0;  // while uploading
  int attempts = 0;
  std::string message{};  // the failed step's message
  std::string detail{};   // where and what happened, when known
  // What `message` and `detail` say, for saying it in the window's language.
  std::optional<upgrade::Failure> failure{};
  // A remark from elsewhere, shown where there is no message.
  std::string note{};
  // Until a batch runs the row: what 开始 will do with it, once the history has been read.
  std::optional<RowPlan> plan{};
};

// The text of one cell.
std::string CellText(const BatchRow& row, BatchColumn column);
// "IPC" or "DSP", as the table and the buttons say it.
std::string_view TargetText(std::uint32_t target);

// Where the window is: before any batch (or since the list changed), during one, after one.
enum class BatchPhase { kIdle, kRunning, kEnded };

struct BatchTotals {
  int upgraded = 0;
  int failed = 0;   // interrupted ones included: none of them has the new image
  int skipped = 0;  // already upgraded with this image, by the history: not contacted
  int inWork = 0;
  int waiting = 0;
  double bytesPerSecond = 0;
  double elapsedSeconds = 0;
  std::optional<double> uploadSecondsLeft{};
  std::string historyNote{};  // the history's warning, when it cannot be used
  BatchPhase phase = BatchPhase::kRunning;
  int devices = 0;  // every row
  int ipc = 0;      // ...of which for each target
  int dsp = 0;
  int restarted = 0;   // restarted alone
  int notStarted = 0;  // at the end: never started (stopped, or the batch halted)
  // Upgraded without a restart: the new software runs only once they restart.
  int notRestarted = 0;
  bool interrupted = false;    // the last batch was stopped
  std::string waitingUntil{};  // "22:00": outside the maintenance window, nothing starts before
  std::string halted{};        // the halt, as upgrade::HaltIn says it
  std::string exported{};      // where the report was exported to, since the batch's end
  // The batch restarts only (重启这些设备): the counts above then cover its rows alone, and
  // the line speaks of restarts.
  bool restartOnly = false;
  int notBack = 0;        // restarted, not seen back
  int restartFailed = 0;  // the restart command refused or unanswered
};
// Idle: "共 20 台（IPC 15，DSP 5）" (only the targets present), with "  3 台未重启，重启后生效"
// when some wait for a restart. Running: "已升级 3  失败 1  进行中 8  等待 20  12.3 MiB/s  用时
// 0:42  剩余上传 1:10", with "  已跳过 N" after the failures when some were skipped, then the wait
// for the maintenance window or the halt. Ended: "完成：已升级 19，失败 1，用时 0:26" (已中断 for a
// stopped batch; 已跳过, 已重启 and 未开始 when there are any), then the devices not restarted, the
// halt and the export. A restart alone: "已重启 3  未恢复 1  进行中 2  等待 4  用时 0:42" while
// it runs, "完成：已重启 7，未恢复 1，用时 1:10" at its end (重启失败 N when the command was
// refused, 未开始 N when some never started). The history's warning ends every one.
std::string TotalsText(const BatchTotals& totals);

// "等待维护时段：22:00 开始".
std::string WaitingText(std::string_view until);
// "3 台未重启，重启后生效".
std::string NotRestartedText(int devices);
// "已导出：PATH".
std::string ExportedText(std::string_view path);
// "16.0 MiB（16,777,216 字节）  SHA-256 9f86d0…": the file as the batch will send it, its size
// grouped so that it can be read at a glance and compared with what the device says.
std::string ImageText(const upgrade::ImageInfo& info);
// The question after a good canary: the devices upgraded and the devices left.
std::string CanaryQuestion(int upgraded, std::size_t remaining);
// A file's name without its folders, after either kind of slash: a Windows path shown on Linux
// is named alike.
std::string_view FileNameOf(std::string_view pathUtf8);

// The question before devices handed over from the history window join a list that has some:
// 替换, 添加到列表 or 取消.
std::string HandOverQuestion(std::size_t listed, std::size_t handed);
// "fw-2.0.bin-2026-12-17.csv": an exported report's first name, from the image's own name (its
// folders left out) and the local date.
std::string ExportName(std::string_view imagePathUtf8, std::string_view localDate);

// The totals line's end when the history cannot be read or written; the file follows.
inline constexpr std::string_view kHistoryNotUsable = "升级记录不可用：";

// The main window's address field. `batch` when it names more than one device or a range
// (addresses and ranges separated by commas, semicolons, spaces or line ends, as the command
// line's --ip takes them); then the addresses. An address that does not parse is never a
// device: `error` then says which and what is wrong, and nothing is run. One address is a
// single run, as ever.
struct AddressField {
  bool batch = false;
  std::vector<std::string> addresses;
  std::string error;
};
AddressField ReadAddressField(std::string_view text);

// What the box says when the window is closed during a batch, naming how many devices are in
// work and what their states will then mean.
std::string CloseQuestion(int inWork);

enum class ReportFormat { kJson, kCsv };

// The format of an exported report: the name's own extension (.csv or .json, in any case) wins
// over the type chosen in the save dialog.
ReportFormat ExportFormat(std::string_view nameUtf8, ReportFormat chosen);

}  // namespace ui
