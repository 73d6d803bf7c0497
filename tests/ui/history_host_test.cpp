// The history window's shared part, without a window: the filters made into queries of a real
// history file, the rows' texts (local times, outcomes in words, escaped cells), the export's
// bytes, and the selected rows' devices as the batch window takes them, with this test's thread
// standing in for the window's thread (woken as a window would be, then calling Deliver()).
#include "ui/common/history_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "history/history.h"
#include "net/sha256.h"
#include "tests/support/files.h"
#include "tests/support/sample_history.h"
#include "tests/support/waits.h"
#include "ui/common/batch_host.h"
#include "ui/common/form_definition.h"
#include "ui/common/window_command_line.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Attempt;
using testing_support::kShaA;
using testing_support::kShaB;
using testing_support::PathText;
using testing_support::Pattern;
using testing_support::ReadFile;
using testing_support::TempFile;
using testing_support::TempFolder;
using testing_support::WakeSignal;
using testing_support::WriteHistory;
using ui::HistoryColumn;
using ui::HistoryFilter;
using ui::HistoryHost;
using ui::OutcomeChoice;

// A zone of a fixed offset from UTC.
HistoryHost::OffsetOf Zone(std::chrono::seconds offset) {
  return [offset](std::chrono::sys_seconds) { return offset; };
}

// The test's thread as the window's: a history file of its own, a host over it in the zone of
// UTC+8, and the query run to its end.
class HistoryHostTest : public ::testing::Test {
 protected:
  void SetUp() override { file_ = folder_.Path() / "history.sqlite3"; }

  void Write(const std::vector<history::Record>& records) {
    ASSERT_EQ(WriteHistory(file_, records), "");
  }

  std::unique_ptr<HistoryHost> MakeHost() {
    auto host = std::make_unique<HistoryHost>([this] { wake_.Wake(); });
    host->setHistoryFile(file_);
    host->setOffsetOf(Zone(8h));
    return host;
  }

  // Delivers on every wake-up until `done` holds.
  bool PumpUntil(HistoryHost& host, const std::function<bool(const HistoryHost::Update&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      if (!wake_.Take(deadline)) return false;
      HistoryHost::Update update = host.Deliver();
      updates_.push_back(update);
      if (done(update)) return true;
    }
  }

  // The query's rows, each as "START DEVICE" (both unique in these tests' histories).
  std::vector<std::string> Run(HistoryHost& host, const HistoryFilter& filter) {
    updates_.clear();
    const std::string problem = host.Query(filter);
    EXPECT_EQ(problem, "");
    if (!problem.empty()) return {};
    EXPECT_TRUE(host.Reading());
    EXPECT_TRUE(PumpUntil(host, [](const HistoryHost::Update& update) { return update.ended; }));
    EXPECT_FALSE(host.Reading());
    std::vector<std::string> rows;
    for (std::size_t row = 0; row < host.RowCount(); ++row)
      rows.push_back(host.Cell(row, HistoryColumn::kStarted) + " " +
                     host.Cell(row, HistoryColumn::kDevice));
    return rows;
  }

  TempFolder folder_;
  std::filesystem::path file_;
  WakeSignal wake_;
  std::vector<HistoryHost::Update> updates_;
};

// Six attempts over three local days in UTC+8. The second starts at 00:10 on 5 January there,
// still 4 January in UTC: the dates a user gives are local.
std::vector<history::Record> SixAttempts() {
  std::vector<history::Record> records = {
      Attempt("2026-01-04T15:30:00.000Z", "127.0.0.1", 6258, "ipc", "fw-a.bin", kShaA, "upgraded"),
      Attempt("2026-01-04T16:10:00.000Z", "127.0.0.2", 6258, "ipc", "fw-a.bin", kShaA, "failed"),
      Attempt("2026-01-05T09:14:03.120Z", "127.0.0.2", 6258, "ipc", "/srv/fw-b.bin", kShaB,
              "upgraded"),
      Attempt("2026-01-05T10:00:00.000Z", "127.0.0.3", 7000, "dsp", "fw-b.bin", kShaB,
              "interrupted"),
      Attempt("2026-01-05T11:00:00.000Z", "127.0.0.2", 6258, "ipc", "fw-b.bin", kShaB, "skipped"),
      Attempt("2026-01-06T02:00:00.000Z", "127.0.0.12", 6258, "ipc", "fw-b.bin", kShaB, "unknown"),
  };
  records[2].restart_requested = records[2].restarted = true;
  records[2].returned = true;
  return records;
}

// The rows of SixAttempts() as Run() gives them.
const std::string kRow1 = "2026-01-04 23:30 +08:00 127.0.0.1:6258";
const std::string kRow2 = "2026-01-05 00:10 +08:00 127.0.0.2:6258";
const std::string kRow3 = "2026-01-05 17:14 +08:00 127.0.0.2:6258";
const std::string kRow4 = "2026-01-05 18:00 +08:00 127.0.0.3:7000";
const std::string kRow5 = "2026-01-05 19:00 +08:00 127.0.0.2:6258";
const std::string kRow6 = "2026-01-06 10:00 +08:00 127.0.0.12:6258";

