#include "job/batch_job.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "history/history.h"
#include "job/skip.h"
#include "net/socket.h"
#include "net/utf8_text.h"
#include "net/who_runs.h"
#include "remote_upgrade_version.h"
#include "upgrade/atomic_file.h"
#include "upgrade/fleet_progress.h"
#include "upgrade/fleet_report.h"
#include "upgrade/spoken_text.h"

namespace job {
namespace {

using Clock = std::chrono::steady_clock;

// A device whose return watch was cut short (restarted, not seen back) is not done: nobody
// knows whether it runs the image.
bool AllDone(const upgrade::FleetReport& report) {
  const upgrade::FleetCounts counts = report.Counts();
  const bool unverified =
      std::any_of(report.records.begin(), report.records.end(),
                  [](const upgrade::DeviceRecord& record) { return record.returned == false; });
  return !unverified && counts.upgraded + counts.skipped + counts.restarted ==
                            static_cast<int>(report.devices.size());
}

}  // namespace

PlanProblem CheckPlan(const Plan& plan) {
  using Kind = PlanProblem::Kind;
  if (plan.devices.empty()) return {Kind::kNoDevices, "no device", {}, {}};
  std::map<std::string, std::size_t> seen;
  for (const upgrade::FleetDevice& device : plan.devices) {
    if (!net::ParseIpv4(device.address)) {
      return {Kind::kAddress, "not a dotted IPv4 address: " + device.address, device.address, {}};
    }
    const auto port = net::ParsePort(device.port);
    if (!port || !upgrade::kPort.Holds(*port))
      return {Kind::kPort, "not a port from 1 to 65535: " + device.port, device.port, {}};
    // "06258" and "6258" are one device.
    const std::string key = device.address + ":" + std::to_string(*port);
    if (!seen.emplace(key, 0).second)
      return {Kind::kTwice, "the device " + key + " is listed twice", key, {}};
  }
  const auto range = [](const upgrade::Limit& limit) {
    return std::to_string(limit.min) + " to " + std::to_string(limit.max);
  };
  if (!upgrade::kParallel.Holds(plan.options.parallel)) {
    const std::string value = std::to_string(plan.options.parallel);
    return {Kind::kParallel,
            "--parallel: not from " + range(upgrade::kParallel) + ": " + value,
            value,
            {}};
  }
  if (!upgrade::kRetries.Holds(plan.options.retries)) {
    const std::string value = std::to_string(plan.options.retries);
    return {Kind::kRetries,
            "--retries: not from " + range(upgrade::kRetries) + ": " + value,
            value,
            {}};
  }
  if (!plan.report.empty()) {
    const std::filesystem::path report = net::PathFromUtf8(plan.report);
    std::error_code error;
    if (std::filesystem::is_directory(report, error))
      return {Kind::kReport, plan.report + " is a folder", plan.report, {}};
    std::vector<InputFile> inputs = plan.inputs;
    inputs.insert(inputs.begin(), {"upgrade image", net::PathFromUtf8(plan.image)});
    for (const InputFile& input : inputs) {
      if (upgrade::SameFile(report, input.path)) {
        return {Kind::kReport, plan.report + " is the " + input.what + " itself", plan.report,
                input.what};
      }
    }
    switch (history::WhichHistoryFile(report, plan.history.value_or(std::filesystem::path()))) {
      case history::HistoryFile::kItself:
        return {Kind::kReport, plan.report + " is the upgrade history itself", plan.report,
                "upgrade history"};
      case history::HistoryFile::kCompanion:
        return {Kind::kReport, plan.report + " is one of the upgrade history's own files",
                plan.report, "upgrade history"};
      case history::HistoryFile::kNone:
        break;
    }
    if (!upgrade::CanWriteReport(report))
      return {Kind::kReport, "cannot write " + plan.report, plan.report, {}};
  }
  return {};
}

// What reaches the front end, and what the history hears of it on the way: the one place a
// device's events pass, so that its record is written when it is first contacted and brought
// up to date at every turn that changes what is true of it.
class BatchJob::Records {
 public:
  Records(const Plan& plan, std::vector<upgrade::FleetDevice> devices)
      : plan_(plan),
        devices_(std::move(devices)),
        first_contact_(devices_.size()),
        final_(devices_.size(), false),
        unnamed_(devices_.size()) {
    // Recorded by the batch that settled them.
    for (std::size_t i = 0; i < plan.settled.size() && i < final_.size(); ++i)
      final_[i] = plan.settled[i].has_value();
  }

