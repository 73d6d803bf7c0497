#include "ui/common/run_host.h"

#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "history/history.h"
#include "job/batch_job.h"
#include "net/login_text.h"
#include "ui/common/batch_texts.h"
#include "upgrade/fleet_batch.h"
#include "upgrade/spoken_text.h"

namespace ui {

bool FileExists(const std::filesystem::path& path) { return FileProblem(path).empty(); }

std::optional<upgrade::Failure> FileFault(const std::filesystem::path& path) {
  if (path.empty())
    return upgrade::Failure(upgrade::Step::kOpenFile, upgrade::Cause::kNoFileChosen);
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error)) return std::nullopt;
  upgrade::Failure fault(upgrade::Step::kOpenFile,
                         error ? upgrade::Cause::kSystem : upgrade::Cause::kNotRegularFile,
                         upgrade::PathText(path));
  if (error) fault.reason = error.message();
  return fault;
}

std::string FileProblem(const std::filesystem::path& path) {
  const std::optional<upgrade::Failure> fault = FileFault(path);
  return fault ? upgrade::WhatIn(upgrade::Language::kEnglish, *fault) : std::string();
}

std::string BoxText(std::string_view message, std::string_view detail) {
  std::string text(message);
  if (!detail.empty()) text.append("\n").append(detail);
  return text;
}

std::string BoxText(const upgrade::Failure& failure) {
  constexpr upgrade::Language kChinese = upgrade::Language::kChinese;
  return BoxText(upgrade::StepIn(kChinese, failure.step), upgrade::DetailOf(kChinese, failure));
}

namespace {

// The message for a login text that cannot go on the wire, or empty when it can.
std::string LoginProblem(net::LoginTextError error, std::string_view tooLong,
                         std::string_view notEncodable) {
  switch (error) {
    case net::LoginTextError::kNone:
      return {};
    case net::LoginTextError::kTooLong:
      return std::string(tooLong);
    case net::LoginTextError::kNotUtf8:
    case net::LoginTextError::kNotRepresentable:
    case net::LoginTextError::kNulByte:
      return std::string(notEncodable);
  }
  return std::string(notEncodable);
}

}  // namespace

LoginTexts EncodeLogin(const std::string& user, const std::string& password) {
  net::LoginText userBytes = net::EncodeLoginText(user);
  if (std::string problem = LoginProblem(userBytes.error, kUserNameTooLong, kUserNameNotEncodable);
      !problem.empty())
    return {{}, {}, std::move(problem)};
  net::LoginText passwordBytes = net::EncodeLoginText(password);
  if (std::string problem =
          LoginProblem(passwordBytes.error, kPasswordTooLong, kPasswordNotEncodable);
      !problem.empty())
    return {{}, {}, std::move(problem)};
  return {std::move(userBytes.bytes), std::move(passwordBytes.bytes), {}};
}

RunCheck CheckBeforeRun(const FormValues& values) {
  std::filesystem::path image = PathFromUtf8(values.imagePath);
  if (const std::optional<upgrade::Failure> fault = FileFault(image)) {
    return {std::nullopt, std::string(kFileMissing),
            upgrade::DetailOf(upgrade::Language::kChinese, *fault)};
  }
  LoginTexts login = EncodeLogin(values.user, values.password);
  if (!login.message.empty()) return {std::nullopt, std::move(login.message), {}};
  return {upgrade::UpgradeSettings{
              .ImagePath = std::move(image),
              .DeviceAddress = values.ip,
              .DevicePort = values.port,
              .UserName = std::move(login.user),
              .Password = std::move(login.password),
              .Target = values.dsp ? protocol::TARGET_DSP : protocol::TARGET_IPC,
          },
          {},
          {}};
}

// The queue between the workers and the window. The window closes it, under the lock, when it
// goes; a worker therefore either queues for a window that still exists or queues nothing.
class RunHost::Channel {
 public:
  enum class Kind { kUpload, kUpgrade, kFailed, kAskRestart, kNote, kEnded, kHistoryNote };
  struct Event {
    Kind kind;
    int percent = 0;
    std::string message;
    std::shared_ptr<std::promise<bool>> answer;
  };

  explicit Channel(Wake wake) : wake_(std::move(wake)) {}

