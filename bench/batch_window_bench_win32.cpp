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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bench/window_bench.h"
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

}  // namespace

int main(int argc, char** argv) {
  const std::optional<bench::WindowBenchArgs> args =
      bench::ParseWindowBenchArgs(argc, argv, "batch_window_bench");
  if (!args) return 2;
  ui::win32::InitCommonControls();
  if (!net::StartNetworking()) return 1;
  g_answered = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);

  auto window = ui::win32::BatchWindow::Create(
      ::GetModuleHandleW(nullptr), {.quitOnDestroy = true},
      {.imagePath = args->image, .port = args->port, .addresses = bench::Ranges(args->devices)});
  if (!window || window->host()->Rows().size() != static_cast<std::size_t>(args->devices)) {
    std::fprintf(stderr, "the window did not take %d devices\n", args->devices);
    return 1;
  }
  HWND hwnd = window->Handle();
  ::SetWindowSubclass(hwnd, PingProc, 0, 0);
  ::SetWindowTextW(window->Control("edtParallel"), std::to_wstring(args->parallel).c_str());

  // The batch starts as a click starts it; the pings start with it.
  ::SendMessageW(window->Control("btnStart"), BM_CLICK, 0, 0);
  if (!window->host()->Running()) {
    std::fprintf(stderr, "the batch did not start\n");
    return 1;
  }
  const double cpuBefore = ThreadCpuSeconds();
  const auto started = Clock::now();
  bench::Pinger pinger([&] { ::PostMessageW(hwnd, WM_PING, 0, 0); },
                       [&] { return ::WaitForSingleObject(g_answered, 10000) == WAIT_OBJECT_0; });

  MSG message;
  while (window->host()->Running() && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu = ThreadCpuSeconds() - cpuBefore;
  // The last ping may still be queued: the loop takes it until the pinger has ended.
  pinger.Stop([] {
    MSG queued;
    while (::PeekMessageW(&queued, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&queued);
      ::DispatchMessageW(&queued);
    }
  });

  const ui::BatchTotals totals = window->host()->Totals();
  PROCESS_MEMORY_COUNTERS memory{};
  ::GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof memory);
  const int status = bench::ReportWindowFigures(
      {.devices = args->devices,
       .parallel = args->parallel,
       .upgraded = totals.upgraded,
       .failed = totals.failed,
       .elapsedSeconds = elapsed,
       .windowCpuSeconds = cpu,
       .peakMiB = static_cast<double>(memory.PeakWorkingSetSize) / (1024.0 * 1024.0),
       .trips = pinger.Trips(),
       .tripName = "posted-message round trip",
       .memoryName = "peak working set"});
  window.reset();
  return status;
}
