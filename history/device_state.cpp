#include "history/device_state.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "upgrade/return_watch.h"

namespace history {
namespace {

std::string Lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool IsSha256(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == text.npos;
}

// The image reached the device: it reported 100, or it was restarted after that and the watch
// then failed (an upgrade's record fails there only after the image was applied).
bool Applied(const Record& record) {
  return record.outcome == "upgraded" || (record.outcome == "failed" && record.restarted);
}

// Where the restart watch ended with the device not seen back, which of its ends it was.
State NotSeenBack(const Record& record) {
  if (record.outcome == "interrupted") return State::kUnverified;
  if (!record.message || record.message->empty()) return State::kUnverified;  // the watch stopped
  if (*record.message == upgrade::kNotRestarted) return State::kDidNotRestart;
  return State::kNotBack;
}

// What a confirmed restart in `record` makes of the device.
State AfterRestart(const Record& record) {
  if (record.outcome == "interrupted") return State::kUnverified;
  if (!record.returned) return State::kRestarted;
  return *record.returned ? State::kRunning : NotSeenBack(record);
}

}  // namespace

std::string_view StateName(State state) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "running",  "restarted", "awaiting-restart", "unverified", "did-not-restart",
      "not-back", "failed",    "interrupted",      "unknown",    "other-image",
      "never"};
  return kNames[static_cast<std::size_t>(state)];
}

std::string_view StateText(State state, upgrade::Language language) {
  if (language == upgrade::Language::kEnglish) return StateName(state);
  static constexpr std::array<std::string_view, 11> kWords = {
      "已升级并已恢复", "已重启", "未重启",   "未确认恢复", "重启未生效", "重启后未恢复",
      "失败",           "已中断", "结果未知", "其他镜像",   "未升级"};
  return kWords[static_cast<std::size_t>(state)];
}

bool RunsIt(State state) { return state == State::kRunning || state == State::kRestarted; }

bool Done(State state) { return RunsIt(state) || state == State::kAwaitingRestart; }

bool RestartMoves(State state) {
  return state == State::kAwaitingRestart || state == State::kRestarted ||
         state == State::kUnverified || state == State::kDidNotRestart;
}

bool IsRestartRecord(const Record& record) {
  if (record.outcome == "restarted") return true;
  return record.restart_requested && record.outcome != "upgraded" && record.upload_seconds == 0;
}

StateFold::StateFold(std::string_view sha256) : sha256_(Lowercase(sha256)) {}

bool StateFold::Ours(const Record& record) const { return Lowercase(record.sha256) == sha256_; }

bool StateFold::Take(const Record& record) {
  if (settled_) return false;
  if (record.outcome == "skipped") return true;  // never contacted: says nothing of the device
  if (sha256_.empty()) sha256_ = Lowercase(record.sha256);
  if (!IsSha256(sha256_)) {
    settled_ = true;  // no image to hold the device against: never
    return false;
  }
  if (IsRestartRecord(record)) {
    // Only a restart after the upgrade it completes can move that upgrade on.
    if (!decided_ && Ours(record)) restarts_.push_back(record);
    return true;
  }
  if (decided_) {
    // Earlier tries of the same image, back to the last time it (or another) was applied.
    if (Ours(record) && !Applied(record) && record.outcome != "unknown") {
      state_.attempts += record.attempts;
      return true;
    }
    settled_ = true;
    return false;
  }
  if (Ours(record)) {
    Decide(record);
    return true;
  }
  // Another image: a try of it that never reached the device changed nothing there; one that
  // did (or may have) put that image on it.
  if (!Applied(record) && record.outcome != "unknown") return true;
  state_ = DeviceState{};
  state_.state = State::kOtherImage;
  state_.image = record.image;
  state_.sha256 = record.sha256;
  state_.since = record.ended;
  settled_ = true;
  return false;
}

