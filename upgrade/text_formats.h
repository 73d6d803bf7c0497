// How the figures every front end shows are written: times as ISO 8601 in UTC, durations as a
// clock shows them, rates in MiB/s.
#pragma once

#include <chrono>
#include <string>

namespace upgrade {

// "2026-01-05T09:14:03.120Z": UTC, milliseconds, the same width always, so that text order is
// time order.
std::string IsoTime(std::chrono::system_clock::time_point time);
// "1:05", "1:02:05": a duration as a clock shows it.
std::string ClockText(double seconds);
// "12.3 MiB/s".
std::string RateText(double bytes_per_s);

// A number with a point for its decimals whatever the process's locale (a window's process runs in
// the user's, where printf would write "2,5"): "2.500" with `decimals` 3, and as printf's %g
// writes it ("2.5", "1e+06").
std::string FixedText(double value, int decimals);
std::string ShortText(double value);

}  // namespace upgrade
