/*
 * Sums up device states for a view and runs a batch while that view keeps being redrawn. The batch
 * normally runs on a second thread, which shares one mutex-guarded flag with the caller's tick
 * loop and is joined before return.
 */
#include "upgrade/fleet_progress.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace upgrade {

FleetProgress Progress(const std::vector<DeviceStatus>& status, std::int64_t image_size) {
  FleetProgress progress;
  double bytes_left = 0;
  const auto size = static_cast<double>(image_size);
  for (const DeviceStatus& device : status) {
    switch (device.phase) {
      case DevicePhase::kWaiting:
        ++progress.waiting;
        bytes_left += size;
        break;
      case DevicePhase::kDone:
        break;
      default:
        ++progress.in_work;
        progress.bytes_per_s += device.upload_bytes_per_s;
        // Relies on the enumerator order of DevicePhase: phases after kUploading owe no bytes.
        // With size 1000, a device at 40 percent leaves 600 and a waiting one 1000; at 200 bytes/s
        // that gives 8 seconds.
        if (device.phase <= DevicePhase::kUploading) {
          bytes_left += size * (100 - device.upload_percent) / 100;
        }
    }
  }
  if (progress.bytes_per_s > 0) progress.upload_seconds_left = bytes_left / progress.bytes_per_s;
  return progress;
}

void RunWithTicks(FleetBatch& batch, std::chrono::milliseconds period,
                  const std::function<void()>& tick, const std::function<void()>& running_here) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread runner;
  try {
    runner = std::thread([&] {
      batch.Run();
      std::lock_guard lock(mutex);
      done = true;
      ended.notify_all();
    });
  } catch (const std::system_error&) {
    if (running_here) running_here();
    batch.Run();
    return;
  }
  for (;;) {
    {
      std::unique_lock lock(mutex);
      // The predicate catches a batch that ended before this wait began.
      if (ended.wait_for(lock, period, [&] { return done; })) break;
    }
    tick();
  }
  runner.join();
}

}  // namespace upgrade
