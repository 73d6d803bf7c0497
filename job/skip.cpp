#include "job/skip.h"

#include "history/history.h"
#include "net/socket.h"
#include "upgrade/fleet_report.h"

namespace job {
namespace {

// Why a device whose latest record is `latest` is upgraded again.
std::string WhyNot(const history::Record& latest, const std::string& sha256) {
  const std::string when = latest.started.substr(0, 10);
  if (latest.outcome != "upgraded" && latest.outcome != "restarted")
    return "its latest record is " + latest.outcome + " (" + when + ")";
  if (latest.sha256 != sha256)
    return "its latest upgrade is another image: " + latest.image + " (" + when + ")";
  return "it did not come back after its restart (" + when + ")";
}

}  // namespace

std::optional<std::vector<std::optional<history::Record>>> LatestRecords(
    const std::filesystem::path& history_file, const std::vector<upgrade::FleetDevice>& devices,
    std::string& error) {
  const std::unique_ptr<history::Store> store = history::Store::OpenReadOnly(history_file, error);
  if (!store) return std::nullopt;
  std::vector<history::DeviceKey> keys;
  keys.reserve(devices.size());
  for (const upgrade::FleetDevice& device : devices) {
    // The history names a port by its number: "06258" in a list is 6258 there.
    keys.push_back({device.address, net::ParsePort(device.port).value_or(0),
                    upgrade::TargetName(device.target)});
  }
  return store->Latest(keys, error);
}

std::optional<std::vector<Verdict>> DecideSkips(const std::filesystem::path& history_file,
                                                const std::vector<upgrade::FleetDevice>& devices,
                                                const std::string& sha256, std::string& error) {
  const auto latest = LatestRecords(history_file, devices, error);
  if (!latest) return std::nullopt;
  std::vector<Verdict> verdicts(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::optional<history::Record>& record = (*latest)[i];
    if (record) verdicts[i].latest = record->started;
    if (!record) {
      verdicts[i].reason = "no record of it in the history";
    } else if (history::RunsImage(*record, sha256)) {
      verdicts[i].skip = true;
      verdicts[i].reason = kAlreadyUpgraded;
    } else {
      verdicts[i].reason = WhyNot(*record, sha256);
    }
  }
  return verdicts;
}

}  // namespace job
