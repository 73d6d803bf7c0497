#include "upgrade/fleet_batch.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include "net/utf8_text.h"

namespace upgrade {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

std::string_view OutcomeName(DeviceOutcome outcome) {
  switch (outcome) {
    case DeviceOutcome::kUpgraded:
      return "upgraded";
    case DeviceOutcome::kFailed:
      return "failed";
    case DeviceOutcome::kInterrupted:
      return "interrupted";
    case DeviceOutcome::kUnknown:
      return "unknown";
    case DeviceOutcome::kSkipped:
      return "skipped";
    case DeviceOutcome::kRestarted:
      return "restarted";
    case DeviceOutcome::kNotStarted:
      break;
  }
  return "not-started";
}

std::string_view PhaseName(DevicePhase phase) {
  switch (phase) {
    case DevicePhase::kWaiting:
      return "waiting";
    case DevicePhase::kConnecting:
      return "login";
    case DevicePhase::kUploading:
      return "upload";
    case DevicePhase::kApplying:
      return "upgrade";
    case DevicePhase::kRestarting:
      return "restart";
    case DevicePhase::kReturning:
      return "return";
    case DevicePhase::kBackOff:
      return "retry-wait";
    case DevicePhase::kDone:
      break;
  }
  return "done";
}

std::string FleetReport::Halted() const { return halt ? HaltReason(*halt) : std::string(); }

FleetCounts FleetReport::Counts() const {
  FleetCounts counts;
  for (const DeviceRecord& record : records) {
    switch (record.outcome) {
      case DeviceOutcome::kUpgraded:
        ++counts.upgraded;
        if (!record.restart_requested) ++counts.not_restarted;
        break;
      case DeviceOutcome::kRestarted:
        ++counts.restarted;
        break;
      case DeviceOutcome::kFailed:
        ++counts.failed;
        break;
      case DeviceOutcome::kInterrupted:
        ++counts.interrupted;
        break;
      case DeviceOutcome::kUnknown:
        ++counts.unknown;
        break;
      case DeviceOutcome::kSkipped:
        ++counts.skipped;
        break;
      case DeviceOutcome::kNotStarted:
        ++counts.not_started;
        break;
    }
  }
  return counts;
}

// One attempt's run events: keeps the device's live status and passes them on with its index.
class FleetBatch::DeviceEvents : public UpgradeEvents {
 public:
  DeviceEvents(FleetBatch& batch, std::size_t index, bool& uploading)
      : batch_(batch), index_(index), uploading_(uploading) {}

  void UploadProgress(int percent) override {
    const auto now = Clock::now();
    {
      std::lock_guard lock(batch_.mutex_);
      DeviceStatus& status = batch_.status_[index_];
      const double bytes = static_cast<double>(batch_.image_.size) * percent / 100.0;
      if (!upload_start_) {
        upload_start_ = now;
        first_bytes_ = bytes;
      } else if (now > *upload_start_) {
        status.upload_bytes_per_s = (bytes - first_bytes_) / Seconds(now - *upload_start_);
      }
      status.phase = DevicePhase::kUploading;
      status.upload_percent = percent;
    }
    batch_.Emit([&](FleetEvents& events) { events.UploadProgress(index_, percent); });
  }

  void UpgradeProgress(int percent) override {
    {
      std::lock_guard lock(batch_.mutex_);
      DeviceStatus& status = batch_.status_[index_];
      status.phase = DevicePhase::kApplying;
      status.upgrade_percent = percent;
      status.upload_bytes_per_s = 0;
    }
    batch_.Emit([&](FleetEvents& events) { events.UpgradeProgress(index_, percent); });
  }

  void RunFailed(const RunFailure& failure) override {
    failure_ = failure;
    batch_.Emit([&](FleetEvents& events) { events.RunFailed(index_, failure); });
  }

  bool AskRestart() override {
    {
      std::lock_guard lock(batch_.mutex_);
      batch_.completed_[index_] = true;
    }
    bool restart = batch_.options_.reboot;
    batch_.Emit([&](FleetEvents& events) { restart = events.AskRestart(index_, restart); });
    if (restart) {
      std::lock_guard lock(batch_.mutex_);
      batch_.status_[index_].phase = DevicePhase::kRestarting;
    }
    return restart;
  }

