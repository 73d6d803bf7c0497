#include "cli/fleet_cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/console.h"
#include "net/socket.h"
#include "upgrade/device_list.h"
#include "upgrade/fleet_report.h"

namespace cli {

using upgrade::AddressRange;
using upgrade::DeviceDefaults;
using upgrade::DeviceList;
using upgrade::ExpandAddress;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

// Lines of devices shown in the live view; the rest are counted on one line.
constexpr std::size_t kViewRows = 8;
constexpr std::chrono::milliseconds kRedraw{250};

std::filesystem::path Utf8Path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Shows the batch: JSON lines on standard output for scripts; for people, a live view on a
// terminal or plain lines per change of state. Every method runs under `mutex_`, whether the
// batch's threads call it or the main thread redraws.
class FleetView : public upgrade::FleetEvents {
 public:
  FleetView(Console console, const std::vector<upgrade::FleetDevice>& devices, bool json,
            std::int64_t image_size)
      : console_(console),
        devices_(devices),
        json_(json),
        live_(console.err_is_terminal && !json),
        image_size_(image_size),
        last_phase_(devices.size(), upgrade::DevicePhase::kWaiting),
        last_message_(devices.size()),
        started_(Clock::now()) {}

  void DeviceStarted(std::size_t device, int attempt) override {
    std::lock_guard lock(mutex_);
    last_phase_[device] = upgrade::DevicePhase::kConnecting;
    if (json_) return Json({{"event", "start"}, {"device", Name(device)}, {"attempt", attempt}});
    if (attempt == 1) {
      if (!live_) Note(Name(device) + " login");  // the live view shows it without a line
      return;
    }
    Note(Name(device) + " attempt " + std::to_string(attempt) +
         " (the last one failed: " + last_message_[device] + ")");
  }

  void UploadProgress(std::size_t device, int percent) override {
    std::lock_guard lock(mutex_);
    if (json_) return Json({{"event", "upload"}, {"device", Name(device)}, {"percent", percent}});
    Phase(device, upgrade::DevicePhase::kUploading, "upload");
  }

  void UpgradeProgress(std::size_t device, int percent) override {
    std::lock_guard lock(mutex_);
    if (json_) return Json({{"event", "upgrade"}, {"device", Name(device)}, {"percent", percent}});
    Phase(device, upgrade::DevicePhase::kApplying, "upgrade");
  }

  void RunFailed(std::size_t device, const upgrade::RunFailure& failure) override {
    std::lock_guard lock(mutex_);
    const std::string& message = failure.message;
    if (json_) {
      Json({{"event", "failed"},
            {"device", Name(device)},
            {"message", message},
            {"detail", failure.detail.empty() ? ordered_json() : ordered_json(failure.detail)}});
      console_.err << Name(device) << ": " << message << '\n' << std::flush;
      return;
    }
    last_message_[device] = message;  // told with the outcome, once the last attempt is over
  }

  void AskRestart(std::size_t device) override {
    std::lock_guard lock(mutex_);
    if (json_) Json({{"event", "ask-restart"}, {"device", Name(device)}});
  }

  void RestartDone(std::size_t device, bool confirmed) override {
    std::lock_guard lock(mutex_);
    if (json_) {
      return Json({{"event", "restart"}, {"device", Name(device)}, {"confirmed", confirmed}});
    }
    Note(Name(device) + (confirmed ? " restarted" : " did not confirm the restart"));
  }

  void RunEnded(std::size_t device) override {
    std::lock_guard lock(mutex_);
    if (json_) Json({{"event", "ended"}, {"device", Name(device)}});
  }

  void DeviceFinished(std::size_t device, const upgrade::DeviceRecord& record) override {
    std::lock_guard lock(mutex_);
    const std::string outcome(upgrade::OutcomeName(record.outcome));
    if (record.outcome == upgrade::DeviceOutcome::kUpgraded) {
      ++upgraded_;
    } else if (record.outcome != upgrade::DeviceOutcome::kNotStarted) {
      ++failed_;
    }
    if (json_) {
      return Json({{"event", "result"},
                   {"device", Name(device)},
                   {"outcome", outcome},
                   {"attempts", record.attempts}});
    }
    if (record.outcome == upgrade::DeviceOutcome::kNotStarted) return;  // in the summary
    std::string line = Name(device) + " " + outcome;
    if (record.attempts > 1) line += " after " + std::to_string(record.attempts) + " attempts";
    if (!record.message.empty()) line += ": " + record.message;
    Note(line);
  }

  void Say(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (json_) {
      console_.err << line << '\n' << std::flush;
    } else {
      Note(line);
    }
  }

  void JsonLine(const ordered_json& object) {
    std::lock_guard lock(mutex_);
    if (json_) Json(object);
  }

