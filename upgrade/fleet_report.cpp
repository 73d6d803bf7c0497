/*
 * Turns a finished fleet report into JSON for scripts and CSV for spreadsheets. Both writers walk
 * devices and records in step by index and share the helpers for rounding, ports and target names,
 * so the same device reads alike in either. They differ in how they show absence: JSON writes
 * null, CSV leaves the cell blank but keeps its comma.
 */
#include "upgrade/fleet_report.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "net/socket.h"
#include "upgrade/csv.h"
#include "upgrade/text_formats.h"

namespace upgrade {
namespace {

using nlohmann::ordered_json;

// Rounds to thousandths: 1.23456 becomes 1234.56, then 1235, then 1.235.
double Round3(double value) { return std::round(value * 1000) / 1000; }

// A port that does not parse is reported as 0, so the field stays a number.
int PortNumber(const std::string& port) { return net::ParsePort(port).value_or(0); }

std::string Decimal(double value) { return FixedText(Round3(value), 3); }

}  // namespace

// Any value other than TARGET_DSP comes out as "ipc", unknown ones included.
std::string TargetName(std::uint32_t target) {
  return target == protocol::TARGET_DSP ? "dsp" : "ipc";
}

std::string ReportJson(const FleetReport& report, const std::string& image_problem) {
  const FleetCounts counts = report.Counts();
  ordered_json devices = ordered_json::array();
  for (std::size_t i = 0; i < report.devices.size(); ++i) {
    const FleetDevice& device = report.devices[i];
    // Paired by index with no bounds check: records must hold an entry for every device.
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
        {"returned", record.returned ? ordered_json(*record.returned) : ordered_json()},
        // How long it took to come back: null unless it did.
        {"return_seconds",
         record.returned == true ? ordered_json(Round3(record.return_seconds)) : ordered_json()},
    });
    // The failure's code, after everything scripts have always read: null without one.
    const std::optional<FailureCode> code =
        record.failure ? std::optional(CodeOf(*record.failure)) : std::nullopt;
    // Added through back(), so this must follow the push_back above; ordered_json keeps insertion
    // order, which puts both keys last in the device's object.
    devices.back()["cause"] = code ? ordered_json(code->cause) : ordered_json();
    devices.back()["cause_values"] = code ? ordered_json(code->values) : ordered_json();
  }
  // The double braces make an object with one key, not an array, so the keys below can be added by
  // name.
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
  ordered_json json = {
      {"image", image},
      {"started", IsoTime(report.started)},
      {"ended", IsoTime(report.ended)},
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
  // Unlike the null-valued fields, this key is absent altogether when the batch was not halted.
  if (report.halt) json["halted"] = HaltReason(*report.halt);
  // After everything scripts have always read.
  const auto text = [](const std::string& value) {
    // Both branches are spelled ordered_json to give the conditional one type; a
    // default-constructed one is null.
    return value.empty() ? ordered_json() : ordered_json(value);
  };
  json["tool_version"] = text(report.origin.tool_version);
  json["computer"] = text(report.origin.computer);
  json["user"] = text(report.origin.user);
  // A file name that is not UTF-8 shows its stray bytes as U+FFFD instead of stopping the dump.
  return json.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// Builds each row from four pieces that must add up to the header's 25 columns: 13 device cells, 2
// device times, 8 batch cells and 2 cause cells. Nothing checks the match, so a column added to
// the header needs its cell at the same position in the row, and in the blank branches too.
std::string ReportCsv(const FleetReport& report) {
  std::string text(kCsvByteOrderMark);
  text +=
      "address,port,target,outcome,message,detail,attempts,upload_seconds,total_seconds,"
      "restart_requested,restarted,returned,return_seconds,"
      "device_started,device_ended,image,size,sha256,batch_started,batch_ended,tool_version,"
      "computer,user,cause,cause_values";
  text += kCsvLineEnd;
  // The same on every row: a row cut out of the sheet still says what it belongs to.
  const bool image = !report.image.path.empty();
  // Eight cells joined by seven commas, with none at either end; the row loop supplies the commas
  // around them. Without an image path the first three cells stay blank, so no size of 0 or unset
  // digest is shown as if it were real.
  const std::string batch = CsvCell(image ? PathText(report.image.path) : std::string()) + ',' +
                            (image ? std::to_string(report.image.size) : std::string()) + ',' +
                            (image ? net::ToHex(report.image.sha256) : std::string()) + ',' +
                            IsoTime(report.started) + ',' + IsoTime(report.ended) + ',' +
                            CsvCell(report.origin.tool_version) + ',' +
                            CsvCell(report.origin.computer) + ',' + CsvCell(report.origin.user);
  for (std::size_t i = 0; i < report.devices.size(); ++i) {
    const FleetDevice& device = report.devices[i];
    const DeviceRecord& record = report.records[i];
    // Free text goes through CsvCell; numbers, booleans and fixed names are written as they are.
    // The returned cell has three states: true, false, or blank when no answer was recorded. The
    // piece ends with a comma, so the start time follows directly.
    text += CsvCell(device.address) + ',' + std::to_string(PortNumber(device.port)) + ',' +
            TargetName(device.target) + ',' + std::string(OutcomeName(record.outcome)) + ',' +
            CsvCell(record.message) + ',' + CsvCell(record.detail) + ',' +
            std::to_string(record.attempts) + ',' + Decimal(record.upload_seconds) + ',' +
            Decimal(record.total_seconds) + ',' + (record.restart_requested ? "true" : "false") +
            ',' + (record.restarted ? "true" : "false") + ',' +
            (record.returned ? (*record.returned ? "true" : "false") : "") + ',' +
            (record.returned == true ? Decimal(record.return_seconds) : "") + ',';
    // A device never contacted has no times of its own.
    if (record.attempts > 0)
      text += IsoTime(record.started) + ',' + IsoTime(record.ended);
    else
      text += ',';
    // For a device with no attempts the text now ends in two commas, and this third one closes the
    // second blank time cell before the image path.
    text += ',' + batch;
    if (record.failure) {
      const FailureCode code = CodeOf(*record.failure);
      text += ',' + CsvCell(code.cause) + ',' + CsvCell(code.values);
    } else {
      // Two commas stand for two blank cells, keeping the row as wide as one with a failure.
      text += ",,";
    }
    text += kCsvLineEnd;
  }
  return text;
}

}  // namespace upgrade