  // From when the devices are known and the history may be written. `digest_so_far`, when
  // given, tells the image's digest as soon as it is known (worked out beside the upload, or
  // taken from it); until then the records name the image by its file alone.
  void Begin(std::unique_ptr<history::Recorder> recorder, const upgrade::ImageInfo& image,
             std::function<std::optional<net::Sha256Digest>()> digest_so_far) {
    std::lock_guard lock(mutex_);
    recorder_ = std::move(recorder);
    image_ = image;
    digest_so_far_ = std::move(digest_so_far);
  }

  // A restart alone names, in each device's record, the image its latest record has: the
  // upgrade that the restart completes.
  void NameImagesBy(std::vector<std::optional<history::Record>> latest) {
    std::lock_guard lock(mutex_);
    latest_ = std::move(latest);
  }

  // The digest is known now (the end waited for it): every device's record written without it
  // is written again with it, so that each names the image the same way.
  void DigestKnown(const net::Sha256Digest& digest) {
    std::lock_guard lock(mutex_);
    image_.sha256 = digest;
    digest_so_far_ = nullptr;
    for (std::size_t device = 0; device < unnamed_.size(); ++device) {
      if (const std::optional<upgrade::DeviceRecord> record = unnamed_[device])
        PutLocked(device, *record);
    }
  }

  void Contacted(std::size_t device, int attempt) {
    std::lock_guard lock(mutex_);
    if (attempt == 1) first_contact_[device] = std::chrono::system_clock::now();
    upgrade::DeviceRecord record = Now(device, attempt);
    // What stays if the tool dies now: it never got as far as telling the device to apply.
    record.outcome = upgrade::DeviceOutcome::kInterrupted;
    PutLocked(device, record);
  }

  void Failed(std::size_t device, int attempt, const upgrade::RunFailure& failure) {
    if (failure.message == upgrade::kStopped) return;  // the device's end says it
    std::lock_guard lock(mutex_);
    upgrade::DeviceRecord record = Now(device, attempt);
    // Waiting to try again, or at its end: failed, with what happened.
    record.outcome = upgrade::DeviceOutcome::kFailed;
    record.message = failure.message;
    record.detail = failure.detail;
    record.failure = failure.failure;
    PutLocked(device, record);
  }

  void StartCommand(std::size_t device, int attempt) {
    std::lock_guard lock(mutex_);
    upgrade::DeviceRecord record = Now(device, attempt);
    // From here on nobody knows what the device runs until it says.
    record.outcome = upgrade::DeviceOutcome::kUnknown;
    PutLocked(device, record);
  }

  void Completed(std::size_t device, int attempt) {
    std::lock_guard lock(mutex_);
    upgrade::DeviceRecord record = Now(device, attempt);
    record.outcome = upgrade::DeviceOutcome::kUpgraded;
    PutLocked(device, record);
  }

  void Finished(std::size_t device, const upgrade::DeviceRecord& record) {
    // Never contacted (left out, or not started): its latest record stays what was last done.
    if (record.attempts == 0) return;
    std::lock_guard lock(mutex_);
    final_[device] = true;
    PutLocked(device, record);
  }

