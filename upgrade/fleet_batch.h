// The same upgrade run on many devices: a queue, at most `parallel` devices in work at once,
// retries where they are safe, an interrupt that never abandons a device half-way through
// applying its image, and the data of a report. Toolkit-free, so any front end can show it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/sha256.h"
#include "protocol/device_client.h"
#include "upgrade/image_file.h"
#include "upgrade/rollout.h"
#include "upgrade/upgrade_defaults.h"
#include "upgrade/upgrade_run.h"

namespace upgrade {

struct FleetDevice {
  std::string address;   // dotted IPv4
  std::string port;      // decimal text
  std::string user;      // bytes as they go on the wire
  std::string password;  // never reported
  std::uint32_t target = protocol::TARGET_IPC;
  // Left out of the batch (already upgraded with this image): never contacted, its record
  // final from the start.
  bool skip = false;

  std::string Name() const { return address + ":" + port; }
};

// kUnknown: the device had been sent the start command and was applying the image when the
// tool left (a second interrupt); whether it succeeded is not known. kSkipped: left out on
// purpose (FleetDevice::skip); like kUpgraded, it counts as done.
// kRestarted: a restart alone (FleetOptions::restart_only) that the device confirmed, and, when
// its return was checked, came back from.
enum class DeviceOutcome {
  kNotStarted,
  kUpgraded,
  kFailed,
  kInterrupted,
  kUnknown,
  kSkipped,
  kRestarted
};
// "not-started", "upgraded", "failed", "interrupted", "unknown", "skipped", "restarted": the
// words of the report.
std::string_view OutcomeName(DeviceOutcome outcome);

enum class DevicePhase {
  kWaiting,
  kConnecting,
  kUploading,
  kApplying,
  kRestarting,
  kReturning,  // restarted: watched until it is back
  kBackOff,
  kDone
};
std::string_view PhaseName(DevicePhase phase);

// What became of one device; final once the batch has ended.
struct DeviceRecord {
  DeviceOutcome outcome = DeviceOutcome::kNotStarted;
  std::string message;  // the failed step's message; empty otherwise
  std::string detail;   // where and what happened, with the message; may be empty
  // What `message` and `detail` were made from, for saying it in another language; nothing for a
  // record without a failure (or with a halt's reason alone as its detail).
  std::optional<Failure> failure;
  int attempts = 0;
  double upload_seconds = 0;  // of the last attempt
  double total_seconds = 0;   // first connection to the end, back-offs included
  bool restart_requested = false;
  bool restarted = false;  // the device confirmed the restart command
  // Whether it went away and came back after the restart, when that was checked, and how long it
  // took from the restart command's reply to a login accepted again.
  std::optional<bool> returned;
  double return_seconds = 0;
  // Wall-clock times for the history: the first connection (or the end, for a device never
  // contacted) and the end.
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
};

// A device as it stands now, for a live view.
struct DeviceStatus {
  DevicePhase phase = DevicePhase::kWaiting;
  int attempt = 0;
  int upload_percent = 0;
  int upgrade_percent = 0;
  double upload_bytes_per_s = 0;  // while uploading
};

struct FleetCounts {
  int upgraded = 0;
  int failed = 0;
  int interrupted = 0;
  int not_started = 0;
  int unknown = 0;
  int skipped = 0;
  int restarted = 0;
  // Upgraded and not restarted: the new software runs only after a restart.
  int not_restarted = 0;
};

// The tool and the computer and user that ran a batch, as a signed report names them.
struct ReportOrigin {
  std::string tool_version{};  // "1.2.0"
  std::string computer{};
  std::string user{};
};

struct FleetReport {
  ImageInfo image;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
  bool interrupted = false;
  std::vector<FleetDevice> devices;
  std::vector<DeviceRecord> records;  // one per device, in the same order
  // Why no further device was started (a failed canary, the limit of failures, the end of the
  // maintenance window); nothing when the batch was not halted.
  std::optional<Halt> halt;
  // Who made it, for a report that someone signs: set by the job that ran the batch.
  ReportOrigin origin{};

