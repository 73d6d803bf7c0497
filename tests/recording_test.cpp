// What every front end leaves in the upgrade history, and the command line's use of it to leave
// out what is already done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/batch_cli.h"
#include "cli/cli_app.h"
#include "history/history.h"
#include "net/sha256.h"
#include "net/utf8_text.h"
#include "remote_upgrade_version.h"
#include "sim/fleet.h"
#include "tests/support/files.h"
#include "tests/support/json_lines.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/waits.h"
#include "ui/common/batch_host.h"
#include "ui/common/run_host.h"
#include "upgrade/text_formats.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ConnectionsOpened;
using testing_support::JsonLines;
using testing_support::kImpatientLimits;
using testing_support::PathText;
using testing_support::Pattern;
using testing_support::PollUntil;
using testing_support::ReadFile;
using testing_support::TempFile;

// A password that appears nowhere else, so that finding its bytes means it was written.
constexpr std::string_view kPassword = "Zq7-nowhere";

// Paths on the command line are UTF-8, as the program's own arguments reach RunCli.

std::vector<history::Record> AllRecords(const std::filesystem::path& file) {
  std::string error;
  const auto store = history::Store::Open(file, error);
  EXPECT_TRUE(store) << error;
  if (!store) return {};
  const auto records = store->Query({}, error);
  EXPECT_TRUE(records) << error;
  return records.value_or(std::vector<history::Record>{});
}

// One upgrade through a front end, as a technician starts it.
struct Upgrade {
  std::filesystem::path image;  // the name the front end is given
  std::string port;             // of the device on 127.0.0.1
  std::filesystem::path history;
};

int RunCommandLine(std::vector<std::string> args, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  cli::FleetHooks hooks;
  hooks.interrupts = [] { return 0; };
  const int status = cli::RunCli(args, {in, out, err, false, false}, kImpatientLimits, hooks);
  EXPECT_EQ(status, cli::kSucceeded) << err.str();
  EXPECT_EQ(err.str().find("history"), std::string::npos) << err.str();
  return status;
}

// The main window's side, as a window that answers OK to the restart question.
class AnsweringView : public ui::RunView {
 public:
  void SetUploadPosition(int) override {}
  void SetUpgradePosition(int) override {}
  void SetUpgradeEnabled(bool value) override { enabled = value; }
  void Inform(const std::string& text) override { ADD_FAILURE() << text; }
  bool Confirm(const std::string&) override { return true; }
  bool enabled = true;
};

// The main window's run, with the window's thread played by this one.
void RunMainWindow(const Upgrade& upgrade) {
  AnsweringView view;
  std::thread worker;
  ui::RunHost host(
      view, [] {}, [&](std::function<void()> body) { worker = std::thread(body); });
  host.setClientLimits(kImpatientLimits);
  host.setHistoryFile(upgrade.history);
  host.UpgradeClicked({.imagePath = PathText(upgrade.image),
                       .ip = "127.0.0.1",
                       .port = upgrade.port,
                       .user = "admin",
                       .password = std::string(kPassword)});
  EXPECT_TRUE(PollUntil(
      [&] {
        host.Deliver();
        return view.enabled;
      },
      std::chrono::seconds(20)));
  worker.join();  // the record is handed over as the run's thread ends
}

// The batch window's batch of one, restarting the device, with the window's thread played by
// this one.
void RunBatchWindow(const Upgrade& upgrade) {
  ui::BatchHost host([] {});
  host.setClientLimits(kImpatientLimits);
  host.setHistoryFile(upgrade.history);
  const ui::BatchDefaults defaults{upgrade.port, "admin", std::string(kPassword), false};
  ASSERT_EQ(host.AddAddresses("127.0.0.1", defaults), "");
  ASSERT_EQ(
      host.Start({.imagePath = PathText(upgrade.image), .defaults = defaults, .restart = true}),
      "");
  PollUntil([&] { return host.Deliver().ended; }, std::chrono::seconds(20));
  EXPECT_FALSE(host.Running());
}

struct FrontEnd {
  const char* name;
  std::string frontend;  // the record's field
  std::function<void(const Upgrade&)> run;
};

