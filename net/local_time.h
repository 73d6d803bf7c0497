// The computer's own clock as people read it: the time zone's offset from UTC, asked of the
// system in the one way each system has.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>

namespace net {

// The local offset from UTC at `time` (positive east of Greenwich); nothing when the system
// cannot say.
std::optional<std::chrono::seconds> LocalOffset(std::chrono::sys_seconds time);

// The local fields of `time` read as if they were UTC, less the time itself: the offset, by the
// same arithmetic on every system (tm_gmtoff is not on all of them).
std::chrono::seconds OffsetOfFields(const std::tm& local, std::chrono::sys_seconds time);

}  // namespace net