void StateFold::Decide(const Record& upgrade) {
  decided_ = true;
  DeviceState& s = state_;
  s.image = upgrade.image;
  s.sha256 = upgrade.sha256;
  s.since = upgrade.ended;
  s.attempts = upgrade.attempts;
  s.message = upgrade.message;
  s.detail = upgrade.detail;
  if (upgrade.outcome == "upgraded") {
    s.upgraded_at = upgrade.ended;
    s.state = upgrade.restarted ? AfterRestart(upgrade) : State::kAwaitingRestart;
  } else if (upgrade.outcome == "failed" && upgrade.restarted) {
    s.upgraded_at = upgrade.ended;
    s.state = NotSeenBack(upgrade);
  } else if (upgrade.outcome == "failed") {
    s.state = State::kFailed;
  } else if (upgrade.outcome == "interrupted") {
    s.state = State::kInterrupted;
  } else {
    s.state = State::kUnknown;
  }
  if (upgrade.restarted) s.restarted_at = upgrade.ended;
  if (upgrade.returned == true) s.returned_after = upgrade.return_seconds;

  // The restarts done since, oldest first: each moves the state on only while the image sits
  // on the device waiting to be seen running. A restart of a device whose upgrade failed, or
  // of one already running or lost, changes nothing it says.
  for (auto restart = restarts_.rbegin(); restart != restarts_.rend(); ++restart) {
    if (!RestartMoves(s.state) || !restart->restarted) continue;
    s.state = AfterRestart(*restart);
    s.since = restart->ended;
    s.restarted_at = restart->ended;
    s.returned_after.reset();
    if (restart->returned == true) s.returned_after = restart->return_seconds;
    s.message = restart->message;
    s.detail = restart->detail;
  }
  restarts_.clear();
}

DeviceState StateFold::Result() const { return state_; }

std::optional<State> StateLeftBy(const Record& record) {
  // An outcome of another tool's, like skipped or not started, says nothing of what the device
  // has.
  constexpr std::string_view kAttempts[] = {"upgraded", "failed", "interrupted", "unknown"};
  if (std::find(std::begin(kAttempts), std::end(kAttempts), record.outcome) == std::end(kAttempts))
    return std::nullopt;
  if (IsRestartRecord(record) || !IsSha256(record.sha256)) return std::nullopt;
  StateFold fold(record.sha256);
  fold.Take(record);
  return fold.Result().state;
}

DeviceState StateOf(const std::vector<Record>& newest_first, std::string_view sha256) {
  StateFold fold(sha256);
  for (const Record& record : newest_first)
    if (!fold.Take(record)) break;
  return fold.Result();
}

std::optional<std::vector<DeviceState>> StatesOf(Store& store, const std::vector<DeviceKey>& keys,
                                                 std::string_view sha256, std::string& error) {
  std::vector<StateFold> folds(keys.size(), StateFold(sha256));
  if (!store.EachOfDevices(
          keys,
          [&](std::size_t device, const Record& record) { return folds[device].Take(record); },
          error))
    return std::nullopt;
  std::vector<DeviceState> states;
  states.reserve(folds.size());
  for (const StateFold& fold : folds) states.push_back(fold.Result());
  return states;
}

bool EachDeviceState(Store& store, const Filter& filter, std::string_view sha256,
                     const std::function<bool(const Record&, const DeviceState&)>& each,
                     std::string& error) {
  Filter every = filter;
  every.image.reset();
  every.outcomes.clear();
  every.limit.reset();
  every.latest = false;
  struct Device {
    Record latest;
    StateFold fold;
  };
  std::vector<Device> devices;  // in the order of their latest records
  std::unordered_map<std::string, std::size_t> places;
  std::string key;
  const bool read = store.Query(
      every,
      [&](const Record& record) {
        if (record.outcome == "skipped") return true;
        key = record.address;
        key += '\0';
        key += std::to_string(record.port);
        key += '\0';
        key += record.target;
        const auto [place, added] = places.emplace(key, devices.size());
        if (added) devices.push_back({record, StateFold(sha256)});
        devices[place->second].fold.Take(record);
        return true;
      },
      error);
  if (!read) return false;
  for (const Device& device : devices)
    if (!each(device.latest, device.fold.Result())) break;
  return true;
}

}  // namespace history
