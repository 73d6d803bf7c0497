/*
 * Has localtime_r fill a tm of the caller's own, with no shared buffer, and OffsetOfFields work
 * out the offset.
 */
#include "net/local_time.h"

namespace net {

std::optional<std::chrono::seconds> LocalOffset(std::chrono::sys_seconds time) {
  const std::time_t since_epoch = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  if (localtime_r(&since_epoch, &local) == nullptr) return std::nullopt;
  return OffsetOfFields(local, time);
}

}  // namespace net
