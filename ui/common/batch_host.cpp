#include "ui/common/batch_host.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include "history/history.h"
#include "history/status_report.h"
#include "job/batch_job.h"
#include "job/retry.h"
#include "job/skip.h"
#include "net/sha256.h"
#include "net/socket.h"
#include "ui/common/export_file.h"
#include "upgrade/atomic_file.h"
#include "upgrade/csv.h"
#include "upgrade/device_list.h"
#include "upgrade/fleet_progress.h"
#include "upgrade/fleet_report.h"
#include "upgrade/rollout.h"
#include "upgrade/spoken_text.h"
#include "upgrade/text_formats.h"
#include "upgrade/upgrade_defaults.h"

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
         state == RowState::kSkipped || state == RowState::kUnknown ||
         state == RowState::kRestarted || state == RowState::kNotBack ||
         state == RowState::kRestartFailed;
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
    case upgrade::DeviceOutcome::kRestarted:
      return RowState::kRestarted;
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
    case upgrade::DevicePhase::kReturning:
      return RowState::kRestarting;
    case upgrade::DevicePhase::kDone:
      break;
  }
  return std::nullopt;
}

// "address:port" with the port as a number, so that "06258" and "6258" are one device.
std::string DeviceKey(const std::string& address, const std::string& port) {
  const auto number = net::ParsePort(port);
  return address + ":" + (number ? std::to_string(*number) : port);
}

// The same with the target: the history's device.
std::string HistoryKey(const upgrade::FleetDevice& device) {
  return DeviceKey(device.address, device.port) + ":" + upgrade::TargetName(device.target);
}

// The login the window's fields give the rows whose CSV row gave none, as it goes on the wire.
struct WireLogin {
  std::string user;
  std::string password;
};

upgrade::FleetDevice Resolve(const BatchDevice& device, const WireLogin& login) {
  return {device.address, device.port, device.user.value_or(login.user),
          device.password.value_or(login.password), device.target};
}

// For the notes and the export: whatever the login texts are, the row's own address, port and
// target tell the device.
upgrade::FleetDevice ResolveForNotes(const BatchDevice& device) { return Resolve(device, {}); }

// The window's words for what stops a plan.
std::string ProblemText(const job::PlanProblem& problem) {
  using Kind = job::PlanProblem::Kind;
  switch (problem.kind) {
    case Kind::kNoDevices:
      return std::string(kNoDevices);
    case Kind::kAddress:
      return std::string(kAddressInvalid) + problem.text;
    case Kind::kPort:
      return std::string(kPortInvalid) + problem.subject;
    case Kind::kTwice:
      return std::string(kDeviceListedTwice) + problem.subject;
    case Kind::kParallel:
      return ParallelInvalid();
    case Kind::kRetries:
      return RetriesInvalid();
    case Kind::kReport: {
      std::string text = std::string(kReportNotWritable) + problem.subject;
      if (problem.replaces == "upgrade image") text += kIsTheImage;
      if (problem.replaces == "device list") text += kIsTheDeviceList;
      if (problem.replaces == "upgrade history") text += kIsTheHistory;
      return text;
    }
    case Kind::kNone:
      break;
  }
  return {};
}

std::string Trimmed(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// "8:00" as the core reads a time of day: "08:00".
std::string ClockField(std::string text) {
  if (text.size() == 4 && text[1] == ':') text.insert(0, "0");
  return text;
}

}  // namespace

std::string ReadRollout(const BatchSettings& settings, upgrade::FleetOptions& options) {
  if (const std::string canary = Trimmed(settings.canary); !canary.empty()) {
    // As --canary: an empty field is no canary, 0 a mistake.
    const std::optional<int> count = upgrade::ParseWhole(canary, upgrade::kCanary);
    if (!count) return std::string(kCanaryInvalid) + canary;
    options.canary = *count;
  }
  const std::string count = Trimmed(settings.haltCount);
  std::string share = Trimmed(settings.haltPercent);
  if (!count.empty() && !share.empty()) return std::string(kHaltTwice);
  if (!count.empty()) {
    // A share belongs in its own field: "10%" here is not the number it looks like.
    options.halt_at =
        count.find('%') == std::string::npos ? upgrade::ParseHaltAt(count) : std::nullopt;
    if (!options.halt_at) return std::string(kHaltInvalid) + count;
  }
  if (!share.empty()) {
    if (share.back() == '%') share.pop_back();
    options.halt_at = upgrade::ParseHaltAt(share + "%");
    if (!options.halt_at) return std::string(kHaltInvalid) + share + "%";
  }
  const std::string start = Trimmed(settings.windowStart);
  const std::string end = Trimmed(settings.windowEnd);
  if (start.empty() != end.empty()) return std::string(kWindowHalf);
  if (!start.empty()) {
    std::string error;
    options.window = upgrade::ParseWindow(ClockField(start) + "-" + ClockField(end), error);
    if (!options.window)
      return std::string(kWindowInvalid) + start + std::string(kWindowBetween) + end;
  }
  // As --max-rate: an empty field is no limit, 0 a mistake.
  if (const std::string rate = Trimmed(settings.maxRate); !rate.empty()) {
    const std::optional<std::int64_t> bits = upgrade::ParseRate(rate + "M");
    if (!bits) return std::string(kRateInvalid) + rate;
    if (!upgrade::RateProblem(*bits).empty())
      return std::string(kRateTooLow) +
             upgrade::BitRateText(upgrade::LeastRate(upgrade::kMaxChunkGap));
    options.max_rate = *bits;
  }
  return {};
}

