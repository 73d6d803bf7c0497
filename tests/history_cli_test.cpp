// remote-upgrade-cli history: the filters through the command line, the three ways of showing
// records, and the exit statuses.
#include "cli/history_cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>

#include "cli/output.h"
#include "net/sha256.h"
#include "net/utf8_text.h"
#include "tests/support/files.h"
#include "tests/support/json_lines.h"
#include "tests/support/time_zone.h"

namespace cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::JsonLines;
using testing_support::Lines;
using testing_support::PathText;
using testing_support::TempFile;
using testing_support::TempFolder;

const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');

class HistoryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto store = history::Store::Open(file_, error);
    ASSERT_TRUE(store) << error;
    // id: the size, to tell them apart.
    const Seed seeds[] = {
        {1, "127.0.0.1", 6258, "ipc", "fw.bin", kShaA, "failed", "2026-01-05T09:00:00.000Z",
         "登录失败"},
        {2, "127.0.0.1", 6258, "ipc", "fw.bin", kShaA, "upgraded", "2026-01-05T10:00:00.000Z"},
        {3, "127.0.0.2", 7000, "ipc", "/srv/fw.bin", kShaA, "failed", "2026-01-06T08:00:00.000Z",
         "upload failed, \"connection reset\""},
        {4, "127.0.0.3", 6258, "dsp", "old.bin", kShaB, "unknown", "2026-01-06T09:00:00.000Z"},
        {5, "127.0.0.2", 7000, "ipc", "fw.bin", kShaA, "failed", "2026-01-07T08:00:00.000Z",
         "again"},
        // 127.0.0.1:6258 again, its other target: another device.
        {6, "127.0.0.1", 6258, "dsp", "fw.bin", kShaA, "upgraded", "2026-01-04T12:00:00.000Z"},
        // Left out by --skip-upgraded: never contacted, so never a device's latest.
        {7, "127.0.0.2", 7000, "ipc", "fw.bin", kShaA, "skipped", "2026-01-08T08:00:00.000Z"},
    };
    for (const Seed& seed : seeds) Add(*store, seed);
  }

  // id: the size, to tell them apart.
  struct Seed {
    int id;
    const char* address;
    int port;
    const char* target;
    const char* image;
    std::string sha256;
    const char* outcome;
    const char* started;
    std::optional<std::string> message = std::nullopt;
    bool restart_requested = false;
    std::optional<bool> returned = std::nullopt;
  };
  static void Add(history::Store& store, const Seed& seed) {
    history::Record record;
    record.started = seed.started;
    record.ended = seed.started;
    record.frontend = "cli";
    record.version = "1.1.0";
    record.address = seed.address;
    record.port = seed.port;
    record.target = seed.target;
    record.image = seed.image;
    record.size = seed.id;
    record.sha256 = seed.sha256;
    record.outcome = seed.outcome;
    record.message = seed.message;
    record.attempts = seed.id == 3 ? 12 : 1;
    record.upload_seconds = 0.5;
    record.restart_requested = seed.restart_requested;
    // A return watched follows a restart confirmed.
    record.restarted = seed.returned.has_value();
    record.returned = seed.returned;
    std::string error;
    ASSERT_TRUE(store.Add(record, error)) << error;
  }
  void Add(const std::vector<Seed>& seeds) {
    std::string error;
    auto store = history::Store::Open(file_, error);
    ASSERT_TRUE(store) << error;
    for (const Seed& seed : seeds) Add(*store, seed);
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
    for (const nlohmann::json& record : JsonLines(out_.str()))
      ids.push_back(record.at("size").get<int>());
    return ids;
  }

  TempFolder folder_;
  std::filesystem::path file_ = folder_.Path() / "history.sqlite3";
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
      {{}, {7, 5, 4, 3, 2, 1, 6}},
      {{"--device", "127.0.0.2"}, {7, 5, 3}},
      {{"--device", "127.0.0.1:6258"}, {2, 1, 6}},
      {{"--device", "127.0.0.1:7000"}, {}},
      {{"--image", "fw.bin"}, {7, 5, 3, 2, 1, 6}},
      {{"--image", kShaB}, {4}},
      {{"--outcome", "failed"}, {5, 3, 1}},
      {{"--outcome", "upgraded", "--outcome", "unknown"}, {4, 2, 6}},
      {{"--outcome", "upgraded,unknown"}, {4, 2, 6}},
      {{"--since", "2026-01-06"}, {7, 5, 4, 3}},
      {{"--since", "2026-01-05 09:30"}, {7, 5, 4, 3, 2}},
      // A date alone is its whole day; a minute, the whole minute.
      {{"--until", "2026-01-05"}, {2, 1, 6}},
      {{"--until", "2026-01-06T08:00"}, {3, 2, 1, 6}},
      {{"--until", "2026-01-06T07:59:59.999Z"}, {2, 1, 6}},
      {{"--since", "2026-01-05", "--until", "2026-01-06"}, {4, 3, 2, 1}},
      {{"--limit", "2"}, {7, 5}},
      {{"--image", "fw.bin", "--outcome", "failed", "--since", "2026-01-06", "--limit", "1"}, {5}},
      // Each device's latest, then the outcome: 127.0.0.1 was upgraded after it failed; its dsp
      // is another device; 127.0.0.2's skip says nothing of it.
      {{"--latest"}, {5, 4, 2, 6}},
      {{"--latest", "--image", "fw.bin"}, {5, 2, 6}},
      {{"--latest", "--image", "fw.bin", "--outcome", "failed"}, {5}},
      {{"--latest", "--until", "2026-01-05"}, {2, 6}},
      {{"--latest", "--limit", "1"}, {5}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Ids(c.args), ElementsAreArray(c.ids)) << ::testing::PrintToString(c.args);
  }
}