  // Leaving: every device contacted and not yet ended, as the report has it now.
  void Unfinished(const upgrade::FleetReport& report) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < report.records.size() && i < devices_.size(); ++i) {
      if (final_[i] || report.records[i].attempts == 0) continue;
      PutLocked(i, report.records[i]);
    }
  }

  bool Flush(std::chrono::milliseconds limit, const std::function<bool()>& give_up) {
    history::Recorder* recorder;
    {
      std::lock_guard lock(mutex_);
      recorder = recorder_.get();
    }
    return recorder == nullptr || recorder->Flush(limit, give_up);
  }

 private:
  upgrade::DeviceRecord Now(std::size_t device, int attempt) const {
    upgrade::DeviceRecord record;
    record.attempts = attempt;
    // A restart alone asks for nothing but the restart: every record of it says so, which tells
    // it from an upgrade's (history::IsRestartRecord).
    record.restart_requested = plan_.options.restart_only;
    record.started = first_contact_[device];
    record.ended = std::chrono::system_clock::now();
    return record;
  }

  void PutLocked(std::size_t device, const upgrade::DeviceRecord& record) {
    if (!recorder_) return;
    history::Record entry =
        history::RecordOf(devices_[device], image_, plan_.image, record, plan_.frontend);
    unnamed_[device].reset();
    if (digest_so_far_) {
      // Named by its digest as soon as that is known.
      const std::optional<net::Sha256Digest> digest = digest_so_far_();
      entry.sha256 = digest ? net::ToHex(*digest) : std::string();
      if (!digest) unnamed_[device] = record;
    }
    if (plan_.options.restart_only) {
      const bool known = device < latest_.size() && latest_[device];
      entry.image = known ? latest_[device]->image : std::string();
      entry.size = known ? latest_[device]->size : 0;
      entry.sha256 = known ? latest_[device]->sha256 : std::string();
    }
    recorder_->Put(device, std::move(entry));
  }

  const Plan& plan_;
  const std::vector<upgrade::FleetDevice> devices_;
  std::mutex mutex_;
  std::unique_ptr<history::Recorder> recorder_;
  upgrade::ImageInfo image_;
  std::function<std::optional<net::Sha256Digest>()> digest_so_far_;
  std::vector<std::optional<history::Record>> latest_;  // a restart alone's
  std::vector<std::chrono::system_clock::time_point> first_contact_;
  std::vector<bool> final_;
  // Each device's latest record while it was written before the digest was known.
  std::vector<std::optional<upgrade::DeviceRecord>> unnamed_;
};

// The batch's events on their way to the front end, each first told to the history. After the
// job was abandoned, only the history hears them.
class BatchJob::Relay : public upgrade::FleetEvents {
 public:
  Relay(JobEvents& events, const std::atomic<bool>& abandoned, std::shared_ptr<Records> records,
        const std::vector<std::size_t>& run)
      : events_(events),
        abandoned_(abandoned),
        records_(std::move(records)),
        run_(run),
        attempt_(run.size(), 0) {}

  void DeviceStarted(std::size_t device, int attempt) override {
    attempt_[device] = attempt;
    records_->Contacted(run_[device], attempt);
    if (!abandoned_) events_.DeviceStarted(run_[device], attempt);
  }
  void UploadProgress(std::size_t device, int percent) override {
    if (!abandoned_) events_.UploadProgress(run_[device], percent);
  }
  void UpgradeProgress(std::size_t device, int percent) override {
    if (!abandoned_) events_.UpgradeProgress(run_[device], percent);
  }
  void RunFailed(std::size_t device, const upgrade::RunFailure& failure) override {
    records_->Failed(run_[device], attempt_[device], failure);
    if (!abandoned_) events_.RunFailed(run_[device], failure);
  }
  bool AskRestart(std::size_t device, bool reboot) override {
    records_->Completed(run_[device], attempt_[device]);
    if (abandoned_) return false;  // nobody is left to be asked: the device is not restarted
    return events_.AskRestart(run_[device], reboot);
  }
  void RestartDone(std::size_t device, bool confirmed) override {
    if (!abandoned_) events_.RestartDone(run_[device], confirmed);
  }
  void StartCommand(std::size_t device) override {
    records_->StartCommand(run_[device], attempt_[device]);
    if (!abandoned_) events_.StartCommand(run_[device]);
  }
  void RunEnded(std::size_t device) override {
    if (!abandoned_) events_.RunEnded(run_[device]);
  }
  void DeviceFinished(std::size_t device, const upgrade::DeviceRecord& record) override {
    records_->Finished(run_[device], record);
    if (!abandoned_) events_.DeviceFinished(run_[device], record);
  }
  void Waiting(std::chrono::system_clock::time_point until) override {
    if (!abandoned_) events_.Waiting(until);
  }
  bool ContinueAfterCanary(std::size_t remaining) override {
    return !abandoned_ && events_.ContinueAfterCanary(remaining);
  }
  void Halted(const upgrade::Halt& halt) override {
    if (!abandoned_) events_.Halted(halt);
  }
  void Returned(std::size_t device, double seconds) override {
    if (!abandoned_) events_.Returned(run_[device], seconds);
  }

