// Waits for something another thread does, ending as soon as it is done, with a deadline that
// fails the test when it never is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace testing_support {

// A front end's wake-up call as the test's thread, standing in for the window's, receives it:
// Wake() from any thread, Take() on the test's, as a window's message loop would.
class WakeSignal {
 public:
  void Wake();
  // Until a wake-up not yet taken comes, or `deadline`: true when one came. Wake-ups that came
  // since the last are taken at once, as a window's message queue folds them.
  bool Take(std::chrono::steady_clock::time_point deadline);
  // Wake-ups so far.
  int Wakes() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable woke_;
  int wakes_ = 0;
  int taken_ = 0;
};

// Asks `done` every 5 ms until it holds or `limit` has passed: true when it held. For what
// tells no one when it changes (a file another thread writes, a host that is only polled).
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace testing_support
