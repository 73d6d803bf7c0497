// What keeps a bad image from reaching every device of a fleet at once, and a fleet's uploads
// from taking a site's whole network: a limit of failures after which no device starts, the
// hours in which devices may start, and one budget of bandwidth for every upload together.
// The batch (fleet_batch.h) applies them; every front end parses and shows them alike.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace upgrade {

class StopSource;

// "--halt-at 3" or "--halt-at 10%": no device starts once this many have failed.
struct HaltAt {
  int value = 0;
  bool percent = false;
};
// "3" or "10%" (a whole number; at least 1, a share at most 100 %); nothing for anything else.
std::optional<HaltAt> ParseHaltAt(std::string_view text);
// The number of failures that halts a batch of `devices` to upgrade: a share is rounded up and
// at least 1.
int HaltLimit(const HaltAt& halt_at, int devices);
std::string HaltAtText(const HaltAt& halt_at);  // "3", "10%"

// Local hours in which devices may start, e.g. 22:00 to 05:00 (it may cross midnight).
struct MaintenanceWindow {
  int start = 0;  // seconds after local midnight
  int end = 0;    // the same; never equal to start
};
// "22:00-05:00" or with seconds, "22:00:30-05:00"; nothing, and why in `error`, otherwise.
std::optional<MaintenanceWindow> ParseWindow(std::string_view text, std::string& error);
// "22:00-05:00" (seconds only when given).
std::string WindowText(const MaintenanceWindow& window);

// Why no further device of a batch starts. Front ends draw it (spoken_text.h); the sentence of
// HaltReason is what the report, `--json` and the history keep.
struct Halt {
  enum class Kind {
    kFailures,      // `failed` of `of` devices to upgrade failed, reaching `limit`
    kCanaryFailed,  // the canary `device` failed
    kNotContinued,  // the canary passed and the user chose not to go on
    kWindowClosed,  // the maintenance `window` closed while devices were in work
  };
  Kind kind = Kind::kFailures;
  int failed = 0;
  int of = 0;
  int limit = 0;
  std::string device;  // "127.0.0.5:7258"
  MaintenanceWindow window{};

  static Halt Failures(int failed, int of, int limit);
  static Halt CanaryFailed(std::string device);
  static Halt NotContinued();
  static Halt WindowClosed(const MaintenanceWindow& window);
};
// "halted: 3 of 20 failed, limit 3", "halted: canary 127.0.0.5:7258 failed", "halted: not
// continued after the canary", "outside the maintenance window 22:00-05:00".
std::string HaltReason(const Halt& halt);
// Whether devices may start at `time`, by the computer's local clock.
bool Inside(const MaintenanceWindow& window, std::chrono::system_clock::time_point time);
// When the window next opens after `time` (`time` itself when it is open): the first moment the
// local clock reads inside it, across a daylight-saving change too (a window that begins in the
// hour skipped in spring opens as the clock jumps; one wholly inside it, the next day). A clock
// stepped later is not foreseen: whoever waits reads the clock again (kClockRecheck).
std::chrono::system_clock::time_point NextOpening(const MaintenanceWindow& window,
                                                  std::chrono::system_clock::time_point time);
// "2026-12-17T22:00:00+01:00": a time as the computer's clock shows it, with its offset.
std::string LocalIsoTime(std::chrono::system_clock::time_point time);

// A rate in bits per second as network people write link speeds: "40M", "400M", "1G", "100k",
// "2.5M" (decimal prefixes), or plain bits; nothing for zero, a negative or anything else.
std::optional<std::int64_t> ParseRate(std::string_view text);
// "40 Mbit/s", "1.5 Gbit/s", "800 kbit/s".
std::string BitRateText(std::int64_t bits_per_s);
// The least rate that sends one whole chunk, header included, within `gap`.
std::int64_t LeastRate(std::chrono::milliseconds gap);
// Why `bits_per_s` cannot be a batch's budget (below LeastRate(kMaxChunkGap)); empty when it can.
std::string RateProblem(std::int64_t bits_per_s);
// How many uploads `bits_per_s` feeds at once with a chunk each within `gap`: at least 1.
int UploadsFed(std::int64_t bits_per_s, std::chrono::milliseconds gap);

// One budget of bandwidth that every upload of a batch draws on. Each chunk waits for a slot of
// its own, in the order they ask: no two chunks share a moment (no burst above one chunk per
// device), and devices that upload at once are served in turn, fairly.
class RateBudget {
 public:
  explicit RateBudget(std::int64_t bits_per_s);
  RateBudget(const RateBudget&) = delete;
  RateBudget& operator=(const RateBudget&) = delete;

  // Waits for the turn of `bytes` about to be sent; false when `stop` (may be null) asked the run
  // to stop meanwhile.
  bool Take(std::int64_t bytes, const StopSource* stop);

 private:
  using Clock = std::chrono::steady_clock;
  const double seconds_per_byte_;
  std::mutex mutex_;
  Clock::time_point next_{};  // when the next slot begins
};

}  // namespace upgrade