  FleetCounts Counts() const;
  // HaltReason of the halt; empty when the batch was not halted.
  std::string Halted() const;
};

struct FleetOptions {
  int parallel = kParallel.initial;
  // Failed attempts are tried again up to this many times, except where that is unsafe: a
  // device that may be applying the image, a changed file, and a login the device refused
  // (repeated wrong passwords can lock the account).
  int retries = 0;
  bool reboot = false;
  // Before retry n (1, 2, ...) the device waits n times this, at most kMaxBackOffFactor times.
  std::chrono::milliseconds back_off{2000};
  protocol::ClientLimits limits = protocol::kDefaultLimits;

  // A guarded rollout. The first `canary` devices to be upgraded (in list order; skipped ones
  // do not count) go first; the rest start only when every one of them ended upgraded and the
  // front end lets the batch go on (FleetEvents::ContinueAfterCanary). 0: no canary.
  int canary = 0;
  // No device starts once this many have failed (after their retries).
  std::optional<HaltAt> halt_at;
  // Devices start only inside these local hours: a batch begun outside waits for them, and one
  // whose window closes starts no further device.
  std::optional<MaintenanceWindow> window;
  // Every upload together sends at most this many bits per second; 0: no limit. No more devices
  // upload at once than the rate feeds with a chunk each within `chunk_gap`; the others wait
  // for their turn before they connect.
  std::int64_t max_rate = 0;
  std::chrono::milliseconds chunk_gap = kMaxChunkGap;
  // The wall clock the maintenance window is read by; empty: the system's. A test's own clock
  // makes a daylight-saving change or a stepped clock happen at once.
  std::function<std::chrono::system_clock::time_point()> wall_clock;

  // After a confirmed restart, watch each device go away and come back, for this long at most.
  std::optional<std::chrono::milliseconds> verify_return;
  // Each device is only restarted (no image): for devices upgraded earlier without a restart.
  bool restart_only = false;
};

inline constexpr int kMaxBackOffFactor = 5;

// The events of every device's run, with the device's index. Delivered one at a time (never
// two at once), from the batch's threads.
class FleetEvents {
 public:
  virtual ~FleetEvents() = default;
  virtual void DeviceStarted(std::size_t /*device*/, int /*attempt*/) {}
  virtual void UploadProgress(std::size_t /*device*/, int /*percent*/) {}
  virtual void UpgradeProgress(std::size_t /*device*/, int /*percent*/) {}
  virtual void RunFailed(std::size_t /*device*/, const RunFailure& /*failure*/) {}
  // After a complete upgrade: whether to restart the device. `reboot` is FleetOptions::reboot,
  // the answer unless the front end asks someone.
  virtual bool AskRestart(std::size_t /*device*/, bool reboot) { return reboot; }
  virtual void RestartDone(std::size_t /*device*/, bool /*confirmed*/) {}
  // Just before the device is told to apply the image (UpgradeEvents::StartCommand).
  virtual void StartCommand(std::size_t /*device*/) {}
  // After its confirmed restart, the device came back this many seconds after the reply.
  virtual void Returned(std::size_t /*device*/, double /*seconds*/) {}
  virtual void RunEnded(std::size_t /*device*/) {}
  // The device's final record: after its last attempt, or when the batch never starts it. A
  // skipped device's comes first, as the batch starts, before any other event.
  virtual void DeviceFinished(std::size_t /*device*/, const DeviceRecord& /*record*/) {}
  // Started outside its maintenance window: no device starts before `until`.
  virtual void Waiting(std::chrono::system_clock::time_point /*until*/) {}
  // Every canary device ended upgraded: whether the `remaining` devices are to go on. Asked once;
  // without someone to ask, the batch goes on.
  virtual bool ContinueAfterCanary(std::size_t /*remaining*/) { return true; }
  // No further device starts, for this reason (FleetReport::halted).
  virtual void Halted(const Halt& /*halt*/) {}
};

class FleetBatch {
 public:
  // `digest`, when valid, is the image's digest still being worked out (BackgroundDigest):
  // each device's start command waits for it instead of the one in `image`. `from_upload`,
  // when given instead, takes the image's digest from the uploads themselves (UploadDigest).
  FleetBatch(std::vector<FleetDevice> devices, ImageInfo image, FleetOptions options,
             FleetEvents* events = nullptr,
             std::shared_future<std::optional<net::Sha256Digest>> digest = {},
             UploadDigest* from_upload = nullptr);
  ~FleetBatch();
  FleetBatch(const FleetBatch&) = delete;
  FleetBatch& operator=(const FleetBatch&) = delete;