  void Push(Event event) {
    std::scoped_lock lock(mutex_);
    if (!open_) return;
    if (event.kind == Kind::kUpload) ++statistics_.uploadQueued;
    // A fast upload outruns the window: an upload position still waiting is replaced by the
    // newer one instead of queueing behind it, so the queue stays short whatever the speed.
    if (event.kind == Kind::kUpload && !queue_.empty() && queue_.back().kind == Kind::kUpload) {
      queue_.back().percent = event.percent;
      return;
    }
    queue_.push_back(std::move(event));
    // One wake-up outstanding at a time: the window takes everything queued when it wakes.
    if (!wakePending_) {
      wakePending_ = true;
      ++statistics_.wakes;
      wake_();
    }
  }

  std::optional<Event> Pop() {
    std::scoped_lock lock(mutex_);
    wakePending_ = false;
    if (!open_ || queue_.empty()) return std::nullopt;
    Event event = std::move(queue_.front());
    queue_.pop_front();
    if (event.kind == Kind::kUpload) ++statistics_.uploadShown;
    return event;
  }

  // Dropping the queue breaks the promise of a restart question not yet asked: its run gets
  // Cancel instead of waiting for ever.
  void Close() {
    std::deque<Event> dropped;
    std::scoped_lock lock(mutex_);
    open_ = false;
    dropped.swap(queue_);
    wake_ = nullptr;
  }

  bool IsOpen() const {
    std::scoped_lock lock(mutex_);
    return open_;
  }

  Statistics statistics() const {
    std::scoped_lock lock(mutex_);
    return statistics_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Event> queue_;
  Wake wake_;
  bool open_ = true;
  bool wakePending_ = false;
  Statistics statistics_;
};

// The job's side: called on its threads, it only queues.
class RunHost::WorkerEvents final : public job::JobEvents {
 public:
  WorkerEvents(std::shared_ptr<Channel> channel, std::string device, std::string historyFile)
      : channel_(std::move(channel)),
        device_(std::move(device)),
        historyFile_(std::move(historyFile)) {}

  void UploadProgress(std::size_t, int percent) override {
    // A large file reports the same percentage for many chunks; the bar needs it once.
    if (percent == lastUpload_) return;
    lastUpload_ = percent;
    channel_->Push({Channel::Kind::kUpload, percent, {}, {}});
  }
  void UpgradeProgress(std::size_t, int percent) override {
    // Every report, repeats included: the device's own progress is shown as it comes.
    channel_->Push({Channel::Kind::kUpgrade, percent, {}, {}});
  }
  void RunFailed(std::size_t, const upgrade::RunFailure& failure) override { Failed(failure); }
  void ImageFailed(const upgrade::Failure& failure) override { Failed(upgrade::Failed(failure)); }
  bool AskRestart(std::size_t, bool) override {
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> future = answer->get_future();
    channel_->Push({Channel::Kind::kAskRestart, 0, {}, std::move(answer)});
    try {
      return future.get();
    } catch (const std::future_error&) {
      return false;  // the window went before asking: Cancel
    }
  }
  void RestartDone(std::size_t, bool confirmed) override {
    // A confirmed restart keeps the window as quiet as it always was; an unconfirmed one is
    // said, since the device may well still run the old software.
    if (!confirmed) {
      channel_->Push(
          {Channel::Kind::kNote, 0, BoxText(upgrade::kRestartNotConfirmed, device_), {}});
    }
  }
  void RunEnded(std::size_t) override {
    ended_ = true;
    channel_->Push({Channel::Kind::kEnded, 0, {}, {}});
  }
  // The warning comes as soon as the history fails: in time for the box that ends this run.
  void HistoryWarning(const std::string&) override {
    channel_->Push(
        {Channel::Kind::kHistoryNote, 0, std::string(kHistoryUnavailable) + historyFile_, {}});
  }
  // The job ended without the run ending (it never began): the button comes back.
  void Finished(const upgrade::FleetReport&, bool) override {
    if (!ended_) RunEnded(0);
  }

  // The run broke off with an exception (out of memory, say) instead of ending: report it as a
  // failed upgrade, so that the Upgrade button comes back.
  void Abandoned() {
    if (!ended_) Failed(upgrade::Failed(upgrade::Failure(upgrade::Step::kUpgrade)));
  }

 private:
  void Failed(const upgrade::RunFailure& failure) {
    ended_ = true;
    channel_->Push({Channel::Kind::kFailed, 0, BoxText(failure.failure), {}});
  }