// Between the job's threads and the window's thread. Everything under `mutex`; `generation`
// names the batch the workers may still report on, so a batch the window has left posts
// nothing.
class BatchHost::Shared {
 public:
  struct Live {
    RowState state = RowState::kNotStarted;
    int percent = 0;
    double bytesPerSecond = 0;
    int attempts = 0;
    std::string message{};
    std::string detail{};
    std::optional<upgrade::Failure> failure{};
  };

  explicit Shared(Wake wakeUp) : wake(std::move(wakeUp)) {}

  // With `mutex` held.
  void MarkDirty(std::size_t row) {
    if (row >= dirty.size() || dirty[row]) return;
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

  // The chosen image as measured, and what the history says of each row's device with it.
  std::uint64_t imageGeneration = 0;
  bool imageDirty = false;
  std::optional<upgrade::ImageInfo> imageInfo;
  std::uint64_t notesGeneration = 0;
  bool notesDirty = false;
  std::map<std::string, RowPlan> plans;

  std::string historyNote;  // the history's warning, once there is one

  // The running batch.
  std::shared_ptr<job::BatchJob> job;
  bool stopRequested = false;
  bool ended = false;
  std::string endMessage;
  double bytesPerSecond = 0;
  std::optional<double> uploadSecondsLeft;
  std::optional<upgrade::FleetReport> report;  // the job's, once it has ended
  int upgraded = 0;                            // by this batch, for the canary's question
  // The canary's question: the batch waits for `canary` from when it asks until the window
  // answers; `asked` once the window has been handed the question.
  std::shared_ptr<std::promise<bool>> canary;
  std::string question;
  bool asked = false;
  std::optional<upgrade::Halt> halted;
  bool haltNew = false;
  std::string waitingUntil;  // "22:00" while nothing starts before the maintenance window

  // With `mutex` held: the batch that waits for the canary's answer gets `goOn`.
  void AnswerLocked(bool goOn) {
    if (!canary) return;
    canary->set_value(goOn);
    canary.reset();
  }
};

namespace {

// The job's news for the rows: a failed attempt's message and a device's final record, which
// the status snapshots do not carry, and the job's own.
class Listener final : public job::JobEvents {
 public:
  Listener(std::shared_ptr<BatchHost::Shared> shared, std::uint64_t generation)
      : shared_(std::move(shared)), generation_(generation) {}

  // The maintenance window opened: the totals stop saying the batch waits for it.
  void DeviceStarted(std::size_t, int) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->generation != generation_ || shared_->waitingUntil.empty()) return;
    shared_->waitingUntil.clear();
    shared_->WakeLocked();
  }

  void Waiting(std::chrono::system_clock::time_point until) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->generation != generation_) return;
    shared_->waitingUntil = upgrade::LocalIsoTime(until).substr(11, 5);
    shared_->WakeLocked();
  }

  // Asked on the batch's thread, which waits here for the window's answer. A window that goes
  // (or stops the batch) first answers 停止.
  bool ContinueAfterCanary(std::size_t remaining) override {
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> future = answer->get_future();
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->generation != generation_ || shared_->stopRequested || !shared_->open)
        return false;
      shared_->canary = std::move(answer);
      shared_->question = CanaryQuestion(shared_->upgraded, remaining);
      shared_->asked = false;
      shared_->WakeLocked();
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return false;
    }
  }

  void Halted(const upgrade::Halt& halt) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->generation != generation_) return;
    shared_->halted = halt;
    shared_->haltNew = true;
    shared_->WakeLocked();
  }

  void RunFailed(std::size_t row, const upgrade::RunFailure& failure) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->generation != generation_) return;
    shared_->live[row].message = failure.message;
    shared_->live[row].detail = failure.detail;
    shared_->live[row].failure = failure.failure;
    shared_->MarkDirty(row);
  }

  void DeviceFinished(std::size_t row, const upgrade::DeviceRecord& record) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->generation != generation_) return;
    BatchHost::Shared::Live& live = shared_->live[row];
    live.state = FinalState(record.outcome);
    // A restart alone that failed: refused, or confirmed and not seen back.
    if (restartOnly && record.outcome == upgrade::DeviceOutcome::kFailed)
      live.state = record.restarted ? RowState::kNotBack : RowState::kRestartFailed;
    live.percent = record.outcome == upgrade::DeviceOutcome::kUpgraded ? 100 : live.percent;
    live.bytesPerSecond = 0;
    live.attempts = record.attempts;
    live.message = record.message;
    live.detail = record.detail;
    live.failure = record.failure;
    // Never started because the batch halted: the halt is its reason, in the window's words.
    if (record.outcome == upgrade::DeviceOutcome::kNotStarted && shared_->halted) {
      live.message = upgrade::HaltIn(upgrade::Language::kChinese, *shared_->halted);
      live.detail.clear();
      live.failure.reset();
    }
    if (record.outcome == upgrade::DeviceOutcome::kUpgraded) ++shared_->upgraded;
    shared_->MarkDirty(row);
  }

  // What the batch sends, measured as it starts: shown instead of what was measured when the
  // file was chosen. A restart alone sends nothing.
  void Started(const job::JobStart& start) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->generation != generation_ || restartOnly) return;
    shared_->imageInfo = start.image;
    ++shared_->imageGeneration;
    shared_->imageDirty = true;
    shared_->WakeLocked();
  }

  void ImageFailed(const upgrade::Failure& failure) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->generation != generation_) return;
    shared_->endMessage = BoxText(failure);
  }

  // Said once on the totals line, for as long as the window is open.
  void HistoryWarning(const std::string&) override {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->historyNote.empty()) return;
    shared_->historyNote = std::string(kHistoryNotUsable) + upgrade::PathText(historyFile);
    shared_->WakeLocked();
  }

  void Finished(const upgrade::FleetReport& report, bool written) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->generation != generation_) return;
    shared_->report = report;
    if (!written) {
      if (!shared_->endMessage.empty()) shared_->endMessage += "\n";
      shared_->endMessage += std::string(kReportNotWritable) + reportPath;
    }
  }

  std::string reportPath;
  std::filesystem::path historyFile;  // for the warning's text
  bool restartOnly = false;

 private:
  std::shared_ptr<BatchHost::Shared> shared_;
  const std::uint64_t generation_;
};

