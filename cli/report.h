// The words and numbers the command line gives about a batch: one JSON writer for every event
// and the report, one duration format, one speed format, the summary and the failures' lines.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "upgrade/fleet_batch.h"
#include "upgrade/spoken_text.h"

namespace cli {

// One line of JSON, or an indented document; bytes that are not UTF-8 (a file name in another
// encoding) become U+FFFD, so that the output always parses.
std::string JsonText(const nlohmann::ordered_json& json, int indent = -1);

// "upgraded N, failed M, interrupted K, not started L" (then unknown and skipped devices, when
// there are any), and the same as a JSON event, which always has every count.
std::string SummaryLine(const upgrade::FleetCounts& counts,
                        upgrade::Language language = upgrade::Language::kEnglish);
nlohmann::ordered_json SummaryJson(const upgrade::FleetCounts& counts);

// Failed devices named after the summary, so they do not scroll away with hundreds of lines.
inline constexpr std::size_t kFailuresNamed = 20;

// "not upgraded:" and a line per device that failed or was interrupted, with its step's
// message: the first kFailuresNamed, then a count. Nothing when every device was upgraded or
// skipped.
std::vector<std::string> FailureLines(const upgrade::FleetReport& report, bool have_report,
                                      upgrade::Language language);

}  // namespace cli