  void RestartDone(bool confirmed) override {
    batch_.Emit([&](FleetEvents& events) { events.RestartDone(index_, confirmed); });
  }

  void StartCommand() override {
    batch_.Emit([&](FleetEvents& events) { events.StartCommand(index_); });
    // The upload is over: the next device may have its turn while this one applies the image.
    batch_.ReturnUpload(uploading_);
  }

  void WatchingReturn() override {
    std::lock_guard lock(batch_.mutex_);
    batch_.status_[index_].phase = DevicePhase::kReturning;
  }

  void Returned(double seconds) override {
    batch_.Emit([&](FleetEvents& events) { events.Returned(index_, seconds); });
  }

  void RunEnded() override {
    batch_.Emit([&](FleetEvents& events) { events.RunEnded(index_); });
  }

  const RunFailure& Failure() const { return failure_; }

 private:
  FleetBatch& batch_;
  std::size_t index_;
  bool& uploading_;
  RunFailure failure_;
  std::optional<Clock::time_point> upload_start_;
  double first_bytes_ = 0;
};

FleetBatch::FleetBatch(std::vector<FleetDevice> devices, ImageInfo image, FleetOptions options,
                       FleetEvents* events,
                       std::shared_future<std::optional<net::Sha256Digest>> digest,
                       UploadDigest* from_upload)
    : devices_(std::move(devices)),
      image_(std::move(image)),
      digest_(std::move(digest)),
      from_upload_(from_upload),
      options_(options),
      events_(events),
      stops_(devices_.size(), nullptr),
      status_(devices_.size()),
      records_(devices_.size()),
      finished_(devices_.size(), false),
      completed_(devices_.size(), false),
      device_started_(devices_.size()),
      canary_(devices_.size(), false) {
  // Final from the start, so that a report made at any time, even before Run(), tells them.
  const auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (!devices_[i].skip) {
      // The first devices to be upgraded are the canary.
      if (static_cast<int>(canary_left_) < options_.canary) {
        canary_[i] = true;
        ++canary_left_;
      }
      ++to_upgrade_;
      continue;
    }
    records_[i].outcome = DeviceOutcome::kSkipped;
    records_[i].started = records_[i].ended = now;
    finished_[i] = true;
    status_[i].phase = DevicePhase::kDone;
  }
  // A canary of every device holds nothing back.
  canary_holds_ = canary_left_ > 0 && static_cast<int>(canary_left_) < to_upgrade_;
  if (options_.max_rate > 0) {
    rate_ = std::make_unique<RateBudget>(options_.max_rate);
    if (!options_.restart_only) uploads_fed_ = UploadsFed(options_.max_rate, options_.chunk_gap);
  }
}

FleetBatch::~FleetBatch() = default;

template <typename Deliver>
void FleetBatch::Emit(Deliver deliver) {
  if (events_ == nullptr) return;
  std::lock_guard lock(events_mutex_);
  deliver(*events_);
}

void FleetBatch::Run() {
  {
    std::lock_guard lock(mutex_);
    started_ = std::chrono::system_clock::now();
  }
  // The skipped devices are told first: a view then counts them before the first start.
  std::size_t to_run = 0;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (!devices_[i].skip) {
      ++to_run;
      continue;
    }
    DeviceRecord record;
    {
      std::lock_guard lock(mutex_);
      record = records_[i];
    }
    Emit([&](FleetEvents& events) { events.DeviceFinished(i, record); });
  }
  // Never a worker for a device that is not contacted.
  const std::size_t count = std::min<std::size_t>(
      to_run,
      static_cast<std::size_t>(std::clamp(options_.parallel, kParallel.min, kParallel.max)));
  // This thread is one of the workers: a batch of one device then starts no thread at all, and
  // its device is contacted without waiting for a new thread to be given a processor.
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < count; ++i) {
    try {
      workers.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // fewer workers than asked for: the queue still empties, only more slowly
    }
  }
  Work();
  for (std::thread& worker : workers) worker.join();

  // Whatever the queue still holds after an interrupt or a halt was never started; a halt says
  // why on each.
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    DeviceRecord never;
    {
      std::lock_guard lock(mutex_);
      if (finished_[i]) continue;
      if (halt_) never.detail = HaltReason(*halt_);
    }
    Finish(i, never);
  }
  std::lock_guard lock(mutex_);
  ended_ = std::chrono::system_clock::now();
}