TEST_F(HistoryHostTest, FiltersPickTheRecordsNewestFirst) {
  ASSERT_NO_FATAL_FAILURE(Write(SixAttempts()));
  const auto host = MakeHost();
  using O = OutcomeChoice;
  struct Case {
    const char* what;
    HistoryFilter filter;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"everything", {}, {kRow6, kRow5, kRow4, kRow3, kRow2, kRow1}},
      {"an address", {.device = "127.0.0.2"}, {kRow5, kRow3, kRow2}},
      {"an address and its port", {.device = " 127.0.0.3:7000 "}, {kRow4}},
      {"another port", {.device = "127.0.0.2:7000"}, {}},
      {"a range", {.device = "127.0.0.1-3"}, {kRow5, kRow4, kRow3, kRow2, kRow1}},
      {"a range with a port", {.device = "127.0.0.10-127.0.0.12:6258"}, {kRow6}},
      {"a file's name, or the last part of a path",
       {.image = "fw-b.bin"},
       {kRow6, kRow5, kRow4, kRow3}},
      {"a SHA-256 in any case",
       {.image = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
       {kRow2, kRow1}},
      {"skipped", {.outcome = O::kSkipped}, {kRow5}},
      {"from a local day", {.from = "2026-01-05"}, {kRow6, kRow5, kRow4, kRow3, kRow2}},
      {"to a local day", {.to = "2026/1/4"}, {kRow1}},
      {"one local day", {.from = "2026-01-05", .to = "2026-01-05"}, {kRow5, kRow4, kRow3, kRow2}},
      // Skipped records say nothing new of a device: its latest is the one before.
      {"each device's latest", {.latest = true}, {kRow6, kRow4, kRow3, kRow1}},
      {"latest with an image: what each device last had of it",
       {.image = "fw-a.bin", .latest = true},
       {kRow2, kRow1}},
      // Unknown, interrupted and another image do not run it; the device that came back does.
      {"not running an image",
       {.image = kShaB, .outcome = O::kNotRunningImage},
       {kRow6, kRow4, kRow1}},
      {"not running it, of a range",
       {.device = "127.0.0.1-3", .image = kShaB, .outcome = O::kNotRunningImage},
       {kRow4, kRow1}},
      // Each device by its state against the image of its latest record, or the one given.
      {"awaiting a restart", {.outcome = O::kAwaitingRestart}, {kRow1}},
      {"running", {.outcome = O::kRunning}, {kRow3}},
      {"running, of a range", {.device = "127.0.0.3-12", .outcome = O::kRunning}, {}},
      {"interrupted", {.outcome = O::kInterrupted}, {kRow4}},
      {"unknown, from a local day", {.outcome = O::kUnknown, .from = "2026-01-06"}, {kRow6}},
      {"failed: the latest try with that image", {.outcome = O::kFailed}, {}},
      {"failed with an image", {.image = kShaA, .outcome = O::kFailed}, {}},
      // What may have been applied counts as applied.
      {"another image", {.image = kShaA, .outcome = O::kOtherImage}, {kRow6, kRow3}},
      {"never", {.image = kShaA, .outcome = O::kNever}, {kRow4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(*host, c.filter), c.rows);
    EXPECT_EQ(host->StatusText(), "共 " + std::to_string(c.rows.size()) + " 条");
  }
}

TEST_F(HistoryHostTest, WhatIsWrongWithAFilterIsSaidAndNothingIsRead) {
  HistoryHost host([] {}, [](std::function<void()>) { FAIL() << "a query started"; });
  host.setHistoryFile(file_);
  struct Case {
    HistoryFilter filter;
    std::string problem;
  };
  const Case cases[] = {
      {{.device = "127.0.0.300"},
       std::string(ui::kDeviceInvalid) + "not a dotted IPv4 address: 127.0.0.300"},
      {{.device = "127.0.0.9-3"},
       std::string(ui::kDeviceInvalid) + "the range runs backwards: 127.0.0.9-3"},
      {{.device = "127.0.0.1:0"},
       std::string(ui::kDeviceInvalid) + "not a port from 1 to 65535: 127.0.0.1:0"},
      {{.from = "2026-13-01"}, std::string(ui::kDateInvalid) + "2026-13-01"},
      {{.from = "2026-02-30"}, std::string(ui::kDateInvalid) + "2026-02-30"},
      {{.to = "05.01.2026"}, std::string(ui::kDateInvalid) + "05.01.2026"},
      {{.to = "2026-01-05T09:14"}, std::string(ui::kDateInvalid) + "2026-01-05T09:14"},
      {{.from = "2026-01-06", .to = "2026-01-05"}, std::string(ui::kDatesBackwards)},
      {{.outcome = OutcomeChoice::kNotRunningImage}, std::string(ui::kImageNeeded)},
      {{.outcome = OutcomeChoice::kOtherImage}, std::string(ui::kImageNeeded)},
      {{.outcome = OutcomeChoice::kNever}, std::string(ui::kImageNeeded)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host.Query(c.filter), c.problem);
    EXPECT_FALSE(host.Reading());
  }
  host.setHistoryFile({});
  EXPECT_EQ(host.Query({}), ui::kNoHistoryFile);
}

TEST_F(HistoryHostTest, CellsInWordsLocalTimesAndEveryControlCharacterEscaped) {
  std::vector<history::Record> records;
  const char* const outcomes[] = {"upgraded", "failed",      "interrupted", "unknown",
                                  "skipped",  "not-started", "restarted",   "later\x1b[2J"};
  // The image as each front end recorded it: a Linux path, a Windows path, a bare name.
  const char* const images[] = {"/srv/firmware/2026-12/fw.bin", "C:\\Users\\tech\\fw.bin"};
  for (int i = 0; i < 8; ++i)
    records.push_back(Attempt("2026-01-05T09:1" + std::to_string(i) + ":00.000Z", "127.0.0.1", 6258,
                              "ipc", i < 2 ? images[i] : "fw.bin", kShaA, outcomes[i]));
  history::Record odd = Attempt("yesterday\x07", "127.0.0.\x1b", 6258, "DSP!",
                                "=fw\x1b]0;x\x07.bin", kShaA, "failed");
  odd.message = "登录失败\n第二行";
  odd.detail = std::string("127.0.0.1:6258: \xC2\x9B") + "2J and \xFF";
  odd.attempts = 3;
  odd.restart_requested = true;
  records.push_back(odd);
  // Restarts: confirmed and back, confirmed and not back, confirmed (return not checked), not
  // confirmed.
  for (int i = 0; i < 4; ++i) {
    history::Record restart = Attempt("2026-01-04T0" + std::to_string(i) + ":00:00.000Z",
                                      "127.0.0.2", 6258, "dsp", "fw.bin", kShaA, "upgraded");
    restart.restart_requested = true;
    restart.restarted = i < 3;
    if (i == 0) restart.returned = true;
    if (i == 1) restart.returned = false;
    records.push_back(restart);
  }
  ASSERT_NO_FATAL_FAILURE(Write(records));
  const auto host = MakeHost();
  host->setOffsetOf(Zone(-(3h + 30min)));
  ASSERT_EQ(Run(*host, {}).size(), 13u);

  // An upgrade's record in the state it leaves the device in (未重启: applied, never restarted);
  // the others in their outcome's word.
  const std::vector<std::string> words = {"未重启", "失败",   "已中断", "结果未知",
                                          "已跳过", "未开始", "已重启", "later\\x1b[2J"};
  // Newest first: 09:17 down to 09:10.
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const std::size_t row = 1 + (7 - i);
    EXPECT_EQ(host->Cell(row, HistoryColumn::kOutcome), words[i]);
    EXPECT_EQ(host->Cell(row, HistoryColumn::kStarted),
              "2026-01-05 05:4" + std::to_string(i) + " -03:30");
  }
  // A time that is none of ours ("yesterday" sorts after every digit: it comes first).
  EXPECT_EQ(host->Cell(0, HistoryColumn::kStarted), "yesterday\\x07");
  EXPECT_EQ(host->Cell(0, HistoryColumn::kDevice), "127.0.0.\\x1b:6258");
  EXPECT_EQ(host->Cell(0, HistoryColumn::kTarget), "DSP!");
  EXPECT_EQ(host->Cell(0, HistoryColumn::kImage), "=fw\\x1b]0;x\\x07.bin");
  // The image column names the file; its tooltip has the whole path.
  for (const std::size_t row : {8u, 7u, 6u})
    EXPECT_EQ(host->Cell(row, HistoryColumn::kImage), "fw.bin");
  EXPECT_EQ(host->Tip(8, HistoryColumn::kImage), "/srv/firmware/2026-12/fw.bin");
  EXPECT_EQ(host->Tip(7, HistoryColumn::kImage), "C:\\Users\\tech\\fw.bin");
  EXPECT_EQ(host->Tip(0, HistoryColumn::kMessage), host->Cell(0, HistoryColumn::kMessage));
  EXPECT_EQ(host->Cell(0, HistoryColumn::kMessage), "登录失败\\x0a第二行");
  EXPECT_EQ(host->Cell(0, HistoryColumn::kDetail), "127.0.0.1:6258: \\x9b2J and \xEF\xBF\xBD");
  EXPECT_EQ(host->Cell(0, HistoryColumn::kAttempts), "3");
  EXPECT_EQ(host->Cell(0, HistoryColumn::kRestart), "未确认重启");
  EXPECT_EQ(host->Cell(1, HistoryColumn::kTarget), "IPC");
  EXPECT_EQ(host->Cell(1, HistoryColumn::kRestart), "");
  EXPECT_EQ(host->Cell(9, HistoryColumn::kTarget), "DSP");
  const std::string restarts[] = {"未确认重启", "已重启", "已重启，未恢复", "已重启，已恢复"};
  const std::string states[] = {"未重启", "已重启", "未确认恢复", "已升级并已恢复"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(host->Cell(9 + i, HistoryColumn::kRestart), restarts[i]) << i;
    EXPECT_EQ(host->Cell(9 + i, HistoryColumn::kOutcome), states[i]) << i;
  }
  // No row past the end; the copy is every cell, tab-separated, a line a row.
  EXPECT_EQ(host->Cell(13, HistoryColumn::kDevice), "");
  EXPECT_EQ(host->CopyText({12, 99}),
            "2026-01-03 20:30 "
            "-03:30\t127.0.0.2:6258\tDSP\t已升级并已恢复\t1\t已重启，已恢复\tfw.bin\t\t\n");

  std::vector<std::string_view> titles;
  for (int column = 0; column < ui::kHistoryColumnCount; ++column)
    titles.push_back(ui::HistoryColumnTitle(static_cast<HistoryColumn>(column)));
  EXPECT_EQ(titles, (std::vector<std::string_view>{"开始时间", "设备", "目标", "结果", "尝试",
                                                   "重启", "镜像", "信息", "原因"}));
  std::vector<std::string_view> choices;
  for (int choice = 0; choice < ui::kOutcomeChoiceCount; ++choice)
    choices.push_back(ui::OutcomeChoiceText(static_cast<OutcomeChoice>(choice)));
  EXPECT_EQ(choices, (std::vector<std::string_view>{
                         "全部结果", "已升级并已恢复", "已重启", "未重启", "未确认恢复",
                         "重启未生效", "重启后未恢复", "失败", "已中断", "结果未知", "其他镜像",
                         "未升级", "已跳过", "未开始", "未运行此镜像"}));
}

