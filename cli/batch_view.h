// How the command line shows a batch: the events of its devices as they come, and what the
// command says around them (the image, an interrupt, the live view, the end). Two views share
// the one batch: a single device keeps the single-device output that scripts rely on (bars or
// plain lines, JSON events without a device), a fleet names the device in each.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/output.h"
#include "job/batch_job.h"
#include "upgrade/fleet_batch.h"
#include "upgrade/rollout.h"
#include "upgrade/spoken_text.h"

namespace cli {

class BatchView : public job::JobEvents {
 public:
  // The first interrupt was acted on.
  virtual void Interrupted() = 0;
  // Every few hundred milliseconds while the batch runs.
  virtual void Tick(const std::vector<upgrade::DeviceStatus>& /*status*/) {}
};

struct ViewSettings {
  bool json = false;
  bool err_is_terminal = false;
  // The restart question: asked on standard error, answered on `in`, only at a terminal and
  // only when neither --reboot nor --no-reboot was given.
  bool in_is_terminal = false;
  bool reboot = false;
  bool no_reboot = false;
  std::istream* in = nullptr;
  std::function<int()> columns;  // the terminal's width now
  // The plan, as the lines about it name it.
  std::string image;   // UTF-8, as given
  std::string report;  // UTF-8, or empty for none
  int parallel = upgrade::kParallel.initial;
  int retries = upgrade::kRetries.initial;
  bool dry_run = false;
  bool yes = false;  // after a good canary, go on without asking
  // The canary's question, put to the person at the terminal and answered by an interrupt too;
  // none: nobody to ask, and the batch goes on.
  std::function<TerminalAnswer(std::string_view question)> ask;
  bool restart_only = false;  // the restart command: no image, devices restarted
  // --halt-at, when given: with devices skipped, the view says what a share of it is of.
  std::optional<upgrade::HaltAt> halt_at;
  // A single device's own restart command, named when it is skipped awaiting its restart.
  std::string restart_command;
  // The other guards, for what a dry run says of them.
  int canary = 0;
  std::optional<upgrade::MaintenanceWindow> window;
  // Of the lines a person reads: the steps' messages and the failures' details. --json keeps
  // both as recorded.
  upgrade::Language language = upgrade::Language::kEnglish;
};

std::unique_ptr<BatchView> MakeSingleView(Output& output, const ViewSettings& settings);
std::unique_ptr<BatchView> MakeFleetView(Output& output, const ViewSettings& settings,
                                         const std::vector<upgrade::FleetDevice>& devices);

// The devices ended so far, as the live view's totals line counts them.
struct LiveCounts {
  int upgraded = 0;
  int failed = 0;  // interrupted ones included
  int skipped = 0;
  std::string state;  // what holds the batch, when something does: "waiting until 22:00"
};

// The live view's totals line at most `width` columns wide: the long words, else short ones,
// else without the least missed fields first (the time elapsed, the rate, ...), never a number
// cut.
std::string TotalsLine(const LiveCounts& counts, int in_work, int waiting, double bytes_per_s,
                       std::optional<double> seconds_left, double elapsed_s, int width);

// The live view's lines for `status`, each cut to `columns - 1` so that none wraps.
std::vector<std::string> LiveLines(const std::vector<upgrade::DeviceStatus>& status,
                                   const std::vector<upgrade::FleetDevice>& devices,
                                   std::int64_t image_size, const LiveCounts& counts,
                                   double elapsed_s, int columns);

}  // namespace cli
