// remote-upgrade-cli status: the states of a list's devices against an image, as a table, JSON
// and CSV, and an exit status that answers "done?".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cli_app.h"
#include "history/history.h"
#include "net/sha256.h"
#include "remote_upgrade_version.h"
#include "tests/support/files.h"

namespace cli {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::Lines;
using testing_support::TempFile;

class StatusCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hashes the real file, so the records match whether a test names the image by its hash or by
    // its path.
    sha_ = net::ToHex(*net::Sha256OfFile(image_.Path()));
    std::string error;
    const auto store = history::Store::Open(file_, error);
    ASSERT_TRUE(store) << error;
    // `returned` has three states: left out means nothing is recorded about the return. The ASSERT
    // inside leaves only this lambda, not SetUp.
    auto add = [&](const char* address, const char* outcome, const char* started,
                   bool restarted = false, std::optional<bool> returned = {}) {
      history::Record record;
      record.started = record.ended = started;
      record.frontend = "cli";
      record.version = "1.2.0";
      record.address = address;
      record.port = 6258;
      record.target = "ipc";
      record.image = "fw.bin";
      record.size = 4;
      record.sha256 = sha_;
      record.outcome = outcome;
      record.attempts = 1;
      // Made a std::string first, because comparing two const char pointers would compare
      // addresses and not text.
      record.upload_seconds = std::string(outcome) == "restarted" ? 0 : 1.5;
      record.restart_requested = record.restarted = restarted;
      record.returned = returned;
      if (returned == true) record.return_seconds = 31.5;
      if (std::string(outcome) == "failed") record.message = "上传文件失败";
      ASSERT_TRUE(store->Add(record, error)) << error;
    };
    add("127.0.0.1", "upgraded", "2026-01-05T09:00:00.000Z", true, true);
    add("127.0.0.2", "upgraded", "2026-01-05T09:00:00.000Z", true);
    add("127.0.0.3", "upgraded", "2026-01-05T09:00:00.000Z");
    // Its upload failed; `restart` restarted it later.
    add("127.0.0.4", "failed", "2026-01-05T09:00:00.000Z");
    // A restart after a failed upload does not put the image on the device, so the state must stay
    // failed although this newer record says it returned.
    add("127.0.0.4", "restarted", "2026-01-06T09:00:00.000Z", true, true);
  }

  // Adds the command in front and the history behind, so tests write only the arguments between.
  // Both outputs are emptied first, which lets one test run the command several times.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    args.insert(args.begin(), {"status"});
    args.insert(args.end(), {"--history", file_.string()});
    return RunCli(args, {in_, out_, err_});
  }

  // Must stay declared before file_, whose initializer uses its folder; members are initialized in
  // the order of declaration. Its four bytes are the size of 4 in the records.
  TempFile image_{{'f', 'w', '-', '2'}, "fw.bin"};
  std::filesystem::path file_ = image_.Folder() / "history.sqlite3";
  std::string sha_;
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(StatusCommandTest, EachListedDeviceWithItsStateAndTimesThenWhoAsked) {
  // The range gives five devices, and not all of them run the image, so the exit status is kFailed
  // even though the report itself is complete.
  ASSERT_EQ(Run({sha_, "--ip", "127.0.0.1-5", "--port", "6258", "--json"}), kFailed) << err_.str();
  // The raw text is kept because the parsed object sorts its keys; the order of the fields can
  // only be checked in the text.
  const std::string text = out_.str();
  const auto json = nlohmann::json::parse(text);
  std::vector<std::string> states;
  for (const auto& device : json["devices"]) states.push_back(device["state"]);
  EXPECT_THAT(states, ElementsAre("running", "restarted", "awaiting-restart", "failed", "never"));
  const auto& running = json["devices"][0];
  EXPECT_EQ(running["address"], "127.0.0.1");
  EXPECT_EQ(running["port"], 6258);
  EXPECT_EQ(running["target"], "ipc");
  EXPECT_EQ(running["returned_after"], 31.5);
  EXPECT_EQ(running["upgraded_at"], "2026-01-05T09:00:00.000Z");
  EXPECT_EQ(running["restarted_at"], "2026-01-05T09:00:00.000Z");
  EXPECT_EQ(json["devices"][3]["message"], "上传文件失败");
  // The later restart did record 31.5 seconds, but that return is not reported for a device whose
  // upload failed.
  EXPECT_TRUE(json["devices"][3]["returned_after"].is_null());
  EXPECT_TRUE(json["devices"][4]["since"].is_null());
  EXPECT_EQ(json["devices"][4]["attempts"], 0);
  EXPECT_EQ(json["tool_version"], std::string(remote_upgrade::kVersion));
  // Who asked comes last, after everything a reader of the devices takes.
  EXPECT_LT(text.find("\"devices\""), text.find("\"tool_version\""));
  EXPECT_LT(text.find("\"tool_version\""), text.find("\"computer\""));
  EXPECT_LT(text.find("\"computer\""), text.find("\"user\""));

  // The same image by its file; the table for people.
  ASSERT_EQ(Run({image_.Path().string(), "--ip", "127.0.0.3", "--port", "6258"}), kFailed);
  const auto table = Lines(out_.str());
  // A header, one device and the closing line about the tool; the indexes below depend on it.
  ASSERT_EQ(table.size(), 3u);
  EXPECT_THAT(table[0], StartsWith("DEVICE          TARGET  STATE"));
  EXPECT_THAT(table[1], StartsWith("127.0.0.3:6258  ipc     awaiting-restart"));
  EXPECT_THAT(table[2], StartsWith("tool_version " + std::string(remote_upgrade::kVersion)));
}

