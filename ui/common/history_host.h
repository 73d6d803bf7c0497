// The history window's host, for every window toolkit alike: the window's filters made into a
// query of the upgrade history, which a worker reads from the history opened read-only and hands
// to the window's thread as compact rows of shown text, a block at a time; the same records
// exported as the command line's `history --csv`; and the selected rows' devices for the batch
// window. The window only draws the rows and passes on what the user did. All of it is called
// on the window's thread, which never waits for the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/common/batch_texts.h"
#include "ui/common/run_host.h"

namespace ui {

inline constexpr std::string_view kHistoryCaption = "升级记录";
// The main window's menu and the batch window's button.
inline constexpr std::string_view kHistoryMenuItem = "升级记录…";
inline constexpr std::string_view kLatestOnly = "每台设备只显示最新";
inline constexpr std::string_view kQueryButton = "查询";
inline constexpr std::string_view kReupgradeButton = "重新升级选中的设备";
inline constexpr std::string_view kRestartSelectedButton = "重启选中的设备";
inline constexpr std::string_view kExportCsvButton = "导出CSV…";

// Messages of the filters, the reading and the selection.
inline constexpr std::string_view kDeviceInvalid = "设备无效：";  // + what is wrong
inline constexpr std::string_view kDateInvalid = "日期无效（应为 2026-01-05）：";  // + the text
inline constexpr std::string_view kDatesBackwards = "开始日期晚于结束日期";
inline constexpr std::string_view kImageNeeded = "未运行此镜像：请先给出镜像文件或其 SHA-256";
inline constexpr std::string_view kHistoryUnreadable = "无法读取升级记录：";  // + why
inline constexpr std::string_view kNoHistoryFile =
    "找不到升级记录文件：没有用户数据文件夹，请设置 REMOTE_UPGRADE_HISTORY";
inline constexpr std::string_view kNothingSelected = "没有选中的设备";
inline constexpr std::string_view kCannotWriteFile = "无法写入文件：";  // + the path
// The devices could not be handed to the batch window (no temporary folder to write them to).
inline constexpr std::string_view kDeviceListNotWritten = "无法把选中的设备交给批量升级窗口";

enum class HistoryColumn {
  kStarted,
  kDevice,
  kTarget,
  kOutcome,
  kAttempts,
  kRestart,
  kImage,
  kMessage,
  kDetail,  // last: the longest, it takes what the table has beyond the others
};
inline constexpr int kHistoryColumnCount = 9;
// 开始时间, 设备, 目标, 结果, 尝试, 重启, 镜像, 信息, 原因.
std::string_view HistoryColumnTitle(HistoryColumn column);
// A column's width at the design's scale (96 dpi, a 13-pixel text height), in both windows.
int HistoryColumnWidth(HistoryColumn column);
// The widest text a column shows as a rule ("2026-01-05 17:14 +08:00"), or empty: a window
// widens the column to it where its font is wider than the design's.
std::string_view HistoryColumnSample(HistoryColumn column);

// The outcome list's choices, in the order it shows them. First the devices' states
// (history/device_state.h), in its order: each device once, by its latest record, whose state
// against the image given (against the image of its latest record when none is given; other-image
// and never need one) is that one. Then two outcomes of records, and last each device whose state
// against the image given is not one that runs it (the command line's --not-image).
enum class OutcomeChoice {
  kAny,
  kRunning,
  kRestarted,
  kAwaitingRestart,
  kUnverified,
  kDidNotRestart,
  kNotBack,
  kFailed,
  kInterrupted,
  kUnknown,
  kOtherImage,
  kNever,
  kSkipped,
  kNotStarted,
  kNotRunningImage,
};
inline constexpr int kOutcomeChoiceCount = 15;
// 全部结果, the states' words (已升级并已恢复 ... 未重启 ... 未升级), 已跳过, 未开始, 未运行此镜像.
std::string_view OutcomeChoiceText(OutcomeChoice choice);

// What the window's filter fields say, as the user left them (UTF-8).
struct HistoryFilter {
  // An address, ADDRESS:PORT, or a range of the last part as the command line takes it
  // ("192.168.1.10-20"), with or without a port; empty for every device.
  std::string device{};
  // A file's name (as given when it was upgraded, or its last part) or a SHA-256; empty for
  // every image.
  std::string image{};
  // The image is a file chosen with the file dialog: it is hashed, and its digest picks.
  bool imageIsFile = false;
  OutcomeChoice outcome = OutcomeChoice::kAny;
  // Local dates, "2026-01-05": started on or after the first day's start, on or before the
  // last day's end. Empty for no bound.
  std::string from{};
  std::string to{};
  // Each device's latest record only (the history's one meaning of latest).
  bool latest = false;
};

// A device list as the command line's --devices reads it ("address,port,target", CRLF), one
// row per device. The batch window takes the devices of the history's rows this way, so that
// each keeps its own port and target.
std::string DeviceListCsv(const std::vector<BatchDevice>& devices);

// That list in a new file of the temporary folder, removed again when this goes.
class DeviceListFile {
 public:
  explicit DeviceListFile(const std::vector<BatchDevice>& devices);
  ~DeviceListFile();
  DeviceListFile(const DeviceListFile&) = delete;
  DeviceListFile& operator=(const DeviceListFile&) = delete;

  // UTF-8; empty when the file could not be written.
  const std::string& PathUtf8() const { return pathUtf8_; }