// The rows' live state from the job's status, and the totals' rates; wakes the window when
// something changed, or when its clock should move.
void Tick(BatchHost::Shared& shared, std::uint64_t generation,
          const std::vector<upgrade::DeviceStatus>& status, std::int64_t imageSize) {
  std::lock_guard lock(shared.mutex);
  if (shared.generation != generation) return;
  for (std::size_t row = 0; row < status.size() && row < shared.live.size(); ++row) {
    const std::optional<RowState> state = LiveState(status[row].phase);
    if (!state) continue;  // the final record says it
    BatchHost::Shared::Live& live = shared.live[row];
    // A device that finished after the snapshot was taken keeps its outcome.
    if (IsFinal(live.state)) continue;
    const int percent = *state == RowState::kApplying    ? status[row].upgrade_percent
                        : *state == RowState::kUploading ? status[row].upload_percent
                                                         : 0;
    const double rate = *state == RowState::kUploading ? status[row].upload_bytes_per_s : 0;
    if (live.state == *state && live.percent == percent && live.attempts == status[row].attempt &&
        live.bytesPerSecond == rate)
      continue;
    live.state = *state;
    live.percent = percent;
    live.attempts = status[row].attempt;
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

// The batch's own thread: the job run to its end, a tick every redraw.
void Drive(std::shared_ptr<BatchHost::Shared> shared, std::uint64_t generation, job::Plan plan,
           const std::string& reportPath) {
  Listener listener(shared, generation);
  listener.reportPath = reportPath;
  listener.historyFile = plan.history.value_or(std::filesystem::path());
  listener.restartOnly = plan.options.restart_only;
  auto batch = std::make_shared<job::BatchJob>(std::move(plan), listener);
  {
    std::lock_guard lock(shared->mutex);
    if (shared->generation != generation) return;
    shared->job = batch;
    if (shared->stopRequested) batch->Stop();
  }
  auto tick = [&] {
    std::int64_t size = 0;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->imageInfo) size = shared->imageInfo->size;
    }
    Tick(*shared, generation, batch->Snapshot(), size);
  };
  const job::JobResult result = batch->Run(kTick, tick);
  tick();
  std::lock_guard lock(shared->mutex);
  if (shared->generation != generation) return;
  if (!shared->report) shared->report = result.report;
  // Rows the batch never got to (the image could not be read) say so.
  for (std::size_t row = 0; row < shared->live.size(); ++row) {
    if (IsFinal(shared->live[row].state)) continue;
    shared->live[row].state = FinalState(result.report.records[row].outcome);
    shared->MarkDirty(row);
  }
  shared->ended = true;
  shared->bytesPerSecond = 0;
  shared->uploadSecondsLeft.reset();
  shared->job.reset();
  shared->WakeLocked();
}

}  // namespace

BatchHost::BatchHost(Wake wake, ThreadStarter startThread)
    : shared_(std::make_shared<Shared>(std::move(wake))),
      startThread_(std::move(startThread)),
      historyFile_(history::DefaultFile()) {}

BatchHost::~BatchHost() {
  if (running_) Abandon();
  std::lock_guard lock(shared_->mutex);
  shared_->open = false;
  shared_->wake = nullptr;
  ++shared_->generation;
  ++shared_->imageGeneration;
  ++shared_->notesGeneration;
}

std::string BatchHost::Refuse(const std::vector<BatchDevice>& added) const {
  std::map<std::string, bool> seen;
  for (const BatchRow& row : rows_)
    seen.emplace(DeviceKey(row.device.address, row.device.port), true);
  for (const BatchDevice& device : added) {
    const std::string key = DeviceKey(device.address, device.port);
    if (!seen.emplace(key, true).second) return std::string(kDeviceListedTwice) + key;
  }
  return {};
}

