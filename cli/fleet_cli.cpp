#include "cli/fleet_cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "cli/batch_view.h"
#include "cli/console.h"
#include "cli/output.h"
#include "cli/report.h"
#include "history/history.h"
#include "net/socket.h"
#include "net/utf8_text.h"
#include "upgrade/atomic_file.h"
#include "upgrade/csv.h"
#include "upgrade/fleet_progress.h"
#include "upgrade/fleet_report.h"
#include "upgrade/text_formats.h"

namespace cli {

using upgrade::AddressRange;
using upgrade::ExpandAddress;

namespace {

using Clock = std::chrono::steady_clock;
using net::PathFromUtf8;

// More than any real fleet's list; a device file or a FIFO is refused before it is read.
constexpr std::uintmax_t kMaxDeviceListBytes = 4 << 20;
// How often interrupts are looked at, and the live view drawn.
constexpr std::chrono::milliseconds kPoll{50};
constexpr int kPollsPerRedraw = 5;
// After a second interrupt, how long what is still queued for output may take.
constexpr std::chrono::seconds kLeaveGrace{1};
// After a second interrupt, how long the history's records still queued may take to be written.
constexpr std::chrono::seconds kLeaveHistoryGrace{2};
// The history's records are made by the command line.
constexpr std::string_view kFrontend = "cli";

// What the user's interrupts so far ask for, each acted on once, from whichever thread looks.
class InterruptWatch {
 public:
  enum class Action { kNone, kStop, kLeave };
  explicit InterruptWatch(std::function<int()> count) : count_(std::move(count)) {}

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

// What goes wrong with the history is said once, whatever goes wrong after it: reading it for
// --skip-upgraded, opening or writing it. Through the output's writer, so that it never lands in
// the middle of another line; plain text on standard error even with --json.
class HistoryWarning {
 public:
  explicit HistoryWarning(Output& output) : output_(output) {}
  void operator()(const std::string& line) {
    if (said_.exchange(true)) return;
    output_.Text(Output::Stream::kErr, "remote-upgrade-cli: " + line + "\n");
  }

 private:
  Output& output_;
  std::atomic<bool> said_{false};
};

// Every device that was contacted goes into the history with its final record, once. A device
// never contacted (skipped, not started) is left out: its latest record, which --skip-upgraded
// and the other front ends read, stays what was last done to it.
class HistoryLog {
 public:
  HistoryLog(history::Recorder* recorder, const std::vector<upgrade::FleetDevice>& devices,
             const upgrade::ImageInfo& image, const std::string& image_name)
      : recorder_(recorder),
        devices_(devices),
        image_(image),
        image_name_(image_name),
        recorded_(devices.size(), false) {}

  void Add(std::size_t device, const upgrade::DeviceRecord& record) {
    if (recorder_ == nullptr || record.attempts == 0) return;
    {
      std::lock_guard lock(mutex_);
      if (recorded_[device]) return;
      recorded_[device] = true;
    }
    recorder_->Add(
        history::RecordOf(devices_[device], image_, image_name_, record, std::string(kFrontend)));
  }

  // The devices that have no final record yet, as `report` tells them: the program leaves
  // without waiting for them.
  void AddUnfinished(const upgrade::FleetReport& report) {
    for (std::size_t i = 0; i < report.records.size(); ++i) Add(i, report.records[i]);
  }

