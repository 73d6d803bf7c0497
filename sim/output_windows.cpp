#include <io.h>

#include <algorithm>
#include <climits>

#include "sim/output.h"

namespace sim {

// A closed standard handle never becomes a socket here, and there is no signal for a reader
// that has gone: the write fails.
void GuardStandardStreams() {}

std::optional<std::size_t> WriteSome(int fd, std::string_view text, std::chrono::milliseconds) {
  if (text.empty()) return 0;
  const auto size = static_cast<unsigned>(std::min<std::size_t>(text.size(), INT_MAX));
  const int written = ::_write(fd, text.data(), size);
  if (written < 0) return std::nullopt;
  return static_cast<std::size_t>(written);
}

}  // namespace sim
