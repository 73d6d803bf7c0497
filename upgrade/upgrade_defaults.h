// The initial values every front end offers: the device as it leaves the factory.
#pragma once

#include <string>
#include <string_view>

namespace upgrade {

// The device's factory address. Only a default for the technician to change; tests never
// connect to it.
inline constexpr std::string_view kFactoryAddress = "192.168.1.100";
inline constexpr std::string_view kDefaultPort = "6258";
inline constexpr std::string_view kDefaultUser = "admin";

// The factory password, a build setting (REMOTE_UPGRADE_DEFAULT_PASSWORD) rather than a
// literal in the sources. Never print it.
std::string DefaultPassword();

}  // namespace upgrade