TEST_F(HistoryCommandTest, NotImageAndNotRestartedPickFromEachDevicesLatest) {
  const TempFile image({'f', 'w'}, "fw-3.bin");
  const std::string sha_of_file = net::ToHex(*net::Sha256OfFile(image.Path()));
  Add({
      // Restarted and never seen again: it may run nothing.
      {8,
       "127.0.0.4",
       6258,
       "ipc",
       "fw.bin",
       kShaA,
       "upgraded",
       "2026-01-09T00:00:00.000Z",
       {},
       true,
       false},
      {9,
       "127.0.0.5",
       6258,
       "ipc",
       "fw.bin",
       kShaA,
       "upgraded",
       "2026-01-09T01:00:00.000Z",
       {},
       true,
       true},
      // A, then B: it runs B.
      {10, "127.0.0.6", 6258, "ipc", "fw.bin", kShaA, "upgraded", "2026-01-05T11:00:00.000Z"},
      {11, "127.0.0.6", 6258, "ipc", "fw-2.bin", kShaB, "upgraded", "2026-01-06T10:00:00.000Z"},
      {12,
       "127.0.0.7",
       6258,
       "ipc",
       "fw-3.bin",
       sha_of_file,
       "upgraded",
       "2026-01-05T00:00:00.000Z",
       {},
       true,
       true},
      // Its upload failed, and then `restart` restarted it: it never had the image.
      {13, "127.0.0.8", 6258, "ipc", "fw.bin", kShaA, "failed", "2026-01-09T02:00:00.000Z"},
      {14,
       "127.0.0.8",
       6258,
       "ipc",
       "fw.bin",
       kShaA,
       "restarted",
       "2026-01-09T03:00:00.000Z",
       {},
       true,
       true},
      // Upgraded, and its restart command refused: it runs the old software.
      {15,
       "127.0.0.9",
       6258,
       "ipc",
       "fw.bin",
       kShaA,
       "upgraded",
       "2026-01-09T04:00:00.000Z",
       {},
       true},
  });
  struct Case {
    std::vector<std::string> args;
    std::vector<int> ids;
  };
  const Case cases[] = {
      // Awaiting its restart, failed then restarted, not seen back after its restart, failed,
      // upgraded since with B, unknown with B, not restarted, another image, not restarted.
      {{"--not-image", kShaA}, {15, 14, 8, 5, 11, 4, 2, 12, 6}},
      {{"--not-image", std::string(64, 'A')}, {15, 14, 8, 5, 11, 4, 2, 12, 6}},
      {{"--not-image", PathText(image.Path())}, {15, 14, 9, 8, 5, 11, 4, 2, 6}},
      {{"--not-image", kShaA, "--outcome", "failed"}, {5}},
      {{"--not-image", kShaA, "--limit", "2"}, {15, 14}},
      {{"--not-image", kShaA, "--device", "127.0.0.2"}, {5}},
      // As the devices were at the end of 2026-01-06: 127.0.0.2 had failed once then.
      {{"--not-image", kShaA, "--until", "2026-01-06"}, {11, 4, 3, 2, 12, 6}},
      // Against the image each device was last upgraded with; the one whose restart was
      // refused too, and never the one whose upload failed.
      {{"--not-restarted"}, {15, 11, 2, 6}},
      // With an image: what has that image and waits for its restart.
      {{"--not-restarted", "--not-image", kShaB}, {11}},
      {{"--not-restarted", "--since", "2026-01-06"}, {15, 11}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Ids(c.args), ElementsAreArray(c.ids)) << ::testing::PrintToString(c.args);
  }
  // What is left to restart, as a device list.
  ASSERT_EQ(Run({"--latest", "--not-restarted", "--csv"}), kSucceeded);
  const auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[1], StartsWith("127.0.0.9,6258,ipc,"));
  EXPECT_THAT(lines[2], StartsWith("127.0.0.6,6258,ipc,"));
  EXPECT_THAT(lines[3], StartsWith("127.0.0.1,6258,ipc,"));
  EXPECT_THAT(lines[4], StartsWith("127.0.0.1,6258,dsp,"));

  // --not-image says each device's state against the image, in a last field and column.
  ASSERT_EQ(Run({"--not-image", kShaA, "--json"}), kSucceeded);
  std::vector<std::string> states;
  for (const std::string& line : Lines(out_.str())) {
    const auto object = nlohmann::json::parse(line);
    // In the order written: the state comes last, after the fields scripts read before it and
    // the failure's code added later.
    std::vector<std::string> keys;
    const auto ordered = nlohmann::ordered_json::parse(line);
    for (auto field = ordered.begin(); field != ordered.end(); ++field) keys.push_back(field.key());
    ASSERT_GE(keys.size(), 4u) << line;
    EXPECT_EQ(keys[keys.size() - 4], "return_seconds") << line;
    EXPECT_EQ(keys[keys.size() - 3], "cause") << line;
    EXPECT_EQ(keys[keys.size() - 2], "cause_values") << line;
    EXPECT_EQ(keys.back(), "state") << line;
    states.push_back(object.at("state").get<std::string>());
  }
  EXPECT_THAT(states, ElementsAreArray({"awaiting-restart", "failed", "unverified", "failed",
                                        "other-image", "other-image", "awaiting-restart",
                                        "other-image", "awaiting-restart"}));
  ASSERT_EQ(Run({"--not-image", kShaA, "--csv", "--device", "127.0.0.8"}), kSucceeded);
  const auto csv = Lines(out_.str());
  ASSERT_EQ(csv.size(), 2u);
  EXPECT_THAT(csv[0], EndsWith(",return_seconds,cause,cause_values,state\r"));
  EXPECT_THAT(csv[1], EndsWith(",failed\r"));
  ASSERT_EQ(Run({"--not-image", kShaA, "--device", "127.0.0.9"}), kSucceeded);
  const auto table = Lines(out_.str());
  ASSERT_EQ(table.size(), 2u);
  EXPECT_THAT(table[0], HasSubstr("OUTCOME   STATE             ATTEMPTS"));
  EXPECT_THAT(table[1], HasSubstr("upgraded  awaiting-restart         1"));
}

