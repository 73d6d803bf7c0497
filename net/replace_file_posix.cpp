/*
 * Writes a new file through to the disk and renames one file over another, turning errno into a
 * FileFault. To replace a file, a caller creates the new one on the same file system, then renames
 * it over the old name once that returned kNone.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "net/replace_file.h"

namespace net {
namespace {

FileFault FaultOf(int error) {
  switch (error) {
    case 0:
      return FileFault::kNone;
    case EEXIST:
      return FileFault::kExists;
    case EACCES:
    case EPERM:
    case EROFS:
      return FileFault::kDenied;
    case ENOENT:
    case ENOTDIR:
      return FileFault::kNoFolder;
    case EISDIR:
      return FileFault::kFolder;
    case ENOSPC:
    case EDQUOT:
      return FileFault::kDiskFull;
    default:
      return FileFault::kOther;
  }
}

}  // namespace

FileFault CreateNewFile(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return FaultOf(errno);
  int error = 0;
  // write() may take only part of the text: if it takes 4 of 10 bytes, the next call starts at
  // byte 4 with 6 left.
  for (std::size_t done = 0; error == 0 && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n == 0) error = EIO;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  // O_EXCL means this call created the file, so no earlier file is lost here.
  if (error != 0) ::unlink(path.c_str());
  return FaultOf(error);
}

FileFault RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return FaultOf(errno);
  std::filesystem::path folder = to.parent_path();
  // A bare name such as "a.txt" has an empty parent, which open() would refuse.
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);  // the file is in place either way; only its entry's durability is at stake
    ::close(fd);
  }
  return FileFault::kNone;
}

}  // namespace net
