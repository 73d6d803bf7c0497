#include <windows.h>
// After windows.h.
#include <knownfolders.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "net/user_files.h"

namespace net {

std::optional<std::filesystem::path> PathFromEnvironment(const char* name) {
  std::wstring wide(name, name + std::char_traits<char>::length(name));  // ASCII names only
  const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size <= 1) return std::nullopt;
  std::vector<wchar_t> value(size);
  const DWORD length = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  return std::filesystem::path(std::wstring(value.data(), length));
}

std::optional<std::filesystem::path> UserDataFolder() {
  PWSTR folder = nullptr;
  // The folder is handed over even on failure, and must be freed either way.
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
  std::optional<std::filesystem::path> path;
  if (SUCCEEDED(result) && folder != nullptr)
    path = std::filesystem::path(folder) / L"Remote Upgrade";
  CoTaskMemFree(folder);
  return path;
}

}  // namespace net