 private:
  history::Recorder* const recorder_;
  const std::vector<upgrade::FleetDevice>& devices_;
  const upgrade::ImageInfo& image_;
  const std::string& image_name_;
  std::mutex mutex_;
  std::vector<bool> recorded_;
};

// Waits for the history's queued records for `limit` at most, for a program about to leave at
// once: a busy database never keeps it. The waiting thread is left behind if need be, which is
// harmless only because the program ends right after.
void FlushBeforeLeaving(history::Recorder& recorder, std::chrono::milliseconds limit) {
  std::promise<void> flushed;
  std::future<void> done = flushed.get_future();
  try {
    std::thread([&recorder, flushed = std::move(flushed)]() mutable {
      recorder.Flush();
      flushed.set_value();
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread to wait with: what is queued is lost
  }
  done.wait_for(limit);
}

// The devices of the plan, those the history says are already upgraded with this image marked
// to be skipped. A history that cannot be read skips nothing, and says so.
std::vector<upgrade::FleetDevice> LeaveOutUpgraded(const BatchPlan& plan,
                                                   const upgrade::ImageInfo& image,
                                                   HistoryWarning& warn) {
  std::vector<upgrade::FleetDevice> devices = plan.devices;
  if (!plan.skip_upgraded || !plan.history || plan.history->empty()) return devices;
  std::string error;
  std::optional<std::map<std::string, history::Record>> latest;
  if (const auto store = history::Store::Open(*plan.history, error)) {
    latest = store->Latest(net::ToHex(image.sha256), error);
  }
  if (!latest) {
    warn("history: " + error + "; no device is skipped, every one is upgraded");
    return devices;
  }
  for (upgrade::FleetDevice& device : devices) {
    // The history names a port by its number: "06258" in a list is 6258 there.
    const auto port = net::ParsePort(device.port);
    if (!port) continue;
    const auto found = latest->find(device.address + ":" + std::to_string(*port));
    if (found != latest->end() && found->second.outcome == "upgraded") device.skip = true;
  }
  return devices;
}

// The batch's events on their way to the view: the one place where a device's final record
// passes, and so where it goes into the history. Without a thread of its own to watch
// interrupts, the batch runs on the program's thread, and every event looks at them instead.
class BatchEvents : public upgrade::FleetEvents {
 public:
  BatchEvents(BatchView& view, HistoryLog& log) : view_(view), log_(log) {}
  void WatchOnEvents(std::function<void()> watch) { watch_ = std::move(watch); }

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
    log_.Add(device, record);
    view_.DeviceFinished(device, record);
    Watch();
  }

 private:
  void Watch() {
    if (watch_) watch_();
  }
  BatchView& view_;
  HistoryLog& log_;
  std::function<void()> watch_;
};

// Writes the report, when one was asked for; false when it could not be.
bool WriteReport(const std::string& name, const upgrade::FleetReport& report,
                 const std::string& image_problem) {
  if (name.empty()) return true;
  return upgrade::WriteFileAtomically(PathFromUtf8(name),
                                      upgrade::ReportJson(report, image_problem));
}

// A skipped device is one already done: it counts as upgraded.
int StatusOf(const upgrade::FleetReport& report, bool report_written) {
  const upgrade::FleetCounts counts = report.Counts();
  return counts.upgraded + counts.skipped == static_cast<int>(report.devices.size()) &&
                 report_written
             ? kSucceeded
             : kFailed;
}

}  // namespace

void AddFleetOptions(CLI::App& app, FleetArgs& args) {
  app.add_option("--devices", args.devices_file,
                 "CSV file of devices: a header row with address (required) and port, user, "
                 "password, target (optional; an empty cell takes the command line's value), "
                 "separated by commas or semicolons");
  app.add_option("--parallel", args.parallel, "At most this many devices in work at once")
      ->capture_default_str()
      ->check(CLI::Range(1, upgrade::kMaxParallel));
  app.add_option("--retries", args.retries,
                 "Try a failed device again up to N times, only if it failed before accepting "
                 "the start command")
      ->capture_default_str()
      ->check(CLI::Range(0, 100));
  app.add_option("--report", args.report, "Write a JSON report of the batch to this file");
}

bool WantsFleet(const CLI::App& app, const FleetArgs& args) {
  const bool one_address =
      args.ips.size() <= 1 && (args.ips.empty() || args.ips.front().find('-') == std::string::npos);
  return !one_address || app.count("--devices") > 0 || app.count("--parallel") > 0 ||
         app.count("--retries") > 0 || app.count("--report") > 0;
}

DeviceList CollectDevices(const FleetArgs& args, const DeviceDefaults& defaults) {
  DeviceList list;
  for (const std::string& ip : args.ips) {
    const AddressRange range = ExpandAddress(ip);
    if (!range.error.empty()) return {{}, {}, {}, "--ip: " + range.error};
    for (const std::string& address : range.addresses) {
      list.devices.push_back(
          {address, defaults.port, defaults.user, defaults.password, defaults.target});
      list.origins.push_back("--ip " + ip);
    }
  }
  if (!args.devices_file.empty()) {
    std::string text;
    if (const std::string problem = ReadDeviceList(args.devices_file, text); !problem.empty()) {
      return {{}, {}, {}, "--devices: " + problem};
    }
    DeviceList listed = ParseDeviceCsv(text, defaults, args.devices_file);
    if (!listed.error.empty()) return {{}, {}, {}, "--devices: " + listed.error};
    list.devices.insert(list.devices.end(), listed.devices.begin(), listed.devices.end());
    list.origins.insert(list.origins.end(), listed.origins.begin(), listed.origins.end());
  }
  if (list.devices.empty()) list.error = "no device: give --ip ADDRESS or --devices FILE";
  if (std::string duplicate = FindDuplicate(list); !duplicate.empty()) list.error = duplicate;
  return list;
}

std::string ReadDeviceList(const std::string& name, std::string& text) {
  const std::filesystem::path path = PathFromUtf8(name);
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    return "cannot read " + name + ": no such file";
  }
  if (!std::filesystem::is_regular_file(status)) {
    return name + " is not a regular file (a device list is a CSV file)";
  }
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > kMaxDeviceListBytes) {
    return name + " is larger than a device list can be (" +
           std::to_string(kMaxDeviceListBytes >> 20) + " MiB)";
  }
  std::ifstream in(path, std::ios::binary);
  text.assign(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad() || !in.is_open()) return "cannot read " + name;
  return {};
}

std::string ReportProblem(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& inputs) {
  const std::filesystem::path path = PathFromUtf8(name);
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return name + " is a folder";
  for (const auto& [what, input] : inputs) {
    if (!input.empty() && std::filesystem::equivalent(path, PathFromUtf8(input), error) && !error) {
      return name + " is the " + what + " itself";
    }
  }
  if (!upgrade::CanWriteReport(path)) return "cannot write " + name;
  return {};
}

int RunBatch(const BatchPlan& plan, BatchView& view, Output& output,
             const std::function<int()>& interrupts) {
  InterruptWatch watch(interrupts);
  const std::filesystem::path image_path = PathFromUtf8(plan.image);
  // An interrupt while a large image is hashed is acted on once it is: nothing was sent yet.
  const auto inspected = upgrade::InspectImage(image_path);
  std::string image_problem;
  if (!inspected) {
    image_problem = upgrade::ImageProblem(image_path);
    if (image_problem.empty()) image_problem = net::PathToUtf8(image_path) + ": reading it failed";
  }
  const upgrade::ImageInfo image = inspected.value_or(upgrade::ImageInfo{image_path});

  HistoryWarning warn(output);
  std::optional<history::Recorder> recorder;
  if (plan.history && !plan.history->empty()) {
    recorder.emplace(*plan.history, [&warn](const std::string& line) { warn(line); });
  } else if (plan.history) {
    warn(
        "history: no folder for it was found (give --history FILE or set "
        "REMOTE_UPGRADE_HISTORY=FILE); the upgrade goes on without it");
  }
  const std::vector<upgrade::FleetDevice> devices =
      inspected ? LeaveOutUpgraded(plan, image, warn) : plan.devices;
  HistoryLog log(recorder ? &*recorder : nullptr, devices, image, plan.image);
  BatchEvents events(view, log);
  upgrade::FleetBatch batch(devices, image, plan.options, &events);

  // The history's warning, if any, comes before the summary, which stays the last line.
  auto finish = [&](const upgrade::FleetReport& report, bool leaving) {
    const bool written = WriteReport(plan.report, report, image_problem);
    if (recorder) {
      log.AddUnfinished(report);
      if (leaving) {
        FlushBeforeLeaving(*recorder, kLeaveHistoryGrace);
      } else {
        recorder->Flush();
      }
    }
    view.Finished(report, plan.report, written);
    return StatusOf(report, written);
  };
  // A second interrupt: leave now, with what is known; the report is still written.
  auto leave = [&] {
    const int status = finish(batch.Report(), true);
    const auto deadline = Clock::now() + kLeaveGrace;
    output.Flush([&] { return Clock::now() > deadline; });
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status == kSucceeded ? kFailed : status);
  };
  auto act = [&] {
    switch (watch.Check()) {
      case InterruptWatch::Action::kStop:
        batch.Interrupt();
        view.Interrupted();
        break;
      case InterruptWatch::Action::kLeave:
        leave();
        break;
      case InterruptWatch::Action::kNone:
        break;
    }
  };