// A record with its failure's code is said from the code; one of an older release, without a
// code, from its texts as before. The digest's read failing is a text that the older reading
// never knew: only the code says it in Chinese.
TEST_F(HistoryHostTest, ARecordsFailureIsSaidFromItsCode) {
  history::Record coded =
      Attempt("2026-01-05T09:10:00.000Z", "127.0.0.1", 6258, "ipc", "fw.bin", kShaA, "failed");
  coded.message = "打开升级文件失败";
  coded.detail = "/srv/a: b/fw.bin: reading it failed";
  coded.cause = "reading_failed";
  coded.cause_values = "";
  history::Record older = coded;
  older.started = "2026-01-05T09:00:00.000Z";
  older.cause.reset();
  older.cause_values.reset();
  history::Record refused = coded;
  refused.started = "2026-01-05T09:20:00.000Z";
  refused.message = "登录失败";
  refused.detail = "127.0.0.1:6258: refused by the device with code 0x4001";
  refused.cause = "refused";
  refused.cause_values = "code=16385";
  ASSERT_NO_FATAL_FAILURE(Write({coded, older, refused}));
  const auto host = MakeHost();
  ASSERT_EQ(Run(*host, {}).size(), 3u);
  EXPECT_EQ(host->Cell(0, HistoryColumn::kMessage), "登录失败");
  EXPECT_EQ(host->Cell(0, HistoryColumn::kDetail),
            "127.0.0.1:6258：设备拒绝，代码 0x4001。请检查用户名和密码");
  EXPECT_EQ(host->Cell(1, HistoryColumn::kMessage), "打开升级文件失败");
  EXPECT_EQ(host->Cell(1, HistoryColumn::kDetail), "/srv/a: b/fw.bin：读取失败");
  EXPECT_EQ(host->Cell(2, HistoryColumn::kDetail), "/srv/a: b/fw.bin: reading it failed");
}