// Each front end, upgrading one device and restarting it, leaves one record.
TEST(FrontEndRecord, OneUpgradeLeavesOneRecordWithEveryFieldAndNoPassword) {
  const FrontEnd front_ends[] = {
      {"command line, one device", "cli",
       [](const Upgrade& upgrade) {
         RunCommandLine(
             {"--ip", "127.0.0.1", "--port", upgrade.port, "--password-stdin", "--reboot",
              "--history", PathText(upgrade.history), PathText(upgrade.image)},
             std::string(kPassword) + "\n");
       }},
      {"command line, a fleet of one", "cli",
       [](const Upgrade& upgrade) {
         RunCommandLine({"--ip", "127.0.0.1", "--port", upgrade.port, "--parallel", "1",
                         "--password-stdin", "--reboot", "--no-verify-return", "--history",
                         PathText(upgrade.history), "--json", PathText(upgrade.image)},
                        std::string(kPassword) + "\n");
       }},
      {"main window", "window", RunMainWindow},
      {"batch window", "batch-window", RunBatchWindow},
  };
  for (const FrontEnd& front_end : front_ends) {
    SCOPED_TRACE(front_end.name);
    sim::DeviceSimulator device;
    ASSERT_TRUE(device.Listening());
    const auto bytes = Pattern(3 * protocol::UPGRADE_CHUNK_SIZE + 5);
    TempFile image(bytes, std::filesystem::path(u8"固件 v2.bin"));
    const auto file = image.Folder() / "history.sqlite3";
    const auto before = std::chrono::system_clock::now();

    front_end.run({image.Path(), device.PortText(), file});

    const auto records = AllRecords(file);
    ASSERT_EQ(records.size(), 1u);
    const history::Record& record = records.front();
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    EXPECT_TRUE(std::regex_match(record.started, iso)) << record.started;
    EXPECT_TRUE(std::regex_match(record.ended, iso)) << record.ended;
    EXPECT_LE(record.started, record.ended);
    EXPECT_GE(record.started, upgrade::IsoTime(before).substr(0, 19));
    EXPECT_EQ(record.frontend, front_end.frontend);
    EXPECT_EQ(record.version, remote_upgrade::kVersion);
    EXPECT_EQ(record.address, "127.0.0.1");
    EXPECT_EQ(record.port, device.Port());
    EXPECT_EQ(record.target, "ipc");
    EXPECT_EQ(record.image, PathText(image.Path()));
    EXPECT_EQ(record.size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(record.sha256, net::ToHex(*net::Sha256OfFile(image.Path())));
    EXPECT_EQ(record.outcome, "upgraded");
    EXPECT_EQ(record.message, std::nullopt);
    EXPECT_EQ(record.attempts, 1);
    EXPECT_GE(record.upload_seconds, 0);
    EXPECT_TRUE(record.restart_requested);
    EXPECT_TRUE(record.restarted);

    std::string stored;
    for (const char* suffix : {"", "-wal", "-journal"}) {
      auto path = file;
      path += suffix;
      stored += ReadFile(path);
    }
    EXPECT_FALSE(stored.empty());
    EXPECT_THAT(stored, Not(HasSubstr(std::string(kPassword))));
  }
}

// The command line's fleet over simulated devices on 127.0.0.x, with a history of its own.
class SkipUpgradedTest : public testing_support::FleetTest {
 protected:
  void SetUp() override {
    std::vector<sim::Script> scripts(4);
    scripts[2].faults[sim::Step::kLogin] = sim::Fault::Refuse(7, 1);  // fails the first time
    ASSERT_NO_FATAL_FAILURE(StartFleet(std::move(scripts)));
    history_ = image_.Folder() / "history.sqlite3";
  }

  int Run(std::vector<std::string> args) {
    std::vector<std::string> all = {"--port", fleet_->PortText(), "--no-reboot", "--json"};
    all.insert(all.end(), args.begin(), args.end());
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    cli::FleetHooks hooks;
    hooks.interrupts = [] { return 0; };
    const int status = cli::RunCli(all, {in, out, err, false, false}, kImpatientLimits, hooks);
    out_ = out.str();
    err_ = err.str();
    return status;
  }

  std::vector<int> Connections() const { return ConnectionsOpened(*fleet_); }

  // The outcome of each device's `result` event, by device number (1-based), "" for none.
  std::vector<std::string> Results() const {
    std::vector<std::string> results(fleet_->Size());
    for (const nlohmann::json& event : JsonLines(out_)) {
      if (event["event"] != "result") continue;
      const std::string device = event["device"];
      results[std::stoul(device.substr(8, device.find(':') - 8)) - 1] = event["outcome"];
    }
    return results;
  }

  // The tests' own history, which the test program's environment names, comes back after.
  static void SetHistoryVariable(const std::string& value) {
#ifdef _WIN32
    _putenv_s("REMOTE_UPGRADE_HISTORY", value.c_str());
#else
    setenv("REMOTE_UPGRADE_HISTORY", value.c_str(), 1);
#endif
  }

  TempFile image_{Pattern(1000)};
  std::filesystem::path history_;
  const std::string previous_ =
      std::getenv("REMOTE_UPGRADE_HISTORY") != nullptr ? std::getenv("REMOTE_UPGRADE_HISTORY") : "";
  std::string out_;
  std::string err_;
};

TEST_F(SkipUpgradedTest, OnlyTheDevicesNotYetUpgradedWithThisImageAreContacted) {
  const std::string image = PathText(image_.Path());
  ASSERT_EQ(Run({"--ip", "127.0.0.1-4", "--history", PathText(history_), image}), cli::kFailed);
  EXPECT_THAT(Results(), ::testing::ElementsAre("upgraded", "upgraded", "failed", "upgraded"));
  EXPECT_EQ(AllRecords(history_).size(), 4u);
  const std::vector<int> first = Connections();

  // Device 3 now lets us in; the others are left alone.
  ASSERT_EQ(Run({"--ip", "127.0.0.1-4", "--skip-upgraded", "--history", PathText(history_), image}),
            cli::kSucceeded)
      << err_;
  EXPECT_THAT(Results(), ::testing::ElementsAre("skipped", "skipped", "upgraded", "skipped"));
  // Upgraded without a restart (--no-reboot): left out, and counted as awaiting it.
  EXPECT_THAT(out_,
              HasSubstr(R"("unknown":0,"skipped":3,"not-restarted":1,"awaiting-restart":3})"));
  const std::vector<int> second = Connections();
  for (std::size_t i : {0, 1, 3}) EXPECT_EQ(second[i], first[i]) << i;
  EXPECT_GT(second[2], first[2]);
  // Skipped devices leave no record: the latest of each is still its upgrade.
  const auto records = AllRecords(history_);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records.front().outcome, "upgraded");
  EXPECT_EQ(records.front().address, "127.0.0.3");

  // Another image: every device is upgraded with it.
  TempFile other(Pattern(999));
  ASSERT_EQ(Run({"--ip", "127.0.0.1-2", "--skip-upgraded", "--history", PathText(history_),
                 PathText(other.Path())}),
            cli::kSucceeded);
  EXPECT_THAT(Results(), ::testing::ElementsAre("upgraded", "upgraded", "", ""));
  // The same image under another name is the same image: device 3 still runs it. Device 1 runs
  // the other one since, so the first is not done there any more.
  const auto copy = other.Folder() / "copy.bin";
  std::filesystem::copy_file(image_.Path(), copy);
  ASSERT_EQ(Run({"--ip", "127.0.0.3", "--skip-upgraded", "--history", PathText(history_),
                 PathText(copy)}),
            cli::kSucceeded);
  EXPECT_EQ(out_, "{\"event\":\"skipped\"}\n");  // one device: the single-device events
  ASSERT_EQ(Run({"--ip", "127.0.0.1", "--skip-upgraded", "--history", PathText(history_),
                 PathText(copy)}),
            cli::kSucceeded);
  EXPECT_THAT(out_, Not(HasSubstr("skipped")));

  // Without --skip-upgraded nothing is left out.
  ASSERT_EQ(Run({"--ip", "127.0.0.1", "--history", PathText(history_), image}), cli::kSucceeded);
  EXPECT_THAT(out_, Not(HasSubstr("skipped")));
}