void FleetBatch::Work() {
  while (const std::optional<std::size_t> index = NextDevice()) RunDevice(*index);
}

std::optional<std::size_t> FleetBatch::NextDevice() {
  std::optional<Halt> halted;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (next_ < devices_.size() && devices_[next_].skip) ++next_;
    if (next_ >= devices_.size()) break;
    if (canary_holds_ && !canary_[next_] && !interrupted_ && !halted_) {
      wake_.wait(lock);
      continue;
    }
    const Start start = MayStartLocked(halted);
    if (start == Start::kNo) break;
    if (start == Start::kWaitForWindow) {
      const auto now = WallNow();
      const auto until = NextOpening(*options_.window, now);
      if (!waiting_told_) {
        waiting_told_ = true;
        lock.unlock();
        Emit([&](FleetEvents& events) { events.Waiting(until); });
        lock.lock();
        continue;
      }
      // Never for the whole time computed: the wall clock may be stepped, and the local time
      // jump, meanwhile. A little past the opening, so that the clock reads it open.
      wake_.wait_for(lock, std::min<std::chrono::system_clock::duration>(
                               until - now + std::chrono::milliseconds(50), kClockRecheck));
      continue;
    }
    started_any_ = true;
    return next_++;
  }
  lock.unlock();
  if (halted) Emit([&](FleetEvents& events) { events.Halted(*halted); });
  return std::nullopt;
}

FleetBatch::Start FleetBatch::MayStartLocked(std::optional<Halt>& halted) {
  if (interrupted_ || halted_) return Start::kNo;
  if (options_.window && !Inside(*options_.window, WallNow())) {
    if (!started_any_) return Start::kWaitForWindow;
    // Closed once devices had started: what is in work finishes, nothing more starts.
    if (HaltLocked(Halt::WindowClosed(*options_.window))) halted = halt_;
    return Start::kNo;
  }
  return Start::kGo;
}

bool FleetBatch::HaltLocked(Halt halt) {
  if (halted_) return false;
  halted_ = true;
  halt_ = std::move(halt);
  wake_.notify_all();
  return true;
}

void FleetBatch::Judge(std::size_t index, const DeviceRecord& record) {
  std::vector<Halt> halts;
  bool ask = false;
  std::size_t remaining = 0;
  {
    std::lock_guard lock(mutex_);
    if (record.outcome == DeviceOutcome::kFailed) ++failed_;
    if (options_.halt_at) {
      const int limit = HaltLimit(*options_.halt_at, to_upgrade_);
      if (failed_ >= limit && HaltLocked(Halt::Failures(failed_, to_upgrade_, limit)))
        halts.push_back(*halt_);
    }
    if (canary_[index]) {
      --canary_left_;
      if (canary_holds_ && !interrupted_ && record.outcome != DeviceOutcome::kUpgraded &&
          HaltLocked(Halt::CanaryFailed(devices_[index].Name())))
        halts.push_back(*halt_);
      if (canary_left_ == 0 && canary_holds_ && !halted_ && !interrupted_) {
        ask = true;
        for (std::size_t i = 0; i < devices_.size(); ++i)
          remaining += !canary_[i] && !devices_[i].skip ? 1 : 0;
      }
    }
  }
  if (ask) {
    bool go_on = true;
    Emit([&](FleetEvents& events) { go_on = events.ContinueAfterCanary(remaining); });
    std::lock_guard lock(mutex_);
    if (go_on) {
      canary_holds_ = false;
      wake_.notify_all();
    } else if (!interrupted_ && HaltLocked(Halt::NotContinued())) {
      // An interrupt that answered the question is the batch's interrupt, not a halt.
      halts.push_back(*halt_);
    }
  }
  for (const Halt& halt : halts) Emit([&](FleetEvents& events) { events.Halted(halt); });
}

