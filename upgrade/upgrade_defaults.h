// The initial values and the limits every front end offers: the device as it leaves the
// factory, and how many devices a batch takes on at once and how often it tries again. The
// command line's help and checks, both windows' spin boxes and messages, and the Ansible
// modules' options come from here (the modules' by a test that compares them).
#pragma once

#include <cstdint>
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

// The factory password, a build setting (REMOTE_UPGRADE_DEFAULT_PASSWORD) rather than a
// literal in the sources. Never print it.
std::string DefaultPassword();

}  // namespace upgrade
