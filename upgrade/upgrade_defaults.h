// The initial values and the limits every front end offers: the device as it leaves the
// factory, and how many devices a batch takes on at once and how often it tries again. The
// command line's help and checks, both windows' spin boxes and messages, and the Ansible
// modules' options come from here (the modules' by a test that compares them).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/upgrade_protocol.h"

namespace upgrade {

// The device's factory address. Only a default for the technician to change; tests never
// connect to it.
inline constexpr std::string_view kFactoryAddress = "192.168.1.100";
inline constexpr std::string_view kDefaultPort = "6258";
inline constexpr std::string_view kDefaultUser = "admin";
inline constexpr std::uint32_t kDefaultTarget = protocol::TARGET_IPC;

// A number with its bounds and the value it starts with.
struct Limit {
  int min;
  int max;
  int initial;
  constexpr bool Holds(int value) const { return value >= min && value <= max; }
};

// Devices in work at once: one thread and one connection each, so a site's network and the
// machine's threads set the top.
inline constexpr Limit kParallel{1, 256, 8};
// Further attempts for a device that failed before it took the start command; more than a few
// only delays telling the technician what is wrong.
inline constexpr Limit kRetries{0, 10, 0};
// A device's port: 0 is nobody's, so connecting to it can only fail.
inline constexpr Limit kPort{1, 65535, 6258};
// Canary devices that go first (none unless asked): more than any fleet holds is a mistake.
inline constexpr Limit kCanary{1, 1 << 20, 0};
// Seconds a restarted device is watched until it is back: a device still away after a day is
// not coming back by itself.
inline constexpr Limit kVerifyReturn{1, 24 * 60 * 60, 300};

// The longest a device waits between two chunks of its upload when a bandwidth budget is shared:
// a device closes a connection on which nothing arrives for longer than a few seconds, so a
// rate too low to feed every upload in work lets fewer upload at once instead, and a rate that
// cannot send one chunk in this time is refused.
inline constexpr std::chrono::seconds kMaxChunkGap{5};
// While a batch waits for its maintenance window it reads the wall clock again at least this
// often: the clock may be stepped (NTP, a person) or the local time jump at a daylight-saving
// change, and either can open the window at any moment.
inline constexpr std::chrono::seconds kClockRecheck{1};

// Records a history listing shows at most (--limit): any count at all.
inline constexpr Limit kHistoryLimit{1, 2147483647, 0};

// "1 to 256": a limit as every message about it says it.
std::string RangeText(const Limit& limit);
// A whole number within `limit`, in decimal digits alone (no sign, fraction or exponent: "1.5"
// is not taken as 1); nothing otherwise.
std::optional<int> ParseWhole(std::string_view text, const Limit& limit);

// A device's port as the user wrote it, decimal digits within kPort, leading zeros allowed and
// dropped: "06258" is 6258, so that one port is one device in every view, report and the
// history. Nothing for anything else.
std::optional<std::string> PortText(std::string_view text);

// The factory password, a build setting (REMOTE_UPGRADE_DEFAULT_PASSWORD) rather than a
// literal in the sources. Never print it.
std::string DefaultPassword();

}  // namespace upgrade
