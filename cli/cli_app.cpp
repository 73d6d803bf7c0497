#include "cli/cli_app.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <istream>
#include <optional>
#include <ostream>
#include <sstream>

#include "cli/console.h"
#include "cli/fleet_cli.h"
#include "net/login_text.h"
#include "net/socket.h"
#include "remote_upgrade_version.h"
#include "upgrade/device_list.h"
#include "upgrade/upgrade_defaults.h"
#include "upgrade/upgrade_run.h"

namespace cli {

using upgrade::ExpandAddress;

namespace {

using Clock = std::chrono::steady_clock;

// The same words as the window's labels beside its two bars.
constexpr std::string_view kUploadLabel = "上传文件";
constexpr std::string_view kUpgradeLabel = "升级程序";
// The upgrade itself succeeded (exit status 0), but nobody knows whether the device restarts.
constexpr std::string_view kRestartNotConfirmed = "设备未确认重启命令";

struct Options {
  std::string ip{upgrade::kFactoryAddress};
  std::string port{upgrade::kDefaultPort};
  std::string user{upgrade::kDefaultUser};
  bool password_stdin = false;
  std::string target = "ipc";
  bool reboot = false;
  bool no_reboot = false;
  bool json = false;
  std::string file;
};

std::string Bar(int percent) {
  constexpr int kWidth = 30;
  const int filled = percent * kWidth / 100;
  return "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(kWidth - filled), ' ') + "]";
}

std::string Duration(double seconds) {
  const auto total = static_cast<long long>(seconds + 0.5);
  std::ostringstream text;
  text << total / 60 << ':' << std::setw(2) << std::setfill('0') << total % 60;
  return text.str();
}

// Shows the run to a person (bars on a terminal, plain lines otherwise) or to a script (one
// JSON object per line), and answers the restart question as the options say.
class ConsoleEvents : public upgrade::UpgradeEvents {
 public:
  ConsoleEvents(const Options& options, Console console, std::int64_t file_size)
      : options_(options), console_(console), file_size_(file_size), started_(Clock::now()) {}

  void UploadProgress(int percent) override {
    if (options_.json) return Json("upload", percent);
    std::string extra;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    const double done = static_cast<double>(file_size_) * percent / 100.0;
    if (elapsed > 0 && done > 0) {
      const double rate = done / elapsed;
      std::ostringstream text;
      text << std::fixed << std::setprecision(1) << rate / (1024 * 1024) << " MiB/s, "
           << Duration((static_cast<double>(file_size_) - done) / rate) << " left";
      extra = text.str();
    }
    Show(kUploadLabel, percent, last_upload_, extra);
  }

  void UpgradeProgress(int percent) override {
    if (options_.json) return Json("upgrade", percent);
    EndUploadLine();
    Show(kUpgradeLabel, percent, last_upgrade_, "");
  }

  void RunFailed(const upgrade::RunFailure& failure) override {
    EndBarLine();
    if (options_.json)
      console_.out << R"({"event":"failed","message":)" << JsonString(failure.message)
                   << R"(,"detail":)"
                   << (failure.detail.empty() ? std::string("null") : JsonString(failure.detail))
                   << "}\n"
                   << std::flush;
    console_.err << failure.message << '\n';
    if (!failure.detail.empty()) console_.err << failure.detail << '\n';
    console_.err << std::flush;
    failed_ = true;
  }

  bool AskRestart() override {
    EndBarLine();
    if (options_.json) console_.out << R"({"event":"ask-restart"})" << '\n' << std::flush;
    if (options_.reboot) return true;
    if (options_.no_reboot || !console_.in_is_terminal) return false;
    console_.err << upgrade::kRestartQuestion << " [y/N] " << std::flush;
    std::string answer;
    std::getline(console_.in, answer);
    return answer == "y" || answer == "Y" || answer == "yes";
  }

  void RestartDone(bool confirmed) override {
    if (confirmed) return;
    if (options_.json)
      console_.out << R"({"event":"restart","confirmed":false})" << '\n' << std::flush;
    console_.err << kRestartNotConfirmed << '\n' << std::flush;
  }

  void RunEnded() override {
    EndBarLine();
    if (options_.json) console_.out << R"({"event":"ended"})" << '\n' << std::flush;
  }

  bool Failed() const { return failed_; }

 private:
  void Json(std::string_view event, int percent) {
    console_.out << R"({"event":")" << event << R"(","percent":)" << percent << "}\n" << std::flush;
  }

  // Redraws the bar in place on a terminal; elsewhere one line per new percentage.
  void Show(std::string_view label, int percent, int& last, const std::string& extra) {
    if (console_.err_is_terminal) {
      console_.err << '\r' << label << ' ' << Bar(percent) << ' ' << std::setw(3) << percent << '%'
                   << (extra.empty() ? "" : "  ") << extra << "\x1b[K" << std::flush;
      bar_open_ = true;
    } else if (percent != last) {
      console_.err << label << ' ' << percent << "%\n" << std::flush;
    }
    last = percent;
  }

  void EndUploadLine() {
    if (!upload_ended_) EndBarLine();
    upload_ended_ = true;
  }

  void EndBarLine() {
    if (bar_open_) console_.err << '\n' << std::flush;
    bar_open_ = false;
  }

  const Options& options_;
  Console console_;
  std::int64_t file_size_;
  Clock::time_point started_;
  int last_upload_ = -1;
  int last_upgrade_ = -1;
  bool bar_open_ = false;
  bool upload_ended_ = false;
  bool failed_ = false;
};

}  // namespace

