#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "sim/output.h"

namespace sim {

void GuardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself, since those below it are open by now.
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) ::close(null);
  }
  std::signal(SIGPIPE, SIG_IGN);
}

std::optional<std::size_t> WriteSome(int fd, std::string_view text,
                                     std::chrono::milliseconds limit) {
  if (text.empty()) return 0;
  pollfd waiting{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0 || (waiting.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return std::nullopt;
  if (ready == 0) return 0;
  // Writable means room for at least this much in a pipe, so the write does not wait.
  const std::size_t size = std::min<std::size_t>(text.size(), PIPE_BUF);
  ssize_t written;
  do {
    written = ::write(fd, text.data(), size);
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
  }
  return static_cast<std::size_t>(written);
}

}  // namespace sim
