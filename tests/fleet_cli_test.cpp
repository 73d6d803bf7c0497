#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cli_app.h"
#include "cli/fleet_cli.h"
#include "sim/fleet.h"
#include "tests/sim_fixture.h"
#include "tests/temp_file.h"
#include "upgrade/upgrade_run.h"

namespace cli {
namespace {

using nlohmann::json;
using sim::Fault;
using sim::Script;
using sim::Step;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::kImpatientLimits;
using testing_support::Pattern;
using testing_support::TempFile;

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(json::parse(line));
  return lines;
}

class FleetCliTest : public ::testing::Test {
 protected:
  void Start(std::vector<Script> scripts) {
    for (Script& script : scripts) script.progress = sim::Reports({0, 50, 100});
    fleet_ = std::make_unique<sim::Fleet>(std::move(scripts));
    ASSERT_TRUE(fleet_->Listening());
  }
  int Run(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> all = {"--port", fleet_->PortText()};
    all.insert(all.end(), args.begin(), args.end());
    in_.str(input);
    out_.str("");
    err_.str("");
    FleetHooks hooks;
    hooks.interrupts = [this] { return interrupts_.load(); };
    hooks.back_off = std::chrono::milliseconds(1);
    return RunCli(all, {in_, out_, err_, false, false}, kImpatientLimits, hooks);
  }
  int Opened() const {
    int opened = 0;
    for (std::size_t i = 0; i < fleet_->Size(); ++i)
      opened += fleet_->Device(i).ConnectionsOpened();
    return opened;
  }

  std::unique_ptr<sim::Fleet> fleet_;
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::atomic<int> interrupts_{0};
};

TEST_F(FleetCliTest, JsonEventsNameTheirDeviceAndTheReportProvesWhatHappened) {
  std::vector<Script> scripts(3);
  scripts[1].faults[Step::kUpgradeRequest] = Fault::Refuse(7, 0);
  Start(std::move(scripts));
  TempFile image({'a', 'b', 'c'});
  const auto report = image.Folder() / "report.json";
  std::ofstream(report) << "an older report, replaced whole";

  EXPECT_EQ(Run({"--ip", "127.0.0.1-2", "--ip", "127.0.0.3", "--json", "--parallel", "2",
                 "--reboot", "--report", report.string(), image.Path().string()}),
            kFailed);

  const std::string port = fleet_->PortText();
  const auto lines = JsonLines(out_.str());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front()["event"], "image");
  EXPECT_EQ(lines.front()["sha256"],
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(lines.back(), json::parse(R"({"event":"summary","upgraded":2,"failed":1,)"
                                      R"("interrupted":0,"not-started":0,"unknown":0})"));
  std::map<std::string, std::vector<std::string>> per_device;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].contains("device")) << lines[i];
    per_device[lines[i]["device"]].push_back(lines[i]["event"]);
  }
  EXPECT_THAT(per_device["127.0.0.1:" + port],
              ElementsAre("start", "upload", "upgrade", "upgrade", "upgrade", "ask-restart",
                          "restart", "ended", "result"));
  EXPECT_THAT(per_device["127.0.0.2:" + port], ElementsAre("start", "failed", "result"));
  EXPECT_THAT(err_.str(),
              HasSubstr("127.0.0.2:" + port + ": " + std::string(upgrade::kRequestFailed)));

  std::ifstream in(report);
  const json document = json::parse(in);
  EXPECT_EQ(document["image"]["size"], 3);
  EXPECT_EQ(document["image"]["sha256"],
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(document["interrupted"], false);
  ASSERT_EQ(document["devices"].size(), 3u);
  const json& failed = document["devices"][1];
  EXPECT_EQ(failed["address"], "127.0.0.2");
  EXPECT_EQ(failed["port"], fleet_->Port());
  EXPECT_EQ(failed["target"], "ipc");
  EXPECT_EQ(failed["outcome"], "failed");
  EXPECT_EQ(failed["message"], upgrade::kRequestFailed);
  EXPECT_EQ(failed["attempts"], 1);
  const json& upgraded = document["devices"][2];
  EXPECT_EQ(upgraded["outcome"], "upgraded");
  EXPECT_TRUE(upgraded["message"].is_null());
  EXPECT_EQ(upgraded["restarted"], true);
  EXPECT_GE(upgraded["total_seconds"].get<double>(), upgraded["upload_seconds"].get<double>());
  EXPECT_THAT(document.dump(), Not(HasSubstr("tovel")));  // no password in the report
  EXPECT_FALSE(std::filesystem::exists(report.string() + ".tmp"));
}

