#include "ui/common/batch_host.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include "history/history.h"
#include "net/sha256.h"
#include "net/socket.h"
#include "upgrade/device_list.h"
#include "upgrade/atomic_file.h"
#include "upgrade/csv.h"
#include "upgrade/fleet_progress.h"
#include "upgrade/fleet_report.h"
#include "upgrade/text_formats.h"

namespace ui {
namespace {

using Clock = std::chrono::steady_clock;

// How often the workers' news is gathered for the window: one wake-up at most per redraw,
// however many chunks the devices acknowledge meanwhile.
constexpr std::chrono::milliseconds kTick{100};
// The totals' clock moves even when no device reports anything.
constexpr std::chrono::milliseconds kClockTick{1000};

bool InWorkState(RowState state) {
  return state == RowState::kLogin || state == RowState::kUploading ||
         state == RowState::kApplying || state == RowState::kRestarting;
}

bool IsFinal(RowState state) {
  return state == RowState::kUpgraded || state == RowState::kFailed ||
         state == RowState::kInterrupted || state == RowState::kNotStarted ||
         state == RowState::kSkipped || state == RowState::kUnknown;
}

RowState FinalState(upgrade::DeviceOutcome outcome) {
  switch (outcome) {
    case upgrade::DeviceOutcome::kUpgraded:
      return RowState::kUpgraded;
    case upgrade::DeviceOutcome::kFailed:
      return RowState::kFailed;
    case upgrade::DeviceOutcome::kInterrupted:
      return RowState::kInterrupted;
    case upgrade::DeviceOutcome::kUnknown:
      return RowState::kUnknown;
    case upgrade::DeviceOutcome::kSkipped:
      return RowState::kSkipped;
    case upgrade::DeviceOutcome::kNotStarted:
      break;
  }
  return RowState::kNotStarted;
}

// What a live status shows; nothing for a device that has ended (its outcome says it).
std::optional<RowState> LiveState(upgrade::DevicePhase phase) {
  switch (phase) {
    case upgrade::DevicePhase::kWaiting:
    case upgrade::DevicePhase::kBackOff:
      return RowState::kWaiting;
    case upgrade::DevicePhase::kConnecting:
      return RowState::kLogin;
    case upgrade::DevicePhase::kUploading:
      return RowState::kUploading;
    case upgrade::DevicePhase::kApplying:
      return RowState::kApplying;
    case upgrade::DevicePhase::kRestarting:
      return RowState::kRestarting;
    case upgrade::DevicePhase::kDone:
      break;
  }
  return std::nullopt;
}

bool ValidPort(const std::string& text) {
  const auto port = net::ParsePort(text);
  return port && *port != 0;
}

// "address:port" with the port as a number, so that "06258" and "6258" are one device.
std::string DeviceKey(const std::string& address, const std::string& port) {
  const auto number = net::ParsePort(port);
  return address + ":" + (number ? std::to_string(*number) : port);
}

// The devices' values where their rows have none, as they go on the wire.
struct WireDefaults {
  std::string port;
  std::string user;
  std::string password;
  std::uint32_t target = protocol::TARGET_IPC;
};

upgrade::FleetDevice Resolve(const BatchDevice& device, const WireDefaults& defaults) {
  return {device.address, device.port.value_or(defaults.port), device.user.value_or(defaults.user),
          device.password.value_or(defaults.password), device.target.value_or(defaults.target)};
}

}  // namespace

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
  }
  return "";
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

std::string CellText(const BatchRow& row, BatchColumn column, const BatchDefaults& defaults) {
  switch (column) {
    case BatchColumn::kAddress:
      return row.device.address;
    case BatchColumn::kPort:
      return row.device.port.value_or(defaults.port);
    case BatchColumn::kTarget: {
      const std::uint32_t target =
          row.device.target.value_or(defaults.dsp ? protocol::TARGET_DSP : protocol::TARGET_IPC);
      return target == protocol::TARGET_DSP ? "DSP" : "IPC";
    }
    case BatchColumn::kState:
      return std::string(StateText(row.state));
    case BatchColumn::kProgress:
      if (row.state == RowState::kUpgraded) return "100%";
      if (row.state == RowState::kUploading || row.state == RowState::kApplying)
        return std::to_string(row.percent) + "%";
      return {};
    case BatchColumn::kSpeed:
      return row.state == RowState::kUploading ? upgrade::RateText(row.bytesPerSecond)
                                               : std::string();
    case BatchColumn::kAttempts:
      return row.attempts > 0 ? std::to_string(row.attempts) : std::string();
    case BatchColumn::kMessage:
      if (row.message.empty()) return row.note;
      return row.detail.empty() ? row.message : row.message + "（" + row.detail + "）";
  }
  return {};
}

