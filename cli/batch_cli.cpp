/*
 * Turns a batch's command line into a list of devices and rollout options, and runs the batch
 * while acting on the user's interrupts. AddFleetOptions must register the options before the
 * parse that fills FleetArgs; WantsFleet, CollectDevices and ApplyGuards then read the result.
 * RunJob hands the finished plan to a job whose events pass through WatchingEvents to the view.
 * One shared InterruptWatch decides what an interrupt means, whichever of the watcher thread, the
 * job's ticks, its events or the final output flush sees it first.
 */
#include "cli/batch_cli.h"

#include <CLI/CLI.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "cli/batch_view.h"
#include "cli/console.h"
#include "cli/output.h"
#include "net/sha256.h"
#include "net/utf8_text.h"
#include "upgrade/rollout.h"

namespace cli {

using upgrade::AddressRange;
using upgrade::ExpandAddress;

namespace {

using Clock = std::chrono::steady_clock;
using net::PathFromUtf8;

// How often interrupts are looked at, and the live view drawn.
constexpr std::chrono::milliseconds kPoll{50};
// At 50 ms a poll, five polls make a redraw about every 250 ms, while interrupts are still looked
// at on each one.
constexpr int kPollsPerRedraw = 5;
// After a second interrupt, how long what is still queued for output may take.
constexpr std::chrono::seconds kLeaveGrace{1};
// After a second interrupt, how long the history's records still queued may take to be written.
constexpr std::chrono::seconds kLeaveHistoryGrace{2};

// What the user's interrupts so far ask for, each acted on once, from whichever thread looks.
class InterruptWatch {
 public:
  enum class Action { kNone, kStop, kLeave };
  explicit InterruptWatch(std::function<int()> count) : count_(std::move(count)) {}

  // The exchange on each flag lets exactly one caller receive each action, even when two threads
  // look together. The higher count is tested first: if the count goes from 0 to 2 between two
  // looks, the first answer is kLeave, and kStop comes only from a later call.
  Action Check() {
    const int count = count_();
    if (count >= 2 && !left_.exchange(true)) return Action::kLeave;
    if (count >= 1 && !stopped_.exchange(true)) return Action::kStop;
    return Action::kNone;
  }

 private:
  std::function<int()> count_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> left_{false};
};

// The job's events on their way to the view. Without a thread to run the batch on, the batch
// runs on the program's own thread, and every event looks at the interrupts instead.
class WatchingEvents : public job::JobEvents {
 public:
  // Keeps a reference, so the view must outlive this object and the job that reports to it.
  explicit WatchingEvents(BatchView& view) : view_(view) {}
  void WatchOnEvents(std::function<void()> watch) { watch_ = std::move(watch); }
  // Looks at the interrupts before the batch acts on an answer: one that answered the canary's
  // question has stopped the batch by then, and the batch ends interrupted, not halted.
  void WatchBeforeAnswers(std::function<void()> watch) { before_answer_ = std::move(watch); }

