// A fleet's report as files for others to read: the JSON report that scripts take (its field
// names are a contract) and a CSV of the same devices for spreadsheets.
#pragma once

#include <cstdint>
#include <string>

#include "upgrade/fleet_batch.h"

namespace upgrade {

// The report as JSON text, two-space indented, ending with a newline. `image_problem` is why the
// image could not be sent (the report then names the error instead of a size and a digest).
std::string ReportJson(const FleetReport& report, const std::string& image_problem = {});

// The devices of the report as CSV: UTF-8 with a byte-order mark (spreadsheet programs then show
// Chinese), a header row, one row per device with the report's device fields, CRLF line ends.
// After them, in columns of their own so that a reader of the first ones never notices, what a
// record to sign needs: the device's own start and end, and on every row the batch's image, its
// start and end, and who ran it (the tool's version, the computer, the user).
std::string ReportCsv(const FleetReport& report);

// "ipc" or "dsp", as the report and the device lists write a target.
std::string TargetName(std::uint32_t target);

}  // namespace upgrade