std::string TotalsText(const BatchTotals& totals) {
  std::string text =
      "已升级 " + std::to_string(totals.upgraded) + "  失败 " + std::to_string(totals.failed);
  if (totals.skipped > 0) text += "  已跳过 " + std::to_string(totals.skipped);
  text += "  进行中 " + std::to_string(totals.inWork) + "  等待 " + std::to_string(totals.waiting) +
          "  " + upgrade::RateText(totals.bytesPerSecond) + "  用时 " +
          upgrade::ClockText(totals.elapsedSeconds) + "  剩余上传 " +
          (totals.uploadSecondsLeft ? upgrade::ClockText(*totals.uploadSecondsLeft)
                                    : std::string("--:--"));
  if (!totals.historyNote.empty()) text += "  " + totals.historyNote;
  return text;
}

std::vector<std::string> SplitAddresses(std::string_view text) {
  std::vector<std::string> tokens;
  std::string token;
  for (const char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!token.empty()) tokens.push_back(std::move(token));
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  return tokens;
}

AddressField ReadAddressField(std::string_view text) {
  const std::vector<std::string> tokens = SplitAddresses(text);
  AddressField field;
  field.batch =
      tokens.size() > 1 || (tokens.size() == 1 && tokens[0].find('-') != std::string::npos);
  if (!field.batch) return field;
  for (const std::string& each : tokens) {
    const upgrade::AddressRange range = upgrade::ExpandAddress(each);
    if (!range.error.empty()) {
      field.addresses.clear();
      field.error = std::string(kAddressInvalid) + each;
      return field;
    }
    field.addresses.insert(field.addresses.end(), range.addresses.begin(), range.addresses.end());
  }
  return field;
}

WindowCommandLine ParseWindowCommandLine(const std::vector<std::string>& args) {
  WindowCommandLine line;
  CLI::App app{"Upgrades the software of network devices: the window."};
  app.name("remote-upgrade");
  app.add_option("--devices", line.devicesFile,
                 "CSV device list (the command line's format): opens the batch window with it");
  app.add_option("--report", line.reportFile,
                 "With --devices: write the batch's JSON report here when the batch ends");
  app.add_flag("--batch", line.batch,
               "Open the batch window, empty unless --devices fills it (the Start menu's and the "
               "desktop entry's)");
  app.add_option("image", line.image, "The upgrade file");
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    line.help = true;
    line.error = app.help();
    return line;
  } catch (const CLI::ParseError& error) {
    line.error = error.what();
    return line;
  }
  line.batch = line.batch || !line.devicesFile.empty();
  if (!line.reportFile.empty() && !line.batch) {
    line.error = "--report needs --devices or --batch";
  }
  return line;
}

std::string CloseQuestion(int inWork) {
  return std::to_string(inWork) +
         " 台设备正在升级。关闭后：上传中的设备停止上传，记为“已中断”，设备上的软件不变；"
         "已在升级中的设备自行完成升级，结果不再跟踪；未开始的设备不升级。确定关闭吗？";
}

// Between the workers and the window's thread. Everything under `mutex`; `generation` names
// the batch the workers may still report on, so a batch the window has left posts nothing.
class BatchHost::Shared {
 public:
  struct Live {
    RowState state = RowState::kNotStarted;
    int percent = 0;
    double bytesPerSecond = 0;
    int attempts = 0;
    std::string message{};
    std::string detail{};
  };

  explicit Shared(Wake wakeUp) : wake(std::move(wakeUp)) {}

  // With `mutex` held.
  void MarkDirty(std::size_t row) {
    if (dirty[row]) return;
    dirty[row] = 1;
    dirtyOrder.push_back(row);
  }
  void WakeLocked() {
    if (!open || wakePending || !wake) return;
    wakePending = true;
    lastWake = Clock::now();
    wake();
  }

