/*
 * Reads a file's stamp through a handle opened for attributes only, so the file's contents are
 * never read. Both times stay in the system's 100 ns units.
 */
#include <windows.h>

#include "net/file_stamp.h"

namespace net {

std::optional<FileStamp> StampOf(const std::filesystem::path& path) {
  // Opened for nothing but its attributes, sharing everything: a writer keeps writing.
  const HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  FILE_BASIC_INFO basic{};
  LARGE_INTEGER size{};
  // Kept in a variable so that the handle is closed whether or not both queries succeed.
  const bool known =
      ::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) != 0 &&
      ::GetFileSizeEx(file, &size) != 0;
  ::CloseHandle(file);
  if (!known) return std::nullopt;
  return FileStamp{size.QuadPart, basic.LastWriteTime.QuadPart, basic.ChangeTime.QuadPart};
}

}  // namespace net