 private:
  JobEvents& events_;
  const std::atomic<bool>& abandoned_;
  std::shared_ptr<Records> records_;
  const std::vector<std::size_t>& run_;
  std::vector<int> attempt_;  // the batch delivers one event at a time
};

namespace {

std::vector<std::size_t> DevicesToRun(const Plan& plan) {
  std::vector<std::size_t> run;
  for (std::size_t i = 0; i < plan.devices.size(); ++i) {
    if (i >= plan.settled.size() || !plan.settled[i]) run.push_back(i);
  }
  return run;
}

}  // namespace

BatchJob::BatchJob(Plan plan, JobEvents& events)
    : plan_(std::move(plan)),
      run_(DevicesToRun(plan_)),
      events_(events),
      records_(std::make_shared<Records>(plan_, plan_.devices)),
      devices_(plan_.devices),
      image_{net::PathFromUtf8(plan_.image)} {
  relay_ = std::make_unique<Relay>(events_, abandoned_, records_, run_);
}

BatchJob::~BatchJob() {
  std::shared_ptr<upgrade::FleetBatch> batch;
  {
    std::lock_guard lock(mutex_);
    batch = batch_;
  }
  if (batch) batch->Interrupt();
}

void BatchJob::Warn(const std::string& line) {
  if (warned_.exchange(true)) return;
  events_.HistoryWarning(line);
}

void BatchJob::Stop() {
  stopping_ = true;
  std::shared_ptr<upgrade::FleetBatch> batch;
  {
    std::lock_guard lock(mutex_);
    batch = batch_;
  }
  if (batch) batch->Interrupt();
}

bool BatchJob::Settled(std::size_t device) const {
  return device < plan_.settled.size() && plan_.settled[device].has_value();
}

std::vector<upgrade::DeviceStatus> BatchJob::Snapshot() const {
  std::vector<upgrade::DeviceStatus> status(plan_.devices.size());
  for (std::size_t i = 0; i < status.size(); ++i) {
    if (Settled(i)) status[i].phase = upgrade::DevicePhase::kDone;
  }
  std::shared_ptr<upgrade::FleetBatch> batch;
  {
    std::lock_guard lock(mutex_);
    batch = batch_;
  }
  if (!batch) return status;
  const std::vector<upgrade::DeviceStatus> running = batch->Snapshot();
  for (std::size_t k = 0; k < running.size() && k < run_.size(); ++k) status[run_[k]] = running[k];
  return status;
}

upgrade::FleetReport BatchJob::ReportOfNone(bool interrupted) const {
  upgrade::FleetReport report;
  report.image = image_;
  report.started = report.ended = std::chrono::system_clock::now();
  report.interrupted = interrupted;
  report.devices = devices_;
  report.records.resize(devices_.size());
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    upgrade::DeviceRecord& record = report.records[i];
    if (Settled(i)) {
      record = *plan_.settled[i];
      continue;
    }
    record.started = record.ended = report.started;
    if (devices_[i].skip) record.outcome = upgrade::DeviceOutcome::kSkipped;
  }
  return report;
}

upgrade::FleetReport BatchJob::Merged(upgrade::FleetReport batch) const {
  if (run_.size() == plan_.devices.size()) return batch;
  upgrade::FleetReport report = std::move(batch);
  std::vector<upgrade::DeviceRecord> ran = std::move(report.records);
  {
    std::lock_guard lock(mutex_);
    report.devices = devices_;
  }
  report.records.assign(report.devices.size(), {});
  for (std::size_t i = 0; i < report.records.size(); ++i) {
    if (Settled(i)) report.records[i] = *plan_.settled[i];
  }
  for (std::size_t k = 0; k < ran.size() && k < run_.size(); ++k) report.records[run_[k]] = ran[k];
  return report;
}

