/*
 * Derives a UTC offset by reading local calendar fields as UTC and subtracting the true time.
 */
#include "net/local_time.h"

namespace net {

std::chrono::seconds OffsetOfFields(const std::tm& local, std::chrono::sys_seconds time) {
  const std::chrono::year_month_day date{
      std::chrono::year{local.tm_year + 1900},
      std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
      std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  // The date takes part, so midnight does no harm: 01:00 local at 23:00 UTC the day before gives
  // 7200 s.
  const std::chrono::sys_seconds as_utc =
      std::chrono::sys_days{date} + std::chrono::hours{local.tm_hour} +
      std::chrono::minutes{local.tm_min} + std::chrono::seconds{local.tm_sec};
  return as_utc - time;
}

}  // namespace net