TEST_F(HistoryHostTest, TheZonesOffsetIsTheOneOfEachRecordsOwnMoment) {
  // Summer time from 2026-03-29T01:00Z: +1 h before, +2 h from then on. The dates given are
  // bounded by the local midnights of their own days.
  const auto changes = std::chrono::sys_days{std::chrono::year{2026} / 3 / 29} + 1h;
  const HistoryHost::OffsetOf summer = [changes](std::chrono::sys_seconds at) {
    return at < changes ? std::chrono::seconds{1h} : std::chrono::seconds{2h};
  };
  ASSERT_NO_FATAL_FAILURE(Write({
      Attempt("2026-03-29T00:59:00.000Z", "127.0.0.1", 6258, "ipc", "fw.bin", kShaA, "upgraded"),
      Attempt("2026-03-29T01:01:00.000Z", "127.0.0.1", 6258, "ipc", "fw.bin", kShaA, "upgraded"),
      Attempt("2026-03-29T22:30:00.000Z", "127.0.0.1", 6258, "ipc", "fw.bin", kShaA, "upgraded"),
  }));
  const auto host = MakeHost();
  host->setOffsetOf(summer);
  EXPECT_EQ(Run(*host, {}), (std::vector<std::string>{"2026-03-30 00:30 +02:00 127.0.0.1:6258",
                                                      "2026-03-29 03:01 +02:00 127.0.0.1:6258",
                                                      "2026-03-29 01:59 +01:00 127.0.0.1:6258"}));
  EXPECT_EQ(Run(*host, {.to = "2026-03-29"}).size(), 2u);
  EXPECT_EQ(Run(*host, {.from = "2026-03-30"}).size(), 1u);
}

