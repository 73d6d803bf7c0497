// The batch window's logic for every window toolkit alike: the device list and its editing, the
// checks before a start, the batch (the core's FleetBatch) on workers, its events carried to
// the window's thread as plain-value rows, and the report. The window only draws the rows and
// passes on what the user did; all of it is called on the window's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/device_client.h"
#include "ui/common/run_host.h"
#include "upgrade/fleet_batch.h"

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
inline constexpr std::string_view kAddressInvalid = "地址无效：";     // + the text
inline constexpr std::string_view kDeviceListedTwice = "设备重复：";  // + address:port
inline constexpr std::string_view kPortInvalid = "端口无效：";        // + the text
inline constexpr std::string_view kParallelInvalid = "并行数应为1到256";
inline constexpr std::string_view kRetriesInvalid = "重试次数应为0到10";
inline constexpr std::string_view kCannotReadFile = "无法读取文件：";     // + the path
inline constexpr std::string_view kReportNotWritable = "无法写入报告：";  // + the path
inline constexpr std::string_view kBatchRunning = "批量升级正在进行";

inline constexpr int kDefaultParallel = 8;
inline constexpr int kMaxRetries = 10;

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
  kUnknown,  // the tool left while the device was applying the image
};
// 未开始, 等待, 登录, 上传中, 升级中, 重启中, 已升级, 失败, 已中断, 已跳过, 结果未知.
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

// What a click on Start takes from the window.
struct BatchSettings {
  std::string imagePath{};  // UTF-8
  BatchDefaults defaults{};
  int parallel = kDefaultParallel;
  int retries = 0;
  bool restart = false;      // restart each device when its upgrade completes; no question
  std::string reportPath{};  // UTF-8; empty for none
  // Leave out the devices whose latest record in the history for this image is "upgraded".
  bool skipUpgraded = false;
};

// A row's note when the history's latest record of the device for the chosen image is
// "upgraded"; the date (UTC) follows.
inline constexpr std::string_view kUpgradedBefore = "已升级 ";
// The totals line's end when the history cannot be read or written; the file follows.
inline constexpr std::string_view kHistoryNotUsable = "升级记录不可用：";

// The main window's address field. `batch` when it names more than one device or a range
// (several addresses separated by commas or spaces, or a range of the last part); then the
// addresses, or what is wrong with the text. One address is a single run, as ever.
struct AddressField {
  bool batch = false;
  std::vector<std::string> addresses;
  std::string error;
};
AddressField ReadAddressField(std::string_view text);
// The addresses and ranges in `text`, split at commas and spaces.
std::vector<std::string> SplitAddresses(std::string_view text);

// The window program's command line: `remote-upgrade [--batch] [--devices FILE] [--report FILE]
// [IMAGE]` (arguments after the program's name, UTF-8). With --batch or a devices file the
// batch window opens instead of the main window.
struct WindowCommandLine {
  std::string devicesFile;
  std::string reportFile;
  std::string image;
  bool batch = false;  // --batch: the batch window, also without a device list (a shortcut's)
  std::string error;   // a usage error, or the help text when help was asked for
  bool help = false;
};
WindowCommandLine ParseWindowCommandLine(const std::vector<std::string>& args);

// What the box says when the window is closed during a batch, naming how many devices are in
// work and what their states will then mean.
std::string CloseQuestion(int inWork);

enum class ReportFormat { kJson, kCsv };

// The format of an exported report: the name's own extension (.csv or .json, in any case) wins
// over the type chosen in the save dialog.
ReportFormat ExportFormat(std::string_view nameUtf8, ReportFormat chosen);

class BatchHost {
 public:
  // Asks the window's thread to call Deliver() soon. Called from other threads with the host's
  // lock held: it must only post.
  using Wake = std::function<void()>;
  using ThreadStarter = RunHost::ThreadStarter;

  explicit BatchHost(Wake wake, ThreadStarter startThread = RunHost::DetachedThreads());
  // As Abandon() when a batch is still running; then FlushHistory().
  ~BatchHost();
  BatchHost(const BatchHost&) = delete;
  BatchHost& operator=(const BatchHost&) = delete;