std::chrono::system_clock::time_point FleetBatch::WallNow() const {
  return options_.wall_clock ? options_.wall_clock() : std::chrono::system_clock::now();
}

bool FleetBatch::TakeUploadLocked(std::unique_lock<std::mutex>& lock) {
  if (uploads_fed_ == 0) return true;
  wake_.wait(lock, [&] { return uploading_ < uploads_fed_ || interrupted_ || halted_; });
  if (interrupted_ || halted_) return false;
  ++uploading_;
  return true;
}

void FleetBatch::ReturnUpload(bool& held) {
  if (!held || uploads_fed_ == 0) return;
  held = false;
  std::lock_guard lock(mutex_);
  --uploading_;
  wake_.notify_all();
}

bool FleetBatch::WaitBackOff(int retry) {
  const auto wait = options_.back_off * std::min(retry, kMaxBackOffFactor);
  std::unique_lock lock(mutex_);
  // A halt ends the wait too: the retry it leads to would not be allowed to start.
  return !wake_.wait_for(lock, wait, [&] { return interrupted_ || halted_; });
}

void FleetBatch::Finish(std::size_t index, DeviceRecord record) {
  record.ended = std::chrono::system_clock::now();
  if (record.started == std::chrono::system_clock::time_point{}) record.started = record.ended;
  {
    std::lock_guard lock(mutex_);
    records_[index] = record;
    finished_[index] = true;
    status_[index].phase = DevicePhase::kDone;
  }
  Emit([&](FleetEvents& events) { events.DeviceFinished(index, record); });
}

void FleetBatch::RunDevice(std::size_t index) {
  const FleetDevice& device = devices_[index];
  const auto started = Clock::now();
  DeviceRecord record;
  record.started = std::chrono::system_clock::now();
  {
    std::lock_guard lock(mutex_);
    device_started_[index] = started;
    records_[index].started = record.started;  // for a report made before its end
  }
  for (int attempt = 1;; ++attempt) {
    StopSource stop;
    std::optional<Halt> halted;
    bool may_start = false;
    bool uploading = false;  // holds one of the uploads the budget feeds
    {
      std::unique_lock lock(mutex_);
      // Its turn to upload comes before the connection, which would otherwise stand idle.
      uploading = TakeUploadLocked(lock);
      // Not started, or failed before a retry that an interrupt, a halt or the window's end
      // does not allow: its record stays the last attempt's.
      may_start = uploading && MayStartLocked(halted) == Start::kGo;
      if (!may_start && attempt == 1 && halt_) record.detail = HaltReason(*halt_);
      if (may_start && image_changed_) {
        // Already known: no device gets a connection, let alone the changed bytes.
        record.outcome = DeviceOutcome::kFailed;
        record.message = image_changed_->message;
        record.detail = image_changed_->detail;
        record.failure = image_changed_->failure;
        may_start = false;
      }
      if (may_start) {
        stops_[index] = &stop;
        status_[index] = {DevicePhase::kConnecting, attempt};
      }
    }
    if (halted) Emit([&](FleetEvents& events) { events.Halted(*halted); });
    if (!may_start) {
      ReturnUpload(uploading);
      break;
    }
    Emit([&](FleetEvents& events) { events.DeviceStarted(index, attempt); });

    DeviceEvents events(*this, index, uploading);
    RunOutcome outcome;
    const bool digest_known = !digest_.valid() && from_upload_ == nullptr;
    RunOptions run{&stop,
                   digest_known ? &image_.sha256 : nullptr,
                   digest_,
                   &outcome,
                   digest_.valid() ? nullptr : from_upload_,
                   rate_.get(),
                   options_.verify_return};
    const UpgradeSettings settings{image_.path, device.address,  device.port,
                                   device.user, device.password, device.target};
    if (options_.restart_only) {
      RestartThreadProc(settings, events, options_.limits, run);
    } else {
      UpgradeThreadProc(settings, events, options_.limits, run);
    }
    ReturnUpload(uploading);
    {
      std::lock_guard lock(mutex_);
      stops_[index] = nullptr;
      if (events.Failure().message == kImageChangedFailed) image_changed_ = events.Failure();
    }

    record.attempts = attempt;
    record.upload_seconds = outcome.upload_seconds;
    record.message = events.Failure().message;
    record.detail = events.Failure().detail;
    record.failure =
        events.Failure().message.empty() ? std::nullopt : std::optional(events.Failure().failure);
    record.restart_requested = outcome.restart_requested;
    record.restarted = outcome.restart_confirmed;
    record.returned = outcome.returned;
    record.return_seconds = outcome.return_seconds;
    if (outcome.upgraded) {
      record.outcome = DeviceOutcome::kUpgraded;
      break;
    }
    if (options_.restart_only && events.Failure().message.empty() && !outcome.stopped) {
      record.outcome = DeviceOutcome::kRestarted;
      break;
    }
    if (outcome.stopped) {
      record.outcome = DeviceOutcome::kInterrupted;
      break;
    }
    record.outcome = DeviceOutcome::kFailed;
    // A device that may be applying the image is never sent it again; a changed file stays
    // changed; a password the device refused is not tried on it again.
    if (outcome.start_sent || attempt > options_.retries || record.message == kImageChangedFailed ||
        outcome.login_refused) {
      break;
    }
    {
      std::lock_guard lock(mutex_);
      status_[index].phase = DevicePhase::kBackOff;
      records_[index] = record;  // what a report made during the back-off tells
    }
    if (!WaitBackOff(attempt)) break;
  }
  record.total_seconds = record.attempts > 0 ? Seconds(Clock::now() - started) : 0;
  Finish(index, record);
  Judge(index, record);
}

