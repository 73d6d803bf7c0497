// Tests that read the local clock under a time zone of their own.
#pragma once

#ifndef _WIN32  // Windows' C runtime reads TZ in a format of its own

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace testing_support {

// Sets the time zone for as long as it lives.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace testing_support

#endif  // _WIN32
