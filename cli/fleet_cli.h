// The command line's batch: the devices named by --ip and --devices, checked before any of
// them is contacted, then one run of the core's batch (upgrade/fleet_batch.h) for them, a
// single device being a batch of one. This finds the devices, hashes the image, runs the
// batch, acts on interrupts and writes the report; a view (batch_view.h) shows it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "upgrade/device_list.h"
#include "upgrade/fleet_batch.h"

namespace CLI {
class App;
}

namespace cli {

using upgrade::DeviceDefaults;
using upgrade::DeviceList;

class BatchView;
class Output;

struct FleetArgs {
  std::vector<std::string> ips;  // addresses and ranges, in the order given
  std::string devices_file;
  int parallel = 8;
  int retries = 0;
  std::string report;
};

// Adds --devices, --parallel, --retries and --report (--ip stays with the single mode).
void AddFleetOptions(CLI::App& app, FleetArgs& args);
// True when the command names more than one device, a range or a file, or asks for
// something that only a fleet has (--parallel, --retries, --report): the fleet's output.
bool WantsFleet(const CLI::App& app, const FleetArgs& args);

struct FleetHooks {
  // Interrupts so far; by default Ctrl-C and SIGINT/SIGTERM (caught from the start of the
  // batch on). Tests count their own.
  std::function<int()> interrupts;
  std::chrono::milliseconds back_off{2000};
};

// Every device named, with the command line's values where the list has none; an error text
// (usage) for the first thing wrong: a bad address or list, a device named twice.
DeviceList CollectDevices(const FleetArgs& args, const DeviceDefaults& defaults);

// The device list's bytes, or why they cannot be had: only a regular file of a sane size is
// read, never a device that gives bytes for ever or a FIFO that gives none.
std::string ReadDeviceList(const std::string& name, std::string& text);

// Why the report cannot go to `name` (a folder, one of `inputs` under any name, a folder we
// cannot create a file in), or empty. `inputs` pairs what a file is with its name.
std::string ReportProblem(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& inputs);

struct BatchPlan {
  std::vector<upgrade::FleetDevice> devices;
  std::string image;   // UTF-8, as given
  std::string report;  // UTF-8, or empty for none
  upgrade::FleetOptions options;
  // The upgrade history's file: every device contacted has its final record there. Nothing
  // when none is kept (--no-history); empty when no place for it could be found.
  std::optional<std::filesystem::path> history;
  // Leave out the devices whose latest record in the history for this image is "upgraded".
  bool skip_upgraded = false;
};

// Hashes the image, leaves out what the history says is done (when asked to), runs the batch
// with `view` watching and `interrupts` polled, records it in the history, writes the report,
// and returns the exit status: 0 only when every device was upgraded or skipped (and the
// report, if asked for, written). A second interrupt leaves the program at once, report
// written.
int RunBatch(const BatchPlan& plan, BatchView& view, Output& output,
             const std::function<int()>& interrupts);

}  // namespace cli
