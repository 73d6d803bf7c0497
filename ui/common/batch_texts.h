// What the batch window says, for every window toolkit alike: its captions and messages, the
// states of its rows and the text of each cell, the totals line, and the questions it asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
inline constexpr std::string_view kAddressInvalid = "地址无效：";         // + the text
inline constexpr std::string_view kDeviceListedTwice = "设备重复：";      // + address:port
inline constexpr std::string_view kPortInvalid = "端口无效：";            // + the text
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
};
// 未开始, 等待, 登录, 上传中, 升级中, 重启中, 已升级, 失败, 已中断, 已跳过, 结果未知, 已重启.
std::string_view StateText(RowState state);
// The rows the totals count as failed (the interrupted too: none of them has the new image),
// which the table marks.
bool IsFailure(RowState state);
// Their background in the table: a pale red under black text, readable in every state.
struct Colour {
  int red, green, blue;
};
inline constexpr Colour kFailedRowBackground{255, 221, 221};

enum class BatchColumn { kAddress, kPort, kTarget, kState, kProgress, kSpeed, kAttempts, kMessage };
inline constexpr int kBatchColumnCount = 8;
// 地址, 端口, 目标, 状态, 进度, 速度, 尝试, 信息.
std::string_view ColumnTitle(BatchColumn column);

// The values the window's fields give every device that has none of its own (UTF-8).
struct BatchDefaults {
  std::string port{};
  std::string user{};
  std::string password{};
  bool dsp = false;
};

// A device as the list holds it: an address, and whatever its CSV row gave of its own.
struct BatchDevice {
  std::string address{};
  std::optional<std::string> port{};      // decimal text
  std::optional<std::string> user{};      // bytes as they go on the wire
  std::optional<std::string> password{};  // bytes as they go on the wire
  std::optional<std::uint32_t> target{};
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
  // A remark from elsewhere (an earlier upgrade with this image, say), shown where there is no
  // message.
  std::string note{};
};

// The text of one cell; the port and the target show the defaults where the row has none.
std::string CellText(const BatchRow& row, BatchColumn column, const BatchDefaults& defaults);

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
  int devices = 0;     // every row
  int restarted = 0;   // restarted alone
  int notStarted = 0;  // at the end: never started (stopped, or the batch halted)
  // Upgraded without a restart: the new software runs only once they restart.
  int notRestarted = 0;
  bool interrupted = false;    // the last batch was stopped
  std::string waitingUntil{};  // "22:00": outside the maintenance window, nothing starts before
  std::string halted{};        // the halt, as upgrade::HaltIn says it
  std::string exported{};      // where the report was exported to, since the batch's end
};
// Idle: "共 20 台", with "  3 台未重启，重启后生效" when some wait for a restart. Running: "已升级
// 3  失败 1  进行中 8  等待 20  12.3 MiB/s  用时 0:42  剩余上传 1:10", with "  已跳过 N" after the
// failures when some were skipped, then the wait for the maintenance window or the halt. Ended:
// "完成：已升级 19，失败 1，用时 0:26" (已中断 for a stopped batch; 已跳过, 已重启 and 未开始 when
// there are any), then the devices not restarted, the halt and the export. The history's warning
// ends every one.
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
// "fw-2.0.bin-2026-12-17.csv": an exported report's first name, from the image's own name (its
// folders left out) and the local date.
std::string ExportName(std::string_view imagePathUtf8, std::string_view localDate);

// A row's note when the history's latest record of the device for the chosen image is
// "upgraded"; the date (UTC) follows.
inline constexpr std::string_view kUpgradedBefore = "已升级 ";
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
