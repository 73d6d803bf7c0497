// After a device confirmed the restart command: did it really restart, and did it come back?
// The protocol has no version query, but a restart shows: the device goes away (connections
// refused or unanswered) and comes back (a connection accepted, then a login). It is watched with
// plain connects, never logins, until it has gone, so that no account sees a stream of logins;
// one login then proves it is back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "protocol/device_client.h"
#include "upgrade/upgrade_run.h"

namespace upgrade {

// The messages of a restart that did not happen as it should (UTF-8), as every front end shows
// them. Neither leads to a retry: the device took the start command long before.
inline constexpr std::string_view kNotRestarted = "设备未重启";       // still runs the old software
inline constexpr std::string_view kNotReturned = "设备重启后未恢复";  // went away, never came back

struct ReturnCheck {
  enum class Result { kReturned, kNeverLeft, kNeverBack, kStopped };
  Result result = Result::kStopped;
  // From the restart command's reply to the login accepted, or how long the device was watched.
  double seconds = 0;
  // For a failure: the message above and where and what happened.
  RunFailure failure;
};

struct ReturnLimits {
  std::chrono::milliseconds whole{300'000};  // for the whole check, from the restart's reply
  std::chrono::milliseconds probe_every{500};
  net::Duration probe_connect{1000};  // a connect not answered within this counts as gone
};

// Watches the device of `settings` from `replied` (when the restart command's reply came) on.
// `stop` (may be null) ends the watch at once with kStopped, a connect or login in progress
// included. Every connect and login ends by `return_limits.whole`, whatever answers the port.
ReturnCheck WatchReturn(const UpgradeSettings& settings, const ReturnLimits& return_limits,
                        const protocol::ClientLimits& limits, StopSource* stop,
                        std::chrono::steady_clock::time_point replied);

}  // namespace upgrade
