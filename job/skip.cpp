/*
 * Turns the history file into one answer per device: its latest record, its state against an
 * image, or a verdict on leaving it out. Each query opens the store read-only, looks the devices
 * up by the keys KeysOf builds, and returns nothing when the store cannot be opened. DecideSkips
 * builds on DeviceStates and adds the wording from Reason.
 */
#include "job/skip.h"

#include "history/device_state.h"
#include "history/history.h"
#include "net/socket.h"
#include "upgrade/fleet_report.h"

namespace job {
namespace {

using history::State;

// One key per device, in the same order, because callers match the answers to devices by index. A
// port that does not parse becomes 0 rather than dropping the device, which would shift the ones
// after it.
std::vector<history::DeviceKey> KeysOf(const std::vector<upgrade::FleetDevice>& devices) {
  std::vector<history::DeviceKey> keys;
  keys.reserve(devices.size());
  for (const upgrade::FleetDevice& device : devices) {
    // The history names a port by its number: "06258" in a list is 6258 there.
    keys.push_back({device.address, net::ParsePort(device.port).value_or(0),
                    upgrade::TargetName(device.target)});
  }
  return keys;
}

// Why a device is left out, or upgraded again, by its state against the image.
std::string Reason(const history::DeviceState& state) {
  // The first ten characters of an ISO 8601 time are its date: "2024-05-01T08:30:00" gives "
  // (2024-05-01)". An empty `since` does not throw here, as substr accepts position 0 of an empty
  // string.
  const std::string when = " (" + state.since.substr(0, 10) + ")";
  switch (state.state) {
    case State::kRunning:
    case State::kRestarted:
      return std::string(kAlreadyUpgraded);
    case State::kAwaitingRestart:
      return std::string(kAwaitingRestart) + when;
    case State::kNever:
      return "no attempt with this image in the history";
    case State::kOtherImage:
      return "its latest upgrade is another image: " + state.image + when;
    case State::kUnverified:
      return "its return after the restart was not seen" + when;
    case State::kDidNotRestart:
      return "it did not restart" + when;
    case State::kNotBack:
      return "it did not come back after its restart" + when;
    // These three share the sentence after the switch, which names the state through StateName.
    case State::kFailed:
    case State::kInterrupted:
    case State::kUnknown:
      break;
  }
  return "its latest attempt with this image is " + std::string(history::StateName(state.state)) +
         when;
}

}  // namespace

std::optional<std::vector<std::optional<history::Record>>> LatestRecords(
    const std::filesystem::path& history_file, const std::vector<upgrade::FleetDevice>& devices,
    std::string& error) {
  const std::unique_ptr<history::Store> store = history::Store::OpenReadOnly(history_file, error);
  if (!store) return std::nullopt;
  return store->Latest(KeysOf(devices), error);
}

std::optional<std::vector<history::DeviceState>> DeviceStates(
    const std::filesystem::path& history_file, const std::vector<upgrade::FleetDevice>& devices,
    const std::string& sha256, std::string& error) {
  const std::unique_ptr<history::Store> store = history::Store::OpenReadOnly(history_file, error);
  if (!store) return std::nullopt;
  return history::StatesOf(*store, KeysOf(devices), sha256, error);
}

std::optional<std::vector<Verdict>> DecideSkips(const std::filesystem::path& history_file,
                                                const std::vector<upgrade::FleetDevice>& devices,
                                                const std::string& sha256, std::string& error) {
  const auto states = DeviceStates(history_file, devices, sha256, error);
  // An unreadable history gives no verdicts at all, so the caller can tell it from a history in
  // which no device is done.
  if (!states) return std::nullopt;
  std::vector<Verdict> verdicts(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const history::DeviceState& state = (*states)[i];
    verdicts[i].state = state.state;
    verdicts[i].judged = true;
    // history::Done alone decides the skip; Reason only words it, for devices left out and devices
    // upgraded alike.
    verdicts[i].skip = history::Done(state.state);
    verdicts[i].reason = Reason(state);
    verdicts[i].latest = state.since;
  }
  return verdicts;
}

}  // namespace job