  std::mutex mutex;
  Wake wake;
  bool open = true;
  bool wakePending = false;
  Clock::time_point lastWake{};

  std::uint64_t generation = 0;
  std::vector<Live> live;  // per row
  std::vector<char> dirty;
  std::vector<std::size_t> dirtyOrder;

  std::uint64_t imageGeneration = 0;
  bool imageDirty = false;
  std::optional<upgrade::ImageInfo> imageInfo;
  std::map<std::string, std::string> upgradedOn;  // for `imageInfo`, as the history says

  std::string historyNote;  // the history's warning, once there is one
  void HistoryFailed(const std::filesystem::path& file) {
    std::lock_guard lock(mutex);
    if (!historyNote.empty()) return;
    historyNote = std::string(kHistoryNotUsable) + upgrade::PathText(file);
    WakeLocked();
  }

  // The running batch.
  std::vector<std::size_t> batchRows;  // the batch's device index to the row
  std::shared_ptr<upgrade::FleetBatch> batch;
  bool stopRequested = false;
  bool ended = false;
  std::string endMessage;
  double bytesPerSecond = 0;
  std::optional<double> uploadSecondsLeft;
  // The report of every row, kept up to date as devices finish.
  upgrade::FleetReport report;
  std::string reportPath;  // UTF-8
};

namespace {

// "ADDR:PORT" of every device whose latest record for the image with this digest is
// "upgraded", with the date of that record; nothing when the history cannot be read.
std::optional<std::map<std::string, std::string>> UpgradedBefore(const std::filesystem::path& file,
                                                                 const net::Sha256Digest& sha256) {
  std::string error;
  const std::unique_ptr<history::Store> store = history::Store::Open(file, error);
  if (!store) return std::nullopt;
  const auto latest = store->Latest(net::ToHex(sha256), error);
  if (!latest) return std::nullopt;
  std::map<std::string, std::string> upgraded;
  for (const auto& [device, record] : *latest) {
    if (record.outcome == upgrade::OutcomeName(upgrade::DeviceOutcome::kUpgraded))
      upgraded.emplace(device, record.ended.substr(0, 10));
  }
  return upgraded;
}

// What a batch's devices are recorded as in the history.
struct Recording {
  std::shared_ptr<history::Recorder> recorder;  // none: not recorded
  std::vector<upgrade::FleetDevice> devices;
  upgrade::ImageInfo image;
  std::string imageName;  // as the user gave it
};

// The batch's events that the status snapshots do not carry: a failed attempt's message and a
// device's final record, which also goes to the history.
class Listener final : public upgrade::FleetEvents {
 public:
  Listener(std::shared_ptr<BatchHost::Shared> shared, std::uint64_t generation,
           const Recording& recording)
      : shared_(std::move(shared)), generation_(generation), recording_(recording) {}

  void RunFailed(std::size_t device, const upgrade::RunFailure& failure) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->generation != generation_) return;
    const std::size_t row = shared_->batchRows[device];
    shared_->live[row].message = failure.message;
    shared_->live[row].detail = failure.detail;
    shared_->MarkDirty(row);
  }

  void DeviceFinished(std::size_t device, const upgrade::DeviceRecord& record) override {
    // Only a device that was contacted: one left out keeps its latest record as it was.
    if (recording_.recorder && record.attempts > 0) {
      recording_.recorder->Add(history::RecordOf(recording_.devices[device], recording_.image,
                                                 recording_.imageName, record, "batch-window"));
    }
    std::lock_guard lock(shared_->mutex);
    if (shared_->generation != generation_) return;
    const std::size_t row = shared_->batchRows[device];
    BatchHost::Shared::Live& live = shared_->live[row];
    live.state = FinalState(record.outcome);
    live.percent = record.outcome == upgrade::DeviceOutcome::kUpgraded ? 100 : live.percent;
    live.bytesPerSecond = 0;
    live.attempts = record.attempts;
    live.message = record.message;
    live.detail = record.detail;
    shared_->report.records[row] = record;
    shared_->MarkDirty(row);
  }

 private:
  std::shared_ptr<BatchHost::Shared> shared_;
  const std::uint64_t generation_;
  const Recording& recording_;
};

