#include <cstdlib>

#include "net/user_files.h"

namespace net {

std::optional<std::filesystem::path> PathFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> UserDataFolder() {
  // The XDG base directory rules: a relative XDG_DATA_HOME is invalid and is ignored.
  if (auto data = PathFromEnvironment("XDG_DATA_HOME"); data && data->is_absolute())
    return *data / "remote-upgrade";
  if (auto home = PathFromEnvironment("HOME"); home && home->is_absolute())
    return *home / ".local" / "share" / "remote-upgrade";
  return std::nullopt;
}

}  // namespace net
