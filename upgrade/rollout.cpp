/*
 * Turns the texts of a halt limit, a maintenance window and a bandwidth rate into values and back,
 * works out from the local clock when devices may start, and spaces out uploads. A window is kept
 * as seconds after local midnight, so Inside and NextOpening first convert a time with the UTC
 * offset in force at that moment. LeastRate and UploadsFed calculate in whole numbers on the size
 * of a chunk with its header. RateBudget holds the one piece of shared, changing state, the start
 * of the next free slot, which Take moves forward under a mutex.
 */
#include "upgrade/rollout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <thread>

#include "net/local_time.h"
#include "protocol/upgrade_protocol.h"
#include "upgrade/text_formats.h"
#include "upgrade/upgrade_defaults.h"
#include "upgrade/upgrade_run.h"

namespace upgrade {
namespace {

constexpr int kDay = 24 * 60 * 60;

// Digits only: std::from_chars would take a minus sign, and "05:-5" is no time of day.
std::optional<int> Digits(std::string_view text) {
  if (!text.empty() && text.front() == '-') return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for int sets `error`, and trailing characters leave `end` short of the
  // text's end, so "3x" is refused rather than read as 3.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "22:00" or "22:00:30": seconds after midnight.
std::optional<int> ClockTime(std::string_view text) {
  // The two lengths allowed make the fixed positions below valid, and they force two digits per
  // part: "7:30" is refused, "07:30" is taken.
  if (text.size() != 5 && text.size() != 8) return std::nullopt;
  const auto hours = Digits(text.substr(0, 2));
  const auto minutes = Digits(text.substr(3, 2));
  if (text[2] != ':' || !hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  int seconds = 0;
  if (text.size() == 8) {
    const auto given = Digits(text.substr(6, 2));
    if (text[5] != ':' || !given || *given > 59) return std::nullopt;
    seconds = *given;
  }
  // "22:00:30" gives 22 * 3600 + 0 * 60 + 30 = 79230. The result lies in 0 to 86399, as "24:00" is
  // refused above.
  return *hours * 3600 + *minutes * 60 + seconds;
}

std::string ClockText(int seconds) {
  char text[16];
  if (seconds % 60 == 0) {
    std::snprintf(text, sizeof text, "%02d:%02d", seconds / 3600, seconds / 60 % 60);
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  }
  return text;
}

std::chrono::seconds Offset(std::chrono::sys_seconds time) {
  // Where no local offset can be had, the time is read as UTC.
  return net::LocalOffset(time).value_or(std::chrono::seconds{0});
}

// Seconds after local midnight at `time`, by the local offset then.
int SecondOfDay(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto local = seconds + Offset(seconds);
  // floor rounds down before 1970 too, where a plain cast would round towards zero, so the result
  // stays within 0 to 86399.
  const auto day = std::chrono::floor<std::chrono::days>(local);
  return static_cast<int>((local - day).count());
}

// The first second after `from`, and no later than `to`, whose offset differs from `from`'s,
// which `to`'s does: a zone changes its offset at most once in a day.
std::chrono::sys_seconds OffsetChange(std::chrono::sys_seconds from, std::chrono::sys_seconds to) {
  const std::chrono::seconds before = Offset(from);
  // Halves the span while keeping `from` on the old offset and `to` on another one. The loop ends
  // with the two a second apart, so `to` is the first second of the new offset; a span of a day
  // takes about 17 rounds.
  while (to - from > std::chrono::seconds{1}) {
    const auto middle = from + (to - from) / 2;
    (Offset(middle) == before ? from : to) = middle;
  }
  return to;
}

// One whole chunk as it crosses the network, in bits.
constexpr std::int64_t kChunkBits =
    (protocol::UPGRADE_CHUNK_SIZE + static_cast<std::int64_t>(protocol::MSG_HEADER_SIZE)) * 8;

}  // namespace

std::optional<HaltAt> ParseHaltAt(std::string_view text) {
  HaltAt halt_at;
  if (!text.empty() && text.back() == '%') {
    halt_at.percent = true;
    text.remove_suffix(1);
  }
  const auto value = Digits(text);
  // The upper bound holds for shares alone: "150" is a valid count, "150%" is not. A lone "%"
  // leaves an empty text, which Digits refuses.
  if (!value || *value < 1 || (halt_at.percent && *value > 100)) return std::nullopt;
  halt_at.value = *value;
  return halt_at;
}

int HaltLimit(const HaltAt& halt_at, int devices) {
  if (!halt_at.percent) return halt_at.value;
  // Adding 99 before the division rounds up: 10% of 25 devices is (250 + 99) / 100 = 3. Only with
  // no devices does the share come out as 0, which the next line lifts to 1.
  const int share = (halt_at.value * devices + 99) / 100;
  return share < 1 ? 1 : share;
}

std::string HaltAtText(const HaltAt& halt_at) {
  return std::to_string(halt_at.value) + (halt_at.percent ? "%" : "");
}

std::optional<MaintenanceWindow> ParseWindow(std::string_view text, std::string& error) {
  // Splits at the first dash. A second dash stays in the latter half, whose length or form
  // ClockTime then refuses.
  const auto dash = text.find('-');
  const std::optional<int> start =
      dash == std::string_view::npos ? std::nullopt : ClockTime(text.substr(0, dash));
  const std::optional<int> end =
      dash == std::string_view::npos ? std::nullopt : ClockTime(text.substr(dash + 1));
  if (!start || !end) {
    error = "not a time window like 22:00-05:00: " + std::string(text);
    return std::nullopt;
  }
  // Equal ends must not get through: Inside would take them for a window across midnight and find
  // every time of day within it.
  if (*start == *end) {
    error = "the window begins and ends at the same time: " + std::string(text);
    return std::nullopt;
  }
  return MaintenanceWindow{*start, *end};
}

std::string WindowText(const MaintenanceWindow& window) {
  return ClockText(window.start) + "-" + ClockText(window.end);
}

// Each of these makers sets the fields its kind uses and leaves the others at their defaults, so a
// reader must look at `kind` first.
Halt Halt::Failures(int failed, int of, int limit) {
  Halt halt;
  halt.failed = failed;
  halt.of = of;
  halt.limit = limit;
  return halt;
}

Halt Halt::CanaryFailed(std::string device) {
  Halt halt;
  halt.kind = Kind::kCanaryFailed;
  halt.device = std::move(device);
  return halt;
}

Halt Halt::NotContinued() {
  Halt halt;
  halt.kind = Kind::kNotContinued;
  return halt;
}

Halt Halt::WindowClosed(const MaintenanceWindow& window) {
  Halt halt;
  halt.kind = Kind::kWindowClosed;
  halt.window = window;
  return halt;
}

std::string HaltReason(const Halt& halt) {
  switch (halt.kind) {
    case Halt::Kind::kFailures:
      return "halted: " + std::to_string(halt.failed) + " of " + std::to_string(halt.of) +
             " failed, limit " + std::to_string(halt.limit);
    case Halt::Kind::kCanaryFailed:
      return "halted: canary " + halt.device + " failed";
    case Halt::Kind::kNotContinued:
      return "halted: not continued after the canary";
    case Halt::Kind::kWindowClosed:
      return "outside the maintenance window " + WindowText(halt.window);
  }
  return {};
}

bool Inside(const MaintenanceWindow& window, std::chrono::system_clock::time_point time) {
  const int now = SecondOfDay(time);
  // The start belongs to the window and the end does not. For 22:00-05:00 (79200 and 18000), 03:00
  // is 10800 and inside, while 05:00 itself is outside.
  if (window.start < window.end) return now >= window.start && now < window.end;
  return now >= window.start || now < window.end;  // across midnight
}

std::chrono::system_clock::time_point NextOpening(const MaintenanceWindow& window,
                                                  std::chrono::system_clock::time_point time) {
  if (Inside(window, time)) return time;
  // The distance on the local clock is the distance in time only while the offset stays: across
  // a change the opening is sought again from the moment of the change, as the clock then reads.
  auto from = std::chrono::floor<std::chrono::seconds>(time);
  // Each round that does not return moves `from` on to a change of offset and measures again from
  // there. The bound keeps the search finite.
  for (int change = 0; change < 4; ++change) {
    // The remainder of a negative number is negative in C++, hence the added day. At 23:00 with a
    // start of 01:00: (3600 - 82800) % 86400 = -79200, plus 86400 is 7200, two hours.
    const int wait = ((window.start - SecondOfDay(from)) % kDay + kDay) % kDay;
    const auto opening = from + std::chrono::seconds(wait);
    if (Offset(opening) == Offset(from)) return opening;
    // OffsetChange needs two ends with different offsets, which the test above has just
    // established.
    from = OffsetChange(from, opening);
    if (Inside(window, from)) return from;
  }
  return from;
}

std::string LocalIsoTime(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const std::chrono::seconds offset = net::LocalOffset(seconds).value_or(std::chrono::seconds{0});
  const auto local = seconds + offset;
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{local - day};
  // The sign is printed on its own, so the amount has to be positive: an offset of -12600 s gives
  // 210 minutes and prints as "-03:30".
  const long minutes = std::labs(static_cast<long>(offset.count())) / 60;
  char text[64];  // room for every value the fields' types can hold, not just real dates
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d%c%02ld:%02ld",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), offset.count() < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return text;
}

std::optional<std::int64_t> ParseRate(std::string_view text) {
  double scale = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K':
        scale = 1e3;
        break;
      case 'M':
        scale = 1e6;
        break;
      case 'G':
        scale = 1e9;
        break;
      default:
        break;
    }
    // Without its prefix letter the text must be a complete number: "M" alone becomes empty and is
    // refused below, and so is "40m", whose small letter is not taken for a prefix.
    if (scale != 1) text.remove_suffix(1);
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  const double bits = std::round(value * scale);
  // Written as a negated comparison so that "nan", which from_chars accepts, is refused as well;
  // "inf" fails the upper bound. That bound also keeps the cast to an integer in range.
  if (!(bits >= 1) || bits > 1e15) return std::nullopt;
  return static_cast<std::int64_t>(bits);
}

std::string BitRateText(std::int64_t bits_per_s) {
  const auto value = static_cast<double>(bits_per_s);
  if (value >= 1e9) return ShortText(value / 1e9) + " Gbit/s";
  if (value >= 1e6) return ShortText(value / 1e6) + " Mbit/s";
  if (value >= 1e3) return ShortText(value / 1e3) + " kbit/s";
  return ShortText(value) + " bit/s";
}

std::int64_t LeastRate(std::chrono::milliseconds gap) {
  const std::int64_t ms = std::max<std::int64_t>(gap.count(), 1);
  // Rounded up, since a rate rounded down would need slightly longer than `gap`. Were a chunk 1001
  // bits and the gap 2000 ms, the exact 500.5 would become 501.
  return (kChunkBits * 1000 + ms - 1) / ms;
}

std::string RateProblem(std::int64_t bits_per_s) {
  const std::int64_t least = LeastRate(kMaxChunkGap);
  if (bits_per_s >= least) return {};
  return "too low to send one " + std::to_string(protocol::UPGRADE_CHUNK_SIZE / 1024) +
         " KiB chunk within " + std::to_string(kMaxChunkGap.count()) +
         " s, as a device waits for it: " + BitRateText(bits_per_s) + " (the least rate is " +
         BitRateText(least) + ")";
}

int UploadsFed(std::int64_t bits_per_s, std::chrono::milliseconds gap) {
  const std::int64_t ms = std::max<std::int64_t>(gap.count(), 1);
  // In whole numbers, so that a rate made for exactly n uploads feeds n, and split so that no
  // product overflows: bits = whole chunks + rest.
  const std::int64_t whole = bits_per_s / kChunkBits;
  const std::int64_t rest = bits_per_s % kChunkBits;
  // Chunks per second times milliseconds, brought back to seconds at the end. At 2.5 chunks a
  // second and a gap of 2000 ms: 2 * 2000 + 1000 = 5000, so 5 uploads; dropping the rest would
  // give 4.
  const std::int64_t fed = (whole * ms + rest * ms / kChunkBits) / 1000;
  return static_cast<int>(std::clamp<std::int64_t>(fed, 1, kParallel.max));
}

RateBudget::RateBudget(std::int64_t bits_per_s)
    : seconds_per_byte_(8.0 / static_cast<double>(bits_per_s > 0 ? bits_per_s : 1)) {}

bool RateBudget::Take(std::int64_t bytes, const StopSource* stop) {
  Clock::time_point turn;
  {
    // The lock covers the booking of a slot and not the wait for it, so other uploads can queue up
    // meanwhile. At 8 Mbit/s, three calls for 100000 bytes made together get turns 0, 100 and 200
    // ms from now.
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    // A budget nobody drew on for a while does not save up: its next slot is now.
    if (next_ < now) next_ = now;
    turn = next_;
    next_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds_per_byte_ * static_cast<double>(bytes)));
  }
  // In short naps, so that a stop is acted on at once.
  constexpr auto kNap = std::chrono::milliseconds(20);
  for (;;) {
    // Tested before the clock, so a stop wins even when the turn has come. The slot booked above
    // stays booked.
    if (stop != nullptr && stop->StopRequested()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= turn) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(turn - now, kNap));
  }
}

}  // namespace upgrade