// The rows' live state from the batch's status, and the totals' rates; wakes the window when
// something changed, or when its clock should move.
void Tick(BatchHost::Shared& shared, std::uint64_t generation,
          const std::vector<upgrade::DeviceStatus>& status, std::int64_t imageSize) {
  std::lock_guard lock(shared.mutex);
  if (shared.generation != generation) return;
  for (std::size_t i = 0; i < status.size(); ++i) {
    const std::optional<RowState> state = LiveState(status[i].phase);
    if (!state) continue;  // the final record says it
    const std::size_t row = shared.batchRows[i];
    BatchHost::Shared::Live& live = shared.live[row];
    // A device that finished after the snapshot was taken keeps its outcome.
    if (IsFinal(live.state)) continue;
    const int percent = *state == RowState::kApplying    ? status[i].upgrade_percent
                        : *state == RowState::kUploading ? status[i].upload_percent
                                                         : 0;
    const double rate = *state == RowState::kUploading ? status[i].upload_bytes_per_s : 0;
    if (live.state == *state && live.percent == percent && live.attempts == status[i].attempt &&
        live.bytesPerSecond == rate)
      continue;
    live.state = *state;
    live.percent = percent;
    live.attempts = status[i].attempt;
    live.bytesPerSecond = rate;
    shared.MarkDirty(row);
  }
  const upgrade::FleetProgress progress = upgrade::Progress(status, imageSize);
  shared.bytesPerSecond = progress.bytes_per_s;
  shared.uploadSecondsLeft = progress.upload_seconds_left;
  if (!shared.dirtyOrder.empty() || Clock::now() - shared.lastWake >= kClockTick) {
    shared.WakeLocked();
  }
}

// The end of a batch: the report written where asked, and the window told.
void EndBatch(BatchHost::Shared& shared, std::uint64_t generation, std::string message) {
  std::lock_guard lock(shared.mutex);
  if (shared.generation != generation) return;
  shared.report.ended = std::chrono::system_clock::now();
  if (!shared.reportPath.empty() &&
      !upgrade::WriteFileAtomically(PathFromUtf8(shared.reportPath),
                                    upgrade::ReportJson(shared.report))) {
    if (!message.empty()) message += "\n";
    message += std::string(kReportNotWritable) + shared.reportPath;
  }
  shared.ended = true;
  shared.endMessage = std::move(message);
  shared.bytesPerSecond = 0;
  shared.uploadSecondsLeft.reset();
  shared.WakeLocked();
}

// The batch's own thread: the image read and hashed (unless the window already had it), the
// batch run on its workers, and a tick every redraw until it ends.
void Drive(std::shared_ptr<BatchHost::Shared> shared, std::uint64_t generation,
           std::vector<upgrade::FleetDevice> devices, upgrade::FleetOptions options,
           std::filesystem::path imagePath, std::optional<upgrade::ImageInfo> known,
           Recording recording, const std::filesystem::path& historyFile, bool skipUpgraded) {
  std::optional<upgrade::ImageInfo> image =
      known ? std::move(known) : upgrade::InspectImage(imagePath);
  if (!image) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->generation != generation) return;
      for (const std::size_t row : shared->batchRows) {
        shared->live[row].state = RowState::kNotStarted;
        shared->MarkDirty(row);
      }
      shared->report.image = upgrade::ImageInfo{imagePath};
    }
    EndBatch(*shared, generation,
             std::string(upgrade::kOpenFileFailed) + ": " + upgrade::PathText(imagePath));
    return;
  }
  const std::int64_t imageSize = image->size;
  if (skipUpgraded && !historyFile.empty()) {
    if (const auto upgraded = UpgradedBefore(historyFile, image->sha256)) {
      for (upgrade::FleetDevice& device : devices)
        device.skip = upgraded->count(DeviceKey(device.address, device.port)) > 0;
    } else {
      shared->HistoryFailed(historyFile);  // nothing is skipped; the batch goes on
    }
  }
  recording.devices = devices;
  recording.image = *image;
  Listener listener(shared, generation, recording);
  auto batch =
      std::make_shared<upgrade::FleetBatch>(std::move(devices), *image, options, &listener);
  {
    std::lock_guard lock(shared->mutex);
    if (shared->generation != generation) return;
    shared->batch = batch;
    shared->report.image = *image;
    if (shared->stopRequested) batch->Interrupt();
  }

  upgrade::RunWithTicks(*batch, kTick,
                        [&] { Tick(*shared, generation, batch->Snapshot(), imageSize); });
  Tick(*shared, generation, batch->Snapshot(), imageSize);
  {
    std::lock_guard lock(shared->mutex);
    if (shared->generation == generation) shared->report.interrupted = batch->Interrupted();
  }
  EndBatch(*shared, generation, {});
}

}  // namespace