void FleetBatch::Interrupt() {
  std::lock_guard lock(mutex_);
  interrupted_ = true;
  for (StopSource* stop : stops_) {
    if (stop != nullptr) stop->RequestStop(StopSource::Scope::kBeforeStart);
  }
  wake_.notify_all();
}

bool FleetBatch::Interrupted() const {
  std::lock_guard lock(mutex_);
  return interrupted_;
}

std::vector<DeviceStatus> FleetBatch::Snapshot() const {
  std::lock_guard lock(mutex_);
  return status_;
}

FleetReport FleetBatch::Report() const {
  std::lock_guard lock(mutex_);
  FleetReport report{image_, started_, ended_, interrupted_, devices_, records_, halt_};
  if (ended_ == std::chrono::system_clock::time_point{}) {
    report.ended = std::chrono::system_clock::now();
  }
  const auto now = Clock::now();
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (finished_[i] || status_[i].phase == DevicePhase::kWaiting) continue;
    DeviceRecord& record = report.records[i];
    record.total_seconds = Seconds(now - device_started_[i]);
    record.ended = report.ended;                              // as far as it is known
    if (status_[i].phase == DevicePhase::kBackOff) continue;  // failed, with its message
    const DeviceRecord so_far = record;
    record = DeviceRecord{};
    record.attempts = status_[i].attempt;
    record.total_seconds = so_far.total_seconds;
    record.started = so_far.started;
    record.ended = so_far.ended;
    if (options_.restart_only && status_[i].phase == DevicePhase::kReturning) {
      // Confirmed its restart, and not seen back while it was watched: the watch was cut short,
      // as a restart whose watch is stopped ends.
      record.outcome = DeviceOutcome::kInterrupted;
      record.restart_requested = record.restarted = true;
      record.returned = false;
      continue;
    }
    if (completed_[i]) {
      // It reported 100: upgraded. A restart asked for has an answer that is not known (or was
      // confirmed, when its return is being watched); one still being decided was never asked
      // for.
      record.outcome = DeviceOutcome::kUpgraded;
      record.restart_requested = status_[i].phase == DevicePhase::kRestarting ||
                                 status_[i].phase == DevicePhase::kReturning;
      record.restarted = status_[i].phase == DevicePhase::kReturning;
      if (record.restarted) record.returned = false;  // watched, not seen back
      continue;
    }
    const bool applying = status_[i].phase == DevicePhase::kApplying ||
                          (stops_[i] != nullptr && stops_[i]->Applying());
    record.outcome = applying ? DeviceOutcome::kUnknown : DeviceOutcome::kInterrupted;
  }
  return report;
}

}  // namespace upgrade