TEST_F(HistoryHostTest, ExportWritesTheCommandLinesCsvOfTheSameRecords) {
  std::vector<history::Record> records = SixAttempts();
  records[1].message = "登录失败";
  records[1].detail = "127.0.0.2:6258: refused by the device with code 0x4001";
  records[1].attempts = 2;
  records[1].upload_seconds = 0.25;
  records[1].image = "=HYPERLINK(\"x\")\n.bin";
  ASSERT_NO_FATAL_FAILURE(Write(records));
  const auto host = MakeHost();
  ASSERT_EQ(Run(*host, {.image = kShaA}).size(), 2u);

  const std::filesystem::path csv = folder_.Path() / u8"记录.csv";
  ASSERT_EQ(host->ExportCsv(PathText(csv)), "");
  EXPECT_TRUE(host->Exporting());
  ASSERT_TRUE(PumpUntil(*host, [&](const HistoryHost::Update&) { return !host->Exporting(); }));
  EXPECT_EQ(ReadFile(csv),
            "\xEF\xBB\xBF"
            "address,port,target,started,ended,frontend,version,image,size,sha256,outcome,"
            "message,detail,attempts,upload_seconds,restart_requested,restarted,returned,"
            "return_seconds,cause,cause_values\r\n"
            "127.0.0.2,6258,ipc,2026-01-04T16:10:00.000Z,2026-01-04T16:10:00.000Z,cli,1.2.0,"
            "\"'=HYPERLINK(\"\"x\"\") .bin\",1000," +
                kShaA +
                ",failed,登录失败,127.0.0.2:6258: refused by the device with code 0x4001,2,0.25,"
                "false,false,,,,\r\n"
                "127.0.0.1,6258,ipc,2026-01-04T15:30:00.000Z,2026-01-04T15:30:00.000Z,cli,1.2.0,"
                "fw-a.bin,1000," +
                kShaA + ",upgraded,,,1,0,false,false,,,,\r\n");
  EXPECT_EQ(host->StatusText(), "共 2 条  已导出 2 条：" + PathText(csv));

  // A file that cannot be written is said in a box with its cause, and nothing is left
  // half-written.
  const std::string unwritable = PathText(folder_.Path() / "no-such-folder" / "x.csv");
  ASSERT_EQ(host->ExportCsv(unwritable), "");
  ASSERT_TRUE(PumpUntil(*host, [&](const HistoryHost::Update&) { return !host->Exporting(); }));
  EXPECT_EQ(updates_.back().message,
            std::string(ui::kCannotWriteFile) + unwritable + "（文件夹不存在）");
}

// The export never goes over the history it reads, nor over what SQLite keeps beside it, by
// whatever name the dialog gave: refused at once, and the history reads as before.
TEST_F(HistoryHostTest, ExportRefusesTheHistorysOwnFiles) {
  ASSERT_NO_FATAL_FAILURE(Write(SixAttempts()));
  const auto host = MakeHost();
  const std::size_t rows = Run(*host, {}).size();
  ASSERT_GT(rows, 0u);
  const std::string before = ReadFile(file_);
  const std::filesystem::path folder = folder_.Path();
  std::filesystem::create_directory(folder / "sub");
  const struct {
    std::filesystem::path path;
    std::string why;
  } cases[] = {
      {file_, "（是升级记录本身）"},
      {folder / "sub" / ".." / "history.sqlite3", "（是升级记录本身）"},
      {folder / "history.sqlite3-wal", "（是升级记录正在使用的文件）"},
      {folder / "history.sqlite3-shm", "（是升级记录正在使用的文件）"},
      {folder / "history.sqlite3-journal", "（是升级记录正在使用的文件）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(host->ExportCsv(PathText(c.path)),
              std::string(ui::kCannotWriteFile) + PathText(c.path) + c.why);
    EXPECT_FALSE(host->Exporting());
  }
  EXPECT_EQ(ReadFile(file_), before);
  EXPECT_EQ(Run(*host, {}).size(), rows);
}