  // The live view: the busiest devices in work, a count of the others, and the totals.
  void Redraw(const std::vector<upgrade::DeviceStatus>& status) {
    std::lock_guard lock(mutex_);
    if (!live_) return;
    std::vector<std::size_t> busy;
    for (std::size_t i = 0; i < status.size(); ++i) {
      if (status[i].phase != upgrade::DevicePhase::kWaiting &&
          status[i].phase != upgrade::DevicePhase::kDone) {
        busy.push_back(i);
      }
    }
    const upgrade::FleetProgress progress = upgrade::Progress(status, image_size_);
    // Busiest first: the fastest uploads, then the devices applying, then the rest.
    std::stable_sort(busy.begin(), busy.end(), [&](std::size_t a, std::size_t b) {
      return status[a].upload_bytes_per_s > status[b].upload_bytes_per_s;
    });
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < busy.size() && k < kViewRows; ++k) {
      const upgrade::DeviceStatus& device = status[busy[k]];
      std::ostringstream line;
      const int percent = device.phase == upgrade::DevicePhase::kApplying ? device.upgrade_percent
                                                                          : device.upload_percent;
      line << "  " << std::left << std::setw(21) << Name(busy[k]) << ' ' << std::setw(10)
           << upgrade::PhaseName(device.phase) << std::right << std::setw(4) << percent << '%';
      if (device.phase == upgrade::DevicePhase::kUploading) {
        line << "  " << upgrade::RateText(device.upload_bytes_per_s);
      }
      lines.push_back(line.str());
    }
    if (busy.size() > kViewRows) {
      lines.push_back("  ... and " + std::to_string(busy.size() - kViewRows) + " more in work");
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    std::ostringstream totals;
    totals << "upgraded " << upgraded_ << ", failed " << failed_ << ", in work " << busy.size()
           << ", waiting " << progress.waiting << " | " << upgrade::RateText(progress.bytes_per_s)
           << " | " << upgrade::ClockText(elapsed) << " elapsed, "
           << (progress.upload_seconds_left ? upgrade::ClockText(*progress.upload_seconds_left)
                                            : std::string("--:--"))
           << " of upload left";
    lines.push_back(totals.str());
    Erase();
    for (const std::string& line : lines) console_.err << line << "\x1b[K\n";
    console_.err << std::flush;
    drawn_ = lines.size();
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    Erase();
    console_.err << std::flush;
  }

 private:
  std::string Name(std::size_t device) const { return devices_[device].Name(); }

  void Json(const ordered_json& object) { console_.out << object.dump() << '\n' << std::flush; }

  // A line that stays: above the live view, which the next redraw puts back below it.
  void Note(const std::string& line) {
    Erase();
    console_.err << line << '\n' << std::flush;
  }

  void Phase(std::size_t device, upgrade::DevicePhase phase, const char* name) {
    if (last_phase_[device] == phase) return;
    last_phase_[device] = phase;
    if (!live_) Note(Name(device) + " " + name);
  }

  void Erase() {
    if (drawn_ > 0) console_.err << "\x1b[" << drawn_ << "A\r\x1b[J";
    drawn_ = 0;
  }

  std::mutex mutex_;
  Console console_;
  const std::vector<upgrade::FleetDevice>& devices_;
  const bool json_;
  const bool live_;
  const std::int64_t image_size_;
  std::vector<upgrade::DevicePhase> last_phase_;
  std::vector<std::string> last_message_;
  const Clock::time_point started_;
  std::size_t drawn_ = 0;
  int upgraded_ = 0;
  int failed_ = 0;  // interrupted ones included
};

std::string SummaryLine(const upgrade::FleetCounts& counts) {
  return "upgraded " + std::to_string(counts.upgraded) + ", failed " +
         std::to_string(counts.failed) + ", interrupted " + std::to_string(counts.interrupted) +
         ", not started " + std::to_string(counts.not_started) +
         (counts.unknown > 0 ? ", unknown " + std::to_string(counts.unknown) : "");
}

ordered_json SummaryJson(const upgrade::FleetCounts& counts) {
  return {{"event", "summary"},
          {"upgraded", counts.upgraded},
          {"failed", counts.failed},
          {"interrupted", counts.interrupted},
          {"not-started", counts.not_started},
          {"unknown", counts.unknown}};
}

// Usage errors name the program, as CLI11's do.
int Usage(Console console, const std::string& what) {
  console.err << "remote-upgrade-cli: " << what << "\n";
  return kUsage;
}

}  // namespace

