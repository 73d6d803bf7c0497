#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "net/replace_file.h"

namespace net {

bool RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced && std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace net
