// remote-upgrade-cli status: where each device of a list stands against an image, by every run
// the history holds (history/device_state.h): the sign-off a technician hands over, and the
// question "done?" for a script (its exit status).
#pragma once

#include <string>
#include <vector>

#include "cli/cli_app.h"

namespace cli {

// `args` are the ones after the word "status". Exit status 0 when every device listed is
// running or restarted; 1 otherwise, or when the history cannot be read; 2 for a usage error.
int RunStatusCommand(const std::vector<std::string>& args, Console console);

}  // namespace cli
