#include <windows.h>

#include <algorithm>

#include "net/replace_file.h"

namespace net {

NewFile CreateNewFile(const std::filesystem::path& path, std::string_view text) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return ::GetLastError() == ERROR_FILE_EXISTS ? NewFile::kExists : NewFile::kFailed;
  }
  bool written = true;
  for (std::size_t done = 0; written && done < text.size();) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    written = ::WriteFile(file, text.data() + done, chunk, &n, nullptr) && n > 0;
    done += n;
  }
  written = ::FlushFileBuffers(file) && written;
  written = ::CloseHandle(file) && written;
  if (!written) ::DeleteFileW(path.c_str());
  return written ? NewFile::kWritten : NewFile::kFailed;
}

// Windows has no folder to sync: MOVEFILE_WRITE_THROUGH returns once the move is on disk.
bool RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace net