TEST_F(StatusCommandTest, DoneOnlyWhenEveryDeviceRunsIt) {
  // Device .2 was restarted with no return recorded, and it still counts as done, as the running
  // .1 does.
  ASSERT_EQ(Run({sha_, "--ip", "127.0.0.1-2", "--port", "6258", "--csv"}), kSucceeded)
      << err_.str();
  const std::string csv = out_.str();
  const auto lines = Lines(csv);
  ASSERT_EQ(lines.size(), 3u);
  // The byte order mark is a literal of its own because a hex escape takes as many hex digits as
  // follow, and the "a" of "address" is one. The "\r" shows that lines end in CRLF.
  EXPECT_EQ(lines[0],
            "\xEF\xBB\xBF"
            "address,port,target,state,image,sha256,since,upgraded_at,restarted_at,"
            "returned_after,attempts,message,detail,tool_version,computer,user\r");
  // The three equal times are since, upgraded_at and restarted_at. Then come 31.5 with three
  // decimals, one attempt, and empty message and detail.
  EXPECT_THAT(lines[1], StartsWith("127.0.0.1,6258,ipc,running,fw.bin," + sha_ +
                                   ",2026-01-05T09:00:00.000Z,2026-01-05T09:00:00.000Z,"
                                   "2026-01-05T09:00:00.000Z,31.500,1,,," +
                                   std::string(remote_upgrade::kVersion) + ","));
  EXPECT_THAT(lines[2], StartsWith("127.0.0.2,6258,ipc,restarted,"));

  // The devices from a list, as an upgrade takes them: the history's CSV of what is left.
  const auto list = image_.Folder() / "devices.csv";
  // The stream is a temporary, closed at the end of this statement, so the list is fully written
  // before the command reads it.
  std::ofstream(list, std::ios::binary) << "address,port\n127.0.0.1,6258\n127.0.0.2,6258\n";
  EXPECT_EQ(Run({sha_, "--devices", list.string()}), kSucceeded) << err_.str();
  // Any one device not running it: not done.
  EXPECT_EQ(Run({sha_, "--ip", "127.0.0.1-3", "--port", "6258"}), kFailed);
  // A history not made yet: every device is `never`, and looking does not make it.
  const auto none = image_.Folder() / "none.sqlite3";
  // Calls RunCli directly because Run would add the fixture's own history.
  EXPECT_EQ(RunCli({"status", sha_, "--ip", "127.0.0.1", "--json", "--history", none.string()},
                   {in_, out_, err_}),
            kFailed);
  EXPECT_FALSE(std::filesystem::exists(none));
}

TEST_F(StatusCommandTest, UsageErrorsExitWithTwo) {
  // One mistake in each row: no devices, no image, two formats at once, an image file that does
  // not exist, an unknown target, port 0, and the same address twice.
  const std::vector<std::vector<std::string>> usages = {
      {sha_},
      {"--ip", "127.0.0.1"},
      {sha_, "--ip", "127.0.0.1", "--json", "--csv"},
      {(image_.Folder() / "gone.bin").string(), "--ip", "127.0.0.1"},
      {sha_, "--ip", "127.0.0.1", "--target", "arm"},
      {sha_, "--ip", "127.0.0.1", "--port", "0"},
      {sha_, "--ip", "127.0.0.1", "--ip", "127.0.0.1"},
  };
  for (const auto& args : usages) {
    EXPECT_EQ(Run(args), kUsage) << ::testing::PrintToString(args);
    EXPECT_THAT(err_.str(), HasSubstr("status")) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace cli