std::string BatchHost::AddAddresses(std::string_view text, const BatchDefaults& defaults) {
  if (running_) return std::string(kBatchRunning);
  std::vector<std::string> addresses;
  for (const std::string& token : upgrade::SplitAddresses(text)) {
    const upgrade::AddressRange range = upgrade::ExpandAddress(token);
    if (!range.error.empty()) {
      return std::string(kAddressInvalid) +
             upgrade::DeviceListErrorIn(upgrade::Language::kChinese, range.error);
    }
    addresses.insert(addresses.end(), range.addresses.begin(), range.addresses.end());
  }
  if (addresses.empty()) return std::string(kAddressInvalid) + std::string(text);
  // The row's own from now on: a later change of the defaults leaves it as it is.
  const std::optional<std::string> port = upgrade::PortText(Trimmed(defaults.port));
  if (!port) return std::string(kPortInvalid) + defaults.port;
  std::vector<BatchDevice> added;
  for (std::string& address : addresses)
    added.push_back(
        {std::move(address), *port, defaults.dsp ? protocol::TARGET_DSP : protocol::TARGET_IPC});
  if (std::string refused = Refuse(added); !refused.empty()) return refused;
  Append(std::move(added));
  return {};
}

void BatchHost::Append(std::vector<BatchDevice> devices) {
  for (BatchDevice& device : devices) {
    rows_.push_back({std::move(device)});
    records_.emplace_back();
    resolved_.emplace_back();
    notRestarted_.push_back(0);
    ran_.push_back(0);
  }
  hasResults_ = false;
  LookUpNotes();
}

std::string BatchHost::ImportCsv(const std::string& pathUtf8, const BatchDefaults& defaults) {
  if (running_) return std::string(kBatchRunning);
  std::string text;
  if (std::string problem =
          upgrade::ReadDeviceListFile(net::PathFromUtf8(pathUtf8), pathUtf8, text);
      !problem.empty())
    return upgrade::DeviceListErrorIn(upgrade::Language::kChinese, problem);
  // An empty port or target cell takes the defaults' now, for good; an empty user or password
  // takes the window's at the start (the login is checked there).
  const upgrade::DeviceList list = upgrade::ParseDeviceCsv(
      text,
      {Trimmed(defaults.port), {}, {}, defaults.dsp ? protocol::TARGET_DSP : protocol::TARGET_IPC},
      pathUtf8);
  if (!list.error.empty())
    return upgrade::DeviceListErrorIn(upgrade::Language::kChinese, list.error);
  if (std::string twice = upgrade::FindDuplicate(list); !twice.empty())
    return upgrade::DeviceListErrorIn(upgrade::Language::kChinese, twice);
  std::vector<BatchDevice> added;
  for (std::size_t i = 0; i < list.devices.size(); ++i) {
    const upgrade::FleetDevice& device = list.devices[i];
    const upgrade::OwnValues& own = list.own[i];
    BatchDevice entry{device.address, device.port, device.target};
    if (own.user) entry.user = device.user;
    if (own.password) entry.password = device.password;
    added.push_back(std::move(entry));
  }
  if (std::string refused = Refuse(added); !refused.empty()) return refused;
  Append(std::move(added));
  importedLists_.push_back(net::PathFromUtf8(pathUtf8));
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
    notRestarted_.erase(notRestarted_.begin() + at);
    ran_.erase(ran_.begin() + at);
  }
  hasResults_ = false;
}

std::string BatchHost::Change(std::vector<std::size_t> rows,
                              const std::function<void(BatchDevice&)>& change) {
  if (running_) return std::string(kBatchRunning);
  std::vector<char> selected(rows_.size(), 0);
  for (const std::size_t row : rows) {
    if (row < rows_.size()) selected[row] = 1;
  }
  if (std::find(selected.begin(), selected.end(), 1) == selected.end())
    return std::string(kNoRowsSelected);
  std::vector<BatchDevice> devices;
  std::map<std::string, bool> seen;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    devices.push_back(rows_[i].device);
    if (selected[i]) change(devices.back());
  }
  // The changed rows are checked first, so that the refusal names a device being changed.
  for (const bool ofSelected : {true, false}) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if ((selected[i] != 0) != ofSelected) continue;
      const std::string key = DeviceKey(devices[i].address, devices[i].port);
      if (!seen.emplace(key, true).second) return std::string(kDeviceListedTwice) + key;
    }
  }
  bool changed = false;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const BatchDevice& before = rows_[i].device;
    if (!selected[i] || (devices[i].port == before.port && devices[i].target == before.target))
      continue;
    changed = true;
    // Another device now: what the last batch found was of the one before.
    BatchRow& row = rows_[i];
    row = BatchRow{std::move(devices[i])};
    records_[i].reset();
    resolved_[i].reset();
    notRestarted_[i] = 0;
    ran_[i] = 0;
  }
  // Rows already so (设为 IPC on cameras) leave the last batch's results as they were.
  if (!changed) return {};
  hasResults_ = false;
  LookUpNotes();
  return {};
}

std::string BatchHost::SetTarget(std::vector<std::size_t> rows, std::uint32_t target) {
  return Change(std::move(rows), [target](BatchDevice& device) { device.target = target; });
}