BatchHost::BatchHost(Wake wake, ThreadStarter startThread)
    : shared_(std::make_shared<Shared>(std::move(wake))), startThread_(std::move(startThread)) {}

void BatchHost::FlushHistory() { history_.Flush(); }

void BatchHost::setHistoryFile(std::filesystem::path file) { history_.SetFile(std::move(file)); }

void BatchHost::RefreshNotes() {
  for (BatchRow& row : rows_) {
    const auto found =
        upgradedOn_.find(DeviceKey(row.device.address, row.device.port.value_or(notePort_)));
    row.note =
        found == upgradedOn_.end() ? std::string() : std::string(kUpgradedBefore) + found->second;
  }
}

BatchHost::~BatchHost() {
  if (running_) Abandon();
  // The program may be leaving: the records of the devices that finished go to the disk first.
  FlushHistory();
  std::lock_guard lock(shared_->mutex);
  shared_->open = false;
  shared_->wake = nullptr;
  ++shared_->generation;
  ++shared_->imageGeneration;
}

std::string BatchHost::Refuse(const std::vector<BatchDevice>& added,
                              const BatchDefaults& defaults) const {
  std::map<std::string, bool> seen;
  for (const BatchRow& row : rows_)
    seen.emplace(DeviceKey(row.device.address, row.device.port.value_or(defaults.port)), true);
  for (const BatchDevice& device : added) {
    const std::string key = DeviceKey(device.address, device.port.value_or(defaults.port));
    if (!seen.emplace(key, true).second) return std::string(kDeviceListedTwice) + key;
  }
  return {};
}

std::string BatchHost::AddAddresses(std::string_view text, const BatchDefaults& defaults) {
  if (running_) return std::string(kBatchRunning);
  notePort_ = defaults.port;
  std::vector<BatchDevice> added;
  for (const std::string& token : SplitAddresses(text)) {
    const upgrade::AddressRange range = upgrade::ExpandAddress(token);
    if (!range.error.empty()) return std::string(kAddressInvalid) + token;
    for (const std::string& address : range.addresses) added.push_back({address});
  }
  if (added.empty()) return std::string(kAddressInvalid) + std::string(text);
  if (std::string refused = Refuse(added, defaults); !refused.empty()) return refused;
  Append(std::move(added));
  return {};
}

void BatchHost::Append(std::vector<BatchDevice> devices) {
  for (BatchDevice& device : devices) {
    rows_.push_back({std::move(device)});
    records_.emplace_back();
    resolved_.emplace_back();
  }
  hasResults_ = false;
  RefreshNotes();
}

std::string BatchHost::ImportCsv(const std::string& pathUtf8, const BatchDefaults& defaults) {
  if (running_) return std::string(kBatchRunning);
  notePort_ = defaults.port;
  std::ifstream in(PathFromUtf8(pathUtf8), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return std::string(kCannotReadFile) + pathUtf8;
  // The defaults here only let the parser check the rows; a device without a value of its own
  // takes the window's at the start.
  const upgrade::DeviceList list =
      upgrade::ParseDeviceCsv(text.str(), {"1", {}, {}, protocol::TARGET_IPC}, pathUtf8);
  if (!list.error.empty()) return list.error;
  if (std::string twice = upgrade::FindDuplicate(list); !twice.empty()) return twice;
  std::vector<BatchDevice> added;
  for (std::size_t i = 0; i < list.devices.size(); ++i) {
    const upgrade::FleetDevice& device = list.devices[i];
    const upgrade::OwnValues& own = list.own[i];
    BatchDevice entry{device.address};
    if (own.port) entry.port = device.port;
    if (own.user) entry.user = device.user;
    if (own.password) entry.password = device.password;
    if (own.target) entry.target = device.target;
    added.push_back(std::move(entry));
  }
  if (std::string refused = Refuse(added, defaults); !refused.empty()) return refused;
  Append(std::move(added));
  return {};
}

void BatchHost::Remove(std::vector<std::size_t> rows) {
  if (running_) return;
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (*it >= rows_.size()) continue;
    const auto at = static_cast<std::ptrdiff_t>(*it);
    rows_.erase(rows_.begin() + at);
    records_.erase(records_.begin() + at);
    resolved_.erase(resolved_.begin() + at);
  }
  hasResults_ = false;
}

