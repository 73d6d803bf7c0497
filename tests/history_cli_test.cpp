// remote-upgrade-cli history: the filters through the command line, the three ways of showing
// records, and the exit statuses.
#include "cli/history_cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/output.h"
#include "net/utf8_text.h"
#include "tests/temp_file.h"

namespace cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::TempFile;

const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

class HistoryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto store = history::Store::Open(file_, error);
    ASSERT_TRUE(store) << error;
    // id: the size, to tell them apart.
    struct Seed {
      int id;
      const char* address;
      int port;
      const char* image;
      const std::string& sha256;
      const char* outcome;
      const char* started;
      std::optional<std::string> message;
    };
    const Seed seeds[] = {
        {1, "127.0.0.1", 6258, "fw.bin", kShaA, "failed", "2026-01-05T09:00:00.000Z", "登录失败"},
        {2, "127.0.0.1", 6258, "fw.bin", kShaA, "upgraded", "2026-01-05T10:00:00.000Z", {}},
        {3, "127.0.0.2", 7000, "/srv/fw.bin", kShaA, "failed", "2026-01-06T08:00:00.000Z",
         "upload failed, \"connection reset\""},
        {4, "127.0.0.3", 6258, "old.bin", kShaB, "unknown", "2026-01-06T09:00:00.000Z", {}},
        {5, "127.0.0.2", 7000, "fw.bin", kShaA, "failed", "2026-01-07T08:00:00.000Z", "again"},
    };
    for (const Seed& seed : seeds) {
      history::Record record;
      record.started = seed.started;
      record.ended = seed.started;
      record.frontend = "cli";
      record.version = "1.1.0";
      record.address = seed.address;
      record.port = seed.port;
      record.target = seed.id == 4 ? "dsp" : "ipc";
      record.image = seed.image;
      record.size = seed.id;
      record.sha256 = seed.sha256;
      record.outcome = seed.outcome;
      record.message = seed.message;
      record.attempts = seed.id == 3 ? 12 : 1;
      record.upload_seconds = 0.5;
      ASSERT_TRUE(store->Add(record, error)) << error;
    }
  }

  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    args.insert(args.begin(), {"history", "--history", file_.string()});
    return RunCli(args, {in_, out_, err_});
  }
  // The sizes of the records printed as JSON lines.
  std::vector<int> Ids(std::vector<std::string> args) {
    args.push_back("--json");
    EXPECT_EQ(Run(args), kSucceeded) << err_.str();
    std::vector<int> ids;
    for (const std::string& line : Lines(out_.str()))
      ids.push_back(nlohmann::json::parse(line).at("size").get<int>());
    return ids;
  }

  TempFile folder_{{}, "unused"};
  std::filesystem::path file_ = folder_.Folder() / "history.sqlite3";
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(HistoryCommandTest, FiltersFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> ids;
  };
  const Case cases[] = {
      {{}, {5, 4, 3, 2, 1}},
      {{"--device", "127.0.0.2"}, {5, 3}},
      {{"--device", "127.0.0.1:6258"}, {2, 1}},
      {{"--device", "127.0.0.1:7000"}, {}},
      {{"--image", "fw.bin"}, {5, 3, 2, 1}},
      {{"--image", kShaB}, {4}},
      {{"--outcome", "failed"}, {5, 3, 1}},
      {{"--outcome", "upgraded", "--outcome", "unknown"}, {4, 2}},
      {{"--outcome", "upgraded,unknown"}, {4, 2}},
      {{"--since", "2026-01-06"}, {5, 4, 3}},
      {{"--since", "2026-01-05 09:30"}, {5, 4, 3, 2}},
      {{"--limit", "2"}, {5, 4}},
      {{"--image", "fw.bin", "--outcome", "failed", "--since", "2026-01-06", "--limit", "1"}, {5}},
      // Each device's latest, then the outcome: 127.0.0.1 was upgraded after it failed.
      {{"--latest", "--image", "fw.bin"}, {5, 2}},
      {{"--latest", "--image", "fw.bin", "--outcome", "failed"}, {5}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Ids(c.args), ElementsAreArray(c.ids)) << ::testing::PrintToString(c.args);
  }
}

TEST_F(HistoryCommandTest, JsonLinesHaveTheRecordsFieldsAndTypes) {
  ASSERT_EQ(Run({"--json", "--device", "127.0.0.1"}), kSucceeded);
  const auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 2u);
  const auto upgraded = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(
      upgraded.dump(),
      R"({"address":"127.0.0.1","attempts":1,"detail":null,"ended":"2026-01-05T10:00:00.000Z",)"
      R"("frontend":"cli","image":"fw.bin","message":null,"outcome":"upgraded","port":6258,)"
      R"("restart_requested":false,"restarted":false,"sha256":")" +
          kShaA +
          R"(","size":2,"started":"2026-01-05T10:00:00.000Z","target":"ipc",)"
          R"("upload_seconds":0.5,"version":"1.1.0"})");
  // In the record's own order, as written.
  EXPECT_THAT(lines[0], StartsWith(R"({"started":"2026-01-05T10:00:00.000Z","ended":)"));
  EXPECT_EQ(nlohmann::json::parse(lines[1]).at("message"), "登录失败");
}