  if (!inspected || interrupts() > 0) {
    // Every device would fail at the first step: say it once, contact none.
    if (!inspected) view.ImageFailed(plan.image, image_problem);
    upgrade::FleetReport report = batch.Report();
    report.interrupted = interrupts() > 0;
    report.ended = report.started = std::chrono::system_clock::now();
    return finish(report, false);
  }
  const auto skipped = static_cast<std::size_t>(
      std::count_if(devices.begin(), devices.end(),
                    [](const upgrade::FleetDevice& device) { return device.skip; }));
  view.ImageReady(plan.image, *inspected, devices.size(), skipped, plan.options.parallel,
                  plan.options.retries);

  int polls = 0;
  upgrade::RunWithTicks(
      batch, kPoll,
      [&] {
        act();
        if (polls++ % kPollsPerRedraw == 0) view.Tick(batch.Snapshot());
      },
      // No thread to be had: the batch runs here, unseen but for its events, which look at the
      // interrupts instead.
      [&] { events.WatchOnEvents(act); });
  const int status = finish(batch.Report(), false);
  // What is still queued for output may wait for its reader; an interrupt then leaves at once.
  if (!output.Flush([&] { return watch.Check() != InterruptWatch::Action::kNone; })) {
    std::_Exit(status);
  }
  return status;
}

}  // namespace cli