TEST_F(HistoryHostTest, TheSelectedRowsDevicesOpenTheBatchWithTheirOwnPortAndTarget) {
  std::vector<history::Record> records = SixAttempts();
  records.push_back(Attempt("2026-01-07T00:00:00.000Z", "not an address", 6258, "ipc", "fw.bin",
                            kShaA, "failed"));
  ASSERT_NO_FATAL_FAILURE(Write(records));
  const auto host = MakeHost();
  ASSERT_EQ(Run(*host, {}).size(), 7u);
  // Rows: 0 the bad one, 1 127.0.0.12, 2 .2 (skipped), 3 .3:7000 dsp, 4 .2 again, 5 .2 again,
  // 6 .1. Each device once, in the table's order.
  const HistoryHost::Reupgrade chosen = host->ReupgradeDevices({6, 3, 0, 2, 4, 99});
  EXPECT_EQ(chosen.leftOut, 1);
  EXPECT_FALSE(chosen.restart);
  EXPECT_EQ(HistoryHost::LeftOutText(chosen), "1 条记录的设备地址、端口或目标无效，未加入批量升级");
  EXPECT_EQ(chosen.imagePath, "");
  ASSERT_EQ(chosen.devices.size(), 3u);
  EXPECT_EQ(ui::DeviceListCsv(chosen.devices),
            "address,port,target\r\n127.0.0.2,6258,ipc\r\n127.0.0.3,7000,dsp\r\n"
            "127.0.0.1,6258,ipc\r\n");

  // The batch window's own import takes them as they are, whatever its defaults.
  std::string listPath;
  {
    const ui::DeviceListFile list(chosen.devices);
    listPath = list.PathUtf8();
    ASSERT_FALSE(listPath.empty());
    ui::BatchHost batch([] {});
    ASSERT_EQ(batch.ImportCsv(listPath, {"6300", "admin", "pw", false}), "");
    ASSERT_EQ(batch.Rows().size(), 3u);
    EXPECT_EQ(batch.Rows()[0].device.address, "127.0.0.2");
    EXPECT_EQ(batch.Rows()[0].device.port, "6258");
    EXPECT_EQ(batch.Rows()[0].device.target, protocol::TARGET_IPC);
    EXPECT_EQ(batch.Rows()[1].device.port, "7000");
    EXPECT_EQ(batch.Rows()[1].device.target, protocol::TARGET_DSP);
    EXPECT_EQ(batch.Rows()[2].device.address, "127.0.0.1");
    EXPECT_FALSE(batch.Running());
  }
  EXPECT_FALSE(std::filesystem::exists(net::PathFromUtf8(listPath)));
}

