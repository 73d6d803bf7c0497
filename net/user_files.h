// Where a program keeps a user's own files, the system's way: found here so that the core never
// needs to know which system it runs on.
#pragma once

#include <filesystem>
#include <optional>

namespace net {

// An environment variable that names a file, in the system's own path form (on Windows read as
// UTF-16, so that a Chinese folder survives); nothing when it is unset or empty.
std::optional<std::filesystem::path> PathFromEnvironment(const char* name);

// This program's folder for a user's data, which may not exist yet:
// $XDG_DATA_HOME/remote-upgrade (~/.local/share/remote-upgrade when unset) on Linux,
// %LOCALAPPDATA%\Remote Upgrade on Windows. Nothing when the system names no such place.
std::optional<std::filesystem::path> UserDataFolder();

}  // namespace net