  std::shared_ptr<Channel> channel_;
  std::string device_;       // ADDR:PORT, for the boxes
  std::string historyFile_;  // UTF-8, for the warning
  int lastUpload_ = -1;
  std::atomic<bool> ended_{false};
};

RunHost::ThreadStarter RunHost::DetachedThreads() {
  return [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
}

RunHost::RunHost(RunView& view, Wake wake, ThreadStarter startThread)
    : view_(view),
      channel_(std::make_shared<Channel>(std::move(wake))),
      startThread_(std::move(startThread)),
      historyFile_(history::DefaultFile()) {}

RunHost::~RunHost() {
  channel_->Close();
  // The program may be leaving: a device in work is recorded as it stands and what is queued
  // for the history goes to the disk first, within a bound; the run is left to its thread.
  if (const std::shared_ptr<job::BatchJob> running = job_.lock()) running->Abandon();
}

RunHost::Statistics RunHost::statistics() const { return channel_->statistics(); }

void RunHost::UpgradeClicked(const FormValues& values) {
  RunCheck check = CheckBeforeRun(values);
  if (!check.settings) {
    view_.Inform(BoxText(check.message, check.detail));
    return;
  }
  const upgrade::UpgradeSettings& settings = *check.settings;
  // A batch of one: the same job as every other front end's, with its checks, records and
  // rules.
  job::Plan plan;
  plan.devices.push_back({settings.DeviceAddress, settings.DevicePort, settings.UserName,
                          settings.Password, settings.Target});
  plan.image = values.imagePath;
  plan.options.parallel = 1;
  plan.options.limits = limits_;
  // A device that does not go away and come back fails with its message, as any failure does.
  plan.options.verify_return = verifyReturn_;
  if (!historyFile_.empty()) plan.history = historyFile_;
  plan.frontend = "window";
  if (const job::PlanProblem problem = job::CheckPlan(plan)) {
    // Never contacted, never recorded: an address or a port that does not parse is no device.
    const bool port = problem.kind == job::PlanProblem::Kind::kPort;
    view_.Inform(port ? std::string(kPortInvalid) + problem.subject
                      : std::string(kAddressInvalid) +
                            upgrade::DeviceListErrorIn(upgrade::Language::kChinese, problem.text));
    return;
  }
  view_.SetUploadPosition(0);
  view_.SetUpgradePosition(0);
  view_.SetUpgradeEnabled(false);

  // The worker owns the job and its events: both may outlive the window when the program ends
  // during a run.
  auto events = std::make_shared<WorkerEvents>(channel_, upgrade::DevicePlace(settings),
                                               upgrade::PathText(historyFile_));
  auto run = std::make_shared<job::BatchJob>(std::move(plan), *events);
  job_ = run;
  try {
    startThread_([run, events] {
      try {
        run->Run();
      } catch (...) {
        events->Abandoned();
      }
    });
  } catch (...) {
    job_.reset();
    const std::shared_ptr<Channel> channel = channel_;
    view_.Inform(std::string(kWorkerNotStarted));
    if (channel->IsOpen()) view_.SetUpgradeEnabled(true);
  }
}

std::string RunHost::WithHistoryNote(std::string text) {
  if (historyNote_.empty()) return text;
  historyNoteShown_ = true;
  text.append("\n").append(historyNote_);
  historyNote_.clear();
  return text;
}

void RunHost::Deliver() {
  // Held here, not through `this`: a modal box below may outlive the window and this host.
  const std::shared_ptr<Channel> channel = channel_;
  while (std::optional<Channel::Event> event = channel->Pop()) {
    switch (event->kind) {
      case Channel::Kind::kUpload:
        view_.SetUploadPosition(event->percent);
        break;
      case Channel::Kind::kUpgrade:
        view_.SetUpgradePosition(event->percent);
        break;
      case Channel::Kind::kFailed:
        view_.Inform(WithHistoryNote(event->message));
        if (!channel->IsOpen()) return;
        // Only now: a new run must not start while the old one's message is still open.
        view_.SetUpgradeEnabled(true);
        break;
      case Channel::Kind::kAskRestart: {
        const bool ok = view_.Confirm(WithHistoryNote(std::string(upgrade::kRestartQuestion)));
        event->answer->set_value(ok);
        if (!channel->IsOpen()) return;
        break;
      }
      case Channel::Kind::kNote:
        view_.Inform(WithHistoryNote(event->message));
        if (!channel->IsOpen()) return;
        break;
      case Channel::Kind::kEnded:
        view_.SetUpgradeEnabled(true);
        break;
      case Channel::Kind::kHistoryNote:
        if (!historyNoteShown_) historyNote_ = event->message;
        break;
    }
  }
}

}  // namespace ui