// Only a device whose image waits to be seen running it is worth a restart: by the newest
// selected row of each, as the table shows its state.
TEST_F(HistoryHostTest, TheSelectedDevicesToRestartAreThoseARestartMovesOn) {
  auto upgrade = [](std::string started, std::string address, std::string outcome) {
    return Attempt(std::move(started), std::move(address), 6258, "ipc", "fw.bin", kShaA,
                   std::move(outcome));
  };
  std::vector<history::Record> records = {
      upgrade("2026-01-05T01:00:00.000Z", "127.0.0.1", "upgraded"),  // then seen back, below
      upgrade("2026-01-05T02:00:00.000Z", "127.0.0.2", "upgraded"),  // never restarted
      upgrade("2026-01-05T03:00:00.000Z", "127.0.0.3", "failed"),
      upgrade("2026-01-05T04:00:00.000Z", "127.0.0.4", "upgraded"),  // restart refused
      upgrade("2026-01-05T05:00:00.000Z", "127.0.0.5", "upgraded"),  // restarted, unwatched
      upgrade("2026-01-05T06:00:00.000Z", "127.0.0.1", "upgraded"),  // seen back
      upgrade("2026-01-05T07:00:00.000Z", "not an address", "upgraded"),
  };
  records[3].restart_requested = true;
  records[4].restart_requested = records[4].restarted = true;
  records[5].restart_requested = records[5].restarted = true;
  records[5].returned = true;
  ASSERT_NO_FATAL_FAILURE(Write(records));
  const auto host = MakeHost();
  // Rows, newest first: 0 the bad one, 1 .1 back, 2 .5 restarted, 3 .4 refused, 4 .3 failed,
  // 5 .2 not restarted, 6 .1 not restarted.
  ASSERT_EQ(Run(*host, {}).size(), 7u);
  const std::string shown[] = {"未重启", "已升级并已恢复", "已重启", "未重启",
                               "失败",   "未重启",         "未重启"};
  for (std::size_t row = 0; row < 7; ++row)
    EXPECT_EQ(host->Cell(row, HistoryColumn::kOutcome), shown[row]) << row;

  struct Case {
    const char* what;
    std::vector<std::size_t> rows;
    std::string devices;  // as the batch window takes them
    int leftOut;
    int notRestartable;
  };
  const std::string header = "address,port,target\r\n";
  const Case cases[] = {
      {"every row",
       {0, 1, 2, 3, 4, 5, 6},
       header + "127.0.0.5,6258,ipc\r\n127.0.0.4,6258,ipc\r\n127.0.0.2,6258,ipc\r\n",
       1,
       2},
      {"an older row of a device alone: that row decides",
       {6},
       header + "127.0.0.1,6258,ipc\r\n",
       0,
       0},
      {"the failed and the one back", {4, 1}, header, 0, 2},
      {"nothing", {}, header, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HistoryHost::Reupgrade chosen = host->RestartDevices(c.rows);
    EXPECT_TRUE(chosen.restart);
    EXPECT_EQ(chosen.imagePath, "");
    EXPECT_EQ(ui::DeviceListCsv(chosen.devices), c.devices);
    EXPECT_EQ(chosen.leftOut, c.leftOut);
    EXPECT_EQ(chosen.notRestartable, c.notRestartable);
  }
  EXPECT_EQ(HistoryHost::LeftOutText(host->RestartDevices({0, 1, 2, 4})),
            "1 条记录的设备地址、端口或目标无效，未加入批量升级\n"
            "2 台设备无需重启（只重启结果为已重启、未重启、未确认恢复、重启未生效的设备），未加入");
  EXPECT_EQ(HistoryHost::LeftOutText(host->RestartDevices({2})), "");

  // By state, each device once: those the 未重启 choice lists are all worth a restart.
  ASSERT_EQ(Run(*host, {.outcome = OutcomeChoice::kAwaitingRestart}).size(), 3u);
  for (std::size_t row = 0; row < 3; ++row)
    EXPECT_EQ(host->Cell(row, HistoryColumn::kOutcome), "未重启") << row;
  const HistoryHost::Reupgrade waiting = host->RestartDevices({0, 1, 2});
  EXPECT_EQ(waiting.notRestartable, 0);
  EXPECT_EQ(waiting.leftOut, 1);  // the bad address
  ASSERT_EQ(waiting.devices.size(), 2u);

  // The batch window takes them as waiting for a restart: 重启这些设备 restarts them.
  const ui::DeviceListFile list(waiting.devices);
  ui::BatchHost batch([] {});
  ASSERT_EQ(batch.ImportCsv(list.PathUtf8(), {"6300", "admin", "pw", false}), "");
  batch.AwaitRestart();
  EXPECT_EQ(batch.NotRestartedRows(), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(ui::TotalsText(batch.Totals()), "共 2 台（IPC 2）  " + ui::NotRestartedText(2));
}

TEST_F(HistoryHostTest, AChosenImageFileIsHashedAndItsDigestPicks) {
  const TempFile image(Pattern(5000), u8"固件.bin");
  const std::string sha = net::ToHex(*net::Sha256OfFile(image.Path()));
  std::vector<history::Record> records = SixAttempts();
  // Upgraded and restarted with the chosen file's bytes under another name; nobody else has
  // them.
  records.push_back(Attempt("2026-01-07T00:00:00.000Z", "127.0.0.1", 6258, "ipc", "renamed.bin",
                            sha, "upgraded"));
  records.back().restart_requested = records.back().restarted = true;
  ASSERT_NO_FATAL_FAILURE(Write(records));
  const auto host = MakeHost();
  const HistoryFilter chosen{.image = PathText(image.Path()), .imageIsFile = true};
  EXPECT_EQ(Run(*host, chosen),
            (std::vector<std::string>{"2026-01-07 08:00 +08:00 127.0.0.1:6258"}));
  EXPECT_EQ(host->ReupgradeDevices({0}).imagePath, PathText(image.Path()));
  HistoryFilter notRunning = chosen;
  notRunning.outcome = OutcomeChoice::kNotRunningImage;
  EXPECT_EQ(Run(*host, notRunning), (std::vector<std::string>{kRow6, kRow4, kRow3}));

  // A file that cannot be read is said, and there are no rows.
  const HistoryFilter missing{.image = PathText(image.Folder() / "gone.bin"), .imageIsFile = true};
  EXPECT_TRUE(Run(*host, missing).empty());
  EXPECT_EQ(updates_.back().message,
            std::string(ui::kCannotReadFile) + PathText(image.Folder() / "gone.bin"));
  EXPECT_EQ(host->StatusText(), updates_.back().message);
}

TEST_F(HistoryHostTest, AHistoryThatCannotBeReadIsSaidAndOneNotMadeYetIsEmpty) {
  const auto host = MakeHost();
  EXPECT_TRUE(Run(*host, {}).empty());
  EXPECT_EQ(host->StatusText(), "共 0 条");
  // Looking never writes: the file is still not there.
  EXPECT_FALSE(std::filesystem::exists(file_));

  {
    std::ofstream junk(file_, std::ios::binary);
    junk << std::string(4096, 'x');
  }
  EXPECT_TRUE(Run(*host, {}).empty());
  ASSERT_FALSE(updates_.empty());
  EXPECT_EQ(updates_.back().message.rfind(ui::kHistoryUnreadable, 0), 0u)
      << updates_.back().message;
  EXPECT_NE(updates_.back().message.find(PathText(file_)), std::string::npos);
}

TEST_F(HistoryHostTest, ALongHistoryArrivesInBlocksAndANewQueryReplacesIt) {
  std::vector<history::Record> records;
  for (int i = 0; i < 3000; ++i) {
    char started[32];
    std::snprintf(started, sizeof started, "2026-01-%02dT%02d:%02d:%02d.000Z", 1 + i / 1440,
                  i / 60 % 24, i % 60, i % 60);
    records.push_back(Attempt(started, "127.0.0." + std::to_string(1 + i % 200), 6258, "ipc",
                              "fw.bin", kShaA, i % 10 == 0 ? "failed" : "upgraded"));
  }
  ASSERT_NO_FATAL_FAILURE(Write(records));
  const auto host = MakeHost();
  EXPECT_EQ(Run(*host, {}).size(), 3000u);
  // The first rows came before the rest, and replaced what was there; the rest were added.
  ASSERT_GE(updates_.size(), 2u);
  EXPECT_TRUE(updates_.front().reset);
  std::size_t added = 0;
  for (const HistoryHost::Update& update : updates_) {
    if (&update != &updates_.front()) {
      EXPECT_FALSE(update.reset);
    }
    added += update.added;
  }
  EXPECT_EQ(added, 3000u);
  EXPECT_EQ(host->StatusText(), "共 3000 条");
  EXPECT_EQ(host->Cell(2999, HistoryColumn::kStarted), "2026-01-01 08:00 +08:00");

  // A query given up for another hands over nothing: the rows are the last one's alone.
  ASSERT_EQ(host->Query({}), "");
  // Failed: the 20 devices whose latest try failed.
  EXPECT_EQ(Run(*host, {.outcome = OutcomeChoice::kFailed}).size(), 20u);
  for (std::size_t row = 0; row < host->RowCount(); ++row)
    ASSERT_EQ(host->Cell(row, HistoryColumn::kOutcome), "失败") << row;
}

TEST(HistoryWindowPlace, ItsFirstSizeFitsTheWorkAreaWhateverTheScreenAndItsDpi) {
  // The history window's design (1000x520, at least 640x360) at the text height's scale; a
  // frame of the system's size for that DPI.
  struct Case {
    const char* what;
    double scale;
    ui::Size frame;
    ui::Rect area;
    ui::Placement placed;
  };
  const Case cases[] = {
      {"a desktop at 96 dpi: as designed, centred",
       1.0,
       {16, 39},
       {0, 0, 1920, 1040},
       {{452, 240}, {1000, 520}}},
      // 1366x768 less a 40-pixel taskbar, at 144 dpi: the design would be 1500x780.
      {"a laptop at 144 dpi: as much as the area holds",
       1.5,
       {24, 58},
       {0, 0, 1366, 728},
       {{0, 0}, {1342, 670}}},
      {"a monitor left of the first, the taskbar on top",
       1.0,
       {16, 39},
       {-1280, 40, 1280, 984},
       {{-1148, 252}, {1000, 520}}},
      // Smaller than the smallest the window allows: it overhangs right and below, never left
      // or above, where its title bar would be out of reach.
      {"a small screen at 144 dpi", 1.5, {24, 58}, {0, 0, 800, 560}, {{0, 0}, {960, 540}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ui::Placement placed =
        ui::PlaceInWorkArea(ui::Scaled(ui::Size{1000, 520}, c.scale),
                            ui::Scaled(ui::Size{640, 360}, c.scale), c.frame, c.area);
    EXPECT_EQ(placed, c.placed);
  }
}

TEST(HistoryWindowCommandLine, OpensTheHistoryWindowAlone) {
  const ui::WindowCommandLine line = ui::ParseWindowCommandLine({"--history-window"});
  EXPECT_EQ(line.error, "");
  EXPECT_TRUE(line.history);
  EXPECT_FALSE(line.batch);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--history-window", "--batch"},
        std::vector<std::string>{"--history-window", "--devices", "d.csv"},
        std::vector<std::string>{"--history-window", "fw.bin"}}) {
    EXPECT_NE(ui::ParseWindowCommandLine(args).error, "") << testing::PrintToString(args);
  }
  EXPECT_FALSE(ui::ParseWindowCommandLine({"--batch"}).history);
}

}  // namespace