TEST_F(HistoryCommandTest, CsvStartsWithTheDeviceAndQuotesWhereNeeded) {
  ASSERT_EQ(Run({"--csv", "--device", "127.0.0.2", "--limit", "1", "--since", "2026-01-06T08:00"}),
            kSucceeded);
  EXPECT_THAT(Lines(out_.str()),
              ElementsAre("address,port,target,started,ended,frontend,version,image,size,sha256,"
                          "outcome,message,detail,attempts,upload_seconds,restart_requested,"
                          "restarted",
                          "127.0.0.2,7000,ipc,2026-01-07T08:00:00.000Z,2026-01-07T08:00:00.000Z,"
                          "cli,1.1.0,fw.bin,5," +
                              kShaA + ",failed,again,,1,0.5,false,false"));
  ASSERT_EQ(
      Run({"--csv", "--outcome", "failed", "--device", "127.0.0.2:7000", "--image", "/srv/fw.bin"}),
      kSucceeded);
  EXPECT_THAT(Lines(out_.str()).at(1),
              HasSubstr(R"(,failed,"upload failed, ""connection reset""",,12,)"));
}

TEST_F(HistoryCommandTest, TableColumnsLineUpWithChineseText) {
  ASSERT_EQ(Run({}), kSucceeded);
  const auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[0], StartsWith("STARTED (UTC)        DEVICE"));
  EXPECT_THAT(lines[3], HasSubstr("12  /srv/fw.bin  upload failed, \"connection reset\""));
  // The message column starts at the same display column on every line, after Chinese text too
  // (two columns a character).
  const auto message_start = DisplayColumns(lines[0].substr(0, lines[0].find("MESSAGE")));
  EXPECT_EQ(DisplayColumns(lines[5].substr(0, lines[5].find("登录失败"))), message_start);
  EXPECT_EQ(DisplayColumns(lines[1].substr(0, lines[1].find("again"))), message_start);
  EXPECT_EQ(lines[5],
            "2026-01-05 09:00:00  127.0.0.1:6258  ipc     failed    "
            "       1  fw.bin       登录失败");
}

TEST_F(HistoryCommandTest, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{"--since", "2026-13-01"}, kUsage, "--since"},
      {{"--since", "yesterday"}, kUsage, "--since"},
      {{"--outcome", "done"}, kUsage, "--outcome"},
      {{"--outcome", "failed,done"}, kUsage, "done"},
      {{"--device", "127.0.0"}, kUsage, "--device"},
      {{"--device", "127.0.0.1:0"}, kUsage, "--device"},
      {{"--device", "127.0.0.1:x"}, kUsage, "--device"},
      {{"--json", "--csv"}, kUsage, "excludes"},
      {{"--limit", "0"}, kUsage, "--limit"},
      {{"--colour"}, kUsage, "--colour"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), c.status) << ::testing::PrintToString(c.args);
    EXPECT_THAT(err_.str(), HasSubstr(c.says)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out_.str(), "");
  }
  EXPECT_EQ(Run({"--help"}), kSucceeded);
  EXPECT_THAT(out_.str(), HasSubstr("--outcome"));
}

TEST_F(HistoryCommandTest, AMissingHistoryIsEmptyAndStaysMissing) {
  const auto missing = folder_.Folder() / "none" / "history.sqlite3";
  for (const char* format : {"--json", "--csv"}) {
    out_.str("");
    EXPECT_EQ(RunCli({"history", "--history", missing.string(), format}, {in_, out_, err_}),
              kSucceeded);
    EXPECT_EQ(Lines(out_.str()).size(), std::string(format) == "--csv" ? 1u : 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
  EXPECT_EQ(err_.str(), "");
}

TEST_F(HistoryCommandTest, AnUnreadableHistoryFailsNamingTheFile) {
  const auto garbage = folder_.Folder() / "garbage.sqlite3";
  std::ofstream(garbage, std::ios::binary) << std::string(4096, '\x33');
  EXPECT_EQ(RunCli({"history", "--history", garbage.string()}, {in_, out_, err_}), kFailed);
  EXPECT_THAT(err_.str(), HasSubstr(net::PathToUtf8(garbage)));
  EXPECT_EQ(out_.str(), "");
}

TEST(SinceTime, DatesAndTimesOrNothing) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"2026-01-05", "2026-01-05T00:00:00.000Z"},
      {"2026-01-05T09:14", "2026-01-05T09:14:00.000Z"},
      {"2026-01-05 09:14:03", "2026-01-05T09:14:03.000Z"},
      {"2026-01-05T09:14:03.120Z", "2026-01-05T09:14:03.120Z"},
      {"2024-02-29", "2024-02-29T00:00:00.000Z"},
      {"2026-02-29", std::nullopt},
      {"2026-1-5", std::nullopt},
      {"2026-01-05T24:00", std::nullopt},
      {"2026-01-05T09", std::nullopt},
      {"2026-01-05T09:14:03.1", std::nullopt},
      {"2026-01-05x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(SinceTime(text), expected) << text;
}

}  // namespace
}  // namespace cli
