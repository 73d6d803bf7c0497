// The command line's batch: the devices named by --ip and --devices, made into a plan for the
// core's batch job (job/batch_job.h), which does the rest; this runs it with a view
// (batch_view.h) watching, acts on interrupts, and gives the exit status. A single device is a
// batch of one.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "job/batch_job.h"
#include "upgrade/device_list.h"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace cli {

using upgrade::DeviceDefaults;
using upgrade::DeviceList;

class BatchView;
class Output;

struct FleetArgs {
  std::vector<std::string> ips;  // addresses and ranges, in the order given
  std::string devices_file;
  int parallel = upgrade::kParallel.initial;
  int retries = upgrade::kRetries.initial;
  std::string report;
  bool dry_run = false;
  std::string image_sha256;  // with --dry-run: the image by its digest, the file not looked at
  // A guarded rollout.
  int canary = 0;
  std::string halt_at;
  std::string window;
  std::string max_rate;
  bool yes = false;  // go on after a good canary without asking
};

// The rollout's guards as the batch takes them, from the options already checked.
void ApplyGuards(const FleetArgs& args, upgrade::FleetOptions& options);

enum class FleetMode { kUpgrade, kRestart };

// Adds --devices, --parallel, --retries, --report, and for an upgrade --dry-run and the
// rollout's guards (--ip stays with the single mode).
void AddFleetOptions(CLI::App& app, FleetArgs& args, FleetMode mode);

// The check of a numeric option, for ->transform: a whole number within `limit`, handed on in
// plain digits ("008" as 8), else "not a whole number from 1 to 256: 1.5" (CLI11's own range
// check would take 1.5 and name ranges of 300 digits).
CLI::Validator WholeIn(const upgrade::Limit& limit);
// True when the command names more than one device, a range or a file, or asks for
// something that only a fleet has (--parallel, --retries, --report, --dry-run, a guard): the
// fleet's output.
bool WantsFleet(const CLI::App& app, const FleetArgs& args);

struct FleetHooks {
  // Interrupts so far; by default Ctrl-C, SIGINT, SIGTERM and SIGHUP (caught from the start of
  // the batch on). Tests count their own.
  std::function<int()> interrupts;
  std::chrono::milliseconds back_off{2000};
};

// Every device named, with the command line's values where the list has none; an error text
// (usage) for the first thing wrong: a bad address or list, a device named twice.
DeviceList CollectDevices(const FleetArgs& args, const DeviceDefaults& defaults);

// Runs the plan with `view` watching and `interrupts` polled, and returns the exit status: 0
// only when every device was upgraded or skipped (and the report, if asked for, written). A
// second interrupt leaves the program at once, the report written and every device contacted
// recorded as it stands.
int RunJob(job::Plan plan, BatchView& view, Output& output, const std::function<int()>& interrupts);

}  // namespace cli