  // Works through the whole queue and returns when every device has its record. Once only.
  void Run();

  // From any thread: no further device or retry starts, uploads in progress end at once
  // (reported interrupted), and devices that have been sent the start command are followed to
  // their end.
  void Interrupt();
  bool Interrupted() const;

  std::vector<DeviceStatus> Snapshot() const;
  // At any time, for a front end that leaves before the batch has ended. A device still in
  // work counts as unknown once it has been sent the start command, as failed while it waits
  // to retry after a failure, and as interrupted otherwise; its total_seconds as measured, and
  // its end the report's.
  FleetReport Report() const;

 private:
  class DeviceEvents;

  void Work();
  // The next device to start, waiting while the canary or the maintenance window hold it back;
  // nothing when no further device is to start.
  std::optional<std::size_t> NextDevice();
  // Whether a device may begin an attempt now (its first or a retry): the one place that asks,
  // with `mutex_` held. Never after an interrupt or a halt, nor outside the maintenance window;
  // a window found closed once devices have started halts the batch, and `halted` gets the
  // reason to announce. Before any start a closed window is one to wait for.
  enum class Start { kGo, kNo, kWaitForWindow };
  Start MayStartLocked(std::optional<Halt>& halted);
  // With `mutex_` held: no further device starts; false when the batch was halted already.
  bool HaltLocked(Halt halt);
  // After a device's end: the canary's verdict and the limit of failures.
  void Judge(std::size_t index, const DeviceRecord& record);
  void RunDevice(std::size_t index);
  bool WaitBackOff(int retry);
  std::chrono::system_clock::time_point WallNow() const;
  // With `mutex_` held: waits for one of the uploads the budget feeds at once; false when an
  // interrupt or a halt came first. A device that does not upload needs none.
  bool TakeUploadLocked(std::unique_lock<std::mutex>& lock);
  void ReturnUpload(bool& held);
  void Finish(std::size_t index, DeviceRecord record);
  template <typename Deliver>
  void Emit(Deliver deliver);

  const std::vector<FleetDevice> devices_;
  const ImageInfo image_;
  const std::shared_future<std::optional<net::Sha256Digest>> digest_;
  UploadDigest* const from_upload_;
  const FleetOptions options_;
  FleetEvents* const events_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t next_ = 0;
  bool interrupted_ = false;
  std::optional<RunFailure> image_changed_;  // as the first device to find it was told
  std::vector<StopSource*> stops_;           // of the devices in work, by index
  std::vector<DeviceStatus> status_;
  std::vector<DeviceRecord> records_;
  std::vector<bool> finished_;
  // Reported 100: upgraded, whatever becomes of the restart question and the command after it.
  std::vector<bool> completed_;
  std::vector<std::chrono::steady_clock::time_point> device_started_;  // of the devices begun
  // The guards.
  std::unique_ptr<RateBudget> rate_;
  int uploads_fed_ = 0;          // uploads the budget feeds at once; 0: as many as are in work
  int uploading_ = 0;            // devices holding one of them
  std::vector<bool> canary_;     // per device
  std::size_t canary_left_ = 0;  // canary devices not yet ended
  bool canary_holds_ = false;    // the others wait for the canary's verdict
  int to_upgrade_ = 0;           // devices not skipped
  int failed_ = 0;               // after their retries
  bool halted_ = false;
  std::optional<Halt> halt_;
  bool started_any_ = false;
  bool waiting_told_ = false;
  std::chrono::system_clock::time_point started_;
  std::chrono::system_clock::time_point ended_;

  std::mutex events_mutex_;  // one event at a time, apart from `mutex_` so views never wait
};

}  // namespace upgrade