void BatchHost::SetNote(std::size_t row, std::string note) {
  if (row < rows_.size()) rows_[row].note = std::move(note);
}

void BatchHost::InspectImage(const std::string& pathUtf8) {
  if (pathUtf8 == image_.path && (image_.pending || image_.info)) return;
  image_ = {pathUtf8, true, std::nullopt};
  std::uint64_t generation;
  {
    std::lock_guard lock(shared_->mutex);
    generation = ++shared_->imageGeneration;
    shared_->imageDirty = false;
  }
  try {
    startThread_([shared = shared_, generation, path = PathFromUtf8(pathUtf8),
                  historyFile = history_.File()] {
      std::optional<upgrade::ImageInfo> info =
          FileExists(path) ? upgrade::InspectImage(path) : std::nullopt;
      std::map<std::string, std::string> upgraded;
      if (info && !historyFile.empty()) {
        if (auto found = UpgradedBefore(historyFile, info->sha256)) {
          upgraded = std::move(*found);
        } else {
          shared->HistoryFailed(historyFile);
        }
      }
      std::lock_guard lock(shared->mutex);
      if (shared->imageGeneration != generation) return;
      shared->imageInfo = std::move(info);
      shared->upgradedOn = std::move(upgraded);
      shared->imageDirty = true;
      shared->WakeLocked();
    });
  } catch (...) {
    image_.pending = false;  // shown as unknown; the batch reads the file itself at the start
  }
}

std::string BatchHost::Start(const BatchSettings& settings) {
  std::vector<std::size_t> all(rows_.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return Begin(settings, std::move(all));
}

std::string BatchHost::RetryFailed(const BatchSettings& settings) {
  std::vector<std::size_t> again;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const RowState state = rows_[i].state;
    if (state == RowState::kFailed || state == RowState::kInterrupted ||
        state == RowState::kNotStarted)
      again.push_back(i);
  }
  if (again.empty()) return std::string(kNoFailedDevices);
  return Begin(settings, std::move(again));
}

