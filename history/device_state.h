// What one device is, against one image, by its records in the history: the one rule every
// reader takes (the skip decision, `history --not-image` and `--not-restarted`, the history
// windows' filter, `status`). Nothing else decides from a record what a device runs.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/history.h"

namespace history {

// The names in StateName are a contract (`--json`, the CSV, `status`).
enum class State {
  kRunning,          // applied, restarted, seen back after the restart
  kRestarted,        // applied, restart confirmed, its return not watched
  kAwaitingRestart,  // applied, not restarted (not asked, refused or unanswered)
  kUnverified,       // applied, restart confirmed, the watch stopped before it was back
  kDidNotRestart,    // the watch: the device never went away
  kNotBack,          // the watch: it went away and never came back
  kFailed,           // the latest attempt with the image failed
  kInterrupted,      // ... was interrupted before the device was told to apply it
  kUnknown,          // ... ended while the device was applying it
  kOtherImage,       // the latest image applied to the device is another one
  kNever,            // no attempt with the image
};

// "running", "restarted", "awaiting-restart", "unverified", "did-not-restart", "not-back",
// "failed", "interrupted", "unknown", "other-image", "never".
std::string_view StateName(State state);

// The device runs the image, as far as anybody can know: running, or restarted unwatched.
bool RunsIt(State state);
// Nothing is left to do with the image but, perhaps, a restart: what --skip-upgraded leaves out.
bool Done(State state);

struct DeviceState {
  State state = State::kNever;
  // The record the state comes from (for other-image, the other image's): its image as given,
  // its SHA-256, and when it ended (ISO 8601, UTC) as "since"; empty for never.
  std::string image;
  std::string sha256;
  std::string since;
  std::string upgraded_at;   // when the upgrade that applied the image ended; empty if none did
  std::string restarted_at;  // when the record that confirmed its restart ended; else empty
  std::optional<double> returned_after;  // seconds from the restart to the device back
  // Every attempt with the image since it was last applied before (so a job retried over
  // several nights counts them all).
  int attempts = 0;
  std::optional<std::string> message;  // the failed step
  std::optional<std::string> detail;   // its cause
};

// Whether a record was written by the `restart` command rather than by an upgrade. Restarts
// alone ask for a restart before anything else happens and upload nothing; an upgrade asks for
// one only once its image is applied, which its record then says ("upgraded", or the watch's
// failure after an upload).
bool IsRestartRecord(const Record& record);

// A device's records fed newest first (one device; "skipped" ones are ignored), until Take says
// that nothing older can change the state.
class StateFold {
 public:
  // `sha256` of the image (64 hex digits, any case); empty: the image of the first record
  // taken, which is what a device was last tried with.
  explicit StateFold(std::string_view sha256);

  // False once the state is settled: older records need not be read.
  bool Take(const Record& record);
  DeviceState Result() const;

 private:
  bool Ours(const Record& record) const;
  void Decide(const Record& record);

  std::string sha256_;
  bool settled_ = false;
  bool decided_ = false;  // the upgrade record the state stands on has been found
  DeviceState state_;
  std::vector<Record> restarts_;  // of this image, newer than any upgrade taken, newest first
};

// The state of one device from its records, newest first.
DeviceState StateOf(const std::vector<Record>& newest_first, std::string_view sha256);

// Per key, in the same order, the device's state against the image with `sha256`. Nothing,
// and `error`, when the history cannot be read.
std::optional<std::vector<DeviceState>> StatesOf(Store& store, const std::vector<DeviceKey>& keys,
                                                 std::string_view sha256, std::string& error);

// Each device's latest record (Filter's address, port and time bounds apply; its image,
// outcomes, limit and `latest` do not), newest first as Query orders them, with its state
// against `sha256` (empty: the image of each one's latest record). `each` returns false to
// stop. False, and `error`, when the history cannot be read.
bool EachDeviceState(Store& store, const Filter& filter, std::string_view sha256,
                     const std::function<bool(const Record&, const DeviceState&)>& each,
                     std::string& error);

}  // namespace history
