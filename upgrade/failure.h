// A failure as a value, made where it happens: the step that failed, what happened and where,
// and the numbers that say how. Texts are made from it by the catalogue (spoken_text.h) in the
// reader's language; scripts read its English rendering and its code (FailureCode).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/socket.h"
#include "protocol/device_client.h"

namespace upgrade {

// The step that failed; each has one message (upgrade_run.h, return_watch.h).
enum class Step {
  kOpenFile,
  kLoginConnect,
  kLogin,
  kUpgradeConnect,
  kRequest,
  kSize,
  kReadFile,
  kSendFile,
  kStart,
  kUpgrade,
  kImageChanged,
  kStopped,
  kRestartNotConfirmed,
  kNotRestarted,
  kNotReturned,
};

// What happened, beyond the connection's own causes (protocol::ClientError::Cause, kept in
// `Failure::device`).
enum class Cause {
  kNone,     // a step's message alone
  kDevice,   // the connection says it: `device`
  kStopped,  // ended early by a stop
  kSystem,   // the system's own reason for a file: `reason`
  kNotRegularFile,
  kNoFileChosen,
  kCannotBeOpened,  // with the system's `reason` when it gave one
  kNoSuchFile,
  kFolder,
  kTooLarge,           // `bytes`, more than `limit` (the file check before a batch)
  kTooLargeForDevice,  // `bytes`, more than `limit` (the run's own measure)
  kSizeUnknown,
  kReadError,
  kShorterThanAnnounced,
  kChangedDuringUpload,
  kReadingFailed,        // the digest's read, before any device is contacted
  kChangedWhileRead,     // the same, the file written meanwhile
  kNoProgress,           // none within `within`
  kProgressValue,        // the device reported `value`, outside 0..100
  kStillAnswering,       // never left within `within`: no restart
  kGoneNotBack,          // left, not back within `within`
  kBackLoginRefused,     // back, and its login refused: `device`
  kAnswersWithoutLogin,  // answers again, its login failing as `device`, for `within`
};

struct Failure {
  Failure() = default;
  explicit Failure(Step step_failed, Cause what = Cause::kNone, std::string where = {})
      : step(step_failed), cause(what), place(std::move(where)) {}

  Step step = Step::kStopped;
  Cause cause = Cause::kNone;
  std::string place;             // "127.0.0.1:6258" or a file as PathText says it; may be empty
  protocol::ClientError device;  // kDevice, kBackLoginRefused, kAnswersWithoutLogin
  std::int64_t value = 0;        // bytes (kTooLarge*), a progress value
  std::int64_t limit = 0;        // bytes (kTooLarge*)
  net::Duration within{0};       // kNoProgress, kStillAnswering, kGoneNotBack, ...
  std::string reason;            // kSystem, kCannotBeOpened: as the system says it, in English

  friend bool operator==(const Failure&, const Failure&) = default;
};

// The same with the place given: a failure at a device or of a file.
Failure FailureAt(Step step, std::string place, const protocol::ClientError& device);
Failure FailureAt(Step step, std::string place, Cause cause);

// The failure's code for records: a stable name of its cause ("refused", "no_such_file", ...)
// and the numbers it needs to be said again ("code=16385", "bytes=3 limit=2"; empty when it
// needs none). The step is the record's message and the place begins its detail.
struct FailureCode {
  std::string cause;
  std::string values;
};
FailureCode CodeOf(const Failure& failure);

// A failure again from a record's message, code and English detail; nothing when they do not
// fit together (a record of an older release has no code, or a code of a newer one).
std::optional<Failure> FailureFromCode(std::string_view message, const FailureCode& code,
                                       std::string_view detail);

}  // namespace upgrade