 private:
  std::filesystem::path path_;
  std::string pathUtf8_;
};

class HistoryHost {
 public:
  // Asks the window's thread to call Deliver() soon. Called from other threads with the host's
  // lock held: it must only post.
  using Wake = std::function<void()>;
  using ThreadStarter = RunHost::ThreadStarter;
  // The local offset from UTC at a moment; nothing when the system cannot say.
  using OffsetOf = std::function<std::optional<std::chrono::seconds>(std::chrono::sys_seconds)>;

  explicit HistoryHost(Wake wake, ThreadStarter startThread = RunHost::DetachedThreads());
  // A query or an export still going stops soon and posts nothing more.
  ~HistoryHost();
  HistoryHost(const HistoryHost&) = delete;
  HistoryHost& operator=(const HistoryHost&) = delete;

  // The history to read (by default the one every front end records in); empty for none.
  void setHistoryFile(std::filesystem::path file) { historyFile_ = std::move(file); }
  const std::filesystem::path& historyFile() const { return historyFile_; }
  // The local time zone, for the start column and the dates (tests give one of their own).
  void setOffsetOf(OffsetOf offsetOf) { offsetOf_ = std::move(offsetOf); }

  // Reads the records `filter` picks, newest first, on a worker; the rows shown are replaced
  // once the first news of it arrives. A query still going is given up. Returns an empty text,
  // or what is wrong with the filter (then nothing is read and the rows stay).
  std::string Query(const HistoryFilter& filter);
  // True from Query() until Deliver() has handed over its end.
  bool Reading() const { return reading_; }

  // What Deliver() handed over.
  struct Update {
    bool reset = false;     // the rows were replaced: RowCount() of them, from the top
    std::size_t added = 0;  // rows added at the end (after a reset, all of them)
    bool ended = false;     // the query has ended: Reading() is false from now on
    std::string message;    // to show in a box (the history could not be read, ...)
  };
  // Takes what the workers queued, on the window's thread.
  Update Deliver();

  std::size_t RowCount() const { return rowCount_; }
  // The text of one cell: every control character escaped, the start in local time with the
  // zone's offset ("2026-01-05 17:14 +08:00"), the outcome and the restart in words. The outcome
  // is a state's word: the device's, where a row stands for a device (a state chosen, or
  // 未运行此镜像), else the one its record leaves the device in (未重启 for an upgrade without a
  // restart); a record that says nothing of the image (skipped, a restart alone) keeps its
  // outcome's word.
  // The image shows its file's name alone (its folders make a narrow column say nothing).
  std::string Cell(std::size_t row, HistoryColumn column) const;
  // A cell's whole text for its tooltip: the image's full path, the others as they are.
  std::string Tip(std::size_t row, HistoryColumn column) const;
  // The rows, one line each with their cells separated by tabs, for the clipboard.
  std::string CopyText(const std::vector<std::size_t>& rows) const;
  // "共 N 条", or that the rows are still being read, with the last export's outcome after it.
  std::string StatusText() const;

  // Writes the records of the last query, read again, to `pathUtf8` as `history --csv` writes
  // them, on a worker (the file replaced whole, never half-written); Deliver() then says how it
  // went (a failure as its message, with its cause, success in the status). The history's own
  // files are refused at once. Returns an empty text, or why nothing is written.
  std::string ExportCsv(const std::string& pathUtf8);
  // Why the records may not go to that file (the history's own), said as ExportCsv says it;
  // empty when they may. Asked before any question of replacing it.
  std::string RefuseExport(const std::string& pathUtf8) const;
  bool Exporting() const { return exporting_; }

  // The devices of `rows` (address, port and target) for the batch window, each once (the
  // batch tells devices apart by address and port: the newest row of one wins), and the image
  // file chosen in the filter, if any. Rows whose device no batch can take (written by another
  // tool, say) are left out and counted.
  struct Reupgrade {
    std::vector<BatchDevice> devices;
    std::string imagePath;  // UTF-8; empty unless the filter's image is a chosen file
    int leftOut = 0;
    // 重启选中的设备: the devices are to be restarted, not upgraded, and these rows were left out
    // because their state is none a restart moves on (history::RestartMoves).
    bool restart = false;
    int notRestartable = 0;
  };
  Reupgrade ReupgradeDevices(const std::vector<std::size_t>& rows) const;
  // The same for a restart: only rows whose shown state has the image on the device waiting to
  // be seen running it (未重启, 已重启, 未确认恢复, 重启未生效); by the newest selected row of each
  // device.
  Reupgrade RestartDevices(const std::vector<std::size_t>& rows) const;
  // Said when some selected rows could not be taken (both counts, a line each), or empty.
  static std::string LeftOutText(const Reupgrade& chosen);

  class Shared;
  struct Block;
  struct Plan;

 private:
  const Block* BlockOf(std::size_t row, std::size_t& index) const;
  Reupgrade Devices(const std::vector<std::size_t>& rows, bool restart) const;

  std::shared_ptr<Shared> shared_;
  ThreadStarter startThread_;
  std::filesystem::path historyFile_;
  OffsetOf offsetOf_;

  // The window's thread's own rows, as the blocks came; `starts_[i]` is block i's first row.
  std::vector<std::shared_ptr<const Block>> blocks_;
  std::vector<std::size_t> starts_;
  std::size_t rowCount_ = 0;
  bool reading_ = false;
  bool replacePending_ = false;  // the next news of the query replaces the rows
  std::string error_;            // the last query's, when it failed
  bool exporting_ = false;
  std::string exportNote_;   // the last export's outcome, for the status
  std::string chosenImage_;  // the last query's image file, when one was chosen
  // The last query as the store and the worker take it, for the export.
  std::shared_ptr<const Plan> plan_;
};

}  // namespace ui