  // The view gets the event before the interrupts are looked at, because acting on a second
  // interrupt closes the view's account with a final report.
  void DeviceStarted(std::size_t device, int attempt) override {
    view_.DeviceStarted(device, attempt);
    Watch();
  }
  void UploadProgress(std::size_t device, int percent) override {
    view_.UploadProgress(device, percent);
    Watch();
  }
  void UpgradeProgress(std::size_t device, int percent) override {
    view_.UpgradeProgress(device, percent);
    Watch();
  }
  void RunFailed(std::size_t device, const upgrade::RunFailure& failure) override {
    view_.RunFailed(device, failure);
    Watch();
  }
  bool AskRestart(std::size_t device, bool reboot) override {
    return view_.AskRestart(device, reboot);
  }
  void RestartDone(std::size_t device, bool confirmed) override {
    view_.RestartDone(device, confirmed);
  }
  void RunEnded(std::size_t device) override { view_.RunEnded(device); }
  void DeviceFinished(std::size_t device, const upgrade::DeviceRecord& record) override {
    view_.DeviceFinished(device, record);
    Watch();
  }
  void ImageFailed(const upgrade::Failure& failure) override { view_.ImageFailed(failure); }
  void Started(const job::JobStart& start) override { view_.Started(start); }
  void Planned(std::size_t device, const job::Verdict& verdict) override {
    view_.Planned(device, verdict);
  }
  void HistoryWarning(const std::string& line) override { view_.HistoryWarning(line); }
  void Waiting(std::chrono::system_clock::time_point until) override { view_.Waiting(until); }
  // The answer is taken first, then the interrupts are acted on, and only then does the batch see
  // the answer. It is passed on unchanged even when the look has just stopped the batch.
  bool ContinueAfterCanary(std::size_t remaining) override {
    const bool go_on = view_.ContinueAfterCanary(remaining);
    if (before_answer_) before_answer_();
    return go_on;
  }
  void Halted(const upgrade::Halt& halt) override { view_.Halted(halt); }
  void Returned(std::size_t device, double seconds) override { view_.Returned(device, seconds); }
  void Finished(const upgrade::FleetReport& report, bool report_written) override {
    view_.Finished(report, report_written);
  }

