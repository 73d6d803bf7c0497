// The Win32 batch window under load (run under Wine by tools/windows-batch-bench): a thousand
// devices in the table, 256 at once, against `device-sim --devices 1000`. Another thread posts
// the window a message every 20 ms and waits for the window's thread to take it; the round trip
// must stay within 50 ms at the 99th percentile throughout the batch, the window's thread must
// use under a quarter of one core, and the process's peak memory must stay within the command
// line's bound (16 MiB + 1 MiB per device in parallel).
//
//   batch_window_bench.exe PORT IMAGE [DEVICES [PARALLEL]]
#include <windows.h>
// After windows.h.
#include <commctrl.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "ui/win32/batch_window.h"
#include "ui/win32/win32_layout.h"
#include "ui/win32/win32_text.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr UINT WM_PING = WM_APP + 20;
HANDLE g_answered = nullptr;

LRESULT CALLBACK PingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                          DWORD_PTR) {
  if (message == WM_PING) {
    ::SetEvent(g_answered);
    return 0;
  }
  return ::DefSubclassProc(hwnd, message, wParam, lParam);
}

double Seconds(const FILETIME& time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  return static_cast<double>(value.QuadPart) / 1e7;
}

double ThreadCpuSeconds() {
  FILETIME created, exited, kernel, user;
  ::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user);
  return Seconds(kernel) + Seconds(user);
}

// The sim's devices 1 to n: 127.0.0.1 onwards, 256 addresses to a third part.
std::vector<std::string> Ranges(int devices) {
  std::vector<std::string> ranges;
  for (int first = 1; first <= devices; first = (first / 256 + 1) * 256) {
    const int last = std::min(devices, (first / 256 + 1) * 256 - 1);
    const std::string prefix = "127.0." + std::to_string(first / 256) + ".";
    ranges.push_back(prefix + std::to_string(first % 256) + "-" + std::to_string(last % 256));
  }
  return ranges;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: batch_window_bench PORT IMAGE [DEVICES [PARALLEL]]\n");
    return 2;
  }
  const std::string port = argv[1];
  const std::string image = argv[2];
  const int devices = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int parallel = argc > 4 ? std::atoi(argv[4]) : 256;
  ui::win32::InitCommonControls();
  if (!net::StartNetworking()) return 1;
  g_answered = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);

  auto window = ui::win32::BatchWindow::Create(
      ::GetModuleHandleW(nullptr), {.quitOnDestroy = true},
      {.imagePath = image, .port = port, .addresses = Ranges(devices)});
  if (!window || window->host()->Rows().size() != static_cast<std::size_t>(devices)) {
    std::fprintf(stderr, "the window did not take %d devices\n", devices);
    return 1;
  }
  HWND hwnd = window->Handle();
  ::SetWindowSubclass(hwnd, PingProc, 0, 0);
  ::SetWindowTextW(window->Control("edtParallel"), std::to_wstring(parallel).c_str());

  // The batch starts as a click starts it; the pings start with it.
  ::SendMessageW(window->Control("btnStart"), BM_CLICK, 0, 0);
  if (!window->host()->Running()) {
    std::fprintf(stderr, "the batch did not start\n");
    return 1;
  }
  const double cpuBefore = ThreadCpuSeconds();
  const auto started = Clock::now();
  std::atomic<bool> done{false};
  std::vector<double> trips;
  std::thread pinger([&] {
    while (!done) {
      const auto sent = Clock::now();
      ::PostMessageW(hwnd, WM_PING, 0, 0);
      if (::WaitForSingleObject(g_answered, 10000) != WAIT_OBJECT_0) break;
      trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      if (std::getenv("BENCH_VERBOSE") != nullptr && trips.back() > 50)
        std::printf("  %.1f s: %.0f ms\n", std::chrono::duration<double>(sent - started).count(),
                    trips.back());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  MSG message;
  while (window->host()->Running() && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu = ThreadCpuSeconds() - cpuBefore;
  done = true;
  pinger.join();

  const ui::BatchTotals totals = window->host()->Totals();
  PROCESS_MEMORY_COUNTERS memory{};
  ::GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof memory);
  std::sort(trips.begin(), trips.end());
  const double p99 = trips.empty() ? 1e9 : trips[(trips.size() * 99) / 100];
  const double peakMiB = static_cast<double>(memory.PeakWorkingSetSize) / (1024.0 * 1024.0);
  const double boundMiB = 16.0 + parallel;
  const double cpuShare = elapsed > 0 ? cpu / elapsed : 1;
  std::printf("%d devices, %d in parallel: %d upgraded, %d failed in %.1f s\n", devices, parallel,
              totals.upgraded, totals.failed, elapsed);
  std::printf(
      "posted-message round trip: %zu pings, p50 %.1f ms, p99 %.1f ms, max %.1f ms "
      "(goal p99 <= 50 ms)\n",
      trips.size(), trips.empty() ? 0 : trips[trips.size() / 2], p99,
      trips.empty() ? 0 : trips.back());
  std::printf("window thread CPU: %.2f s of %.1f s = %.1f %% of one core (goal < 25 %%)\n", cpu,
              elapsed, 100 * cpuShare);
  std::printf("peak working set: %.1f MiB (goal <= %.0f MiB)\n", peakMiB, boundMiB);
  const bool met =
      totals.upgraded == devices && p99 <= 50 && cpuShare < 0.25 && peakMiB <= boundMiB;
  std::printf("%s\n", met ? "goals met" : "GOALS NOT MET");
  window.reset();
  return met ? 0 : 1;
}
