// One batch job for every front end: the command line (one device or a fleet), the main window
// (a batch of one) and the batch window hand it a plan and draw what it reports. It owns
// everything after the plan: the checks before any device is contacted, the image, which
// devices the history says are done, the batch itself, the history's records (written when a
// device is first contacted and brought up to date as it goes, so that a tool that dies leaves
// a true row), the report, and stopping or leaving. Toolkit-free.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "history/device_state.h"
#include "upgrade/fleet_batch.h"

namespace history {
class Recorder;
}

namespace job {

// A file the user gave that a report must never replace: {"device list", its path}.
struct InputFile {
  std::string what;
  std::filesystem::path path;
};

struct Plan {
  std::vector<upgrade::FleetDevice> devices;
  // UTF-8, as the user gave it: the history names the image so, and the report's path.
  std::string image;
  upgrade::FleetOptions options;
  // The history's file: every device contacted has a true record there. Nothing when none is
  // kept (--no-history); an empty path when no place for it could be found (said once).
  std::optional<std::filesystem::path> history;
  // Leave out, uncontacted, the devices the history says run this image already.
  bool skip_upgraded = false;
  std::string report;             // UTF-8; empty for none
  std::vector<InputFile> inputs;  // besides the image and the history
  std::string frontend;           // the history's word for who ran it: "cli", "window", ...
  // The image's digest is wanted before any device is contacted (to show it first). Otherwise
  // a single device's upload works it out from the bytes it reads, and a batch of several
  // beside the first upload, unless leaving devices out needs it sooner.
  bool digest_first = false;
  // The image as measured earlier (the window shows it when the file is chosen): taken as it is
  // when the file's size and time have not changed since, else measured again. For a restart
  // alone (options.restart_only): the image of the upgrades it completes, named by the report.
  std::optional<upgrade::ImageInfo> measured;
  // Says what a run would do with each device and stops there: no device is contacted and
  // nothing is recorded or written.
  bool dry_run = false;
  // A dry run for a caller that knows the image's digest but not the file (a check before the
  // image was copied anywhere): the file is not looked at.
  std::optional<net::Sha256Digest> dry_run_sha256;
  // Empty, or one per device: a record from earlier that stands for the device. Such a device
  // is not run and is in the report with that record (a window that tries again only the
  // devices that failed still reports its whole list). Events and the report name devices by
  // their place in `devices` either way.
  std::vector<std::optional<upgrade::DeviceRecord>> settled;
};

// What stops a plan before any device is contacted: a usage error.
struct PlanProblem {
  enum class Kind { kNone, kNoDevices, kAddress, kPort, kTwice, kParallel, kRetries, kReport };
  Kind kind = Kind::kNone;
  std::string text;     // English, naming what is wrong ("--report: ..." is the caller's)
  std::string subject;  // what is wrong: the address, the port, ADDR:PORT, the report's path
  // For a report that would replace a file the user gave: which ("upgrade image", "device
  // list", "upgrade history").
  std::string replaces;
  explicit operator bool() const { return kind != Kind::kNone; }
};

// The devices (an address and a port that parse, none twice), the limits, and the report: not
// a folder, and not the image, an input or the history under any name.
PlanProblem CheckPlan(const Plan& plan);

// The image as the job took it, before any device was contacted.
struct JobStart {
  upgrade::ImageInfo image;
  bool digest_known = false;  // false: worked out beside or from the upload (image.sha256 not yet)
  bool size_known = true;     // false: a dry run by the digest alone
  std::size_t devices = 0;
  std::size_t skipped = 0;
  // Of those skipped, the devices (by their place in the plan) that have the image but run it
  // only once restarted: the front end names them at the end with the command that does it.
  std::vector<std::size_t> awaiting_restart{};
};

// A dry run's verdict on one device.
struct Verdict {
  bool skip = false;
  std::string reason;
  std::string latest;  // since when the device is in its state (ISO 8601), if it has a record
  history::State state = history::State::kNever;
  bool judged = false;  // `state` comes from the history (--skip-upgraded, a history read)
};

// What the job tells its front end: the batch's events (from the batch's threads, one at a
// time), and its own around them.
class JobEvents : public upgrade::FleetEvents {
 public:
  // The image cannot be sent: no device is contacted. The failure names it and says why.
  virtual void ImageFailed(const upgrade::Failure& /*failure*/) {}
  // Before the first device is contacted.
  virtual void Started(const JobStart& /*start*/) {}
  // A dry run, per device in the plan's order.
  virtual void Planned(std::size_t /*device*/, const Verdict& /*verdict*/) {}
  // Once, whatever else goes wrong with the history after it; from any thread. The one line
  // more: the history takes records again after a full disk.
  virtual void HistoryWarning(const std::string& /*line*/) {}
  // The end, after the report (if any) was written and the history's records were handed over.
  virtual void Finished(const upgrade::FleetReport& /*report*/, bool /*report_written*/) {}
};

struct JobResult {
  upgrade::FleetReport report;
  bool report_written = true;
  bool image_failed = false;
  // Every device upgraded or left out as done, and the report written when one was asked for.
  bool succeeded = false;
};

class BatchJob {
 public:
  BatchJob(Plan plan, JobEvents& events);
  // Waits for nothing: a job still running when it goes is left as Abandon leaves it.
  ~BatchJob();
  BatchJob(const BatchJob&) = delete;
  BatchJob& operator=(const BatchJob&) = delete;

