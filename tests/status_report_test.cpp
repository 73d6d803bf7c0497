// The sign-off's rows rendered for the command line and the windows alike, and the rules every
// report and export writes by: never over the history's own files, whole or not at all.
#include "history/status_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "history/history.h"
#include "tests/support/files.h"
#include "upgrade/atomic_file.h"
#include "upgrade/csv.h"

namespace {

using history::State;
using testing_support::TempFile;

// Binary mode keeps the bytes as written on every platform. A file that cannot be opened gives
// empty text, so the comparison with the expected content fails.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// states[i] belongs to devices[i]. The running device has its upgrade, restart and return times
// but no message; the failed one lacks those times and has a message and a detail. Between them
// each optional column is seen both filled and empty.
history::StatusRows TwoDevices() {
  history::StatusRows rows;
  rows.image = "fw.bin";
  rows.sha256 = std::string(64, 'a');
  // The port text 06258 must come out as 6258 in both forms, and the last field, 0 or 1, as ipc or
  // dsp.
  rows.devices = {{"127.0.0.1", "06258", "", "", 0}, {"127.0.0.2", "6258", "", "", 1}};
  history::DeviceState running;
  running.state = State::kRunning;
  running.image = "fw.bin";
  running.sha256 = rows.sha256;
  running.since = "2026-01-06T09:00:00.000Z";
  running.upgraded_at = "2026-01-05T09:00:00.000Z";
  running.restarted_at = "2026-01-06T09:00:00.000Z";
  running.returned_after = 31.5;
  running.attempts = 2;
  history::DeviceState failed;
  failed.state = State::kFailed;
  failed.image = "fw.bin";
  failed.sha256 = rows.sha256;
  failed.since = "2026-01-05T09:00:00.000Z";
  failed.attempts = 1;
  failed.message = "=上传文件失败";  // a spreadsheet must not run it
  // The comma forces quotes around the CSV cell, and each quote inside it is then doubled.
  failed.detail = "a, \"quoted\" cause";
  rows.states = {running, failed};
  rows.origin = {"1.2.0", "site-pc", "李工"};
  return rows;
}

// Compares the whole text, so a moved column, a lost byte order mark or a bare line feed fails it.
// Unknown values are empty cells, 31.5 is written 31.500, and the message that begins with = gets
// an apostrophe in front, which keeps it text.
TEST(StatusReport, CsvIsOneRowPerDeviceWithWhoAskedOnEach) {
  EXPECT_EQ(history::StatusCsv(TwoDevices()),
            "\xEF\xBB\xBF"
            "address,port,target,state,image,sha256,since,upgraded_at,restarted_at,"
            "returned_after,attempts,message,detail,tool_version,computer,user\r\n"
            "127.0.0.1,6258,ipc,running,fw.bin," +
                std::string(64, 'a') +
                ",2026-01-06T09:00:00.000Z,2026-01-05T09:00:00.000Z,2026-01-06T09:00:00.000Z,"
                "31.500,2,,,1.2.0,site-pc,李工\r\n"
                "127.0.0.2,6258,dsp,failed,fw.bin," +
                std::string(64, 'a') +
                ",2026-01-05T09:00:00.000Z,,,,1,'=上传文件失败,\"a, \"\"quoted\"\" cause\","
                "1.2.0,site-pc,李工\r\n");
}

TEST(StatusReport, JsonNamesTheImageAndGivesNullForWhatIsNotKnown) {
  history::StatusRows rows = TwoDevices();
  // An empty computer name means it is not known, and must become null rather than an empty
  // string.
  rows.origin.computer.clear();
  const nlohmann::json json = nlohmann::json::parse(history::StatusJson(rows));
  EXPECT_EQ(json["image"]["name"], "fw.bin");
  EXPECT_EQ(json["image"]["sha256"], rows.sha256);
  // Has to end the test when it fails: a const json does not check the index used in the lines
  // below.
  ASSERT_EQ(json["devices"].size(), 2u);
  // Compared as a number: the text "06258" would not be equal to it.
  EXPECT_EQ(json["devices"][0]["port"], 6258);
  EXPECT_EQ(json["devices"][0]["state"], "running");
  EXPECT_EQ(json["devices"][0]["returned_after"], 31.5);
  EXPECT_TRUE(json["devices"][0]["message"].is_null());
  EXPECT_EQ(json["devices"][1]["target"], "dsp");
  EXPECT_TRUE(json["devices"][1]["upgraded_at"].is_null());
  EXPECT_TRUE(json["devices"][1]["returned_after"].is_null());
  EXPECT_EQ(json["devices"][1]["message"], "=上传文件失败");  // JSON is not a spreadsheet
  EXPECT_EQ(json["tool_version"], "1.2.0");
  EXPECT_TRUE(json["computer"].is_null());
  EXPECT_EQ(json["user"], "李工");
}

// A history that cannot be read gives no rows at all, rather than every device "never".
TEST(StatusReport, ReadStatesFromTheHistoryOrSaysWhyNot) {
  TempFile image({'x'});
  const std::filesystem::path file = image.Folder() / "history.sqlite3";
  history::StatusRows rows = TwoDevices();
  // Cleared so that the two states counted below can only come from ReadStates.
  rows.states.clear();
  std::string error;
  ASSERT_TRUE(history::ReadStates(file, rows, error)) << error;  // not made yet: empty
  ASSERT_EQ(rows.states.size(), 2u);
  EXPECT_EQ(rows.states[0].state, State::kNever);
  EXPECT_FALSE(std::filesystem::exists(file));

  std::ofstream(file, std::ios::binary) << "not a database, but long enough to look like one....";
  rows.states.clear();
  EXPECT_FALSE(history::ReadStates(file, rows, error));
  EXPECT_NE(error.find(file.string()), std::string::npos) << error;
  EXPECT_TRUE(rows.states.empty());
}

TEST(HistoryFiles, TheHistoryAndItsCompanionsUnderAnyName) {
  TempFile image({'x'});
  const std::filesystem::path folder = image.Folder();
  const std::filesystem::path file = folder / "history.sqlite3";
  std::ofstream(file) << "x";
  std::ofstream(folder / "history.sqlite3-wal") << "x";
  // The folder has to exist, or the system may not resolve the sub/.. paths among the cases.
  std::filesystem::create_directory(folder / "sub");
  std::error_code linked;
  // Where links may not be made, linked holds the error and the link's check further down is left
  // out.
  std::filesystem::create_symlink(file, folder / "link.csv", linked);
  using history::HistoryFile;
  struct Case {
    std::filesystem::path path;
    HistoryFile expected;
  } cases[] = {
      {file, HistoryFile::kItself},
      {folder / "sub" / ".." / "history.sqlite3", HistoryFile::kItself},
      {folder / "history.sqlite3-wal", HistoryFile::kCompanion},
      // Not there yet, but SQLite makes them beside the file when it opens it.
      {folder / "history.sqlite3-shm", HistoryFile::kCompanion},
      {folder / "sub" / ".." / "history.sqlite3-journal", HistoryFile::kCompanion},
      {folder / "history.sqlite3.csv", HistoryFile::kNone},
      {folder / "sub" / "history.sqlite3", HistoryFile::kNone},
      {image.Path(), HistoryFile::kNone},
  };
  for (const Case& c : cases)
    EXPECT_EQ(history::WhichHistoryFile(c.path, file), c.expected) << c.path;
  if (!linked) {
    EXPECT_EQ(history::WhichHistoryFile(folder / "link.csv", file), HistoryFile::kItself);
  }
  // No history: nothing is its file.
  EXPECT_EQ(history::WhichHistoryFile(file, {}), HistoryFile::kNone);
}

TEST(AtomicFile, WritesWholeOrSaysWhyAndLeavesTheOldFile) {
  TempFile image({'x'});
  const std::filesystem::path folder = image.Folder();
  const std::filesystem::path report = folder / "report.csv";
  ASSERT_EQ(upgrade::WriteFileAtomically(report, "old"), net::FileFault::kNone);
  ASSERT_EQ(upgrade::WriteFileAtomically(report, "new"), net::FileFault::kNone);
  EXPECT_EQ(ReadAll(report), "new");

  std::filesystem::create_directory(folder / "a folder");
  EXPECT_EQ(upgrade::WriteFileAtomically(folder / "a folder", "x"), net::FileFault::kFolder);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "a folder"));
  EXPECT_EQ(upgrade::WriteFileAtomically(folder / "none" / "r.csv", "x"),
            net::FileFault::kNoFolder);
  // The parent here is a regular file, which counts as no folder just as a missing one does.
  EXPECT_EQ(upgrade::WriteFileAtomically(image.Path() / "r.csv", "x"), net::FileFault::kNoFolder);

  // A folder nobody may write in (not one for root, who may write anywhere): the old file stays.
  const std::filesystem::path locked = folder / "locked";
  std::filesystem::create_directory(locked);
  // Written while the folder still allows it, so that there is an old file to keep.
  ASSERT_EQ(upgrade::WriteFileAtomically(locked / "r.csv", "old"), net::FileFault::kNone);
  std::filesystem::permissions(locked, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  // Asks instead of assuming, since removing the permission does not stop every user; where
  // writing still works there is no refusal to check.
  if (!upgrade::CanWriteReport(locked / "r.csv")) {
    EXPECT_EQ(upgrade::WriteFileAtomically(locked / "r.csv", "new"), net::FileFault::kDenied);
    EXPECT_EQ(ReadAll(locked / "r.csv"), "old");
  }
  // Outside the if, so it runs either way. Without the permission r.csv could not be deleted, and
  // the TempFile's destructor, which ignores errors, would leave the folder behind.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  // Nothing of ours is left beside the reports.
  int files = 0;
  // Looks at the top level only, so r.csv in the locked folder is not counted; a temporary file
  // left here by a write would make it five.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 4);  // the image, the report, the folder and the locked one
}

}  // namespace
