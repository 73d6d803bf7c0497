// The window program's command line, for both toolkits.
#pragma once

#include <string>
#include <vector>

namespace ui {

// The window program's command line: `remote-upgrade [--batch] [--devices FILE] [--report FILE]
// [IMAGE]` or `remote-upgrade --history-window` (arguments after the program's name, UTF-8).
// With --batch or a devices file the batch window opens instead of the main window; with
// --history-window the history window, alone.
struct WindowCommandLine {
  std::string devicesFile;
  std::string reportFile;
  std::string image;
  bool batch = false;    // --batch: the batch window, also without a device list (a shortcut's)
  bool history = false;  // --history-window: the history window (a shortcut's)
  std::string error;     // a usage error, or the help text when help was asked for
  bool help = false;
};
WindowCommandLine ParseWindowCommandLine(const std::vector<std::string>& args);

}  // namespace ui
