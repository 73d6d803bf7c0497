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
#include "upgrade/spoken_text.h"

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
// What a person reads: in English the contract's name itself; in Chinese the windows' words
// (已升级并已恢复, 已重启, 未重启, 未确认恢复, 重启未生效, 重启后未恢复, 失败, 已中断, 结果未知,
// 其他镜像, 未升级), which say "back" as the restart column and the watch's messages do (恢复).
std::string_view StateText(State state, upgrade::Language language);

// The device runs the image, as far as anybody can know: running, or restarted unwatched.
bool RunsIt(State state);
// Nothing is left to do with the image but, perhaps, a restart: what --skip-upgraded leaves out.
bool Done(State state);
// The image sits on the device, and it has neither been seen running it nor been lost: a
// restart may still move it on. Only these are worth a restart.
bool RestartMoves(State state);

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

// The state one upgrade's record leaves its device in against the record's own image, read
// alone (what the history windows show for each record). Nothing for a record that is no
// upgrade's attempt (skipped, not started, one of the `restart` command, an outcome this
// release does not know) or names no image.
std::optional<State> StateLeftBy(const Record& record);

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