 private:
  // Does nothing until WatchOnEvents has set a callback, so in a normal run with a batch thread
  // the events cost no extra look.
  void Watch() {
    if (watch_) watch_();
  }
  BatchView& view_;
  std::function<void()> watch_;
  std::function<void()> before_answer_;
};

// Looks at the interrupts every kPoll on a thread of its own while the job runs: also while
// the image is hashed and the history read, before any tick.
class Watcher {
 public:
  explicit Watcher(std::function<void()> act) : act_(std::move(act)) {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      // Without it, the job's ticks and events look instead.
    }
  }
  // Setting done_ under the mutex keeps the loop from missing the wake-up between testing it and
  // going to sleep. After the join act_ can no longer be running, so whatever it refers to may
  // then be destroyed.
  ~Watcher() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    // A timeout returns false and leads to a look; done_ returns true and ends the loop. The first
    // look therefore comes one kPoll after the start.
    while (!wake_.wait_for(lock, kPoll, [&] { return done_; })) {
      // The mutex guards only done_, and act_ may take seconds when it leaves, so it runs
      // unlocked. The lock must be held again before the next wait_for.
      lock.unlock();
      act_();
      lock.lock();
    }
  }
  std::function<void()> act_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

// An empty string means the text is accepted, and any other is the error shown. The limit is
// captured by copy because the validator lives on in the app after this call.
CLI::Validator WholeIn(const upgrade::Limit& limit) {
  return CLI::Validator(
      [limit](std::string& text) {
        const std::optional<int> value = upgrade::ParseWhole(text, limit);
        if (!value) return "not a whole number from " + upgrade::RangeText(limit) + ": " + text;
        // Rewrites the argument in plain decimal, which reaches the option only because WholeIn is
        // attached with transform; check would discard the change.
        text = std::to_string(*value);
        return std::string();
      },
      "");
}

// The app keeps references to the fields of args, so args must stay alive and in place until
// parsing is over.
void AddFleetOptions(CLI::App& app, FleetArgs& args, FleetMode mode) {
  const auto range = [](const upgrade::Limit& limit) {
    return " (" + upgrade::RangeText(limit) + ")";
  };
  app.add_option("--devices", args.devices_file,
                 "CSV file of devices: a header row with address (required) and port, user, "
                 "password, target (optional; an empty cell takes the command line's value), "
                 "separated by commas or semicolons");
  app.add_option("--parallel", args.parallel,
                 "At most this many devices in work at once" + range(upgrade::kParallel))
      ->capture_default_str()
      ->transform(WholeIn(upgrade::kParallel));
  app.add_option("--retries", args.retries,
                 "Try a failed device again up to N times, only if it failed before accepting "
                 "the start command" +
                     range(upgrade::kRetries))
      ->capture_default_str()
      ->transform(WholeIn(upgrade::kRetries));
  app.add_option("--report", args.report, "Write a JSON report of the batch to this file");
  // A restart has no image to plan, guard or throttle, so the options below do not exist in that
  // mode and their fields keep their initial values.
  if (mode == FleetMode::kRestart) return;
  auto* dry_run = app.add_flag("--dry-run", args.dry_run,
                               "Say what a run would do with each device (upgrade it, or skip "
                               "it and why) without contacting any or recording anything");
  app.add_option("--image-sha256", args.image_sha256,
                 "With --dry-run: the image's SHA-256, for a check made where the file is not "
                 "(FILE is then not looked at)")
      ->needs(dry_run)
      ->check([](const std::string& text) {
        return net::FromHex(text) ? std::string() : "not 64 hexadecimal digits: " + text;
      });
  app.add_option("--canary", args.canary,
                 "Upgrade the first N devices first; the rest start only when every one of them "
                 "was upgraded (asked on a terminal unless --yes), else the batch halts" +
                     range(upgrade::kCanary))
      ->transform(WholeIn(upgrade::kCanary));
  app.add_option("--halt-at", args.halt_at,
                 "Start no further device once N devices, or P% of those to upgrade, have "
                 "failed (after their retries); devices in work finish")
      ->check([](const std::string& text) {
        return upgrade::ParseHaltAt(text) ? std::string()
                                          : "not a number of devices or a share like 10%: " + text;
      });
  app.add_option("--window", args.window,
                 "Start devices only between these local times, e.g. 22:00-05:00 (may cross "
                 "midnight; HH:MM:SS too): a batch begun outside waits, one whose window closes "
                 "starts no further device")
      ->check([](const std::string& text) {
        std::string error;
        return upgrade::ParseWindow(text, error) ? std::string() : error;
      });
  app.add_option("--max-rate", args.max_rate,
                 "Every upload together sends at most this many bits per second: 40M, 400M, 1G, "
                 "500k (decimal prefixes)")
      ->check([](const std::string& text) {
        const std::optional<std::int64_t> bits = upgrade::ParseRate(text);
        return bits ? upgrade::RateProblem(*bits) : "not a rate like 40M, 400M or 1G: " + text;
      });
  app.add_flag("--yes", args.yes, "After a good canary, go on without asking");
}

// Parses again the texts that the option checks have already accepted, which is why the window's
// error is not looked at. An empty text leaves the corresponding option as the caller set it.
void ApplyGuards(const FleetArgs& args, upgrade::FleetOptions& options) {
  options.canary = args.canary;
  if (!args.halt_at.empty()) options.halt_at = upgrade::ParseHaltAt(args.halt_at);
  if (!args.window.empty()) {
    std::string error;
    options.window = upgrade::ParseWindow(args.window, error);
  }
  if (!args.max_rate.empty()) options.max_rate = upgrade::ParseRate(args.max_rate).value_or(0);
}

bool WantsFleet(const CLI::App& app, const FleetArgs& args) {
  const bool one_address =
      args.ips.size() <= 1 && (args.ips.empty() || args.ips.front().find('-') == std::string::npos);
  // Options with a default must be counted, since their value does not show whether they were
  // given. Those missing in restart mode are judged by their fields instead, because CLI11's count
  // throws for an option that was never registered.
  return !one_address || app.count("--devices") > 0 || app.count("--parallel") > 0 ||
         app.count("--retries") > 0 || app.count("--report") > 0 || args.dry_run ||
         args.canary > 0 || !args.halt_at.empty() || !args.window.empty() || !args.max_rate.empty();
}

// Addresses from --ip come first, in the order given, then the file's rows; this order matters to
// a canary, which takes the first N. The entries of devices and origins match by index, so both
// must grow together.
DeviceList CollectDevices(const FleetArgs& args, const DeviceDefaults& defaults) {
  DeviceList list;
  for (const std::string& ip : args.ips) {
    const AddressRange range = ExpandAddress(ip);
    if (!range.error.empty()) return {{}, {}, {}, "--ip: " + range.error};
    for (const std::string& address : range.addresses) {
      list.devices.push_back(
          {address, defaults.port, defaults.user, defaults.password, defaults.target});
      // Each address of a range gets the same origin, the argument as the user typed it.
      list.origins.push_back("--ip " + ip);
    }
  }
  if (!args.devices_file.empty()) {
    std::string text;
    if (const std::string problem =
            upgrade::ReadDeviceListFile(PathFromUtf8(args.devices_file), args.devices_file, text);
        !problem.empty()) {
      return {{}, {}, {}, "--devices: " + problem};
    }
    DeviceList listed = ParseDeviceCsv(text, defaults, args.devices_file);
    if (!listed.error.empty()) return {{}, {}, {}, "--devices: " + listed.error};
    list.devices.insert(list.devices.end(), listed.devices.begin(), listed.devices.end());
    list.origins.insert(list.origins.end(), listed.origins.begin(), listed.origins.end());
  }
  if (list.devices.empty()) list.error = "no device: give --ip ADDRESS or --devices FILE";
  // Runs on the merged list, so it also finds a device named both by --ip and in the file. The
  // list stays filled beside the error, so callers must test error first.
  if (std::string duplicate = FindDuplicate(list); !duplicate.empty()) list.error = duplicate;
  return list;
}

int RunJob(job::Plan plan, BatchView& view, Output& output,
           const std::function<int()>& interrupts) {
  InterruptWatch watch(interrupts);
  WatchingEvents events(view);
  job::BatchJob batch(std::move(plan), events);

  // A second interrupt: leave now, with what is known; the report is still written and every
  // device contacted recorded as it stands.
  auto leave = [&] {
    const job::JobResult result = batch.Abandon(kLeaveHistoryGrace);
    view.Finished(result.report, result.report_written);
    // The deadline is set after Abandon has returned, so time spent on the history does not
    // shorten the second allowed for output.
    const auto deadline = Clock::now() + kLeaveGrace;
    output.Flush([&] { return Clock::now() > deadline; });
    std::cout.flush();
    std::cerr.flush();
    LeaveNow(kFailed);
  };
  std::mutex acting;  // the watcher and the ticks may both look
  auto act = [&] {
    // Held through the whole action, so a second thread cannot stop the batch while the first is
    // leaving. The mutex is not recursive: nothing called below may come back into act on the same
    // thread.
    std::lock_guard lock(acting);
    switch (watch.Check()) {
      case InterruptWatch::Action::kStop:
        // Stopping does not end RunJob: batch.Run still returns the result in its own time, unless
        // a second interrupt comes.
        batch.Stop();
        view.Interrupted();
        break;
      case InterruptWatch::Action::kLeave:
        leave();
        break;
      case InterruptWatch::Action::kNone:
        break;
    }
  };

  events.WatchBeforeAnswers(act);
  job::JobResult result;
  {
    // The inner scope joins the watcher as soon as Run returns. From then on only the flush below
    // looks at interrupts, and no thread can act on a finished batch.
    Watcher watcher(act);
    // Counts ticks from zero, so the view is drawn on the first tick and then on the sixth, the
    // eleventh and so on.
    int polls = 0;
    result = batch.Run(
        kPoll,
        [&] {
          act();
          if (polls++ % kPollsPerRedraw == 0) view.Tick(batch.Snapshot());
        },
        // No thread to be had: the batch runs here, unseen but for its events, which look at the
        // interrupts instead.
        [&] { events.WatchOnEvents(act); });
  }
  const int status = result.succeeded ? kSucceeded : kFailed;
  // What is still queued for output may wait for its reader; an interrupt then leaves at once.
  if (!output.Flush([&] { return watch.Check() != InterruptWatch::Action::kNone; })) {
    LeaveNow(status);
  }
  return status;
}

}  // namespace cli