TEST_F(FleetCliTest, DevicesFromAFileTakeTheirOwnCredentialsAndTheCommandLinesForEmptyCells) {
  std::vector<Script> scripts(2);
  scripts[0].credentials = std::pair<std::string, std::string>{"admin", "fromstdin"};
  scripts[1].credentials = std::pair<std::string, std::string>{"tech", "own,pw"};
  Start(std::move(scripts));
  TempFile image(Pattern(100));
  const auto list = image.Folder() / "devices.csv";
  std::ofstream(list, std::ios::binary) << "\xEF\xBB\xBF"
                                           "address,user,password,target\r\n"
                                        << "127.0.0.1,,,\r\n"
                                        << "127.0.0.2,tech,\"own,pw\",dsp\r\n";
  ASSERT_EQ(
      Run({"--devices", list.string(), "--password-stdin", image.Path().string()}, "fromstdin\n"),
      kSucceeded)
      << err_.str();
  EXPECT_EQ(testing_support::Messages(fleet_->Device(1).Events())[1].payload[4],
            protocol::TARGET_DSP);
  EXPECT_THAT(err_.str(), HasSubstr("upgraded 2, failed 0, interrupted 0, not started 0"));
}

TEST_F(FleetCliTest, BadDeviceListsAreUsageErrorsBeforeAnythingIsSent) {
  Start(std::vector<Script>(2));
  TempFile image(Pattern(10));
  const auto list = image.Folder() / "devices.csv";
  std::ofstream(list) << "address,port\n127.0.0.1,\n127.0.0.2,99999\n";
  const std::string file = image.Path().string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"bad row", {"--devices", list.string(), file}, "devices.csv line 3"},
      {"missing file", {"--devices", (image.Folder() / "none.csv").string(), file}, "cannot read"},
      {"range backwards", {"--ip", "127.0.0.9-3", file}, "backwards"},
      {"listed twice", {"--ip", "127.0.0.1-2", "--ip", "127.0.0.2", file}, "listed twice"},
      {"parallel out of range", {"--ip", "127.0.0.1-2", "--parallel", "0", file}, "--parallel"},
      {"parallel too high", {"--ip", "127.0.0.1-2", "--parallel", "257", file}, "--parallel"},
      {"report in no folder",
       {"--ip", "127.0.0.1-2", "--report", (image.Folder() / "no" / "r.json").string(), file},
       "--report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.args), kUsage);
    EXPECT_THAT(err_.str(), HasSubstr(c.message));
  }
  EXPECT_EQ(Opened(), 0);
}

TEST_F(FleetCliTest, AnInterruptStopsTheBatchAndTheReportIsStillWritten) {
  Script slow;
  slow.rate_bytes_per_s = 1 << 20;  // a chunk's reply well within the test's time limit
  Start(std::vector<Script>(4, slow));
  TempFile image(Pattern(8 << 20));
  const auto report = image.Folder() / "report.json";
  std::thread interrupter([&] {
    fleet_->Device(0).WaitUntil([](const std::vector<sim::Event>& events) {
      return events.size() > 8;  // well into the upload
    });
    interrupts_ = 1;
  });
  EXPECT_EQ(Run({"--ip", "127.0.0.1-4", "--parallel", "2", "--report", report.string(),
                 image.Path().string()}),
            kFailed);
  interrupter.join();
  std::ifstream in(report);
  const json document = json::parse(in);
  EXPECT_EQ(document["interrupted"], true);
  EXPECT_EQ(
      document["summary"],
      json::parse(R"({"upgraded":0,"failed":0,"interrupted":2,"not-started":2,"unknown":0})"));
  EXPECT_EQ(document["devices"][0]["outcome"], "interrupted");
  EXPECT_EQ(document["devices"][3]["outcome"], "not-started");
  EXPECT_THAT(err_.str(), HasSubstr("interrupted"));
}

TEST_F(FleetCliTest, OneDeviceWithoutFleetOptionsSaysWhenTheRestartWasNotConfirmed) {
  std::vector<Script> scripts(1);
  scripts[0].faults[Step::kReboot] = Fault::Refuse(9, 0);
  Start(std::move(scripts));
  TempFile image(Pattern(10));
  EXPECT_EQ(Run({"--ip", "127.0.0.1", "--reboot", "--json", image.Path().string()}), kSucceeded);
  EXPECT_THAT(out_.str(), HasSubstr(R"({"event":"ask-restart"})"
                                    "\n"
                                    R"({"event":"restart","confirmed":false})"
                                    "\n"
                                    R"({"event":"ended"})"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("device")));  // the single-device form
  EXPECT_THAT(err_.str(), HasSubstr("设备未确认重启命令"));

  // A restart the device confirms adds nothing to today's output.
  fleet_->Device(0).SetScript({.progress = sim::Reports({100})});
  EXPECT_EQ(Run({"--ip", "127.0.0.1", "--reboot", "--json", image.Path().string()}), kSucceeded);
  EXPECT_THAT(out_.str(), Not(HasSubstr(R"("event":"restart")")));
  EXPECT_EQ(err_.str(), "");
}

}  // namespace
}  // namespace cli
