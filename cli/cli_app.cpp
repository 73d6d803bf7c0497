/*
 * Turns a command line into one batch job or hands it on to the history or status command. The
 * first word picks the command, with an upgrade as the default. For an upgrade or a restart, the
 * parser writes into one Options record, and RunCli reads it only after the parse has succeeded,
 * encodes the login, collects the devices, fills a job::Plan and has it checked. A mistake found
 * on that way goes to standard error and comes back as kUsage, before the job starts. Only then
 * are a view and the interrupt counter joined to the plan and passed to RunJob. The help text is
 * wrapped here too, to the width of the reader's terminal.
 */
#include "cli/cli_app.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <istream>
#include <ostream>

#include "cli/batch_cli.h"
#include "cli/batch_view.h"
#include "cli/console.h"
#include "cli/history_cli.h"
#include "cli/output.h"
#include "cli/status_cli.h"
#include "history/history.h"
#include "net/login_text.h"
#include "net/sha256.h"
#include "net/socket.h"
#include "net/utf8_text.h"
#include "remote_upgrade_version.h"
#include "upgrade/device_list.h"
#include "upgrade/upgrade_defaults.h"
#include "upgrade/upgrade_run.h"

namespace cli {

using upgrade::ExpandAddress;
using upgrade::ParseTarget;

namespace {

#ifdef _WIN32
// Words for the --history help text only; the path really used comes from history::DefaultFile().
constexpr std::string_view kDefaultHistoryText = "%LOCALAPPDATA%\\Remote Upgrade\\history.sqlite3";
#else
constexpr std::string_view kDefaultHistoryText =
    "$XDG_DATA_HOME/remote-upgrade/history.sqlite3, ~/.local/share/... when unset";
#endif

// CLI11 writes into these fields by reference, so the object has to live until the parse is over.
// A field whose option the command does not define keeps its initial value, which RunCli then
// reads like any other.
struct Options {
  std::string port{upgrade::kDefaultPort};
  std::string user{upgrade::kDefaultUser};
  bool password_stdin = false;
  std::string target = "ipc";
  bool reboot = false;
  bool no_reboot = false;
  bool json = false;
  // Empty means not given: RunCli then takes history::DefaultFile().
  std::string history;
  bool no_history = false;
  bool skip_upgraded = false;
  int verify_seconds = 0;
  // Bound to no option; RunCli sets it after the parse from how often --verify-return was given.
  bool verify_given = false;
  bool no_verify = false;
  std::string file;
  FleetArgs fleet;
};

// What the command does with its devices: upgrades them, or only restarts them.
enum class Command { kUpgrade, kRestart };

// The limit of a return check, in seconds, when none is given.
constexpr int kVerifyReturnSeconds = upgrade::kVerifyReturn.initial;

// Both commands share the options up to the early return for a restart. A restart therefore has no
// --reboot, --no-reboot, --skip-upgraded or FILE, and its plan gets an empty image name.
void DefineOptions(CLI::App& app, Options& options, Command command) {
  const bool restart = command == Command::kRestart;
  app.name(restart ? "remote-upgrade-cli restart" : "remote-upgrade-cli");
  app.set_version_flag("--version",
                       "remote-upgrade-cli " + std::string(remote_upgrade::kVersionText));
  // A CLI11 check passes on an empty string and refuses with any other as its message, so the
  // error of ExpandAddress can be returned as it is.
  app.add_option("--ip", options.fleet.ips,
                 "Device address, dotted IPv4; give it again, or a range of the last part "
                 "(127.0.0.10-20 or 127.0.0.10-127.0.0.20), for several devices")
      ->check([](const std::string& text) { return ExpandAddress(text).error; });
  // The check judges the text but leaves it as typed; RunCli brings it to its plain form after the
  // parse.
  app.add_option("--port", options.port,
                 "Device TCP port (" + upgrade::RangeText(upgrade::kPort) +
                     "; leading zeros count for nothing: 06258 is 6258)")
      ->capture_default_str()
      ->check([](const std::string& text) {
        // Port 0 is nobody's: connecting to it can only fail, so it is a mistake in the call.
        return upgrade::PortText(text)
                   ? std::string()
                   : "not a port from " + upgrade::RangeText(upgrade::kPort) + ": " + text;
      });
  app.add_option("--user", options.user,
                 "Login user name (at most 15 bytes in the system's code page)")
      ->capture_default_str();
  app.add_flag("--password-stdin", options.password_stdin,
               "Read the password from the first line of standard input "
               "(default: the factory password). In Windows' cmd, `echo secret | ...` sends "
               "\"secret \" with a space: write `echo secret| ...`, or `... < file`");
  app.add_option("--target", options.target, "Upgrade target, ipc or dsp (any case)")
      ->capture_default_str()
      ->check([](const std::string& text) {
        // Only a yes or no here: the text is kept, and RunCli parses it again to get the value.
        return ParseTarget(text) ? std::string() : "neither ipc nor dsp: " + text;
      });
  if (!restart) {
    auto* reboot = app.add_flag("--reboot", options.reboot, "Restart the device after the upgrade");
    auto* no_reboot = app.add_flag("--no-reboot", options.no_reboot, "Do not restart the device");
    reboot->excludes(no_reboot);
  }
  // The number in braces is what the bare flag stores. Another value has to be joined with an
  // equals sign: in "--verify-return 60" the 60 is a word of its own, which an upgrade would take
  // for FILE.
  auto* verify = app.add_flag(
      "--verify-return{" + std::to_string(kVerifyReturnSeconds) + "}", options.verify_seconds,
      "After a confirmed restart, watch the device go away and come back (a connect, then one "
      "login), for at most SECONDS (--verify-return=SECONDS, " +
          upgrade::RangeText(upgrade::kVerifyReturn) + ", default " +
          std::to_string(kVerifyReturnSeconds) +
          "); a device that does not restart or come back fails. On by default " +
          (restart ? std::string("for restart") : std::string("for a fleet with --reboot")));
  verify->transform(WholeIn(upgrade::kVerifyReturn));
  auto* no_verify = app.add_flag("--no-verify-return", options.no_verify,
                                 "Trust the restart's confirmation without watching the device");
  verify->excludes(no_verify);
  app.add_flag("--json", options.json, "One JSON object per event on standard output");
  auto* history = app.add_option(
      "--history", options.history,
      "The upgrade history's file, where every device's attempt is recorded (default: "
      "REMOTE_UPGRADE_HISTORY if set, else " +
          std::string(kDefaultHistoryText) + ")");
  auto* no_history =
      app.add_flag("--no-history", options.no_history, "Record nothing in the upgrade history");
  history->excludes(no_history);
  if (restart) {
    AddFleetOptions(app, options.fleet, FleetMode::kRestart);
    app.footer(
        "Restarts each device (a login and the restart command), for devices upgraded without a "
        "restart: `remote-upgrade-cli history --latest --not-restarted --csv > left.csv`, then "
        "`remote-upgrade-cli restart --devices left.csv`. Each is recorded as restarted.");
    return;
  }
  auto* skip_upgraded = app.add_flag(
      "--skip-upgraded", options.skip_upgraded,
      "Leave out, uncontacted, every device whose records in the history (for its address, "
      "port and target) say it runs this image already, or has it and awaits only its restart "
      "(named at the end); it counts as done");
  // The choice rests on the history's records, so asking for it while turning the history off is
  // refused by the parse.
  skip_upgraded->excludes(no_history);
  app.add_option("FILE", options.file, "The upgrade file, sent unchanged")->required();
  AddFleetOptions(app, options.fleet, FleetMode::kUpgrade);
  app.footer(
      "The upgrade history: remote-upgrade-cli history --help. Devices upgraded without a "
      "restart: remote-upgrade-cli restart --help. Where each device stands against an image: "
      "remote-upgrade-cli status --help");
}

// Usage errors name the program, as CLI11's do.
int Usage(Console console, const std::string& what) {
  // It may echo a cell, a path or an address as given: never a control character raw.
  console.err << "remote-upgrade-cli: " << Printable(what) << "\n";
  return kUsage;
}

// The first line of standard input, typed unseen at a terminal; nothing when there is none.
std::optional<std::string> ReadPassword(Console console) {
  // An empty line is a password of no length and is returned as such; nullopt is kept for the case
  // that no line could be read at all.
  std::string password;
  {
    // Typed at a terminal: not shown, and the line end typed is echoed by us instead.
    EchoOff quiet;
    // The prompt goes to standard error, so that it never mixes with the events on standard
    // output.
    if (console.in_is_terminal) console.err << "Password: " << std::flush;
    std::optional<std::string> typed;
    // The console's own reader goes first where there is one. Without it, or when it gives
    // nothing, the line is read from console.in.
    if (console.read_console_line) typed = console.read_console_line();
    if (!typed) {
      if (!std::getline(console.in, password))
        typed.reset();
      else
        typed = password;
    }
    if (console.in_is_terminal) console.err << '\n' << std::flush;
    if (!typed) return std::nullopt;
    password = std::move(*typed);
  }
  // Input with Windows line ends leaves a carriage return that getline does not remove: "secret\r"
  // becomes "secret". Just one is taken off, and spaces stay part of the password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// --help at the width of the terminal it is read on: every text wrapped between words, so that
// no word is broken by the terminal's own wrap.
class WrappingFormatter : public CLI::Formatter {
 public:
  explicit WrappingFormatter(int columns) : columns_(columns) {
    // A third of the width goes to the option names, within limits: 80 columns give 26, 120 would
    // give 40 and are held at 30, 40 would give 13 and are raised to 16.
    column_width(static_cast<std::size_t>(std::clamp(columns / 3, 16, 30)));
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    return WrapWords(option->get_description(), DescriptionColumns());
  }
  std::string make_description(const CLI::App* app) const override {
    return WrapWords(CLI::Formatter::make_description(app), columns_ - 1);
  }
  std::string make_footer(const CLI::App* app) const override {
    const std::string footer = app->get_footer();
    // An empty footer stays empty, so that no stray blank line is printed for it.
    return footer.empty() ? footer : WrapWords(footer, columns_ - 1) + "\n";
  }

 private:
  // The descriptions' column: after the names' column, and the last column left empty.
  int DescriptionColumns() const {
    // At 80 columns this is 80 - 26 - 1 = 53. The column width is unsigned, so it is cast first; a
    // very narrow terminal then gives a small or negative number, which the floor of 20 catches,
    // instead of a huge one.
    return std::max(columns_ - static_cast<int>(get_column_width()) - 1, 20);
  }
  int columns_;
};

// The width --help is written for: the terminal's, else COLUMNS (what shells export), else 80.
int HelpColumns(const Console& console) {
  int columns = console.columns ? console.columns() : 0;
  if (columns <= 0) {
    const char* exported = std::getenv("COLUMNS");
    // atoi gives 0 for text that is no number, which leads to the 80 below just as an unset
    // COLUMNS does.
    columns = exported != nullptr ? std::atoi(exported) : 0;
  }
  // A known width below 40 is raised to 40; zero or less counts as unknown.
  return columns > 0 ? std::max(columns, 40) : 80;
}

}  // namespace

// Fills each line with as many words as fit, measured in display columns and not in bytes. Line
// breaks in the text are kept. For example, "ab cd efg" at 5 columns becomes "ab cd" and "efg":
// "ab " and "cd" make exactly 5, which still fits, while "ab cd " and "efg" make 9.
std::string WrapWords(std::string_view text, int columns) {
  std::string wrapped;
  std::size_t line_start = 0;  // in `wrapped`
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '\n' || text[at] == ' ') {
      if (text[at] == '\n') {
        wrapped += '\n';
        line_start = wrapped.size();
      } else if (wrapped.size() > line_start) {
        // Added only once the line has a word, so spaces at the start of a line are dropped, while
        // a double space between words stays double.
        wrapped += ' ';
      }
      ++at;
      continue;
    }
    // The last word has no separator after it, and the search then gives npos, which min turns
    // into the text's end. The character at `at` is no separator here, so the word is never empty
    // and the loop moves on.
    const std::size_t end = std::min(text.find_first_of(" \n", at), text.size());
    const std::string_view word = text.substr(at, end - at);
    // A view into `wrapped`, good only until `wrapped` is next changed; it is used in the
    // condition below and not after it.
    const std::string_view line = std::string_view(wrapped).substr(line_start);
    // A word too long for any line stays whole on a line of its own.
    if (!line.empty() && DisplayColumns(line) + DisplayColumns(word) > columns) {
      while (!wrapped.empty() && wrapped.back() == ' ') wrapped.pop_back();
      // The spaces before the break were removed first, so a wrapped line does not end in blanks.
      wrapped += '\n';
      line_start = wrapped.size();
    }
    wrapped += word;
    at = end;
  }
  return wrapped;
}