upgrade::FleetReport BatchJob::Report() const {
  std::shared_ptr<upgrade::FleetBatch> batch;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return ended_->report;
    batch = batch_;
    if (!batch) return ReportOfNone(stopping_);
  }
  return Merged(batch->Report());
}

std::vector<upgrade::FleetDevice> BatchJob::Devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

JobResult BatchJob::Finish(upgrade::FleetReport report, const std::string& image_problem) {
  const net::Runner runner = net::WhoRuns();
  report.origin = {std::string(remote_upgrade::kVersion), runner.computer, runner.user};
  JobResult result;
  result.image_failed = !image_problem.empty();
  if (!plan_.report.empty() && !plan_.dry_run) {
    result.report_written =
        upgrade::WriteFileAtomically(net::PathFromUtf8(plan_.report),
                                     upgrade::ReportJson(report, image_problem)) ==
        net::FileFault::kNone;
  }
  result.succeeded =
      !result.image_failed && result.report_written && (plan_.dry_run || AllDone(report));
  result.report = std::move(report);
  return result;
}

bool BatchJob::ClaimEnd() {
  std::lock_guard lock(mutex_);
  if (claimed_) return false;
  claimed_ = true;
  return true;
}

JobResult BatchJob::SetEnded(JobResult result) {
  std::lock_guard lock(mutex_);
  if (!ended_) ended_ = std::move(result);
  end_.notify_all();
  return *ended_;
}

JobResult BatchJob::EndedResult() {
  std::unique_lock lock(mutex_);
  end_.wait(lock, [&] { return ended_.has_value(); });
  return *ended_;
}

JobResult BatchJob::Abandon(std::chrono::milliseconds history_limit) {
  std::shared_ptr<upgrade::FleetBatch> batch;
  {
    std::unique_lock lock(mutex_);
    abandoned_ = true;  // also cuts short the end's wait for the history
    if (claimed_) {
      // Run is making its end, which never waits on this thread's caller: it comes soon.
      end_.wait(lock, [&] { return ended_.has_value(); });
      return *ended_;
    }
    claimed_ = true;
    batch = batch_;
  }
  Stop();
  upgrade::FleetReport report;
  if (batch) {
    report = Merged(batch->Report());
  } else {
    std::lock_guard lock(mutex_);
    report = ReportOfNone(true);
  }
  report.interrupted = true;
  report.ended = std::chrono::system_clock::now();
  records_->Unfinished(report);
  std::string problem;
  {
    std::lock_guard lock(mutex_);
    problem = image_problem_;
  }
  JobResult result = Finish(std::move(report), problem);
  records_->Flush(history_limit, {});
  return SetEnded(std::move(result));
}

std::optional<net::Sha256Digest> BatchJob::WaitDigest(const upgrade::BackgroundDigest& beside,
                                                      std::chrono::milliseconds period,
                                                      const std::function<void()>& tick) {
  const auto future = beside.Future();
  while (future.wait_for(period) != std::future_status::ready) {
    if (tick) tick();
    if (abandoned_) return std::nullopt;
  }
  return future.get();
}

