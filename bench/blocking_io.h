// Exact-length reads and writes on a blocking POSIX socket, for the benchmarks' bare loops and
// devices: no time limits and no retries, so that nothing of ours stands between them and the
// system calls they measure.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace bench {

// False when the peer closed the connection or a call failed before `size` bytes arrived.
inline bool ReadExact(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, bytes, size, 0);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// MSG_NOSIGNAL: a peer that has gone away ends the loop, not the process.
inline bool WriteExact(int fd, const void* data, std::size_t size) {
  auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace bench
