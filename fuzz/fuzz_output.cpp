// The command line's output writer: whatever bytes a file name, a device list or a device's
// message holds, every JSON line of --json and the report must parse as JSON (UTF-8 included).
// The input is cut at NUL bytes into the image's name, a device's address, its message and
// the report's name.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/batch_view.h"
#include "cli/output.h"
#include "cli/report.h"
#include "upgrade/atomic_file.h"
#include "upgrade/csv.h"
#include "upgrade/fleet_progress.h"
#include "upgrade/fleet_report.h"
#include "upgrade/text_formats.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Parses(std::string_view text) { return nlohmann::json::accept(text.begin(), text.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(4);
  std::size_t part = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && part + 1 < parts.size()) {
      ++part;
    } else {
      parts[part] += static_cast<char>(data[i]);
    }
  }
  const std::string& path = parts[0];
  const std::vector<upgrade::FleetDevice> devices = {{parts[1], "6258", "u", "p", 0},
                                                     {"127.0.0.1", "1", "u", "p", 0}};
  upgrade::FleetReport report;
  report.image.path = path;
  report.devices = devices;
  report.records = {
      {upgrade::DeviceOutcome::kFailed,
       parts[2],
       parts[1] + ": " + parts[2],
       {},
       1,
       0.5,
       1.25,
       false,
       false,
       {},
       {},
       {},
       {}},
      {upgrade::DeviceOutcome::kUpgraded, {}, {}, {}, 1, 0, 0, true, true, {}, {}, {}, {}}};
  Check(Parses(upgrade::ReportJson(report, {})));
  Check(Parses(upgrade::ReportJson(report, path + ": " + parts[2])));

  // Both views, as --json gives them, one JSON object per line.
  for (const bool fleet : {false, true}) {
    std::ostringstream out;
    std::ostringstream err;
    {
      cli::Output output(out, err);
      cli::ViewSettings settings;
      settings.json = true;
      settings.image = path;
      settings.report = parts[3];
      const auto view = fleet ? cli::MakeFleetView(output, settings, devices)
                              : cli::MakeSingleView(output, settings);
      upgrade::Failure image(upgrade::Step::kOpenFile, upgrade::Cause::kSystem, path);
      image.reason = parts[2];
      view->ImageFailed(image);
      view->Started({report.image, true, true, devices.size(), 0});
      view->DeviceStarted(0, 1);
      view->UploadProgress(0, 50);
      upgrade::Failure run(upgrade::Step::kLogin, upgrade::Cause::kSystem, path);
      run.reason = parts[2];
      view->RunFailed(0, upgrade::Failed(run));
      view->Halted(upgrade::Halt::CanaryFailed(parts[2]));
      view->DeviceFinished(0, report.records[0]);
      view->Finished(report, false);
    }
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) Check(Parses(line));
  }
  return 0;
}