void AddFleetOptions(CLI::App& app, FleetArgs& args) {
  app.add_option("--devices", args.devices_file,
                 "CSV file of devices: a header row with address (required) and port, user, "
                 "password, target (optional; an empty cell takes the command line's value)");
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

int RunFleet(const FleetArgs& args, const CommonArgs& common, Console console,
             const protocol::ClientLimits& limits, const FleetHooks& hooks) {
  // Every device, checked before anything is sent to any of them.
  const DeviceDefaults defaults{common.port, common.user, common.password, common.target};
  DeviceList list;
  for (const std::string& ip : args.ips) {
    const AddressRange range = ExpandAddress(ip);
    if (!range.error.empty()) return Usage(console, "--ip: " + range.error);
    for (const std::string& address : range.addresses) {
      list.devices.push_back({address, common.port, common.user, common.password, common.target});
      list.origins.push_back("--ip " + ip);
    }
  }
  if (!args.devices_file.empty()) {
    std::ifstream in(Utf8Path(args.devices_file), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) return Usage(console, "--devices: cannot read " + args.devices_file);
    DeviceList listed = ParseDeviceCsv(text.str(), defaults, args.devices_file);
    if (!listed.error.empty()) return Usage(console, "--devices: " + listed.error);
    list.devices.insert(list.devices.end(), listed.devices.begin(), listed.devices.end());
    list.origins.insert(list.origins.end(), listed.origins.begin(), listed.origins.end());
  }
  if (list.devices.empty()) return Usage(console, "no device: give --ip or --devices");
  if (const std::string duplicate = FindDuplicate(list); !duplicate.empty()) {
    return Usage(console, duplicate);
  }
  const std::filesystem::path report_path = Utf8Path(args.report);
  if (!args.report.empty()) {
    if (!upgrade::CanWriteReport(report_path)) {
      return Usage(console, "--report: cannot write " + args.report);
    }
  }

  const auto inspected = upgrade::InspectImage(Utf8Path(common.file));
  FleetView view(console, list.devices, common.json, inspected ? inspected->size : 0);
  upgrade::ImageInfo image = inspected.value_or(upgrade::ImageInfo{Utf8Path(common.file)});
  upgrade::FleetOptions options;
  options.parallel = args.parallel;
  options.retries = args.retries;
  options.reboot = common.reboot;
  options.back_off = hooks.back_off;
  options.limits = limits;
  upgrade::FleetBatch batch(list.devices, image, options, &view);

  auto finish = [&](const upgrade::FleetReport& report) {
    view.Clear();
    const upgrade::FleetCounts counts = report.Counts();
    bool written = true;
    if (!args.report.empty())
      written = upgrade::WriteFileAtomically(report_path, upgrade::ReportJson(report));
    // Through the view: after a second interrupt the batch's threads may still be writing.
    view.JsonLine(SummaryJson(counts));
    view.Say(SummaryLine(counts));
    if (!written) view.Say("remote-upgrade-cli: the report could not be written to " + args.report);
    return counts.upgraded == static_cast<int>(report.devices.size()) && written ? kSucceeded
                                                                                 : kFailed;
  };

  if (!inspected) {
    // Every device would fail at the first step: say it once, send nothing.
    view.Say(std::string(upgrade::kOpenFileFailed) + ": " + common.file);
    upgrade::FleetReport report = batch.Report();
    report.ended = report.started = std::chrono::system_clock::now();
    return finish(report);
  }
  view.Say("image " + common.file + ": " + std::to_string(image.size) + " bytes, SHA-256 " +
           net::ToHex(image.sha256));
  view.JsonLine({{"event", "image"},
                 {"path", common.file},
                 {"size", image.size},
                 {"sha256", net::ToHex(image.sha256)}});
  view.Say(std::to_string(list.devices.size()) + " devices, at most " +
           std::to_string(std::min<std::size_t>(list.devices.size(),
                                                static_cast<std::size_t>(args.parallel))) +
           " at once" + (args.retries > 0 ? ", retries " + std::to_string(args.retries) : ""));

  std::function<int()> interrupts = hooks.interrupts;
  if (!interrupts) {
    CatchInterrupts();
    interrupts = InterruptCount;
  }

  bool interrupted = false;
  upgrade::RunWithTicks(batch, kRedraw, [&] {
    const int count = interrupts();
    if (count >= 1 && !interrupted) {
      interrupted = true;
      batch.Interrupt();
      view.Say(
          "interrupted: no further device starts, uploads stop, devices already applying the "
          "image are followed to their end (interrupt again to leave at once)");
    }
    if (count >= 2) {
      // Leave now, with what is known: the report still gets written.
      const int status = finish(batch.Report());
      std::cout.flush();
      std::cerr.flush();
      std::_Exit(status == kSucceeded ? kFailed : status);
    }
    view.Redraw(batch.Snapshot());
  });
  return finish(batch.Report());
}

}  // namespace cli