std::string BatchHost::SetPort(std::vector<std::size_t> rows, std::string_view port) {
  const std::string typed = Trimmed(port);
  const std::optional<std::string> number = upgrade::PortText(typed);
  if (!number) return std::string(kPortInvalid) + typed;
  return Change(std::move(rows), [&number](BatchDevice& device) { device.port = *number; });
}

std::vector<BatchDevice> BatchHost::HandOverTo(HandOver answer, std::vector<BatchDevice> devices) {
  if (running_ || answer == HandOver::kCancel) return {};
  if (answer == HandOver::kReplace) {
    std::vector<std::size_t> every(rows_.size());
    for (std::size_t row = 0; row < every.size(); ++row) every[row] = row;
    Remove(std::move(every));
    return devices;
  }
  std::vector<BatchDevice> added;
  for (BatchDevice& device : devices) {
    if (Refuse({device}).empty()) added.push_back(std::move(device));
  }
  return added;
}

void BatchHost::SetNote(std::size_t row, std::string note) {
  if (row < rows_.size()) rows_[row].note = std::move(note);
}

void BatchHost::SetSkipUpgraded(bool on) {
  skipUpgraded_ = on;
  ApplyNotes();
}

void BatchHost::ApplyNotes() {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    BatchRow& row = rows_[i];
    row.plan.reset();
    // Once a batch has run the row, its state is what that batch found.
    if (ran_[i] || records_[i]) continue;
    const auto found = plans_.find(HistoryKey(ResolveForNotes(row.device)));
    if (found == plans_.end()) continue;
    row.plan = found->second;
    row.plan->skip = skipUpgraded_ && history::Done(row.plan->state);
  }
}

namespace {

// What the history says of each device with the image of this digest, by "ADDR:PORT:TARGET":
// the state the skip decides by. Nothing when the history cannot be read.
std::optional<std::map<std::string, RowPlan>> PlansOf(
    const std::filesystem::path& file, const std::vector<upgrade::FleetDevice>& devices,
    const net::Sha256Digest& sha256) {
  std::string error;
  const auto states = job::DeviceStates(file, devices, net::ToHex(sha256), error);
  if (!states) return std::nullopt;
  std::map<std::string, RowPlan> plans;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const history::DeviceState& state = (*states)[i];
    plans.emplace(HistoryKey(devices[i]), RowPlan{state.state, false, state.since.substr(0, 10),
                                                  state.message.value_or("")});
  }
  return plans;
}

}  // namespace

std::vector<upgrade::FleetDevice> BatchHost::NoteDevices() const {
  std::vector<upgrade::FleetDevice> devices;
  for (const BatchRow& row : rows_) devices.push_back(ResolveForNotes(row.device));
  return devices;
}

void BatchHost::LookUpNotes() {
  ApplyNotes();
  // Rows added while the file is measured: the measurement looked up the rows it was given,
  // these are looked up once it is known.
  if (image_.pending) replanWithImage_ = true;
  if (!image_.info || historyFile_.empty() || rows_.empty()) return;
  std::uint64_t generation;
  {
    std::lock_guard lock(shared_->mutex);
    generation = ++shared_->notesGeneration;
  }
  try {
    startThread_([shared = shared_, generation, devices = NoteDevices(),
                  sha256 = image_.info->sha256, file = historyFile_] {
      auto plans = PlansOf(file, devices, sha256);
      std::lock_guard lock(shared->mutex);
      if (!plans && shared->historyNote.empty())
        shared->historyNote = std::string(kHistoryNotUsable) + upgrade::PathText(file);
      if (shared->notesGeneration != generation) return;
      shared->plans = std::move(plans).value_or(std::map<std::string, RowPlan>{});
      shared->notesDirty = true;
      shared->WakeLocked();
    });
  } catch (...) {
    // No notes: the batch decides by the history itself.
  }
}

void BatchHost::InspectImage(const std::string& pathUtf8) {
  if (pathUtf8 == image_.path && (image_.pending || image_.info)) return;
  image_ = {pathUtf8, true, std::nullopt};
  replanWithImage_ = false;
  plans_.clear();
  canaryPassed_ = false;  // it judged another image
  ApplyNotes();
  std::uint64_t generation;
  {
    std::lock_guard lock(shared_->mutex);
    generation = ++shared_->imageGeneration;
    ++shared_->notesGeneration;  // an older image's notes are of no use now
    shared_->imageDirty = false;
  }
  try {
    // The rows' notes come with the image: the window shows both at once.
    startThread_([shared = shared_, generation, path = net::PathFromUtf8(pathUtf8),
                  devices = NoteDevices(), file = historyFile_] {
      std::optional<upgrade::ImageInfo> info =
          FileExists(path) ? upgrade::InspectImage(path) : std::nullopt;
      std::optional<std::map<std::string, RowPlan>> plans;
      if (info && !file.empty() && !devices.empty()) plans = PlansOf(file, devices, info->sha256);
      std::lock_guard lock(shared->mutex);
      if (info && !file.empty() && !devices.empty() && !plans && shared->historyNote.empty())
        shared->historyNote = std::string(kHistoryNotUsable) + upgrade::PathText(file);
      if (shared->imageGeneration != generation) return;
      shared->imageInfo = std::move(info);
      shared->imageDirty = true;
      shared->plans = std::move(plans).value_or(std::map<std::string, RowPlan>{});
      shared->notesDirty = true;
      shared->WakeLocked();
    });
  } catch (...) {
    image_.pending = false;  // shown as unknown; the batch reads the file itself at the start
  }
}