  // For tests: the protocol's time limits and the wait before a retry.
  void setClientLimits(const protocol::ClientLimits& limits) { limits_ = limits; }
  void setBackOff(std::chrono::milliseconds backOff) { backOff_ = backOff; }
  // The history every batch is recorded in and looked up from (by default the user's); empty
  // for none.
  void setHistoryFile(std::filesystem::path file);
  // Waits until the records of the devices that have finished are written (or given up): before
  // the program leaves.
  void FlushHistory();

  // --- The list, while no batch runs. Each returns an empty text or why nothing was added.
  // Addresses and ranges as the main window's field takes them. A device already listed (same
  // address, and the same port by the defaults) is refused, and then nothing is added.
  std::string AddAddresses(std::string_view text, const BatchDefaults& defaults);
  // A CSV device list (the command line's format, parser and errors); a bad file adds nothing.
  std::string ImportCsv(const std::string& pathUtf8, const BatchDefaults& defaults);
  // Rows by index, in any order; indexes out of range are ignored.
  void Remove(std::vector<std::size_t> rows);
  void SetNote(std::size_t row, std::string note);
  const std::vector<BatchRow>& Rows() const { return rows_; }

  // --- The upgrade file: its size and SHA-256, computed on a worker and handed over by
  // Deliver(). A new path forgets the last one's result.
  struct ImageSummary {
    std::string path;  // UTF-8, as chosen
    bool pending = false;
    std::optional<upgrade::ImageInfo> info;  // nothing while pending or when unreadable
  };
  void InspectImage(const std::string& pathUtf8);
  const ImageSummary& Image() const { return image_; }

  // --- The batch. Start runs every row, RetryFailed the rows that failed, were interrupted or
  // never started. Each returns an empty text, or the check that stopped it.
  std::string Start(const BatchSettings& settings);
  std::string RetryFailed(const BatchSettings& settings);
  // The first interrupt: no new device starts, uploads stop at once, devices applying the image
  // are followed to their end.
  void Stop();
  // The second interrupt, for a window that is going: the batch is stopped, the report (when a
  // path was given) written from what is known, and nothing more reaches the window. False when
  // the report could not be written.
  bool Abandon();
  bool Running() const { return running_; }
  // Rows in work now (connecting, uploading, applying, restarting, waiting to retry).
  int InWork() const;
  // True once a batch has ended since the last change to the list: the report covers it.
  bool HasResults() const { return hasResults_; }

  // What Deliver() handed over.
  struct Update {
    std::vector<std::size_t> changed;  // rows, each once, in the order they first changed
    bool imageChanged = false;
    bool ended = false;   // the batch ended: Running() is false from now on
    std::string message;  // to show in a box (the file could not be read, the report not written)
  };
  // Takes what the workers queued, on the window's thread.
  Update Deliver();
  BatchTotals Totals() const;

  // The report of every row, for export and for --report.
  upgrade::FleetReport Report() const;
  // Empty text, or why the file could not be written.
  std::string ExportReport(const std::string& pathUtf8, ReportFormat format) const;

  class Shared;

 private:
  std::string Begin(const BatchSettings& settings, std::vector<std::size_t> rows);
  // Why `added` cannot join the list (a device already in it, or twice in `added`), or empty.
  std::string Refuse(const std::vector<BatchDevice>& added, const BatchDefaults& defaults) const;
  void Append(std::vector<BatchDevice> devices);
  // Each row's note from what the history says of the chosen image.
  void RefreshNotes();

  std::shared_ptr<Shared> shared_;
  ThreadStarter startThread_;
  protocol::ClientLimits limits_ = protocol::kDefaultLimits;
  std::chrono::milliseconds backOff_{2000};
  HistoryLink history_;
  // "ADDR:PORT" to the date of its latest record for the chosen image, when that is "upgraded".
  std::map<std::string, std::string> upgradedOn_;
  std::string notePort_;  // the port of the rows without one of their own, as last given

  // The window's thread's own copy.
  std::vector<BatchRow> rows_;
  // Per row: what its last batch found, and the device as that batch resolved it.
  std::vector<upgrade::DeviceRecord> records_;
  std::vector<std::optional<upgrade::FleetDevice>> resolved_;
  std::chrono::system_clock::time_point reportStarted_{};
  ImageSummary image_;
  BatchTotals totals_;
  bool running_ = false;
  bool hasResults_ = false;
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point ended_{};
};

}  // namespace ui