std::string JsonString(const std::string& text) {
  std::string json = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        json += "\\\"";
        break;
      case '\\':
        json += "\\\\";
        break;
      case '\n':
        json += "\\n";
        break;
      case '\r':
        json += "\\r";
        break;
      case '\t':
        json += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          json += escaped;
        } else {
          json += c;
        }
    }
  }
  return json + "\"";
}

int RunCli(const std::vector<std::string>& args, Console console,
           const protocol::ClientLimits& limits) {
  return RunCli(args, console, limits, FleetHooks{});
}

int RunCli(const std::vector<std::string>& args, Console console,
           const protocol::ClientLimits& limits, const FleetHooks& hooks) {
  Options options;
  FleetArgs fleet;
  CLI::App app{"Upgrades the software of a network device over the local network."};
  app.name("remote-upgrade-cli");
  app.set_version_flag("--version",
                       "remote-upgrade-cli " + std::string(remote_upgrade::kVersionText));
  app.add_option("--ip", fleet.ips,
                 "Device address, dotted IPv4; give it again, or a range of the last part "
                 "(127.0.0.10-20), for several devices")
      ->default_str(options.ip)
      ->check([](const std::string& text) { return ExpandAddress(text).error; });
  app.add_option("--port", options.port, "Device TCP port")
      ->capture_default_str()
      ->check([](const std::string& text) {
        // Port 0 is nobody's: connecting to it can only fail, so it is a mistake in the call.
        const auto port = net::ParsePort(text);
        return port && *port != 0 ? std::string() : "not a port from 1 to 65535: " + text;
      });
  app.add_option("--user", options.user,
                 "Login user name (at most 15 bytes in the system's code page)")
      ->capture_default_str();
  app.add_flag("--password-stdin", options.password_stdin,
               "Read the password from the first line of standard input "
               "(default: the factory password)");
  app.add_option("--target", options.target, "Upgrade target")
      ->capture_default_str()
      ->check(CLI::IsMember({"ipc", "dsp"}));
  auto* reboot = app.add_flag("--reboot", options.reboot, "Restart the device after the upgrade");
  auto* no_reboot = app.add_flag("--no-reboot", options.no_reboot, "Do not restart the device");
  reboot->excludes(no_reboot);
  app.add_flag("--json", options.json, "One JSON object per event on standard output");
  app.add_option("FILE", options.file, "The upgrade file, sent unchanged")->required();
  AddFleetOptions(app, fleet);

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 pops from the back
    app.parse(reversed);
  } catch (const CLI::CallForVersion& version) {
    console.out << version.what() << "\n";
    return kSucceeded;
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) {  // --help
      console.out << app.help();
      return kSucceeded;
    }
    console.err << app.get_name() << ": " << error.what() << "\n"
                << "Run with --help for the options.\n";
    return kUsage;
  }

  if (!fleet.ips.empty()) options.ip = fleet.ips.front();

  upgrade::UpgradeSettings settings;
  // Read as UTF-8 everywhere: Windows would take a plain std::string as its ANSI code page.
  settings.ImagePath =
      std::filesystem::path(std::u8string(options.file.begin(), options.file.end()));
  settings.DeviceAddress = options.ip;
  settings.DevicePort = options.port;
  net::LoginText user = net::EncodeLoginText(options.user);
  if (user.error != net::LoginTextError::kNone) {
    console.err << app.get_name() << ": --user: " << net::DescribeLoginTextError(user.error)
                << "\n";
    return kUsage;
  }
  settings.UserName = std::move(user.bytes);
  settings.Target = options.target == "dsp" ? protocol::TARGET_DSP : protocol::TARGET_IPC;
  settings.Password = upgrade::DefaultPassword();
  if (options.password_stdin) {
    bool read = false;
    {
      // Typed at a terminal: not shown, and the line end typed is echoed by us instead.
      EchoOff quiet;
      if (console.in_is_terminal) console.err << "Password: " << std::flush;
      read = static_cast<bool>(std::getline(console.in, settings.Password));
      if (console.in_is_terminal) console.err << '\n' << std::flush;
    }
    if (!read) {
      console.err << app.get_name() << ": --password-stdin: nothing on standard input\n";
      return kUsage;
    }
    if (!settings.Password.empty() && settings.Password.back() == '\r')
      settings.Password.pop_back();
  }
  net::LoginText password = net::EncodeLoginText(settings.Password);
  if (password.error != net::LoginTextError::kNone) {
    console.err << app.get_name()
                << ": the password: " << net::DescribeLoginTextError(password.error) << "\n";
    return kUsage;
  }
  settings.Password = std::move(password.bytes);

  if (WantsFleet(app, fleet)) {
    return RunFleet(fleet,
                    {options.port, settings.UserName, settings.Password, settings.Target,
                     options.reboot, options.json, options.file},
                    console, limits, hooks);
  }

  std::error_code ignored;
  const auto size = std::filesystem::file_size(settings.ImagePath, ignored);
  ConsoleEvents events(
      options, console,
      size == static_cast<std::uintmax_t>(-1) ? 0 : static_cast<std::int64_t>(size));
  upgrade::UpgradeThreadProc(std::move(settings), events, limits);
  return events.Failed() ? kFailed : kSucceeded;
}

}  // namespace cli
