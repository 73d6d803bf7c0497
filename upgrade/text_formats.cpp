/*
 * Turns times, durations, rates and plain numbers into display text, each built in a local buffer
 * and returned by value, with the rate going through the fixed-point formatter.
 */
#include "upgrade/text_formats.h"

#include <charconv>
#include <cstdio>
#include <system_error>

namespace upgrade {

// UTC from the calendar's own arithmetic (days to civil date), so that any thread may call it:
// gmtime shares one buffer between threads.
std::string IsoTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count();
  long long days = millis / 86'400'000;
  long long rest = millis % 86'400'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder; borrowing a
  // day makes it positive: -1 ms becomes day -1 with 86399999 ms, written
  // 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += 86'400'000;
    --days;
  }
  const year_month_day date{sys_days{std::chrono::days{days}}};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), rest / 3'600'000, rest / 60'000 % 60,
                rest / 1000 % 60, rest % 1000);
  return text;
}

std::string ClockText(double seconds) {
  // Rounded to the nearest second before it is split, so 59.6 shows as 1:00 and not as 0:60.
  const auto total = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

std::string RateText(double bytes_per_s) {
  return FixedText(bytes_per_s / (1024 * 1024), 1) + " MiB/s";
}

std::string FixedText(double value, int decimals) {
  char text[64];
  const auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  // Fixed notation writes out every digit, so 1e80 does not fit the 64 characters and gives "?";
  // to_chars adds no terminator, hence the end taken from ptr.
  if (written.ec != std::errc()) return "?";
  return std::string(text, written.ptr);
}

std::string ShortText(double value) {
  char text[64];
  const auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  if (written.ec != std::errc()) return "?";
  return std::string(text, written.ptr);
}

}  // namespace upgrade
