/*
 * Parses the window program's arguments with CLI11, then checks which options may go together; a
 * usage error comes back in the error field, not as an exception.
 */
#include "ui/common/window_command_line.h"

#include <CLI/CLI.hpp>

namespace ui {

WindowCommandLine ParseWindowCommandLine(const std::vector<std::string>& args) {
  WindowCommandLine line;
  CLI::App app{"Upgrades the software of network devices: the window."};
  app.name("remote-upgrade");
  app.add_option("--devices", line.devicesFile,
                 "CSV device list (the command line's format): opens the batch window with it");
  app.add_option("--report", line.reportFile,
                 "With --devices: write the batch's JSON report here when the batch ends");
  app.add_flag("--batch", line.batch,
               "Open the batch window, empty unless --devices fills it (the Start menu's and the "
               "desktop entry's)");
  app.add_flag("--history-window", line.history,
               "Open the upgrade history's window alone (the Start menu's and the desktop "
               "entry's)");
  app.add_option("image", line.image, "The upgrade file");
  // CLI11's vector overload consumes arguments from the back, so they go in last first: --devices
  // a.csv becomes a.csv, --devices.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // CallForHelp derives from ParseError, so its handler must stand first.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    line.help = true;
    line.error = app.help();
    return line;
  } catch (const CLI::ParseError& error) {
    line.error = error.what();
    return line;
  }
  if (line.history && (line.batch || !line.devicesFile.empty() || !line.reportFile.empty() ||
                       !line.image.empty())) {
    line.error = "--history-window opens the history window alone: it takes no other option";
    return line;
  }
  // A device list implies the batch window; set before the next check, so that --devices with
  // --report passes and --report alone fails.
  line.batch = line.batch || !line.devicesFile.empty();
  if (!line.reportFile.empty() && !line.batch) {
    line.error = "--report needs --devices or --batch";
  }
  return line;
}

}  // namespace ui