TEST_F(HistoryCommandTest, JsonLinesHaveTheRecordsFieldsAndTypes) {
  Add({{8,
        "127.0.0.4",
        6258,
        "ipc",
        "fw.bin",
        kShaA,
        "upgraded",
        "2026-01-09T00:00:00.000Z",
        {},
        true,
        false}});
  ASSERT_EQ(Run({"--json", "--device", "127.0.0.1:6258"}), kSucceeded);
  const auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 3u);
  const auto upgraded = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(upgraded.dump(),
            R"({"address":"127.0.0.1","attempts":1,"cause":null,"cause_values":null,"detail":null,)"
            R"("ended":"2026-01-05T10:00:00.000Z",)"
            R"("frontend":"cli","image":"fw.bin","message":null,"outcome":"upgraded","port":6258,)"
            R"("restart_requested":false,"restarted":false,"return_seconds":null,"returned":null,)"
            R"("sha256":")" +
                kShaA +
                R"(","size":2,"started":"2026-01-05T10:00:00.000Z","target":"ipc",)"
                R"("upload_seconds":0.5,"version":"1.1.0"})");
  // In the record's own order, as written, the new fields last.
  EXPECT_THAT(lines[0], StartsWith(R"({"started":"2026-01-05T10:00:00.000Z","ended":)"));
  EXPECT_THAT(lines[0], EndsWith(R"("restarted":false,"returned":null,"return_seconds":null,)"
                                 R"("cause":null,"cause_values":null})"));
  EXPECT_EQ(nlohmann::json::parse(lines[1]).at("message"), "登录失败");
  ASSERT_EQ(Run({"--json", "--device", "127.0.0.4"}), kSucceeded);
  EXPECT_THAT(out_.str(), EndsWith(R"("returned":false,"return_seconds":null,"cause":null,)"
                                   R"("cause_values":null})"
                                   "\n"));
}