std::string BatchHost::Start(const BatchSettings& settings) {
  std::vector<std::size_t> all(rows_.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  const bool passed = canaryPassed_;
  canaryPassed_ = false;  // a new start asks its canary again
  std::string refused = Begin(settings, std::move(all), false);
  if (!refused.empty()) canaryPassed_ = passed;
  return refused;
}

std::string BatchHost::RetryFailed(const BatchSettings& settings) {
  std::vector<job::LastResult> last;
  last.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i)
    last.push_back({records_[i], notRestarted_[i] != 0});
  std::vector<std::size_t> again = job::RetryRows(last);
  if (again.empty()) return std::string(kNoFailedDevices);
  return Begin(settings, std::move(again), false);
}

std::vector<std::size_t> BatchHost::NotRestartedRows() const {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < notRestarted_.size(); ++i) {
    if (notRestarted_[i]) rows.push_back(i);
  }
  return rows;
}

void BatchHost::AwaitRestart() {
  if (running_) return;
  notRestarted_.assign(rows_.size(), 1);
  // Not this window's upgrades: the image its last batch sent is not theirs.
  report_.image = {};
}

std::string BatchHost::RestartNotRestarted(const BatchSettings& settings) {
  std::vector<std::size_t> rows = NotRestartedRows();
  if (rows.empty()) return std::string(kNoDevices);
  return Begin(settings, std::move(rows), true);
}

std::string BatchHost::Begin(const BatchSettings& settings, std::vector<std::size_t> rows,
                             bool restartOnly) {
  if (running_) return std::string(kBatchRunning);
  // A restart alone sends no image: the one its devices were upgraded with names the report.
  const std::filesystem::path image = net::PathFromUtf8(settings.imagePath);
  if (!restartOnly && !FileExists(image)) return std::string(kFileMissing);
  if (rows.empty()) return std::string(kNoDevices);
  // Restarted as they were upgraded: the same user and password, whatever the fields say now.
  const auto resolvedBefore = [&](std::size_t row) {
    return restartOnly && resolved_[row].has_value();
  };
  LoginTexts login = EncodeLogin(settings.defaults.user, settings.defaults.password);
  if (!login.message.empty()) return login.message;
  const WireLogin defaults{login.user, login.password};

  // Every row is in the plan; those not run this time stand in the report with what their last
  // batch found.
  job::Plan plan;
  plan.image = settings.imagePath;
  plan.options.parallel = settings.parallel;
  plan.options.retries = settings.retries;
  plan.options.reboot = settings.restart;
  plan.options.back_off = backOff_;
  plan.options.limits = limits_;
  if (std::string refused = ReadRollout(settings, plan.options); !refused.empty()) return refused;
  plan.options.canary = job::RetryCanary(plan.options.canary, canaryPassed_);
  if (settings.verifyReturn && (settings.restart || restartOnly)) {
    // As --verify-return=SECONDS: an empty field is its default.
    const std::string typed = Trimmed(settings.returnWatch);
    const std::optional<int> seconds = typed.empty()
                                           ? std::optional(upgrade::kVerifyReturn.initial)
                                           : upgrade::ParseWhole(typed, upgrade::kVerifyReturn);
    if (!seconds) return ReturnWatchInvalid() + typed;
    plan.options.verify_return = returnWatch_.value_or(std::chrono::seconds(*seconds));
  }
  if (!historyFile_.empty()) plan.history = historyFile_;
  plan.skip_upgraded = settings.skipUpgraded;
  plan.report = settings.reportPath;
  for (const std::string& input : settings.inputs)
    plan.inputs.push_back({"device list", net::PathFromUtf8(input)});
  plan.frontend = "batch-window";
  // The window shows the digest, and leaves out by it.
  plan.digest_first = true;
  if (image_.info && image_.path == settings.imagePath) plan.measured = image_.info;
  if (restartOnly) {
    plan.options.restart_only = true;
    // A canary judges upgrades; restarts go under the other guards alone.
    plan.options.canary = 0;
    plan.skip_upgraded = false;
    plan.image = upgrade::PathText(report_.image.path);
    plan.measured.reset();
    if (!report_.image.path.empty()) plan.measured = report_.image;
  }
  std::vector<char> runs(rows_.size(), 0);
  for (const std::size_t row : rows) runs[row] = 1;
  plan.settled.resize(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const bool again = runs[i] != 0;
    const bool asBefore = !again || resolvedBefore(i);
    plan.devices.push_back(asBefore && resolved_[i] ? *resolved_[i]
                                                    : Resolve(rows_[i].device, defaults));
    if (!again) plan.settled[i] = records_[i].value_or(upgrade::DeviceRecord{});
  }
  if (rows.size() == rows_.size()) plan.settled.clear();
  if (const job::PlanProblem problem = job::CheckPlan(plan)) return ProblemText(problem);

  std::uint64_t generation;
  {
    std::lock_guard lock(shared_->mutex);
    generation = ++shared_->generation;
    shared_->live.assign(rows_.size(), {});
    shared_->dirty.assign(rows_.size(), 0);
    shared_->dirtyOrder.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const BatchRow& row = rows_[i];
      shared_->live[i] = runs[i] ? Shared::Live{RowState::kWaiting}
                                 : Shared::Live{row.state,   row.percent, 0,          row.attempts,
                                                row.message, row.detail,  row.failure};
    }
    shared_->job.reset();
    shared_->report.reset();
    shared_->stopRequested = false;
    shared_->ended = false;
    shared_->endMessage.clear();
    shared_->open = true;
    shared_->upgraded = 0;
    shared_->AnswerLocked(false);
    shared_->question.clear();
    shared_->halted.reset();
    shared_->haltNew = false;
    shared_->waitingUntil.clear();
  }
  ran_ = runs;
  restartOnly_ = restartOnly;
  if (!restartOnly) skipUpgraded_ = settings.skipUpgraded;
  stoppedAtCanary_ = false;
  halted_.clear();
  waitingUntil_.clear();
  exported_.clear();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (!runs[i]) continue;
    resolved_[i] = plan.devices[i];
    records_[i].reset();
    BatchRow& row = rows_[i];
    row.plan.reset();
    row.state = RowState::kWaiting;
    row.percent = 0;
    row.bytesPerSecond = 0;
    row.attempts = 0;
    row.message.clear();
    row.detail.clear();
    row.failure.reset();
  }
  try {
    startThread_([shared = shared_, generation, plan = std::move(plan),
                  reportPath = settings.reportPath]() mutable {
      Drive(std::move(shared), generation, std::move(plan), reportPath);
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
  return {};
}

void BatchHost::AnswerCanary(bool goOn) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->canary) return;
  // The halt that follows is the window's own answer: not told in a box of its own.
  stoppedAtCanary_ = !goOn;
  canaryPassed_ = goOn;
  shared_->AnswerLocked(goOn);
}