// Gives nothing when the parse succeeded and the command should go on, else the exit code to end
// with. CLI11 reports --help and --version as exceptions too; catching them here sends their text
// to the given console.
std::optional<int> ParseArguments(CLI::App& app, const std::vector<std::string>& args,
                                  Console console) {
  app.formatter(std::make_shared<WrappingFormatter>(HelpColumns(console)));
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 pops from the back
    app.parse(reversed);
  } catch (const CLI::CallForVersion& version) {
    // CallForVersion is itself a ParseError with exit code 0, so it has to be caught first; the
    // handler below would answer --version with the help text.
    console.out << version.what() << "\n";
    return kSucceeded;
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) {  // --help
      console.out << app.help();
      return kSucceeded;
    }
    console.err << app.get_name() << ": " << Printable(error.what()) << "\n"
                << "Run with --help for the options.\n";
    return kUsage;
  }
  return std::nullopt;
}

// Without hooks the process's own interrupts are counted and plan.options.back_off gets the
// default of FleetHooks.
int RunCli(const std::vector<std::string>& args, Console console,
           const protocol::ClientLimits& limits) {
  return RunCli(args, console, limits, FleetHooks{});
}

// The stages run from cheap to lasting: parse, device named, login encoded, devices collected,
// plan checked. Each may end the call with an exit code, and the interrupt handler is installed
// only when all have passed.
int RunCli(const std::vector<std::string>& args, Console console,
           const protocol::ClientLimits& limits, const FleetHooks& hooks) {
  // A command of its own, seen first: FILE would otherwise take the word.
  if (!args.empty() && args.front() == "history")
    return RunHistoryCommand({args.begin() + 1, args.end()}, console);
  if (!args.empty() && args.front() == "status")
    return RunStatusCommand({args.begin() + 1, args.end()}, console);
  const Command command =
      !args.empty() && args.front() == "restart" ? Command::kRestart : Command::kUpgrade;
  const std::vector<std::string> rest(args.begin() + (command == Command::kRestart ? 1 : 0),
                                      args.end());
  Options options;
  CLI::App app{command == Command::kRestart
                   ? "Restarts network devices upgraded earlier without a restart."
                   : "Upgrades the software of a network device over the local network."};
  DefineOptions(app, options, command);
  // Looked for before the parse, so that the reason is given instead of a plain unknown option,
  // and without echoing the password. The test with the equals sign lets --password-stdin through.
  for (const std::string& arg : rest) {
    if (arg == "--password" || arg.starts_with("--password=")) {
      return Usage(console,
                   "--password: the password is never taken from the command line, where "
                   "others could read it; use --password-stdin and give it on standard input");
    }
  }
  if (const std::optional<int> ended = ParseArguments(app, rest, console)) return *ended;
  // The count tells a given option from an absent one without relying on a special number of
  // seconds.
  options.verify_given = app.count("--verify-return") > 0;
  options.port = *upgrade::PortText(options.port);  // checked: "06258" is 6258
  // Never whatever answers at the factory address: the device is always named.
  if (options.fleet.ips.empty() && options.fleet.devices_file.empty()) {
    console.err << app.get_name() << ": no device: give --ip ADDRESS or --devices FILE\n"
                << "Run with --help for the options.\n";
    return kUsage;
  }

  net::LoginText user = net::EncodeLoginText(options.user);
  if (user.error != net::LoginTextError::kNone) {
    return Usage(console, "--user: " + std::string(net::DescribeLoginTextError(user.error)));
  }
  std::string password_text = upgrade::DefaultPassword();
  if (options.password_stdin) {
    // Read only after the options have parsed and a device is named, so a mistake in those is
    // reported without asking for a password first.
    std::optional<std::string> typed = ReadPassword(console);
    if (!typed) return Usage(console, "--password-stdin: nothing on standard input");
    password_text = std::move(*typed);
  }
  net::LoginText password = net::EncodeLoginText(password_text);
  if (password.error != net::LoginTextError::kNone) {
    return Usage(console,
                 "the password: " + std::string(net::DescribeLoginTextError(password.error)));
  }

  // Every device, checked before anything is sent to any of them.
  const FleetArgs& fleet = options.fleet;
  // The target can be dereferenced untested, because the option's check has already refused any
  // given text that ParseTarget does not take.
  DeviceList list = CollectDevices(
      fleet, {options.port, user.bytes, password.bytes, *ParseTarget(options.target)});
  if (!list.error.empty()) return Usage(console, list.error);

  job::Plan plan;
  plan.devices = std::move(list.devices);
  plan.image = options.file;
  plan.report = fleet.report;
  if (!fleet.devices_file.empty())
    plan.inputs.push_back({"device list", net::PathFromUtf8(fleet.devices_file)});
  plan.options.parallel = fleet.parallel;
  plan.options.retries = fleet.retries;
  plan.options.reboot = options.reboot;
  plan.options.back_off = hooks.back_off;
  plan.options.limits = limits;
  // The view's settings further down copy halt_at, canary and window from plan.options, so this
  // has to come before them.
  ApplyGuards(fleet, plan.options);
  // Decides three things below: whether a restart after an upgrade is watched by default, whether
  // the image's digest comes first, and which view is shown.
  const bool many = WantsFleet(app, fleet);
  plan.options.restart_only = command == Command::kRestart;
  // Watched by default wherever a batch restarts its devices; one device keeps its documented
  // flow unless asked.
  const bool restarts = plan.options.restart_only || (options.reboot && many);
  // One device with --reboot is not watched; a fleet with --reboot is, and so is the restart
  // command even for one device. --no-verify-return turns these defaults off. Given seconds win
  // over the default limit, and the parser has already refused both options together.
  if (options.verify_given || (restarts && !options.no_verify)) {
    plan.options.verify_return =
        std::chrono::seconds(options.verify_given ? options.verify_seconds : kVerifyReturnSeconds);
  }
  // With --no-history, plan.history is left as the plan was made.
  if (!options.no_history) {
    plan.history =
        options.history.empty() ? history::DefaultFile() : net::PathFromUtf8(options.history);
  }
  plan.skip_upgraded = options.skip_upgraded;
  plan.frontend = "cli";
  plan.dry_run = fleet.dry_run;
  if (!fleet.image_sha256.empty()) plan.dry_run_sha256 = net::FromHex(fleet.image_sha256);
  // A fleet's first line names the image by its digest.
  plan.digest_first = many;
  if (const job::PlanProblem problem = job::CheckPlan(plan)) {
    // Only a problem with the report gets its option's name put in front; the other kinds are
    // shown by their text alone.
    return Usage(console, (problem.kind == job::PlanProblem::Kind::kReport ? "--report: " : "") +
                              problem.text);
  }

  // A counter from the hooks replaces the process's own, and then no interrupt handler is
  // installed.
  std::function<int()> interrupts = hooks.interrupts;
  if (!interrupts) {
    // From before the image is hashed, which takes a while for a large one: an interrupt
    // then still ends with the report.
    CatchInterrupts();
    interrupts = InterruptCount;
  }
  // The events are read by programs, in UTF-8 whatever the terminal's codeset.
  if (options.json && &console.out == &std::cout) StandardOutputInUtf8();
  ViewSettings settings;
  settings.json = options.json;
  settings.err_is_terminal = console.err_is_terminal;
  settings.in_is_terminal = console.in_is_terminal;
  settings.reboot = options.reboot;
  settings.no_reboot = options.no_reboot;
  settings.in = &console.in;
  settings.columns = TerminalColumns;
  settings.image = options.file;
  settings.report = fleet.report;
  settings.parallel = fleet.parallel;
  settings.retries = fleet.retries;
  settings.dry_run = fleet.dry_run;
  settings.yes = fleet.yes;
  // Without console.ask the setting stays empty, which the view takes as nobody to ask. The second
  // argument lets a waiting question end once an interrupt has been counted.
  if (console.ask) {
    settings.ask = [ask = console.ask, interrupts](std::string_view question) {
      return ask(question, [&] { return interrupts() > 0; });
    };
  }
  settings.restart_only = plan.options.restart_only;
  settings.halt_at = plan.options.halt_at;
  settings.canary = plan.options.canary;
  settings.window = plan.options.window;
  settings.language = console.language;
  if (!many && !plan.devices.empty()) {
    const upgrade::FleetDevice& device = plan.devices.front();
    settings.restart_command = "remote-upgrade-cli restart --ip " + device.address + " --port " +
                               device.port +
                               (device.target == protocol::TARGET_DSP ? " --target dsp" : "");
  }
  Output output(console.out, console.err);
  // A restart uses the fleet view even for one device. The view is made from plan.devices, so it
  // must be built before the plan is moved into RunJob.
  std::unique_ptr<BatchView> view = many || plan.options.restart_only
                                        ? MakeFleetView(output, settings, plan.devices)
                                        : MakeSingleView(output, settings);
  return RunJob(std::move(plan), *view, output, interrupts);
}

}  // namespace cli
