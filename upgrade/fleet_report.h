// A fleet's report as files for others to read: the JSON report that scripts take (its field
// names are a contract), a CSV of the same devices for spreadsheets, and the checks and the
// atomic write every front end uses for them; and the live totals every view of a batch shows.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "upgrade/fleet_batch.h"

namespace upgrade {

// The report as JSON text, two-space indented, ending with a newline. `image_problem` is why the
// image could not be sent (the report then names the error instead of a size and a digest).
std::string ReportJson(const FleetReport& report, const std::string& image_problem = {});

// The devices of the report as CSV: UTF-8 with a byte-order mark (spreadsheet programs then show
// Chinese), a header row, one row per device with the report's device fields, CRLF line ends.
std::string ReportCsv(const FleetReport& report);

// One CSV cell: quoted when it holds a separator, a quote or a line break.
std::string CsvCell(const std::string& text);

// "ipc" or "dsp", as the report and the device lists write a target.
std::string TargetName(std::uint32_t target);

// Whether a report could be written at `path`, tried without touching a file of that name: found
// out before the devices are upgraded rather than after.
bool CanWriteReport(const std::filesystem::path& path);

// Writes `text` beside `path` and renames it over, so that a crash leaves the old file or the
// new one, never half of one.
bool WriteFileAtomically(const std::filesystem::path& path, const std::string& text);

// The batch as it stands, from its devices' status.
struct FleetProgress {
  int in_work = 0;         // between their first connection and their end, back-offs included
  int waiting = 0;         // not yet started
  double bytes_per_s = 0;  // of every upload in progress together
  // At the present rate, for what is still to upload; nothing while nothing is uploading.
  std::optional<double> upload_seconds_left;
};
FleetProgress Progress(const std::vector<DeviceStatus>& status, std::int64_t image_size);

// Runs `batch` to its end on a thread of its own and calls `tick` on this thread every `period`
// meanwhile, for a view to redraw. Without a thread to spare the batch runs here, unseen, after
// `running_here` (when given) has had its say, so that a caller can watch from the events.
void RunWithTicks(FleetBatch& batch, std::chrono::milliseconds period,
                  const std::function<void()>& tick,
                  const std::function<void()>& running_here = {});

// "1:05", "1:02:05": a duration as a clock shows it.
std::string ClockText(double seconds);
// "12.3 MiB/s".
std::string RateText(double bytes_per_s);

}  // namespace upgrade