  // Works through the plan on this thread (the devices on workers of their own) and returns at
  // its end, calling `tick` here every `period` while the devices are in work and while the
  // end waits for the history, so that a front end can redraw and act on interrupts. Without a
  // thread to spare the batch runs here, after `running_here` has had its say. Once only.
  JobResult Run(std::chrono::milliseconds period = std::chrono::milliseconds(100),
                const std::function<void()>& tick = {},
                const std::function<void()>& running_here = {});

  // The first interrupt, from any thread: no further device starts, uploads stop at once,
  // devices applying the image are followed to their end.
  void Stop();
  bool Stopped() const { return stopping_.load(); }

  // The second interrupt, from any thread (also from inside `tick`): stopped as above, and the
  // job ends now with what is known. Devices still in work are recorded as they stand
  // (`unknown` once they were told to apply the image), the report is written, and the
  // history is given at most `history_limit` to take what is queued. Nothing more reaches the
  // front end; devices still applying go on being followed while the program lives, and their
  // records brought up to date.
  JobResult Abandon(std::chrono::milliseconds history_limit = std::chrono::seconds(2));

  std::vector<upgrade::DeviceStatus> Snapshot() const;
  upgrade::FleetReport Report() const;
  // The plan's devices, those left out marked (FleetDevice::skip) once decided.
  std::vector<upgrade::FleetDevice> Devices() const;

 private:
  class Relay;
  class Records;

  bool Settled(std::size_t device) const;
  // The batch's report (of the devices run) with the settled ones in their places.
  upgrade::FleetReport Merged(upgrade::FleetReport batch) const;
  upgrade::FleetReport ReportOfNone(bool interrupted) const;  // with `mutex_` held
  JobResult Finish(upgrade::FleetReport report, const std::string& image_problem);
  // Run's end: false when Abandon has taken it (then EndedResult() tells it).
  bool ClaimEnd();
  JobResult SetEnded(JobResult result);
  JobResult EndedResult();
  // Waits for the digest worked out beside the uploads, acting on `tick` meanwhile; nothing
  // when it could not be had or the job was abandoned.
  std::optional<net::Sha256Digest> WaitDigest(const upgrade::BackgroundDigest& beside,
                                              std::chrono::milliseconds period,
                                              const std::function<void()>& tick);
  void Warn(const std::string& line);

  const Plan plan_;
  const std::vector<std::size_t> run_;  // the devices the batch runs, by their place in the plan
  JobEvents& events_;
  std::unique_ptr<Relay> relay_;
  std::shared_ptr<Records> records_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> warned_{false};

  mutable std::mutex mutex_;
  std::condition_variable end_;
  bool claimed_ = false;  // Run or Abandon is making the one result
  std::shared_ptr<upgrade::FleetBatch> batch_;
  std::vector<upgrade::FleetDevice> devices_;
  upgrade::ImageInfo image_;
  std::string image_problem_;
  std::optional<JobResult> ended_;  // the one result, once there is one
};

}  // namespace job