std::string BatchHost::Begin(const BatchSettings& settings, std::vector<std::size_t> rows) {
  if (running_) return std::string(kBatchRunning);
  const std::filesystem::path image = PathFromUtf8(settings.imagePath);
  if (!FileExists(image)) return std::string(kFileMissing);
  if (rows.empty()) return std::string(kNoDevices);
  if (settings.parallel < 1 || settings.parallel > upgrade::kMaxParallel)
    return std::string(kParallelInvalid);
  if (settings.retries < 0 || settings.retries > kMaxRetries) return std::string(kRetriesInvalid);
  const bool defaultPortUsed = std::any_of(rows.begin(), rows.end(), [&](std::size_t row) {
    return !rows_[row].device.port.has_value();
  });
  if (defaultPortUsed && !ValidPort(settings.defaults.port))
    return std::string(kPortInvalid) + settings.defaults.port;
  LoginTexts login = EncodeLogin(settings.defaults.user, settings.defaults.password);
  if (!login.message.empty()) return login.message;
  const WireDefaults defaults{settings.defaults.port, login.user, login.password,
                              settings.defaults.dsp ? protocol::TARGET_DSP : protocol::TARGET_IPC};
  std::vector<upgrade::FleetDevice> devices;
  std::map<std::string, std::size_t> seen;
  for (const std::size_t row : rows) {
    devices.push_back(Resolve(rows_[row].device, defaults));
    if (!seen.emplace(DeviceKey(devices.back().address, devices.back().port), row).second)
      return std::string(kDeviceListedTwice) +
             DeviceKey(devices.back().address, devices.back().port);
  }
  if (!settings.reportPath.empty() && !upgrade::CanWriteReport(PathFromUtf8(settings.reportPath)))
    return std::string(kReportNotWritable) + settings.reportPath;

  upgrade::FleetOptions options;
  options.parallel = settings.parallel;
  options.retries = settings.retries;
  options.reboot = settings.restart;
  options.back_off = backOff_;
  options.limits = limits_;
  std::optional<upgrade::ImageInfo> known;
  if (image_.path == settings.imagePath && image_.info) known = image_.info;

  std::uint64_t generation;
  {
    std::lock_guard lock(shared_->mutex);
    generation = ++shared_->generation;
    shared_->live.assign(rows_.size(), {});
    shared_->dirty.assign(rows_.size(), 0);
    shared_->dirtyOrder.clear();
    // The report covers every row: those not in this batch keep what their last batch found.
    if (rows.size() == rows_.size()) reportStarted_ = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      resolved_[rows[i]] = devices[i];
      records_[rows[i]] = {};
    }
    upgrade::FleetReport& report = shared_->report;
    report = {upgrade::ImageInfo{image}, reportStarted_, {}, false, {}, records_};
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      report.devices.push_back(resolved_[i] ? *resolved_[i] : Resolve(rows_[i].device, defaults));
      shared_->live[i] = {rows_[i].state,    rows_[i].percent, 0,
                          rows_[i].attempts, rows_[i].message, rows_[i].detail};
    }
    for (const std::size_t row : rows) shared_->live[row] = {RowState::kWaiting};
    shared_->batchRows = rows;
    shared_->batch.reset();
    shared_->stopRequested = false;
    shared_->ended = false;
    shared_->endMessage.clear();
    shared_->reportPath = settings.reportPath;
    shared_->open = true;
  }
  for (const std::size_t row : rows) {
    rows_[row].state = RowState::kWaiting;
    rows_[row].percent = 0;
    rows_[row].bytesPerSecond = 0;
    rows_[row].attempts = 0;
    rows_[row].message.clear();
    rows_[row].detail.clear();
  }
  notePort_ = settings.defaults.port;
  Recording recording{history_.Recorder([shared = std::weak_ptr<Shared>(shared_)](
                                            const std::filesystem::path& file) {
                        if (const auto alive = shared.lock()) alive->HistoryFailed(file);
                      }),
                      {},
                      {},
                      settings.imagePath};
  try {
    startThread_([shared = shared_, generation, devices = std::move(devices), options, image, known,
                  recording = std::move(recording), historyFile = history_.File(),
                  skip = settings.skipUpgraded]() mutable {
      Drive(std::move(shared), generation, std::move(devices), options, std::move(image),
            std::move(known), std::move(recording), historyFile, skip);
    });
  } catch (...) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->generation;
    for (const std::size_t row : rows) rows_[row].state = RowState::kNotStarted;
    return std::string(kWorkerNotStarted);
  }
  running_ = true;
  hasResults_ = false;
  started_ = ended_ = Clock::now();
  totals_ = Totals();
  return {};
}

void BatchHost::Stop() {
  if (!running_) return;
  std::shared_ptr<upgrade::FleetBatch> batch;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopRequested = true;
    batch = shared_->batch;
  }
  if (batch) batch->Interrupt();
}

bool BatchHost::Abandon() {
  if (!running_) return true;
  Stop();
  std::shared_ptr<upgrade::FleetBatch> batch;
  {
    std::lock_guard lock(shared_->mutex);
    batch = shared_->batch;
  }
  // Taken outside the host's lock: the batch's own lock is taken inside its events, which take
  // the host's.
  std::optional<upgrade::FleetReport> known;
  if (batch) known = batch->Report();
  bool written = true;
  {
    std::lock_guard lock(shared_->mutex);
    upgrade::FleetReport& report = shared_->report;
    if (known) {
      for (std::size_t i = 0; i < shared_->batchRows.size(); ++i)
        report.records[shared_->batchRows[i]] = known->records[i];
    }
    report.interrupted = true;
    report.ended = std::chrono::system_clock::now();
    if (!shared_->reportPath.empty()) {
      written = upgrade::WriteFileAtomically(PathFromUtf8(shared_->reportPath),
                                             upgrade::ReportJson(report));
    }
    // The workers go on with the devices applying the image, unseen.
    ++shared_->generation;
    shared_->open = false;
  }
  running_ = false;
  ended_ = Clock::now();
  return written;
}

