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
  // Every restart (after an upgrade, or alone) watched: the device must go away and come back.
  // The windows' check box starts on; a caller that does not say is left as it always was.
  bool verifyReturn = false;
  // How long each is watched, in seconds as typed; empty for the command line's default.
  std::string returnWatch{};
  // The guarded rollout, as typed; empty fields are not used (see ReadRollout).
  std::string canary{};       // devices upgraded first, before the others are let go
  std::string haltCount{};    // failures that stop the batch...
  std::string haltPercent{};  // ...or their share, in percent: one of the two
  std::string windowStart{};  // local hours in which devices start, "22:00" to "05:00"
  std::string windowEnd{};
  std::string maxRate{};  // every upload together, in Mbit/s
};

// The guarded rollout's fields as the core's options: an empty text, or why a field is refused,
// naming it. The canary: a number of devices, 0 for none; the halt: a number of failures or a
// share of the devices, not both; the window: both of its times or neither, "8:00" read as
// "08:00"; the rate: Mbit/s, decimals allowed, 0 for no limit.
std::string ReadRollout(const BatchSettings& settings, upgrade::FleetOptions& options);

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

  // For tests: the protocol's time limits, the wait before a retry, and how long a restarted
  // device is watched (shorter than the field's whole seconds allow, in place of it).
  void setClientLimits(const protocol::ClientLimits& limits) { limits_ = limits; }
  void setBackOff(std::chrono::milliseconds backOff) { backOff_ = backOff; }
  void setReturnWatch(std::chrono::milliseconds limit) { returnWatch_ = limit; }
  // The history every batch is recorded in and looked up from, and the export read from (by
  // default the user's); empty for none.
  void setHistoryFile(std::filesystem::path file) { historyFile_ = std::move(file); }

  // --- The list, while no batch runs. Each returns an empty text or why nothing was added.
  // Every row keeps the port and target it was added with: the defaults' port and target as
  // they are then, or its CSV row's own. Changing the defaults later changes no listed row.
  // Addresses and ranges as the main window's field and the command line's --ip take them. A
  // device already listed (same address and port) is refused, and then nothing is added.
  std::string AddAddresses(std::string_view text, const BatchDefaults& defaults);
  // A CSV device list (the command line's format, reader, limits and errors); a bad file adds
  // nothing.
  std::string ImportCsv(const std::string& pathUtf8, const BatchDefaults& defaults);
  // The selected rows' target or port (as typed: 1 to 65535). A change that would list one
  // device twice is refused whole, naming it. The changed rows start again as never run.
  std::string SetTarget(std::vector<std::size_t> rows, std::uint32_t target);
  std::string SetPort(std::vector<std::size_t> rows, std::string_view port);
  // Rows by index, in any order; indexes out of range are ignored.
  void Remove(std::vector<std::size_t> rows);
  void SetNote(std::size_t row, std::string note);
  const std::vector<BatchRow>& Rows() const { return rows_; }
  // 跳过已升级的设备 as the window shows it: the rows' plans say which devices it leaves out.
  void SetSkipUpgraded(bool on);

  // --- The history window hands devices over (重新升级选中的设备). To a list with rows in it
  // the window asks first (HandOverQuestion, with kHandOverButtons in that order): replace the
  // list, add to it, or leave it.
  enum class HandOver { kReplace, kAdd, kCancel };
  static constexpr std::string_view kHandOverButtons[] = {kReplaceButton, kAddToListButton,
                                                          kCancelButton};
  // The answer of the button pressed, by its place in kHandOverButtons; any other is cancel.
  static HandOver HandOverAnswer(std::size_t pressed) {
    return pressed == 0 ? HandOver::kReplace : pressed == 1 ? HandOver::kAdd : HandOver::kCancel;
  }
  bool AsksBeforeHandOver() const { return !running_ && !rows_.empty(); }
  // What the answer does to the list: replace empties it; add keeps it and leaves out of
  // `devices` those listed already (by address and port). The devices to import then; none for
  // cancel.
  std::vector<BatchDevice> HandOverTo(HandOver answer, std::vector<BatchDevice> devices);

  // --- The upgrade file: its size and SHA-256, computed on a worker and handed over by
  // Deliver(), with each row's plan (what the history says of its device with the image). A new
  // path forgets the last one's result. The batch measures the file again when it starts, and shows
  // what it sends.
  struct ImageSummary {
    std::string path;  // UTF-8, as chosen
    bool pending = false;
    std::optional<upgrade::ImageInfo> info;  // nothing while pending or when unreadable
  };
  void InspectImage(const std::string& pathUtf8);
  const ImageSummary& Image() const { return image_; }

  // --- The batch. Start runs every row; RetryFailed the rows job::RetryRows takes (failed
  // before their image was applied, interrupted, unknown, never started), with no canary when
  // the last one passed; RestartNotRestarted restarts the rows waiting for a restart, and
  // nothing else. Each returns an empty text, or the check that stopped it.
  std::string Start(const BatchSettings& settings);
  std::string RetryFailed(const BatchSettings& settings);
  std::string RestartNotRestarted(const BatchSettings& settings);
  // The rows whose image waits for a restart (job::AwaitsRestart), and not restarted since,
  // and those handed over as waiting for a restart.
  std::vector<std::size_t> NotRestartedRows() const;
  // While no batch runs: every row's device has an image on it that waits for a restart (the
  // history window's 重启选中的设备 hands such a list over), which RestartNotRestarted then
  // gives them. The report of that restart names no image of its own: each device's record
  // names the image of its latest record, as every restart alone does.
  void AwaitRestart();
  // After Update::question: whether the devices after the canary go on (false halts the batch).
  void AnswerCanary(bool goOn);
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
    // Every canary device was upgraded, and the rows say so: ask this (继续 or 停止), then
    // AnswerCanary. The batch waits meanwhile.
    std::string question;
    // The batch halted: why, to show in a box, once (not when the canary's answer halted it).
    std::string halted;
  };
  // Takes what the workers queued, on the window's thread.
  Update Deliver();
  // Counted from the rows.
  BatchTotals Totals() const;

  // The last batch's report of every row (what `--report` writes).
  upgrade::FleetReport Report() const;
  // The sign-off: every row's device in its state against the last batch's image, read from
  // the history, so that retries and later restarts are in it (the rows of `remote-upgrade-cli
  // status`, as CSV or JSON). Nothing is written without a readable history, nor over the
  // history's own files; the file is replaced whole or left as it was. Empty text, or why
  // nothing was written. Once written, the totals say where.
  std::string ExportReport(const std::string& pathUtf8, ReportFormat format);
  // Why the report may not go to that file (the history's, the image's, a device list's), said
  // as ExportReport says it; empty when it may. Asked before any question of replacing it.
  std::string RefuseExport(const std::string& pathUtf8) const;
  // The name an export is offered under: the last batch's image and today's date, CSV.
  std::string ExportName() const;

  class Shared;

 private:
  std::string Begin(const BatchSettings& settings, std::vector<std::size_t> rows, bool restartOnly);
  // Why `added` cannot join the list (a device already in it, or twice in `added`), or empty.
  std::string Refuse(const std::vector<BatchDevice>& added) const;
  void Append(std::vector<BatchDevice> devices);
  // The selected rows' devices changed by `change`, unless that lists a device twice.
  std::string Change(std::vector<std::size_t> rows,
                     const std::function<void(BatchDevice&)>& change);
  // Asks a worker what the history says of every row with the chosen image: the rows' plans.
  void LookUpNotes();
  std::vector<upgrade::FleetDevice> NoteDevices() const;
  // Each row not run by a batch yet gets its plan, from `plans_` and the skip box.
  void ApplyNotes();

  std::shared_ptr<Shared> shared_;
  ThreadStarter startThread_;
  protocol::ClientLimits limits_ = protocol::kDefaultLimits;
  std::chrono::milliseconds backOff_{2000};
  std::optional<std::chrono::milliseconds> returnWatch_;
  std::filesystem::path historyFile_;
  std::vector<std::filesystem::path> importedLists_;  // every CSV the rows were imported from
  // "ADDR:PORT:TARGET" to what the history says of the device with the chosen image.
  std::map<std::string, RowPlan> plans_;
  bool skipUpgraded_ = false;
  bool replanWithImage_ = false;  // rows were added while the file was being measured
  // The last batch's canary passed (the window let the batch go on): a retry asks no more.
  bool canaryPassed_ = false;

  // The window's thread's own copy.
  std::vector<BatchRow> rows_;
  // Per row: what its last batch found, and the device as that batch resolved it.
  std::vector<std::optional<upgrade::DeviceRecord>> records_;
  std::vector<std::optional<upgrade::FleetDevice>> resolved_;
  // Per row: upgraded without a restart, and not restarted since.
  std::vector<char> notRestarted_;
  std::vector<char> ran_;         // per row: run by the batch in work or last ended
  bool restartOnly_ = false;      // that batch restarts only
  bool stoppedAtCanary_ = false;  // the window answered the canary's question with 停止
  upgrade::FleetReport report_;   // of the last batch, every row
  std::string halted_;            // why that batch halted, in the window's words
  std::string waitingUntil_;      // "22:00" while it waits for the maintenance window
  std::string exported_;          // where its report was exported to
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
