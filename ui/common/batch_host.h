// The batch window's host, for every window toolkit alike: the device list and its editing, the
// plan a click on Start makes of it for the core's batch job (job/batch_job.h), which does the
// rest on a worker, and the job's news carried to the window's thread as plain-value rows. The
// window only draws the rows and passes on what the user did; all of it is called on the
// window's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/device_client.h"
#include "ui/common/batch_texts.h"
#include "ui/common/run_host.h"
#include "ui/common/window_command_line.h"
#include "upgrade/fleet_batch.h"

namespace ui {

// What a click on Start takes from the window.
struct BatchSettings {
  std::string imagePath{};  // UTF-8
  BatchDefaults defaults{};
  int parallel = upgrade::kParallel.initial;
  int retries = upgrade::kRetries.initial;
  bool restart = false;      // restart each device when its upgrade completes; no question
  std::string reportPath{};  // UTF-8; empty for none
  // Leave out the devices the history says run this image already.
  bool skipUpgraded = false;
  // Files the report must not replace (the device list the window was opened with), UTF-8.
  std::vector<std::string> inputs{};
};

class BatchHost {
 public:
  // Asks the window's thread to call Deliver() soon. Called from other threads with the host's
  // lock held: it must only post.
  using Wake = std::function<void()>;
  using ThreadStarter = RunHost::ThreadStarter;

  explicit BatchHost(Wake wake, ThreadStarter startThread = RunHost::DetachedThreads());
  // As Abandon() when a batch is still running.
  ~BatchHost();
  BatchHost(const BatchHost&) = delete;
  BatchHost& operator=(const BatchHost&) = delete;

  // For tests: the protocol's time limits and the wait before a retry.
  void setClientLimits(const protocol::ClientLimits& limits) { limits_ = limits; }
  void setBackOff(std::chrono::milliseconds backOff) { backOff_ = backOff; }
  // The history every batch is recorded in and looked up from (by default the user's); empty
  // for none.
  void setHistoryFile(std::filesystem::path file) { historyFile_ = std::move(file); }

  // --- The list, while no batch runs. Each returns an empty text or why nothing was added.
  // Addresses and ranges as the main window's field and the command line's --ip take them. A
  // device already listed (same address, and the same port by the defaults) is refused, and
  // then nothing is added.
  std::string AddAddresses(std::string_view text, const BatchDefaults& defaults);
  // A CSV device list (the command line's format, reader, limits and errors); a bad file adds
  // nothing.
  std::string ImportCsv(const std::string& pathUtf8, const BatchDefaults& defaults);
  // Rows by index, in any order; indexes out of range are ignored.
  void Remove(std::vector<std::size_t> rows);
  void SetNote(std::size_t row, std::string note);
  const std::vector<BatchRow>& Rows() const { return rows_; }

  // --- The upgrade file: its size and SHA-256, computed on a worker and handed over by
  // Deliver(), with each row's note of what the history says of it. A new path forgets the last
  // one's result. The batch measures the file again when it starts, and shows what it sends.
  struct ImageSummary {
    std::string path;  // UTF-8, as chosen
    bool pending = false;
    std::optional<upgrade::ImageInfo> info;  // nothing while pending or when unreadable
  };
  void InspectImage(const std::string& pathUtf8);
  const ImageSummary& Image() const { return image_; }

  // --- The batch. Start runs every row, RetryFailed the rows that failed, were interrupted or
  // never started. Each returns an empty text, or the check that stopped it.
  std::string Start(const BatchSettings& settings);
  std::string RetryFailed(const BatchSettings& settings);
  // The first interrupt: no new device starts, uploads stop at once, devices applying the image
  // are followed to their end.
  void Stop();
  // The second interrupt, for a window that is going: the batch is stopped, every device
  // contacted recorded as it stands, the report (when a path was given) written from what is
  // known, and nothing more reaches the window. False when the report could not be written.
  bool Abandon();
  bool Running() const { return running_; }
  // Rows in work now (connecting, uploading, applying, restarting, waiting to retry).
  int InWork() const;
  // True once a batch has ended since the last change to the list: the report covers it.
  bool HasResults() const { return hasResults_; }

  // What Deliver() handed over.
  struct Update {
    std::vector<std::size_t> changed;  // rows, each once, in the order they first changed
    bool imageChanged = false;
    bool ended = false;   // the batch ended: Running() is false from now on
    std::string message;  // to show in a box (the file could not be read, the report not written)
  };
  // Takes what the workers queued, on the window's thread.
  Update Deliver();
  // Counted from the rows.
  BatchTotals Totals() const;

  // The report of every row, for export.
  upgrade::FleetReport Report() const;
  // Empty text, or why the file could not be written.
  std::string ExportReport(const std::string& pathUtf8, ReportFormat format) const;

  class Shared;

 private:
  std::string Begin(const BatchSettings& settings, std::vector<std::size_t> rows);
  // Why `added` cannot join the list (a device already in it, or twice in `added`), or empty.
  std::string Refuse(const std::vector<BatchDevice>& added, const BatchDefaults& defaults) const;
  void Append(std::vector<BatchDevice> devices, const BatchDefaults& defaults);
  // Asks a worker what the history says of every row with the chosen image.
  void LookUpNotes();
  std::vector<upgrade::FleetDevice> NoteDevices() const;
  void ApplyNotes();

  std::shared_ptr<Shared> shared_;
  ThreadStarter startThread_;
  protocol::ClientLimits limits_ = protocol::kDefaultLimits;
  std::chrono::milliseconds backOff_{2000};
  std::filesystem::path historyFile_;
  // "ADDR:PORT:TARGET" to the date of its latest record, when that says it runs the image.
  std::map<std::string, std::string> upgradedOn_;
  BatchDefaults
      noteDefaults_;  // the defaults of the rows without values of their own, as last given

  // The window's thread's own copy.
  std::vector<BatchRow> rows_;
  // Per row: what its last batch found, and the device as that batch resolved it.
  std::vector<std::optional<upgrade::DeviceRecord>> records_;
  std::vector<std::optional<upgrade::FleetDevice>> resolved_;
  upgrade::FleetReport report_;  // of the last batch, every row
  ImageSummary image_;
  bool running_ = false;
  bool hasResults_ = false;
  std::string historyNote_;
  double bytesPerSecond_ = 0;
  std::optional<double> uploadSecondsLeft_;
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point ended_{};
};

}  // namespace ui
