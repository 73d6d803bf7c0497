#include "net/local_time.h"

namespace net {

std::optional<std::chrono::seconds> LocalOffset(std::chrono::sys_seconds time) {
  const std::time_t since_epoch = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  // The Windows C runtime's own thread-safe form.
  if (localtime_s(&local, &since_epoch) != 0) return std::nullopt;
  return OffsetOfFields(local, time);
}

}  // namespace net
