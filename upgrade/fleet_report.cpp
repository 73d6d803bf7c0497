#include "upgrade/fleet_report.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>
#include <thread>

#include "net/replace_file.h"
#include "net/socket.h"

namespace upgrade {
namespace {

using nlohmann::ordered_json;

// UTC from the calendar's own arithmetic (days to civil date), so that any thread may call it:
// gmtime shares one buffer between threads.
std::string Iso8601(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count();
  long long days = millis / 86'400'000;
  long long rest = millis % 86'400'000;
  if (rest < 0) {
    rest += 86'400'000;
    --days;
  }
  const year_month_day date{sys_days{std::chrono::days{days}}};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), rest / 3'600'000, rest / 60'000 % 60,
                rest / 1000 % 60, rest % 1000);
  return text;
}

double Round3(double value) { return std::round(value * 1000) / 1000; }

int PortNumber(const std::string& port) { return net::ParsePort(port).value_or(0); }

std::string Decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", Round3(value));
  return text;
}

}  // namespace

std::string CsvCell(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

FleetProgress Progress(const std::vector<DeviceStatus>& status, std::int64_t image_size) {
  FleetProgress progress;
  double bytes_left = 0;
  const auto size = static_cast<double>(image_size);
  for (const DeviceStatus& device : status) {
    switch (device.phase) {
      case DevicePhase::kWaiting:
        ++progress.waiting;
        bytes_left += size;
        break;
      case DevicePhase::kDone:
        break;
      default:
        ++progress.in_work;
        progress.bytes_per_s += device.upload_bytes_per_s;
        if (device.phase <= DevicePhase::kUploading) {
          bytes_left += size * (100 - device.upload_percent) / 100;
        }
    }
  }
  if (progress.bytes_per_s > 0) progress.upload_seconds_left = bytes_left / progress.bytes_per_s;
  return progress;
}

void RunWithTicks(FleetBatch& batch, std::chrono::milliseconds period,
                  const std::function<void()>& tick, const std::function<void()>& running_here) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread runner;
  try {
    runner = std::thread([&] {
      batch.Run();
      std::lock_guard lock(mutex);
      done = true;
      ended.notify_all();
    });
  } catch (const std::system_error&) {
    if (running_here) running_here();
    batch.Run();
    return;
  }
  for (;;) {
    {
      std::unique_lock lock(mutex);
      if (ended.wait_for(lock, period, [&] { return done; })) break;
    }
    tick();
  }
  runner.join();
}

std::string ClockText(double seconds) {
  const auto total = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

std::string RateText(double bytes_per_s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB/s", bytes_per_s / (1024 * 1024));
  return text;
}

std::string TargetName(std::uint32_t target) {
  return target == protocol::TARGET_DSP ? "dsp" : "ipc";
}

std::string ReportJson(const FleetReport& report, const std::string& image_problem) {
  const FleetCounts counts = report.Counts();
  ordered_json devices = ordered_json::array();
  for (std::size_t i = 0; i < report.devices.size(); ++i) {
    const FleetDevice& device = report.devices[i];
    const DeviceRecord& record = report.records[i];
    devices.push_back({
        {"address", device.address},
        {"port", PortNumber(device.port)},
        {"target", TargetName(device.target)},
        {"outcome", std::string(OutcomeName(record.outcome))},
        {"message", record.message.empty() ? ordered_json() : ordered_json(record.message)},
        {"detail", record.detail.empty() ? ordered_json() : ordered_json(record.detail)},
        {"attempts", record.attempts},
        {"upload_seconds", Round3(record.upload_seconds)},
        {"total_seconds", Round3(record.total_seconds)},
        {"restart_requested", record.restart_requested},
        {"restarted", record.restarted},
    });
  }
  ordered_json image = {{"path", PathText(report.image.path)}};
  if (image_problem.empty()) {
    image["size"] = report.image.size;
    image["sha256"] = net::ToHex(report.image.sha256);
  } else {
    // Never a made-up size or digest: the file could not be read.
    image["size"] = nullptr;
    image["sha256"] = nullptr;
    image["error"] = kOpenFileFailed;
    image["detail"] = image_problem;
  }
  const ordered_json json = {
      {"image", image},
      {"started", Iso8601(report.started)},
      {"ended", Iso8601(report.ended)},
      {"interrupted", report.interrupted},
      {"summary",
       {{"upgraded", counts.upgraded},
        {"failed", counts.failed},
        {"interrupted", counts.interrupted},
        {"not-started", counts.not_started},
        {"unknown", counts.unknown},
        {"skipped", counts.skipped}}},
      {"devices", devices},
  };
  // A file name that is not UTF-8 shows its stray bytes as U+FFFD instead of stopping the dump.
  return json.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::string ReportCsv(const FleetReport& report) {
  std::string text =
      "\xEF\xBB\xBF"
      "address,port,target,outcome,message,detail,attempts,upload_seconds,total_seconds,"
      "restart_requested,restarted\r\n";
  for (std::size_t i = 0; i < report.devices.size(); ++i) {
    const FleetDevice& device = report.devices[i];
    const DeviceRecord& record = report.records[i];
    text += CsvCell(device.address) + ',' + std::to_string(PortNumber(device.port)) + ',' +
            TargetName(device.target) + ',' + std::string(OutcomeName(record.outcome)) + ',' +
            CsvCell(record.message) + ',' + CsvCell(record.detail) + ',' +
            std::to_string(record.attempts) + ',' + Decimal(record.upload_seconds) + ',' +
            Decimal(record.total_seconds) + ',' + (record.restart_requested ? "true" : "false") +
            ',' + (record.restarted ? "true" : "false") + "\r\n";
  }
  return text;
}

namespace {

// A new file of our own beside `path` holding `text`, on disk; its name, or empty. Never a
// file someone else has (a FILE.tmp of the user's stays as it is).
std::filesystem::path CreateBeside(const std::filesystem::path& path, std::string_view text) {
  std::random_device random;
  for (int tries = 0; tries < 100; ++tries) {
    std::filesystem::path temporary = path;
    temporary += ".";
    temporary += std::to_string(random());
    temporary += ".tmp";
    switch (net::CreateNewFile(temporary, text)) {
      case net::NewFile::kWritten:
        return temporary;
      case net::NewFile::kExists:
        continue;
      case net::NewFile::kFailed:
        return {};
    }
  }
  return {};
}

}  // namespace

bool CanWriteReport(const std::filesystem::path& path) {
  const std::filesystem::path temporary = CreateBeside(path, {});
  std::error_code error;
  return !temporary.empty() && std::filesystem::remove(temporary, error);
}

bool WriteFileAtomically(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path temporary = CreateBeside(path, text);
  if (temporary.empty()) return false;
  if (net::RenameOver(temporary, path)) return true;
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  return false;
}

}  // namespace upgrade
