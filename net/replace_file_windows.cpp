#include <windows.h>

#include <algorithm>

#include "net/replace_file.h"

namespace net {
namespace {

FileFault FaultOf(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return FileFault::kNone;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return FileFault::kExists;
    // Windows says "access denied" for a file another program holds open (a spreadsheet showing
    // the last export) as well as for a read-only one.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return FileFault::kDenied;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return FileFault::kNoFolder;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return FileFault::kDiskFull;
    default:
      return FileFault::kOther;
  }
}

}  // namespace

FileFault CreateNewFile(const std::filesystem::path& path, std::string_view text) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FaultOf(::GetLastError());
  DWORD error = ERROR_SUCCESS;
  for (std::size_t done = 0; error == ERROR_SUCCESS && done < text.size();) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    if (!::WriteFile(file, text.data() + done, chunk, &n, nullptr))
      error = ::GetLastError();
    else if (n == 0)
      error = ERROR_WRITE_FAULT;
    done += n;
  }
  if (!::FlushFileBuffers(file) && error == ERROR_SUCCESS) error = ::GetLastError();
  if (!::CloseHandle(file) && error == ERROR_SUCCESS) error = ::GetLastError();
  if (error != ERROR_SUCCESS) ::DeleteFileW(path.c_str());
  return FaultOf(error);
}

// Windows has no folder to sync: MOVEFILE_WRITE_THROUGH returns once the move is on disk.
FileFault RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return FileFault::kNone;
  return FaultOf(::GetLastError());
}

}  // namespace net