int BatchHost::InWork() const {
  return static_cast<int>(std::count_if(rows_.begin(), rows_.end(), [](const BatchRow& row) {
    return InWorkState(row.state) || (row.state == RowState::kWaiting && row.attempts > 0);
  }));
}

BatchHost::Update BatchHost::Deliver() {
  Update update;
  std::optional<upgrade::ImageInfo> image;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->wakePending = false;
    if (!shared_->open) return update;
    update.changed.swap(shared_->dirtyOrder);
    for (const std::size_t row : update.changed) {
      shared_->dirty[row] = 0;
      if (row >= rows_.size()) continue;
      const Shared::Live& live = shared_->live[row];
      BatchRow& shown = rows_[row];
      shown.state = live.state;
      shown.percent = live.percent;
      shown.bytesPerSecond = live.bytesPerSecond;
      shown.attempts = live.attempts;
      shown.message = live.message;
      shown.detail = live.detail;
      records_[row] = shared_->report.records[row];
    }
    if (shared_->imageDirty) {
      shared_->imageDirty = false;
      update.imageChanged = true;
      image = shared_->imageInfo;
      upgradedOn_ = shared_->upgradedOn;
    }
    totals_.historyNote = shared_->historyNote;
    totals_.bytesPerSecond = shared_->bytesPerSecond;
    totals_.uploadSecondsLeft = shared_->uploadSecondsLeft;
    if (running_ && shared_->ended) {
      shared_->ended = false;
      update.ended = true;
      update.message = std::move(shared_->endMessage);
    }
  }
  if (update.imageChanged) {
    image_.pending = false;
    image_.info = std::move(image);
    RefreshNotes();
    update.changed.clear();  // every row may have a new note
    for (std::size_t row = 0; row < rows_.size(); ++row) update.changed.push_back(row);
  }
  if (update.ended) {
    running_ = false;
    hasResults_ = true;
    ended_ = Clock::now();
  }
  return update;
}

BatchTotals BatchHost::Totals() const {
  BatchTotals totals = totals_;
  totals.upgraded = totals.failed = totals.inWork = totals.waiting = 0;
  for (const BatchRow& row : rows_) {
    if (row.state == RowState::kUpgraded) ++totals.upgraded;
    if (row.state == RowState::kFailed || row.state == RowState::kInterrupted) ++totals.failed;
    if (row.state == RowState::kSkipped) ++totals.skipped;
    if (InWorkState(row.state)) ++totals.inWork;
    if (row.state == RowState::kWaiting) ++totals.waiting;
  }
  const Clock::time_point until = running_ ? Clock::now() : ended_;
  totals.elapsedSeconds = std::chrono::duration<double>(until - started_).count();
  if (!running_) {
    totals.bytesPerSecond = 0;
    totals.uploadSecondsLeft.reset();
  }
  return totals;
}

upgrade::FleetReport BatchHost::Report() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->report;
}

ReportFormat ExportFormat(std::string_view nameUtf8, ReportFormat chosen) {
  const auto endsWith = [nameUtf8](std::string_view end) {
    if (nameUtf8.size() < end.size()) return false;
    const std::string_view tail = nameUtf8.substr(nameUtf8.size() - end.size());
    return std::equal(tail.begin(), tail.end(), end.begin(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
  };
  if (endsWith(".csv")) return ReportFormat::kCsv;
  if (endsWith(".json")) return ReportFormat::kJson;
  return chosen;
}

std::string BatchHost::ExportReport(const std::string& pathUtf8, ReportFormat format) const {
  const upgrade::FleetReport report = Report();
  const std::string text =
      format == ReportFormat::kCsv ? upgrade::ReportCsv(report) : upgrade::ReportJson(report);
  if (!upgrade::WriteFileAtomically(PathFromUtf8(pathUtf8), text))
    return std::string(kReportNotWritable) + pathUtf8;
  return {};
}

}  // namespace ui