TEST_F(HistoryCommandTest, CsvIsForSpreadsheetsAndStartsWithTheDevice) {
  ASSERT_EQ(Run({"--csv", "--device", "127.0.0.2", "--limit", "1", "--since", "2026-01-06T08:00",
                 "--outcome", "failed"}),
            kSucceeded);
  // A byte-order mark, so that a spreadsheet shows Chinese; CRLF line ends.
  EXPECT_EQ(out_.str(),
            "\xEF\xBB\xBF"
            "address,port,target,started,ended,frontend,version,image,size,sha256,outcome,message,"
            "detail,attempts,upload_seconds,restart_requested,restarted,returned,return_seconds,"
            "cause,cause_values\r\n"
            "127.0.0.2,7000,ipc,2026-01-07T08:00:00.000Z,2026-01-07T08:00:00.000Z,cli,1.1.0,"
            "fw.bin,5," +
                kShaA + ",failed,again,,1,0.5,false,false,,,,\r\n");
  ASSERT_EQ(
      Run({"--csv", "--outcome", "failed", "--device", "127.0.0.2:7000", "--image", "/srv/fw.bin"}),
      kSucceeded);
  EXPECT_THAT(Lines(out_.str()).at(1),
              HasSubstr(R"(,failed,"upload failed, ""connection reset""",,12,)"));

  // A cell a spreadsheet would run as a formula is plain text.
  Add({{8, "127.0.0.9", 6258, "ipc", "=HYPERLINK(\"http://127.0.0.1/\")", kShaA, "failed",
        "2026-01-09T00:00:00.000Z", "-2+3"}});
  ASSERT_EQ(Run({"--csv", "--device", "127.0.0.9"}), kSucceeded);
  EXPECT_THAT(Lines(out_.str()).at(1), HasSubstr(R"x(,"'=HYPERLINK(""http://127.0.0.1/"")",)x"));
  EXPECT_THAT(Lines(out_.str()).at(1), HasSubstr(",failed,'-2+3,,"));
}

TEST_F(HistoryCommandTest, TableColumnsLineUpWithChineseText) {
  ASSERT_EQ(Run({"--utc"}), kSucceeded);
  const auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_THAT(lines[0], StartsWith("STARTED (UTC)        DEVICE"));
  EXPECT_THAT(lines[0], EndsWith("MESSAGE                            DETAIL"));
  EXPECT_THAT(lines[4], HasSubstr("12  /srv/fw.bin  upload failed, \"connection reset\""));
  // A step the tool knows is said in the reader's language: the whole line English.
  EXPECT_EQ(lines[6],
            "2026-01-05 09:00:00  127.0.0.1:6258  ipc     failed    "
            "       1  fw.bin       login failed");
  // In Chinese, the whole table: the message column starts at the same display column on every
  // line, after Chinese text too (two columns a character).
  out_.str("");
  ASSERT_EQ(RunCli({"history", "--history", file_.string(), "--utc"},
                   {.in = in_, .out = out_, .err = err_, .language = upgrade::Language::kChinese}),
            kSucceeded);
  const auto chinese = Lines(out_.str());
  ASSERT_EQ(chinese.size(), 8u);
  EXPECT_THAT(chinese[0], StartsWith("开始时间（UTC）"));
  const auto message_start = DisplayColumns(chinese[0].substr(0, chinese[0].find("信息")));
  EXPECT_EQ(DisplayColumns(chinese[6].substr(0, chinese[6].find("登录失败"))), message_start);
  EXPECT_EQ(DisplayColumns(chinese[2].substr(0, chinese[2].find("again"))), message_start);
  EXPECT_THAT(chinese[6], HasSubstr("  失败  "));
}

// Below 100 columns a row's image, message and detail go on their own lines: no line is wider
// than the terminal and every row still says all of it. From 100 columns, the full table.
TEST_F(HistoryCommandTest, ANarrowTerminalGetsTheNarrowTable) {
  struct Case {
    int columns;
    std::size_t lines;
  };
  for (const Case c : {Case{80, 15}, Case{99, 15}, Case{100, 8}}) {
    SCOPED_TRACE(c.columns);
    out_.str("");
    ASSERT_EQ(RunCli({"history", "--history", file_.string(), "--utc"},
                     {.in = in_, .out = out_, .err = err_, .columns = [&] { return c.columns; }}),
              kSucceeded);
    const auto lines = Lines(out_.str());
    EXPECT_EQ(lines.size(), c.lines) << out_.str();
    if (c.columns >= 100) continue;
    for (const std::string& line : lines) EXPECT_LT(DisplayColumns(line), c.columns) << line;
    EXPECT_EQ(lines[0], "STARTED (UTC)        DEVICE          TARGET  OUTCOME   ATTEMPTS");
    const auto row = std::find(lines.begin(), lines.end(),
                               "2026-01-05 09:00:00  127.0.0.1:6258  ipc     failed           1");
    ASSERT_NE(row, lines.end()) << out_.str();
    EXPECT_EQ(*(row + 1), "    fw.bin; login failed");
  }
}

#ifndef _WIN32  // Windows' C runtime reads TZ in a format of its own

using testing_support::TimeZone;

TEST_F(HistoryCommandTest, TableTimesAreLocalWithTheirOffset) {
  const std::pair<const char*, const char*> cases[] = {
      {"<+08>-8", "2026-01-05 17:00:00 +08:00"},
      {"<-0330>3:30", "2026-01-05 05:30:00 -03:30"},
      {"UTC0", "2026-01-05 09:00:00 +00:00"},
  };
  for (const auto& [zone, shown] : cases) {
    const TimeZone local(zone);
    ASSERT_EQ(Run({"--device", "127.0.0.1:6258"}), kSucceeded);
    const auto lines = Lines(out_.str());
    ASSERT_EQ(lines.size(), 4u) << zone;
    EXPECT_THAT(lines[0], StartsWith("STARTED                     DEVICE")) << zone;
    EXPECT_THAT(lines[2], StartsWith(std::string(shown) + "  127.0.0.1:6258  ipc")) << zone;
  }
  // Each time with the offset of its own day: summer time in July, not January's offset.
  Add({{8, "127.0.0.8", 6258, "ipc", "fw.bin", kShaA, "upgraded", "2026-07-01T09:00:00.000Z"}});
  const TimeZone central_europe("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_EQ(Run({}), kSucceeded);
  EXPECT_THAT(out_.str(), HasSubstr("\n2026-07-01 11:00:00 +02:00  127.0.0.8:6258"));
  EXPECT_THAT(out_.str(), HasSubstr("\n2026-01-05 10:00:00 +01:00  127.0.0.1:6258"));
}

#endif  // _WIN32

TEST_F(HistoryCommandTest, ControlCharactersNeverReachTheTerminal) {
  // A file name that would retitle the terminal and clear it, a message with a C1 control that
  // some terminals act on, a detail with line breaks.
  Add({{8, "127.0.0.9", 6258, "ipc", "\x1b]0;owned\x07\x1b[2J.bin", kShaA, "failed",
        "2026-01-09T00:00:00.000Z",
        "bad \xC2\x9B"
        "31m text\x7F"}});
  {
    std::string error;
    auto store = history::Store::Open(file_, error);
    ASSERT_TRUE(store) << error;
    history::Record record = store->Query({}, error)->front();
    record.detail = "line one\nline two\r\tend";
    record.image = "x";
    record.message.reset();
    record.started = "2026-01-09T00:00:00.001Z";
    ASSERT_TRUE(store->Add(record, error)) << error;
  }
  ASSERT_EQ(Run({"--device", "127.0.0.9"}), kSucceeded);
  const std::string table = out_.str();
  EXPECT_THAT(table, HasSubstr(R"(\x1b]0;owned\x07\x1b[2J.bin)"));
  EXPECT_THAT(table, HasSubstr(R"(bad \x9b31m text\x7f)"));
  EXPECT_THAT(table, HasSubstr(R"(line one\x0aline two\x0d\x09end)"));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto byte = static_cast<unsigned char>(table[i]);
    EXPECT_TRUE((byte >= 0x20 && byte != 0x7F) || byte == '\n') << "byte " << i;
    if (byte == 0xC2 && i + 1 < table.size()) {
      EXPECT_GT(static_cast<unsigned char>(table[i + 1]), 0x9F) << "byte " << i;
    }
  }
}

// An output that takes `room` bytes, then fails as a closed pipe does.
class ClosingBuffer : public std::streambuf {
 public:
  explicit ClosingBuffer(std::size_t room) : room_(room) {}
  std::string taken;

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    const auto taking = std::min<std::size_t>(static_cast<std::size_t>(count), room_);
    taken.append(text, taking);
    room_ -= taking;
    return static_cast<std::streamsize>(taking);
  }

 private:
  std::size_t room_;
};

TEST_F(HistoryCommandTest, AnOutputThatClosesEndsTheCommand) {
  for (const char* format : {"--json", "--csv", "--utc"}) {
    ClosingBuffer buffer(100);
    std::ostream out(&buffer);
    err_.str("");
    EXPECT_EQ(RunCli({"history", "--history", file_.string(), format}, {in_, out, err_}), kFailed)
        << format;
    EXPECT_EQ(buffer.taken.size(), 100u) << format;
    EXPECT_EQ(err_.str(), "") << format;
  }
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
      {{"--until", "2026-01-05T25:00"}, kUsage, "--until"},
      {{"--outcome", "done"}, kUsage, "--outcome"},
      {{"--outcome", "failed,done"}, kUsage, "done"},
      {{"--device", "127.0.0"}, kUsage, "--device"},
      {{"--device", "127.0.0.1:0"}, kUsage, "--device"},
      {{"--device", "127.0.0.1:x"}, kUsage, "--device"},
      {{"--json", "--csv"}, kUsage, "excludes"},
      {{"--limit", "0"}, kUsage, "--limit: not a whole number from 1 to 2147483647: 0"},
      {{"--limit", "1.5"}, kUsage, "--limit: not a whole number"},
      {{"--since", "2026-02-01", "--until", "2026-01-31T23:59"},
       kUsage,
       "--since 2026-02-01 is after --until 2026-01-31T23:59"},
      {{"--colour"}, kUsage, "--colour"},
      {{"--not-image", PathText(folder_.Path() / "missing.bin")}, kUsage, "--not-image"},
      {{"--not-image", kShaA, "--image", "fw.bin"}, kUsage, "excludes"},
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
  const auto missing = folder_.Path() / "none" / "history.sqlite3";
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
  const auto garbage = folder_.Path() / "garbage.sqlite3";
  std::ofstream(garbage, std::ios::binary) << std::string(4096, '\x33');
  EXPECT_EQ(RunCli({"history", "--history", garbage.string()}, {in_, out_, err_}), kFailed);
  EXPECT_THAT(err_.str(), HasSubstr(net::PathToUtf8(garbage) + ": not an upgrade history"));
  EXPECT_EQ(out_.str(), "");
}

TEST(UntilTime, TheLastMomentOfWhatIsGiven) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"2026-01-05", "2026-01-05T23:59:59.999Z"},
      {"2026-01-05T09:14", "2026-01-05T09:14:59.999Z"},
      {"2026-01-05 09:14:03", "2026-01-05T09:14:03.999Z"},
      {"2026-01-05T09:14:03.120Z", "2026-01-05T09:14:03.120Z"},
      {"2026-02-29", std::nullopt},
      {"2026-01-05T09", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(UntilTime(text), expected) << text;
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
