// Waiting for another thread to reach a blocking call, or to end, without joining it: for a
// test that must act on a thread while it waits (wake it, stop it, fill what it writes to), or
// count what a finished thread leaves. On Linux the kernel says how each thread is doing; the
// wait ends as soon as it says so. Elsewhere there is no such word, and a head start long
// enough for a thread on a loaded machine to get there stands in for it.
#pragma once

#include <chrono>
#include <thread>

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#endif

namespace testing_support {

#ifdef __linux__
using ThreadId = long;
// The calling thread's id, to hand to the thread that waits for it.
inline ThreadId CurrentThreadId() { return static_cast<ThreadId>(::syscall(SYS_gettid)); }

namespace detail {
inline std::filesystem::path TaskFolder(ThreadId thread) {
  return std::filesystem::path("/proc/self/task") / std::to_string(thread);
}
// Asleep in a system call other than a lock's wait (a futex: a mutex of the allocator or of a
// sanitizer's runtime is no wait of the code under test).
inline bool BlockedInTheSystem(ThreadId thread) {
  std::ifstream stat(TaskFolder(thread) / "stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "tid (name) S ...": the name may hold anything, the state follows its last parenthesis.
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= text.size()) return false;
  if (text[name_end + 2] != 'S') return false;
  std::ifstream syscall_file(TaskFolder(thread) / "syscall");
  long number = -1;
  if (!(syscall_file >> number)) return true;  // not to be read here: the state has to do
  return number != SYS_futex;
}
}  // namespace detail

// Until `thread` waits in a system call (a receive, a send, a poll), for 10 s at most. True
// when it does.
inline bool WaitUntilBlocked(ThreadId thread) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!detail::BlockedInTheSystem(thread)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Until `thread` has ended (a thread that nobody joined included), for 10 s at most.
inline bool WaitUntilEnded(ThreadId thread) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(detail::TaskFolder(thread))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
#else
using ThreadId = int;
inline ThreadId CurrentThreadId() { return 0; }
// No word from the system: 300 ms, as long as a thread anywhere near ready takes to get to
// its wait even on a loaded machine. The tests' assertions hold either way; only what they
// show is less when the thread comes late.
inline bool WaitUntilBlocked(ThreadId) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return true;
}
inline bool WaitUntilEnded(ThreadId) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return true;
}
#endif

}  // namespace testing_support
