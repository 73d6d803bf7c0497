/*
 * Lets a test wait with a deadline, either on a counted signal or by polling.
 */
#include "tests/support/waits.h"

#include <thread>

namespace testing_support {

void WakeSignal::Wake() {
  std::lock_guard lock(mutex_);
  ++wakes_;
  woke_.notify_all();
}

bool WakeSignal::Take(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!woke_.wait_until(lock, deadline, [this] { return wakes_ > taken_; })) return false;
  // Takes all that came so far: after three wakes one Take() succeeds and the next waits for a
  // fourth.
  taken_ = wakes_;
  return true;
}

int WakeSignal::Wakes() const {
  std::lock_guard lock(mutex_);
  return wakes_;
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Asked before the clock is read, so even a zero limit gets one try.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testing_support
