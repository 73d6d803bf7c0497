// Lines printed by a thread of their own, so that a standard output that nobody reads never
// holds up serving. The queue is bounded: when it is full, lines are dropped and counted, and
// the count is printed once there is room again. A reader that has gone gets nothing more, and
// a reader that has stopped reading never holds up the end: what it has not taken by then is
// dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "sim/output.h"

namespace sim {

class Printer {
 public:
  // How long one write may wait for the reader; also how long the end may wait for it.
  static constexpr std::chrono::milliseconds kWriteSlice{100};

  explicit Printer(int fd, std::size_t capacity = 10'000)
      : fd_(fd), capacity_(capacity), thread_([this] { Loop(); }) {}
  ~Printer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Never blocks for longer than it takes to queue the line.
  void Print(std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (gone_) return;
      if (lines_.size() >= capacity_) {
        ++dropped_;
        return;
      }
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return stopping_ || !lines_.empty(); });
      if (lines_.empty()) return;  // stopping, and everything is out
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      const std::size_t dropped = dropped_;
      dropped_ = 0;
      lock.unlock();
      const bool written = (dropped == 0 || Write("(" + std::to_string(dropped) +
                                                  " lines not printed: output not read)\n")) &&
                           Write(line);
      lock.lock();
      if (!written) {
        // Gone, or not reading while we stop: nothing more is written.
        gone_ = true;
        lines_.clear();
        return;
      }
    }
  }

  // False when the reader has gone, or has not taken a slice's worth while we stop.
  bool Write(std::string_view text) {
    while (!text.empty()) {
      const auto written = WriteSome(fd_, text, kWriteSlice);
      if (!written) return false;
      if (*written == 0 && Stopping()) return false;
      text.remove_prefix(*written);
    }
    return true;
  }

  bool Stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  const int fd_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  bool gone_ = false;   // nothing more is queued or written
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace sim
