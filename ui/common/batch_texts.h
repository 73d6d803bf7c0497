// What the batch window says, for every window toolkit alike: its captions and messages, the
// states of its rows and the text of each cell, the totals line, and the questions it asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Messages of the list and of the checks before a start.
inline constexpr std::string_view kNoDevices = "没有设备";
inline constexpr std::string_view kNoFailedDevices = "没有失败的设备";
inline constexpr std::string_view kAddressInvalid = "地址无效：";         // + the text
inline constexpr std::string_view kDeviceListedTwice = "设备重复：";      // + address:port
inline constexpr std::string_view kPortInvalid = "端口无效：";            // + the text
inline constexpr std::string_view kCannotReadFile = "无法读取文件：";     // + the path
inline constexpr std::string_view kReportNotWritable = "无法写入报告：";  // + the path
inline constexpr std::string_view kBatchRunning = "批量升级正在进行";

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
  // A remark from elsewhere (an earlier upgrade with this image, say), shown where there is no
  // message.
  std::string note{};
};

// The text of one cell; the port and the target show the defaults where the row has none.
std::string CellText(const BatchRow& row, BatchColumn column, const BatchDefaults& defaults);

struct BatchTotals {
  int upgraded = 0;
  int failed = 0;   // interrupted ones included: none of them has the new image
  int skipped = 0;  // already upgraded with this image, by the history: not contacted
  int inWork = 0;
  int waiting = 0;
  double bytesPerSecond = 0;
  double elapsedSeconds = 0;
  std::optional<double> uploadSecondsLeft;
  std::string historyNote;  // the history's warning, when it cannot be used
};
// "已升级 3  失败 1  进行中 8  等待 20  12.3 MiB/s  用时 0:42  剩余上传 1:10", with
// "  已跳过 N" after the failures when some were skipped and the history's warning at the end.
std::string TotalsText(const BatchTotals& totals);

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
