/*
 * Builds a file's stamp from a single stat call, which follows symbolic links, so a link gets its
 * target's stamp.
 */
#include <sys/stat.h>

#include "net/file_stamp.h"

namespace net {
namespace {

std::int64_t Nanoseconds(const timespec& time) {
  // Widened before multiplying: 2 s and 5 ns give 2'000'000'005.
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

std::optional<FileStamp> StampOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(status.st_size), Nanoseconds(status.st_mtim),
                   Nanoseconds(status.st_ctim)};
}

}  // namespace net