JobResult BatchJob::Run(std::chrono::milliseconds period, const std::function<void()>& tick,
                        const std::function<void()>& running_here) {
  // The one end of the job, made here unless Abandon made it.
  auto end = [&](upgrade::FleetReport report, const std::string& image_problem) {
    if (!ClaimEnd()) return EndedResult();
    JobResult result = SetEnded(Finish(std::move(report), image_problem));
    if (!abandoned_) events_.Finished(result.report, result.report_written);
    return result;
  };

  // The image: whether it can be sent at all, then its digest when something before the first
  // contact needs it, else from the upload of a single device, else beside the first upload.
  const std::filesystem::path image_path = net::PathFromUtf8(plan_.image);
  const bool restart_only = plan_.options.restart_only;
  const bool by_digest = plan_.dry_run && plan_.dry_run_sha256.has_value();
  const bool no_file = by_digest || restart_only;
  std::optional<upgrade::Failure> fault;
  if (!no_file) fault = upgrade::ImageFault(image_path);
  std::optional<upgrade::ImageInfo> image;
  bool digest_known = false;
  if (restart_only) {
    // Each device's record names the image it last had; the report, the one the caller says the
    // restarts complete, if any.
    image = plan_.measured.value_or(upgrade::ImageInfo{});
  } else if (by_digest) {
    image = upgrade::ImageInfo{image_path, 0, *plan_.dry_run_sha256};
    digest_known = true;
  } else if (!fault) {
    image = upgrade::MeasureImage(image_path);
    if (!image) {
      fault = upgrade::Failure(upgrade::Step::kOpenFile, upgrade::Cause::kSizeUnknown,
                               upgrade::PathText(image_path));
    }
  }
  std::unique_ptr<upgrade::BackgroundDigest> beside;
  std::unique_ptr<upgrade::UploadDigest> from_upload;
  if (image && !no_file) {
    if (plan_.measured && plan_.measured->path == image_path &&
        upgrade::StillTheSame(*plan_.measured, *image)) {
      image->sha256 = plan_.measured->sha256;
      digest_known = true;
    } else if (plan_.digest_first || plan_.skip_upgraded || plan_.dry_run) {
      const auto digest = net::Sha256OfFile(image_path, &stopping_);
      const auto after = upgrade::MeasureImage(image_path);
      const bool same = after && upgrade::StillTheSame(*image, *after);
      if (digest && same) {
        image->sha256 = *digest;
        digest_known = true;
      } else if (!stopping_) {
        fault = upgrade::Failure(
            upgrade::Step::kOpenFile,
            same ? upgrade::Cause::kReadingFailed : upgrade::Cause::kChangedWhileRead,
            upgrade::PathText(image_path));
      }
    } else if (run_.size() == 1) {
      // The file is read once, by the upload, which hashes it while the device takes each
      // chunk: on a machine of two cores a second reader beside it would hold the upload up.
      from_upload = std::make_unique<upgrade::UploadDigest>(*image);
    } else {
      beside = std::make_unique<upgrade::BackgroundDigest>(image_path);
    }
  }
  if (abandoned_) return EndedResult();
  if (fault) {
    const std::string problem = upgrade::DetailOf(upgrade::Language::kEnglish, *fault);
    {
      std::lock_guard lock(mutex_);
      image_problem_ = problem;
    }
    events_.ImageFailed(*fault);
    std::unique_lock lock(mutex_);
    upgrade::FleetReport none = ReportOfNone(stopping_);
    lock.unlock();
    return end(std::move(none), problem);
  }
  upgrade::FleetReport none;
  {
    std::lock_guard lock(mutex_);
    image_ = *image;
    none = ReportOfNone(true);
  }
  // Interrupted before any device was contacted: nothing was sent anywhere.
  if (stopping_) return end(std::move(none), {});

  // Which devices are done already, by the history.
  std::vector<upgrade::FleetDevice> to_run;
  for (const std::size_t i : run_) to_run.push_back(devices_[i]);
  std::vector<Verdict> verdicts(to_run.size());
  const std::string ending = plan_.skip_upgraded ? "; no device is skipped, every one is upgraded"
                                                 : "; the upgrade goes on without it";
  if (plan_.history && plan_.history->empty()) {
    Warn(
        "history: no folder for it was found (give --history FILE or set "
        "REMOTE_UPGRADE_HISTORY=FILE)" +
        ending);
  }
  if (plan_.skip_upgraded && !restart_only && plan_.history && !plan_.history->empty()) {
    std::string error;
    if (auto decided = DecideSkips(*plan_.history, to_run, net::ToHex(image->sha256), error)) {
      verdicts = std::move(*decided);
    } else {
      Warn("history: " + error + ending);
    }
  }
  if (restart_only && plan_.history && !plan_.history->empty()) {
    std::string error;
    if (auto latest = LatestRecords(*plan_.history, devices_, error)) {
      records_->NameImagesBy(std::move(*latest));
    } else {
      Warn("history: " + error + "; the restarts are recorded without their image");
    }
  }
  if (!plan_.skip_upgraded) {
    for (Verdict& verdict : verdicts) verdict.reason = "--skip-upgraded not given";
  }
  std::size_t skipped = 0;
  std::vector<std::size_t> awaiting_restart;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < run_.size(); ++k) {
      to_run[k].skip = devices_[run_[k]].skip = verdicts[k].skip;
      skipped += verdicts[k].skip ? 1 : 0;
      if (verdicts[k].skip && verdicts[k].state == history::State::kAwaitingRestart)
        awaiting_restart.push_back(run_[k]);
    }
    none = ReportOfNone(false);
  }
  if (abandoned_) return EndedResult();
  events_.Started(
      {*image, digest_known, !no_file, run_.size(), skipped, std::move(awaiting_restart)});
  if (plan_.dry_run) {
    for (std::size_t k = 0; k < verdicts.size(); ++k) events_.Planned(run_[k], verdicts[k]);
    return end(std::move(none), {});
  }

  // The batch, every device's record kept as it goes.
  std::unique_ptr<history::Recorder> recorder;
  if (plan_.history && !plan_.history->empty()) {
    // A full disk's end follows the warning that it was full, whatever was said before.
    history::RecorderOptions options;
    options.recovered = [this](const std::string& line) {
      if (!abandoned_) events_.HistoryWarning(line);
    };
    recorder = std::make_unique<history::Recorder>(
        *plan_.history, [this](const std::string& line) { Warn(line); }, std::move(options));
  }
  const bool named_later = recorder != nullptr || !plan_.report.empty();
  std::function<std::optional<net::Sha256Digest>()> digest_so_far;
  if (beside) digest_so_far = [&beside = *beside] { return beside.Ready(); };
  if (from_upload) digest_so_far = [&from_upload = *from_upload] { return from_upload.Ready(); };
  records_->Begin(std::move(recorder), *image, digest_so_far);
  auto batch = std::make_shared<upgrade::FleetBatch>(
      std::move(to_run), *image, plan_.options, relay_.get(),
      beside ? beside->Future() : std::shared_future<std::optional<net::Sha256Digest>>(),
      from_upload.get());
  {
    std::lock_guard lock(mutex_);
    batch_ = batch;
  }
  if (stopping_) batch->Interrupt();
  upgrade::RunWithTicks(*batch, period, tick ? tick : std::function<void()>([] {}), running_here);
  if (abandoned_) return EndedResult();

  upgrade::FleetReport report = Merged(batch->Report());
  report.interrupted = batch->Interrupted();
  std::optional<net::Sha256Digest> digest = from_upload ? from_upload->Ready() : std::nullopt;
  if (from_upload && !digest && named_later) {
    // No whole upload named the image (the device failed or was stopped before its end): the
    // file is read for it now, since the history or the report names the image by it.
    beside = std::make_unique<upgrade::BackgroundDigest>(image_path);
  }
  // Every contacted device's record names the image by its digest; an upload that went
  // through has waited for it already.
  if (!digest && beside) digest = WaitDigest(*beside, period, tick);
  if (digest) {
    report.image.sha256 = *digest;
    records_->DigestKnown(*digest);
    std::lock_guard lock(mutex_);
    image_.sha256 = *digest;
  }
  if (abandoned_) return EndedResult();
  if (!ClaimEnd()) return EndedResult();
  JobResult result = SetEnded(Finish(std::move(report), {}));
  // What is queued for the history is waited for, within its bound, while the front end goes
  // on acting on interrupts: the second one leaves without waiting.
  auto last_tick = Clock::now();
  records_->Flush(history::kFlushLimit, [&] {
    if (tick && Clock::now() - last_tick >= period) {
      last_tick = Clock::now();
      tick();
    }
    return abandoned_.load();
  });
  if (!abandoned_) events_.Finished(result.report, result.report_written);
  return result;
}

}  // namespace job