void BatchHost::Stop() {
  if (!running_) return;
  std::shared_ptr<job::BatchJob> batch;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopRequested = true;
    shared_->AnswerLocked(false);
    batch = shared_->job;
  }
  if (batch) batch->Stop();
}

bool BatchHost::Abandon() {
  if (!running_) return true;
  std::shared_ptr<job::BatchJob> batch;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopRequested = true;
    batch = shared_->job;
    // Nothing more reaches the window; the job goes on with the devices applying the image,
    // unseen, and keeps their records true. A batch waiting for the canary's answer is told
    // 停止, so that it ends too.
    ++shared_->generation;
    shared_->open = false;
    shared_->AnswerLocked(false);
  }
  bool written = true;
  if (batch) {
    const job::JobResult result = batch->Abandon();
    report_ = result.report;
    written = result.report_written;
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
  bool notes = false;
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
      shown.failure = live.failure;
    }
    if (shared_->imageDirty) {
      shared_->imageDirty = false;
      update.imageChanged = true;
      image = shared_->imageInfo;
    }
    if (shared_->notesDirty) {
      shared_->notesDirty = false;
      notes = true;
      plans_ = shared_->plans;
    }
    historyNote_ = shared_->historyNote;
    bytesPerSecond_ = shared_->bytesPerSecond;
    uploadSecondsLeft_ = shared_->uploadSecondsLeft;
    waitingUntil_ = shared_->waitingUntil;
    if (shared_->canary && !shared_->asked) {
      shared_->asked = true;
      update.question = shared_->question;
    }
    if (shared_->haltNew) {
      shared_->haltNew = false;
      halted_ = upgrade::HaltIn(upgrade::Language::kChinese, *shared_->halted);
      if (!stoppedAtCanary_) update.halted = halted_;
    }
    if (running_ && shared_->ended) {
      shared_->ended = false;
      update.ended = true;
      update.message = std::move(shared_->endMessage);
      if (shared_->report) report_ = *shared_->report;
    }
  }
  if (update.imageChanged) {
    const bool sameDigest = image && image_.info && image->sha256 == image_.info->sha256;
    image_.pending = false;
    image_.info = std::move(image);
    const bool replan = std::exchange(replanWithImage_, false);
    if ((!sameDigest && !notes) || replan) LookUpNotes();  // a batch measured it anew
  }
  if (notes) {
    ApplyNotes();
    update.changed.clear();  // every row may have a new note
    for (std::size_t row = 0; row < rows_.size(); ++row) update.changed.push_back(row);
  }
  if (update.ended) {
    running_ = false;
    hasResults_ = true;
    ended_ = Clock::now();
    waitingUntil_.clear();
    for (std::size_t row = 0; row < rows_.size() && row < report_.records.size(); ++row) {
      if (resolved_[row]) records_[row] = report_.records[row];
      if (!ran_[row]) continue;
      const upgrade::DeviceRecord& record = report_.records[row];
      // Upgraded without a restart: waits for one. Restarted: done. A restart that failed
      // leaves it waiting still.
      if (restartOnly_) {
        if (record.outcome == upgrade::DeviceOutcome::kRestarted) notRestarted_[row] = 0;
      } else if (record.outcome != upgrade::DeviceOutcome::kSkipped) {
        // Left out, a device is as the history said: one handed over waits still.
        notRestarted_[row] = job::AwaitsRestart({record});
      }
    }
  }
  return update;
}

