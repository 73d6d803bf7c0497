// Lines printed by a thread of their own, so that a standard output that nobody reads never
// holds up serving. The queue is bounded: when it is full, lines are dropped and counted, and
// the count is printed once there is room again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

class Printer {
 public:
  explicit Printer(std::FILE* out, std::size_t capacity = 10'000)
      : out_(out), capacity_(capacity), thread_([this] { Loop(); }) {}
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
      if (dropped > 0) std::fprintf(out_, "(%zu lines not printed: output not read)\n", dropped);
      std::fputs(line.c_str(), out_);
      std::fflush(out_);
      lock.lock();
    }
  }

  std::FILE* out_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace sim
