#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "cli/console.h"

namespace cli {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return {argv + 1, argv + argc};
}

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

void PrepareConsole() {}

void PrepareStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open() takes the lowest free number, which is this one. Not O_CLOEXEC: it is ours to keep.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) ::close(opened);
  }
  // A write to a closed pipe then fails with EPIPE: the stream goes bad and later output is
  // dropped, and the upgrade ends with its own status.
  std::signal(SIGPIPE, SIG_IGN);
}

// The locales we run in are UTF-8 ones.
std::string ToSystemCodePage(const std::string& utf8) { return utf8; }

}  // namespace cli