BatchTotals BatchHost::Totals() const {
  BatchTotals totals;
  for (const BatchRow& row : rows_) {
    if (row.state == RowState::kUpgraded) ++totals.upgraded;
    if (row.state == RowState::kFailed || row.state == RowState::kInterrupted) ++totals.failed;
    if (row.state == RowState::kSkipped) ++totals.skipped;
    if (InWorkState(row.state)) ++totals.inWork;
    if (row.state == RowState::kWaiting) ++totals.waiting;
  }
  totals.historyNote = historyNote_;
  totals.phase = running_      ? BatchPhase::kRunning
                 : hasResults_ ? BatchPhase::kEnded
                               : BatchPhase::kIdle;
  totals.devices = static_cast<int>(rows_.size());
  for (const BatchRow& row : rows_)
    ++(row.device.target == protocol::TARGET_DSP ? totals.dsp : totals.ipc);
  totals.restarted =
      static_cast<int>(std::count_if(rows_.begin(), rows_.end(), [](const BatchRow& row) {
        return row.state == RowState::kRestarted;
      }));
  totals.notStarted =
      static_cast<int>(std::count_if(rows_.begin(), rows_.end(), [](const BatchRow& row) {
        return row.state == RowState::kNotStarted;
      }));
  totals.notRestarted = static_cast<int>(NotRestartedRows().size());
  if (restartOnly_ && (running_ || hasResults_)) {
    // A restart alone speaks of its own rows: the others keep what their upgrade found.
    totals.restartOnly = true;
    totals.restarted = totals.notStarted = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (!ran_[i]) continue;
      const RowState state = rows_[i].state;
      totals.restarted += state == RowState::kRestarted;
      totals.notBack += state == RowState::kNotBack;
      totals.restartFailed += state == RowState::kRestartFailed;
      totals.notStarted += state == RowState::kNotStarted;
    }
  }
  totals.interrupted = report_.interrupted;
  totals.waitingUntil = waitingUntil_;
  totals.halted = halted_;
  totals.exported = exported_;
  const Clock::time_point until = running_ ? Clock::now() : ended_;
  totals.elapsedSeconds = std::chrono::duration<double>(until - started_).count();
  if (running_) {
    totals.bytesPerSecond = bytesPerSecond_;
    totals.uploadSecondsLeft = uploadSecondsLeft_;
  }
  return totals;
}

upgrade::FleetReport BatchHost::Report() const { return report_; }

std::string BatchHost::RefuseExport(const std::string& pathUtf8) const {
  const std::filesystem::path target = net::PathFromUtf8(pathUtf8);
  if (std::string refused = ExportRefusal(target, historyFile_); !refused.empty())
    return std::string(kReportNotWritable) + pathUtf8 + refused;
  // Nor over what the rows came from: the image they were sent, a list they were imported from.
  if (!report_.image.path.empty() && upgrade::SameFile(target, report_.image.path))
    return std::string(kReportNotWritable) + pathUtf8 + std::string(kIsTheImage);
  for (const std::filesystem::path& list : importedLists_) {
    if (upgrade::SameFile(target, list))
      return std::string(kReportNotWritable) + pathUtf8 + std::string(kIsTheDeviceList);
  }
  return {};
}

std::string BatchHost::ExportReport(const std::string& pathUtf8, ReportFormat format) {
  const std::filesystem::path target = net::PathFromUtf8(pathUtf8);
  if (std::string refused = RefuseExport(pathUtf8); !refused.empty()) return refused;
  if (historyFile_.empty()) return std::string(kExportNoHistory);
  if (report_.image.sha256 == net::Sha256Digest{}) return std::string(kExportNoImage);
  // Every row as its last batch resolved it, against the image that batch sent (or that a
  // restart alone completed): the history then says what every batch since did to it.
  history::StatusRows rows;
  rows.image = upgrade::PathText(report_.image.path);
  rows.sha256 = net::ToHex(report_.image.sha256);
  for (std::size_t row = 0; row < rows_.size(); ++row) {
    rows.devices.push_back(resolved_[row] ? *resolved_[row] : ResolveForNotes(rows_[row].device));
  }
  std::string error;
  if (!history::ReadStates(historyFile_, rows, error))
    return std::string(kExportHistoryUnreadable) + error;
  rows.origin = history::CurrentOrigin();
  const std::string text =
      format == ReportFormat::kCsv ? history::StatusCsv(rows) : history::StatusJson(rows);
  if (std::string failed = WriteExport(target, text, historyFile_); !failed.empty())
    return std::string(kReportNotWritable) + pathUtf8 + failed;
  exported_ = pathUtf8;
  return {};
}

std::string BatchHost::ExportName() const {
  const std::string today = upgrade::LocalIsoTime(std::chrono::system_clock::now()).substr(0, 10);
  return ui::ExportName(upgrade::PathText(report_.image.path), today);
}

}  // namespace ui