TEST_F(SkipUpgradedTest, AHistoryThatCannotBeUsedIsSaidOnceAndTheUpgradeGoesOn) {
  const std::string image = PathText(image_.Path());
  const auto corrupt = image_.Folder() / "corrupt.sqlite3";
  {
    std::ofstream out(corrupt, std::ios::binary);
    const auto noise = Pattern(64 * 1024);
    out.write(reinterpret_cast<const char*>(noise.data()),
              static_cast<std::streamsize>(noise.size()));
  }
  // A folder where the file's folder should be: it can be neither made nor opened.
  const auto blocked = image_.Path() / "history.sqlite3";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"corrupt", {"--history", PathText(corrupt)}},
      {"corrupt, read to skip", {"--history", PathText(corrupt), "--skip-upgraded"}},
      {"in no folder that can be made", {"--history", PathText(blocked)}},
      {"in no folder that can be made, read to skip",
       {"--history", PathText(blocked), "--skip-upgraded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--ip", "127.0.0.1-2", "--ip", "127.0.0.4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(image);
    EXPECT_EQ(Run(args), cli::kSucceeded) << err_;
    std::vector<std::string> warnings;
    std::istringstream lines(err_);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("history") != std::string::npos) warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 1u) << err_;
    EXPECT_THAT(warnings.front(), ::testing::StartsWith("remote-upgrade-cli: history: "));
    EXPECT_THAT(warnings.front(), HasSubstr(c.args[1]));
    // Standard output stays JSON (Results() parses every line); the summary stays the last
    // line of standard error.
    EXPECT_THAT(Results(), ::testing::ElementsAre("upgraded", "upgraded", "", "upgraded"));
    EXPECT_THAT(err_, ::testing::EndsWith("not started 0\n"));
  }
}

TEST_F(SkipUpgradedTest, NoHistoryRecordsNothingAndCannotSkip) {
  const std::string image = PathText(image_.Path());
  EXPECT_EQ(Run({"--ip", "127.0.0.1", "--history", PathText(history_), "--no-history", image}),
            cli::kUsage);
  EXPECT_EQ(Run({"--ip", "127.0.0.1", "--skip-upgraded", "--no-history", image}), cli::kUsage);
  EXPECT_THAT(err_, HasSubstr("--no-history"));
  EXPECT_THAT(Connections(), ::testing::Each(0));

  // REMOTE_UPGRADE_HISTORY chooses the file when --history does not; --no-history overrules it.
  SetHistoryVariable(PathText(history_));
  EXPECT_EQ(Run({"--ip", "127.0.0.1", "--no-history", image}), cli::kSucceeded) << err_;
  EXPECT_EQ(err_, "");
  EXPECT_FALSE(std::filesystem::exists(history_));
  EXPECT_EQ(Run({"--ip", "127.0.0.1", image}), cli::kSucceeded) << err_;
  EXPECT_EQ(AllRecords(history_).size(), 1u);
  SetHistoryVariable(previous_);
}

}  // namespace
