// remote-upgrade-cli: one upgrade from the command line, for technicians who script them.
// The same run as the window, with its messages; only the way of showing them differs.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/console.h"
#include "protocol/device_client.h"
#include "upgrade/spoken_text.h"

namespace CLI {
class App;
}

namespace cli {

enum ExitStatus { kSucceeded = 0, kFailed = 1, kUsage = 2 };

// Where the program reads and writes, and whether each end is a person at a terminal.
struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool in_is_terminal = false;
  bool err_is_terminal = false;
  // Reads a line typed at the console as UTF-8, where the system has a way of its own to
  // (Windows' console gives UTF-16); nothing when standard input is not such a console.
  std::function<std::optional<std::string>()> read_console_line{};
  // The language of the lines a person reads (the steps' messages, the failures' details).
  upgrade::Language language = upgrade::Language::kEnglish;
  // Asks the person at the program's terminal (AskAtTerminal); none: nobody to ask, as in tests.
  std::function<TerminalAnswer(std::string_view, const std::function<bool()>&)> ask{};
  // The width of the terminal the output is read on (TerminalColumns); none, or 0: unknown.
  std::function<int()> columns{};
};

// `text` with its lines broken between words so that none is wider than `columns`; its own
// line ends kept. A word wider than that stays whole on a line of its own.
std::string WrapWords(std::string_view text, int columns);

struct FleetHooks;

// Parses `args` (without the program name) with `app`: nothing when the program goes on, else
// the exit status after --help or --version has been printed or a usage error said.
std::optional<int> ParseArguments(CLI::App& app, const std::vector<std::string>& args,
                                  Console console);

// Parses `args` (without the program name), runs one upgrade (or a fleet of them) and returns
// the exit status.
int RunCli(const std::vector<std::string>& args, Console console,
           const protocol::ClientLimits& limits = protocol::kDefaultLimits);
int RunCli(const std::vector<std::string>& args, Console console,
           const protocol::ClientLimits& limits, const FleetHooks& hooks);

}  // namespace cli
