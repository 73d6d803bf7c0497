// The upgrade history's store and recorder: what goes in comes out, the filters, the schema's
// versions, and the files and programs that must never cost a record or an upgrade.
#include "history/history.h"
#include "upgrade/text_formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "net/utf8_text.h"
#include "remote_upgrade_version.h"
#include "tests/support/files.h"
#include "tests/support/sample_history.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_support::kShaA;
using testing_support::kShaB;
using testing_support::ReadFile;
using testing_support::TempFile;
using testing_support::TempFolder;

// A record told apart from the others by its size.
history::Record Sample(std::int64_t id) {
  history::Record record;
  record.started = "2026-01-05T09:14:03.120Z";
  record.ended = "2026-01-05T09:15:10.005Z";
  record.frontend = "cli";
  record.version = "1.1.0";
  record.address = "127.0.0.1";
  record.port = 6258;
  record.target = "ipc";
  record.image = "fw.bin";
  record.size = id;
  record.sha256 = kShaA;
  record.outcome = "upgraded";
  record.attempts = 1;
  record.upload_seconds = 1.25;
  record.restart_requested = true;
  record.restarted = true;
  return record;
}

std::vector<std::int64_t> Ids(const std::vector<history::Record>& records) {
  std::vector<std::int64_t> ids;
  for (const auto& record : records) ids.push_back(record.size);
  return ids;
}

// The first release's table, as that release made it.
constexpr char kFirstReleaseSchema[] =
    "CREATE TABLE records (started TEXT NOT NULL, ended TEXT NOT NULL, frontend TEXT NOT "
    "NULL, version TEXT NOT NULL, address TEXT NOT NULL, port INTEGER NOT NULL, target TEXT "
    "NOT NULL, image TEXT NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT NULL, outcome "
    "TEXT NOT NULL, message TEXT, attempts INTEGER NOT NULL, upload_seconds REAL NOT NULL, "
    "restart_requested INTEGER NOT NULL, restarted INTEGER NOT NULL);"
    "CREATE INDEX records_by_image_device ON records (sha256, address, port, ended);"
    "CREATE INDEX records_by_start ON records (started);";

// A raw connection, for what the store itself never does: old schemas, locks, checks.
class RawDatabase {
 public:
  explicit RawDatabase(const std::filesystem::path& file) {
    const std::u8string name = file.u8string();
    sqlite3_open(reinterpret_cast<const char*>(name.c_str()), &db_);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDatabase() { sqlite3_close(db_); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  void Execute(const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << sql << ": " << (message ? message : "");
  }
  // The first column of every row, as text.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      values.push_back(text ? text : "NULL");
    }
    sqlite3_finalize(statement);
    return values;
  }

 private:
  sqlite3* db_ = nullptr;
};

class HistoryTest : public ::testing::Test {
 protected:
  std::unique_ptr<history::Store> OpenStore() {
    std::string error;
    auto store = history::Store::Open(file_, error);
    EXPECT_TRUE(store) << error;
    return store;
  }
  std::vector<history::Record> QueryAll(history::Store& store, const history::Filter& filter = {}) {
    std::string error;
    auto records = store.Query(filter, error);
    EXPECT_TRUE(records) << error;
    return records.value_or(std::vector<history::Record>{});
  }

  TempFolder folder_;
  // In a folder not made yet: the store makes it.
  std::filesystem::path file_ = folder_.Path() / "data" / "history.sqlite3";
};

TEST_F(HistoryTest, EveryFieldComesBackAsWritten) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  history::Record full = Sample(1);
  full.frontend = "batch-window";
  full.image = "固件 v2,\"new\".bin";
  full.target = "dsp";
  full.size = 2147483647;
  full.outcome = "failed";
  full.message = "升级失败";
  full.detail = "127.0.0.1:6258: upload: connection reset";
  full.attempts = 3;
  full.upload_seconds = 0.125;
  full.restart_requested = true;
  full.restarted = true;
  full.returned = true;
  full.return_seconds = 41.5;
  full.cause = "no_progress";
  full.cause_values = "within_ms=600000";
  history::Record lost = Sample(3);  // restarted, and never seen again
  lost.started = "2026-01-05T09:14:03.121Z";
  lost.returned = false;
  // No message, no detail, no return checked: they stay missing, not empty.
  history::Record bare = Sample(2);
  bare.started = "2026-01-06T00:00:00.000Z";
  std::string error;
  ASSERT_TRUE(store->Add(full, error)) << error;
  ASSERT_TRUE(store->Add(bare, error)) << error;
  ASSERT_TRUE(store->Add(lost, error)) << error;

  const auto records = QueryAll(*store);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], bare);
  EXPECT_EQ(records[1], lost);
  EXPECT_EQ(records[2], full);
  EXPECT_FALSE(records[0].message.has_value());
  EXPECT_FALSE(records[0].returned.has_value());

  // The columns are the record's field names, for whoever reads the file with other tools.
  store.reset();
  RawDatabase raw(file_);
  EXPECT_THAT(
      raw.Column("SELECT name FROM pragma_table_info('records')"),
      ElementsAreArray({"started",     "ended",   "frontend", "version",        "address",
                        "port",        "target",  "image",    "size",           "sha256",
                        "outcome",     "message", "attempts", "upload_seconds", "restart_requested",
                        "restarted",   "detail",  "returned", "return_seconds", "cause",
                        "cause_values"}));
  EXPECT_THAT(raw.Column("PRAGMA journal_mode"), ElementsAreArray({"wal"}));
  EXPECT_THAT(raw.Column("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
              ElementsAreArray({"records_by_device", "records_by_image", "records_by_start"}));
}

TEST(HistoryRecordOf, TakesTheBatchsWordsAndTimes) {
  using namespace std::chrono;
  upgrade::FleetDevice device{"127.0.0.7", "06258", "admin", "secret", protocol::TARGET_DSP};
  upgrade::ImageInfo image{"/tmp/fw.bin", 1234, {}};
  image.sha256.fill(0xAB);
  upgrade::DeviceRecord record;
  record.outcome = upgrade::DeviceOutcome::kFailed;
  record.message = "login refused";
  record.attempts = 2;
  record.upload_seconds = 0.5;
  record.restart_requested = true;
  record.started = sys_days{2026y / 1 / 5} + 9h + 14min + 3s + 120ms + 999us;
  record.ended = sys_days{2026y / 12 / 31} + 23h + 59min + 59s + 7ms;

  const history::Record out = history::RecordOf(device, image, "fw.bin", record, "cli");
  EXPECT_EQ(out.started, "2026-01-05T09:14:03.120Z");
  EXPECT_EQ(out.ended, "2026-12-31T23:59:59.007Z");
  EXPECT_EQ(out.frontend, "cli");
  EXPECT_EQ(out.version, remote_upgrade::kVersion);
  EXPECT_EQ(out.address, "127.0.0.7");
  EXPECT_EQ(out.port, 6258);
  EXPECT_EQ(out.target, "dsp");
  EXPECT_EQ(out.image, "fw.bin");
  EXPECT_EQ(out.size, 1234);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(out.sha256, hex);
  EXPECT_EQ(out.outcome, "failed");
  EXPECT_EQ(out.message, "login refused");
  EXPECT_FALSE(out.detail.has_value());  // empty in the batch: missing in the history
  EXPECT_EQ(out.attempts, 2);
  EXPECT_TRUE(out.restart_requested);
  EXPECT_FALSE(out.restarted);
  EXPECT_FALSE(out.returned.has_value());  // not checked by a batch
  EXPECT_FALSE(out.return_seconds.has_value());
  EXPECT_EQ(upgrade::IsoTime(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

struct FilterCase {
  const char* name;
  std::function<void(history::Filter&)> set;
  std::vector<std::int64_t> ids;  // newest first
};

TEST_F(HistoryTest, FiltersPickTheirRecordsNewestFirst) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  struct Seed {
    std::int64_t id;
    const char* address;
    int port;
    const char* target;
    const char* image;
    std::string sha256;
    const char* outcome;
    const char* started;
  };
  const std::vector<Seed> seeds = {
      {1, "127.0.0.1", 6258, "ipc", "fw.bin", kShaA, "upgraded", "2026-01-05T09:00:00.000Z"},
      {2, "127.0.0.1", 7000, "ipc", "fw.bin", kShaA, "failed", "2026-01-05T10:00:00.000Z"},
      {3, "127.0.0.2", 6258, "ipc", "/tmp/fw.bin", kShaA, "failed", "2026-01-06T08:00:00.000Z"},
      {4, "127.0.0.2", 6258, "ipc", "other.bin", kShaB, "interrupted", "2026-01-06T09:00:00.000Z"},
      {5, "127.0.0.3", 6258, "ipc", "C:\\fw\\fw.bin", kShaA, "unknown", "2026-01-07T00:00:00.000Z"},
      {6, "127.0.0.3", 6258, "ipc", "xfw.bin", kShaB, "upgraded", "2026-01-07T01:00:00.000Z"},
      {7, "127.0.0.10", 6258, "ipc", "fw.bin", kShaA, "skipped", "2026-01-07T01:00:00.000Z"},
      // The same address and port as 1, another target: another device.
      {8, "127.0.0.1", 6258, "dsp", "fw.bin", kShaA, "failed", "2026-01-04T12:00:00.000Z"},
  };
  for (const Seed& seed : seeds) {
    history::Record record = Sample(seed.id);
    record.address = seed.address;
    record.port = seed.port;
    record.target = seed.target;
    record.image = seed.image;
    record.sha256 = seed.sha256;
    record.outcome = seed.outcome;
    record.started = seed.started;
    std::string error;
    ASSERT_TRUE(store->Add(record, error)) << error;
  }
  std::string upper_b = kShaB;
  for (char& c : upper_b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  using F = history::Filter;
  const std::vector<FilterCase> cases = {
      // Same start: the one written later comes first.
      {"everything", [](F&) {}, {7, 6, 5, 4, 3, 2, 1, 8}},
      {"device without port (127.0.0.10 is another)",
       [](F& f) { f.address = "127.0.0.1"; },
       {2, 1, 8}},
      {"device with port",
       [](F& f) {
         f.address = "127.0.0.1";
         f.port = 7000;
       },
       {2}},
      {"another port",
       [](F& f) {
         f.address = "127.0.0.1";
         f.port = 6258;
       },
       {1, 8}},
      {"image by name, bare or after a folder",
       [](F& f) { f.image = "fw.bin"; },
       {7, 5, 3, 2, 1, 8}},
      {"image by path as given", [](F& f) { f.image = "/tmp/fw.bin"; }, {3}},
      {"image by SHA-256", [](F& f) { f.image = kShaB; }, {6, 4}},
      {"image by SHA-256 in capitals", [&](F& f) { f.image = upper_b; }, {6, 4}},
      {"image never recorded", [](F& f) { f.image = "w.bin"; }, {}},
      {"one outcome", [](F& f) { f.outcomes = {"failed"}; }, {3, 2, 8}},
      {"several outcomes",
       [](F& f) {
         f.outcomes = {"failed", "unknown", "interrupted"};
       },
       {5, 4, 3, 2, 8}},
      {"since a date", [](F& f) { f.since = "2026-01-06"; }, {7, 6, 5, 4, 3}},
      {"since a time", [](F& f) { f.since = "2026-01-06T08:30:00.000Z"; }, {7, 6, 5, 4}},
      {"since a minute", [](F& f) { f.since = "2026-01-05T10:00"; }, {7, 6, 5, 4, 3, 2}},
      {"until a time, that time included",
       [](F& f) { f.until = "2026-01-06T08:00:00.000Z"; },
       {3, 2, 1, 8}},
      {"since and until",
       [](F& f) {
         f.since = "2026-01-05T10:00:00.000Z";
         f.until = "2026-01-06T23:59:59.999Z";
       },
       {4, 3, 2}},
      {"limit", [](F& f) { f.limit = 2; }, {7, 6}},
      {"all together",
       [](F& f) {
         f.address = "127.0.0.2";
         f.image = "fw.bin";
         f.outcomes = {"failed"};
         f.since = "2026-01-06";
         f.limit = 5;
       },
       {3}},
      // Each device (address, port and target) once; 127.0.0.10 was only ever skipped.
      {"latest", [](F& f) { f.latest = true; }, {6, 4, 2, 1, 8}},
      {"latest of an image: what each device last had of it",
       [](F& f) {
         f.latest = true;
         f.image = "fw.bin";
       },
       {5, 3, 2, 1, 8}},
      {"latest up to a time",
       [](F& f) {
         f.latest = true;
         f.until = "2026-01-06T08:30:00.000Z";
       },
       {3, 2, 1, 8}},
      // The outcome of each latest record: 127.0.0.2 failed once, but not last.
      {"latest, then the outcome",
       [](F& f) {
         f.latest = true;
         f.outcomes = {"failed"};
       },
       {2, 8}},
      {"latest, then the limit",
       [](F& f) {
         f.latest = true;
         f.outcomes = {"failed", "upgraded"};
         f.limit = 2;
       },
       {6, 2}},
  };
  for (const FilterCase& test : cases) {
    history::Filter filter;
    test.set(filter);
    EXPECT_THAT(Ids(QueryAll(*store, filter)), ElementsAreArray(test.ids)) << test.name;
  }

  // A reader that has what it wants stops the query there.
  std::vector<std::int64_t> read;
  std::string error;
  EXPECT_TRUE(store->Query(
      {},
      [&](const history::Record& record) {
        read.push_back(record.size);
        return read.size() < 3;
      },
      error));
  EXPECT_THAT(read, ElementsAreArray({7, 6, 5}));
}

// A device, as the tests below add its records.
struct Attempt {
  std::int64_t id;
  const char* address;
  const char* target;
  std::string sha256;
  const char* outcome;
  const char* started;
  std::optional<bool> returned = std::nullopt;
};

TEST_F(HistoryTest, LatestIsEachDevicesLastContactWhateverItsImage) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  const std::vector<Attempt> attempts = {
      // Upgraded with A, then with B: B is what it runs.
      {1, "127.0.0.1", "ipc", kShaA, "upgraded", "2026-01-05T09:00:00.000Z"},
      {2, "127.0.0.1", "ipc", kShaB, "upgraded", "2026-01-05T10:00:00.000Z"},
      // Its other target is another device, with a history of its own.
      {3, "127.0.0.1", "dsp", kShaA, "failed", "2026-01-05T11:00:00.000Z"},
      // Left out later, because its history said it was done: that says nothing new.
      {4, "127.0.0.2", "ipc", kShaA, "upgraded", "2026-01-05T09:00:00.000Z"},
      {5, "127.0.0.2", "ipc", kShaB, "skipped", "2026-01-06T09:00:00.000Z"},
      // Two that started at once: the one written later.
      {6, "127.0.0.3", "ipc", kShaA, "failed", "2026-01-05T09:00:00.000Z"},
      {7, "127.0.0.3", "ipc", kShaA, "upgraded", "2026-01-05T09:00:00.000Z"},
      // Written after a later start: the start decides, not the order of writing.
      {8, "127.0.0.4", "ipc", kShaA, "upgraded", "2026-01-05T12:00:00.000Z"},
      {9, "127.0.0.4", "ipc", kShaA, "failed", "2026-01-05T08:00:00.000Z"},
      // Only ever skipped: never contacted.
      {10, "127.0.0.5", "ipc", kShaA, "skipped", "2026-01-05T08:00:00.000Z"},
  };
  for (const Attempt& attempt : attempts) {
    history::Record record = Sample(attempt.id);
    record.address = attempt.address;
    record.target = attempt.target;
    record.sha256 = attempt.sha256;
    record.outcome = attempt.outcome;
    record.started = attempt.started;
    record.ended = "2026-01-07T00:00:00.000Z";  // the end decides nothing
    std::string error;
    ASSERT_TRUE(store->Add(record, error)) << error;
  }
  const std::vector<history::DeviceKey> keys = {
      {"127.0.0.1", 6258, "ipc"}, {"127.0.0.1", 6258, "dsp"}, {"127.0.0.2", 6258, "ipc"},
      {"127.0.0.3", 6258, "ipc"}, {"127.0.0.4", 6258, "ipc"}, {"127.0.0.5", 6258, "ipc"},
      {"127.0.0.1", 7000, "ipc"}, {"127.0.0.9", 6258, "ipc"},
  };
  const std::vector<std::optional<std::int64_t>> expected = {2, 3, 4, 7, 8, {}, {}, {}};
  std::string error;
  const auto latest = store->Latest(keys, error);
  ASSERT_TRUE(latest) << error;
  ASSERT_EQ(latest->size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::optional<history::Record>& record = (*latest)[i];
    EXPECT_EQ(record ? std::optional(record->size) : std::nullopt, expected[i])
        << keys[i].address << ":" << keys[i].port << " " << keys[i].target;
  }
  EXPECT_TRUE(store->Latest({}, error)->empty());
}

// A history of the first release, one record in it: `version` 2 adds the second release's
// column, as that release did.
void MakeOldHistory(const std::filesystem::path& file, int version) {
  std::filesystem::create_directories(file.parent_path());
  RawDatabase raw(file);
  raw.Execute(std::string(kFirstReleaseSchema) +
              "INSERT INTO records VALUES ('2025-12-01T08:00:00.000Z', "
              "'2025-12-01T08:01:00.000Z', 'cli', '1.0.0', '127.0.0.1', 6258, 'ipc', 'old.bin', "
              "10, '" +
              kShaA + "', 'failed', 'login refused', 1, 0.5, 0, 0);");
  if (version >= 2) raw.Execute("ALTER TABLE records ADD COLUMN detail TEXT;");
  raw.Execute("PRAGMA user_version = " + std::to_string(version));
}

TEST_F(HistoryTest, AnOlderHistoryIsBroughtUpToDateWithItsRows) {
  for (const int version : {1, 2}) {
    SCOPED_TRACE(version);
    std::filesystem::remove_all(file_.parent_path());
    MakeOldHistory(file_, version);
    auto store = OpenStore();
    ASSERT_TRUE(store);
    history::Record returned = Sample(2);
    returned.returned = true;
    returned.return_seconds = 30;
    std::string error;
    ASSERT_TRUE(store->Add(returned, error)) << error;  // the new columns take values
    const auto records = QueryAll(*store);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], returned);
    EXPECT_EQ(records[1].image, "old.bin");
    EXPECT_EQ(records[1].message, "login refused");
    EXPECT_FALSE(records[1].detail.has_value());
    EXPECT_FALSE(records[1].returned.has_value());
    // The old record is found as its device's latest, through the new index.
    const auto latest = store->Latest({{"127.0.0.1", 6258, "ipc"}}, error);
    ASSERT_TRUE(latest) << error;
    EXPECT_EQ(latest->at(0)->size, 2);
    store.reset();
    RawDatabase raw(file_);
    EXPECT_THAT(raw.Column("PRAGMA user_version"), ElementsAreArray({"4"}));
    EXPECT_THAT(raw.Column("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
                ElementsAreArray({"records_by_device", "records_by_image", "records_by_start"}));
  }
}

// Files the writer must refuse without changing a byte, and whether a reader reads them.
TEST_F(HistoryTest, FilesNotOursOrTooNewAreLeftAsTheyWere) {
  struct Case {
    const char* name;
    std::string sql;  // in a database left in its first journal mode, not a write-ahead log
    const char* writer_says;
    bool read;  // a reader reads it (another release's history) or refuses it
  };
  const std::vector<Case> cases = {
      {"another program's database", "CREATE TABLE contacts (name TEXT, phone TEXT);",
       "not an upgrade history (it holds tables", false},
      {"another program's table named records, with a version",
       "CREATE TABLE records (id INTEGER, name TEXT); PRAGMA user_version = 1;",
       "not an upgrade history (its table records has no column started)", false},
      {"a version and no records", "CREATE TABLE log (line TEXT); PRAGMA user_version = 2;",
       "not an upgrade history (no table named records)", false},
      {"our table without a version", kFirstReleaseSchema, "not an upgrade history", false},
      {"a newer release's history",
       std::string(kFirstReleaseSchema) +
           "ALTER TABLE records ADD COLUMN future TEXT; PRAGMA user_version = 9;",
       "made by a newer release of this program (history version 9", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::filesystem::remove_all(file_.parent_path());
    std::filesystem::create_directories(file_.parent_path());
    {
      RawDatabase raw(file_);
      raw.Execute(test.sql);
    }
    const std::string before = ReadFile(file_);
    std::string error;
    history::Store::Trouble trouble = history::Store::Trouble::kBusy;
    EXPECT_FALSE(history::Store::Open(file_, error, trouble));
    EXPECT_THAT(error, HasSubstr(net::PathToUtf8(file_) + ": " + test.writer_says));
    EXPECT_THAT(error, HasSubstr("it is left as it is"));
    EXPECT_EQ(trouble, history::Store::Trouble::kUnusable);
    EXPECT_EQ(ReadFile(file_), before);

    // The recorder says the same, once, and writes nothing.
    std::vector<std::string> warnings;
    {
      history::Recorder recorder(file_, [&](const std::string& line) { warnings.push_back(line); });
      recorder.Add(Sample(1));
      EXPECT_FALSE(recorder.Flush());
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr(test.writer_says));
    EXPECT_EQ(ReadFile(file_), before);

    const auto reader = history::Store::OpenReadOnly(file_, error);
    EXPECT_EQ(reader != nullptr, test.read) << error;
    if (!test.read) {
      EXPECT_THAT(error, HasSubstr(net::PathToUtf8(file_) + ": not an upgrade history"));
    }
    if (reader) {
      EXPECT_TRUE(reader->Query({}, error)) << error;
    }
    EXPECT_EQ(ReadFile(file_), before);
    EXPECT_FALSE(std::filesystem::exists(file_.string() + "-wal"));
  }
}

TEST_F(HistoryTest, ReadingChangesNothingAndReadsEveryRelease) {
  // No history yet: an empty one, and nothing made for it, not even its folder.
  std::string error;
  {
    const auto missing = history::Store::OpenReadOnly(file_, error);
    ASSERT_TRUE(missing) << error;
    EXPECT_TRUE(QueryAll(*missing).empty());
    const auto latest = missing->Latest({{"127.0.0.1", 6258, "ipc"}}, error);
    ASSERT_TRUE(latest) << error;
    EXPECT_FALSE(latest->at(0).has_value());
    history::Record record = Sample(1);
    EXPECT_FALSE(missing->Add(record, error));
  }
  EXPECT_FALSE(std::filesystem::exists(file_.parent_path()));

  // Older releases' files, as those releases left them: read as they are, never brought up to
  // date or switched to a write-ahead log. An empty file is an empty history.
  for (const int version : {0, 1, 2}) {
    SCOPED_TRACE(version);
    std::filesystem::remove_all(file_.parent_path());
    if (version == 0) {
      std::filesystem::create_directories(file_.parent_path());
      std::ofstream(file_, std::ios::binary).close();
    } else {
      MakeOldHistory(file_, version);
    }
    const std::string before = ReadFile(file_);
    const auto store = history::Store::OpenReadOnly(file_, error);
    ASSERT_TRUE(store) << error;
    const auto records = QueryAll(*store);
    const auto latest = store->Latest({{"127.0.0.1", 6258, "ipc"}}, error);
    ASSERT_TRUE(latest) << error;
    if (version == 0) {
      EXPECT_TRUE(records.empty());
      EXPECT_FALSE(latest->at(0).has_value());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, "login refused");
      EXPECT_FALSE(records[0].detail.has_value());
      EXPECT_FALSE(records[0].returned.has_value());
      ASSERT_TRUE(latest->at(0).has_value());
      EXPECT_EQ(latest->at(0)->image, "old.bin");
    }
    EXPECT_EQ(ReadFile(file_), before);
    EXPECT_FALSE(std::filesystem::exists(file_.string() + "-wal"));
  }
}

TEST_F(HistoryTest, AReaderReadsAWriteAheadLogWhileAnotherProgramWrites) {
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    std::string error;
    ASSERT_TRUE(store->Add(Sample(1), error)) << error;
  }
  // The last writer gone, its log is folded into the file and removed with its index.
  ASSERT_FALSE(std::filesystem::exists(file_.string() + "-wal"));
  ASSERT_FALSE(std::filesystem::exists(file_.string() + "-shm"));
  const std::string before = ReadFile(file_);
  std::string error;
  {
    const auto reader = history::Store::OpenReadOnly(file_, error);
    ASSERT_TRUE(reader) << error;
    EXPECT_THAT(Ids(QueryAll(*reader)), ElementsAreArray({1}));
  }
  EXPECT_EQ(ReadFile(file_), before);

  // Another program in the middle of a write: what it has committed is read, at once, and
  // what it has not, not.
  auto writer = OpenStore();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Add(Sample(2), error)) << error;
  RawDatabase other(file_);
  other.Execute("BEGIN EXCLUSIVE");
  other.Execute("DELETE FROM records");
  const auto reader = history::Store::OpenReadOnly(file_, error);
  ASSERT_TRUE(reader) << error;
  EXPECT_THAT(Ids(QueryAll(*reader)), ElementsAreArray({2, 1}));
  other.Execute("ROLLBACK");
}

TEST_F(HistoryTest, AnUnusableFileIsNamedWithWhatFailed) {
  const std::filesystem::path folder = folder_.Path();
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::function<void()> make;
  };
  std::vector<Case> cases = {
      {"not a database", folder / "garbage.sqlite3",
       [&] {
         std::ofstream out(folder / "garbage.sqlite3", std::ios::binary);
         for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 37 + 11) & 0xFF));
       }},
      {"a folder", folder / "folder.sqlite3",
       [&] { std::filesystem::create_directories(folder / "folder.sqlite3"); }},
      {"under a file", folder / "plain" / "history.sqlite3",
       [&] { std::ofstream(folder / "plain") << "a file, not a folder"; }},
  };
#ifndef _WIN32
  // The superuser writes anywhere: the permission is no obstacle to it.
  if (geteuid() != 0) {
    cases.push_back({"a read-only folder", folder / "read-only" / "history.sqlite3", [&] {
                       std::filesystem::create_directories(folder / "read-only");
                       std::filesystem::permissions(
                           folder / "read-only",
                           std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
                     }});
  }
#endif
  for (const Case& test : cases) {
    test.make();
    std::string error;
    history::Store::Trouble trouble = history::Store::Trouble::kBusy;
    EXPECT_FALSE(history::Store::Open(test.file, error, trouble)) << test.name;
    EXPECT_THAT(error, HasSubstr(net::PathToUtf8(test.file))) << test.name;
    EXPECT_GT(error.size(), net::PathToUtf8(test.file).size() + 4) << test.name << ": " << error;
    // Trying again would not help.
    EXPECT_EQ(trouble, history::Store::Trouble::kUnusable) << test.name << ": " << error;
  }
  // So that the folder can be removed.
  std::error_code ignored;
  std::filesystem::permissions(folder / "read-only", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ignored);
}

// An older history in a write-ahead log, as the store leaves one: opening it for writing
// takes the write lock, to bring it up to date.
void MakeOldLoggedHistory(const std::filesystem::path& file) {
  MakeOldHistory(file, 2);
  RawDatabase(file).Execute("PRAGMA journal_mode=WAL");
}

TEST_F(HistoryTest, ABusyDatabaseIsToldApartFromAnUnusableOne) {
  MakeOldLoggedHistory(file_);
  RawDatabase other(file_);
  other.Execute("BEGIN EXCLUSIVE");
  std::string error;
  history::Store::Trouble trouble = history::Store::Trouble::kNone;
  EXPECT_FALSE(history::Store::Open(file_, error, trouble));
  EXPECT_EQ(trouble, history::Store::Trouble::kBusy) << error;
  EXPECT_THAT(error, HasSubstr(net::PathToUtf8(file_)));
  other.Execute("COMMIT");
  EXPECT_TRUE(history::Store::Open(file_, error, trouble)) << error;
  EXPECT_EQ(trouble, history::Store::Trouble::kNone);
}

TEST_F(HistoryTest, RecorderWritesOffTheCallersThreadAndDrainsOnItsEnd) {
  std::vector<std::string> warnings;
  {
    auto store = OpenStore();  // the file exists, in write-ahead mode
    ASSERT_TRUE(store);
  }
  RawDatabase other(file_);
  other.Execute("BEGIN EXCLUSIVE");  // another program holds the database
  {
    history::Recorder recorder(file_, [&](const std::string& line) { warnings.push_back(line); });
    for (int i = 1; i <= 3; ++i) recorder.Add(Sample(i));
    // Add has returned three times while nothing could be written yet.
    other.Execute("COMMIT");
    EXPECT_TRUE(recorder.Flush());
    EXPECT_EQ(Ids(QueryAll(*OpenStore())).size(), 3u);
    for (int i = 4; i <= 50; ++i) recorder.Add(Sample(i));
  }  // the end writes what is queued
  EXPECT_EQ(QueryAll(*OpenStore()).size(), 50u);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// Another program holds the write lock for longer than the busy timeout (3 s): every record put
// meanwhile is written once it lets go, and nothing is said.
TEST_F(HistoryTest, RecorderWaitsOutALongLockAndLosesNothing) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"the writes wait", [&] { OpenStore(); }},
      {"the open waits (it brings the history up to date)", [&] { MakeOldLoggedHistory(file_); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::filesystem::remove_all(file_.parent_path());
    test.make();
    const std::size_t before = QueryAll(*OpenStore()).size();  // an old history's own record
    std::filesystem::remove_all(file_.parent_path());
    test.make();
    std::mutex mutex;
    std::vector<std::string> warnings;
    {
      // Taken before the recorder starts, so that the old history's open has to wait for it. (A
      // history already up to date opens under it all the same: the log lets readers in.)
      RawDatabase other(file_);
      other.Execute("BEGIN EXCLUSIVE");
      const auto taken = std::chrono::steady_clock::now();
      history::Recorder recorder(file_, [&](const std::string& line) {
        const std::lock_guard lock(mutex);
        warnings.push_back(line);
      });
      for (int i = 1; i <= 10; ++i) recorder.Add(Sample(i));
      // The rest comes once the recorder's first try has given up: that try began after the
      // lock was taken and waits the busy timeout, 3 s, at most. The half second beyond it is
      // for the recorder's thread to have started that try; the records then meet it waiting
      // for its next one. (The lock's length is the case itself: no event ends it sooner.)
      std::this_thread::sleep_until(taken + std::chrono::milliseconds(3500));
      for (int i = 11; i <= 20; ++i) recorder.Add(Sample(i));
      // One device, recorded when first contacted and again as it ends.
      history::Record contacted = Sample(100);
      contacted.outcome = "unknown";
      recorder.Put(7, contacted);
      recorder.Put(7, Sample(101));
      other.Execute("COMMIT");
      EXPECT_TRUE(recorder.Flush());
    }
    const auto records = QueryAll(*OpenStore());
    EXPECT_EQ(records.size(), before + 21);
    std::set<std::int64_t> ids;
    for (const auto& record : records) ids.insert(record.size);
    for (std::int64_t i = 1; i <= 20; ++i) EXPECT_TRUE(ids.count(i)) << i;
    EXPECT_TRUE(ids.count(101));
    const std::lock_guard lock(mutex);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
  }
}

TEST_F(HistoryTest, RecorderFlushGivesUpInTimeAndSaysWhatIsLeftOnce) {
  OpenStore();
  RawDatabase other(file_);
  other.Execute("BEGIN EXCLUSIVE");
  std::mutex mutex;
  std::vector<std::string> warnings;
  history::Recorder recorder(file_, [&](const std::string& line) {
    const std::lock_guard lock(mutex);
    warnings.push_back(line);
  });
  for (int i = 1; i <= 3; ++i) recorder.Add(Sample(i));
  EXPECT_FALSE(recorder.Flush(std::chrono::milliseconds(300)));
  // Told to stop waiting: at once, and said as well.
  EXPECT_FALSE(recorder.Flush(std::chrono::hours(1), [] { return true; }));
  {
    const std::lock_guard lock(mutex);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_THAT(warnings[0], HasSubstr("history: " + net::PathToUtf8(file_) + ": "));
    EXPECT_THAT(warnings[0], HasSubstr("; 3 records not written"));
    EXPECT_EQ(warnings[0].find('\n'), std::string::npos);
  }
  // Still queued, and written once the other program lets go.
  other.Execute("COMMIT");
  EXPECT_TRUE(recorder.Flush());
  EXPECT_EQ(QueryAll(*OpenStore()).size(), 3u);
  const std::lock_guard lock(mutex);
  EXPECT_EQ(warnings.size(), 2u);
}

// What a recorder says, as it says it, on its own thread.
struct Said {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  void Add(const std::string& line) {
    {
      const std::lock_guard lock(mutex);
      lines.push_back(line);
    }
    changed.notify_all();
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() >= count; });
  }
};

// A full disk for a while in the middle of a rollout: what is put meanwhile waits and is
// written once there is room, said once while it lasts and once when it is over. A disk that
// stays full still lets the program end within the recorder's bounded drain.
TEST_F(HistoryTest, RecorderOutlivesAFullDiskAndWritesEveryRecordOnceThereIsRoom) {
  // Each record needs pages of its own, so that none fits in what the file already has.
  const auto big = [](std::int64_t id) {
    history::Record record = Sample(id);
    record.detail = std::string(6000, 'x');
    return record;
  };
  std::atomic<bool> disk_full{false};
  history::RecorderOptions options;
  options.before_write = [&disk_full](history::Store& store) {
    store.LimitPages(disk_full ? std::optional<std::int64_t>(1) : std::nullopt);
  };
  {
    Said said;
    history::Recorder recorder(
        file_, [&said](const std::string& line) { said.Add(line); }, options);
    for (int i = 1; i <= 3; ++i) recorder.Add(big(i));
    ASSERT_TRUE(recorder.Flush());
    disk_full = true;
    recorder.Put(7, big(4));  // a device first contacted...
    for (int i = 5; i <= 10; ++i) recorder.Add(big(i));
    ASSERT_TRUE(said.WaitFor(1));
    recorder.Put(7, big(11));  // ...and ended while the disk is full
    for (int i = 12; i <= 20; ++i) recorder.Add(big(i));
    disk_full = false;
    ASSERT_TRUE(said.WaitFor(2));
    EXPECT_TRUE(recorder.Flush());
    const std::lock_guard lock(said.mutex);
    ASSERT_EQ(said.lines.size(), 2u);
    EXPECT_THAT(said.lines[0], HasSubstr("history: " + net::PathToUtf8(file_) + ": "));
    EXPECT_THAT(said.lines[0], HasSubstr("full"));
    EXPECT_THAT(said.lines[0], HasSubstr("the records wait"));
    EXPECT_THAT(said.lines[1], HasSubstr("there is room again"));
  }
  const auto records = QueryAll(*OpenStore());
  std::set<std::int64_t> ids;
  for (const auto& record : records) ids.insert(record.size);
  EXPECT_EQ(records.size(), 19u);  // the device's two records are one row
  for (std::int64_t i = 1; i <= 20; ++i) EXPECT_EQ(ids.count(i), i == 4 ? 0u : 1u) << i;

  // Full for good: a program's end waits no longer than the flush's limit and the drain.
  disk_full = true;
  Said said;
  const auto started = std::chrono::steady_clock::now();
  {
    history::Recorder recorder(
        file_, [&said](const std::string& line) { said.Add(line); }, options);
    for (int i = 21; i <= 30; ++i) recorder.Add(big(i));
    EXPECT_FALSE(recorder.Flush(std::chrono::milliseconds(300)));
  }
  // A behaviour check with room to spare (300 ms and the 2 s drain), not a benchmark.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  EXPECT_EQ(QueryAll(*OpenStore()).size(), 19u);
}

// A disk already full when the program starts: the history cannot even be opened, and the
// records wait for room as they do when the disk fills later, rather than being dropped for
// the rest of the run.
TEST_F(HistoryTest, RecorderStartedOnAFullDiskWaitsForRoomAndLosesNothing) {
  std::atomic<bool> disk_full{true};
  history::RecorderOptions options;
  options.open = [&disk_full](const std::filesystem::path& file, std::string& error,
                              history::Store::Trouble& trouble) -> std::unique_ptr<history::Store> {
    if (!disk_full) return history::Store::Open(file, error, trouble);
    error = net::PathToUtf8(file) + ": cannot open: database or disk is full";
    trouble = history::Store::Trouble::kFull;
    return nullptr;
  };
  Said said;
  {
    history::Recorder recorder(
        file_, [&said](const std::string& line) { said.Add(line); }, options);
    for (int i = 1; i <= 5; ++i) recorder.Add(Sample(i));
    ASSERT_TRUE(said.WaitFor(1));
    disk_full = false;
    ASSERT_TRUE(said.WaitFor(2));
    EXPECT_TRUE(recorder.Flush());
    const std::lock_guard lock(said.mutex);
    EXPECT_THAT(said.lines[0], HasSubstr("the records wait"));
    EXPECT_THAT(said.lines[1], HasSubstr("there is room again"));
  }
  EXPECT_EQ(QueryAll(*OpenStore()).size(), 5u);
}

TEST_F(HistoryTest, RecorderPutOfAKeyKeepsOneRowWithTheNewestRecord) {
  history::Recorder recorder(file_, {});
  auto version = [](std::int64_t id, const char* outcome) {
    history::Record record = Sample(id);
    record.outcome = outcome;
    return record;
  };
  // Key 1 written, then replaced; key 2 replaced while still queued (the database held).
  recorder.Put(1, version(1, "unknown"));
  ASSERT_TRUE(recorder.Flush());
  {
    RawDatabase other(file_);
    other.Execute("BEGIN EXCLUSIVE");
    recorder.Put(2, version(2, "unknown"));
    recorder.Put(1, version(11, "failed"));
    recorder.Put(2, version(12, "interrupted"));
    recorder.Add(version(3, "upgraded"));
    recorder.Put(2, version(22, "upgraded"));
    other.Execute("COMMIT");
  }
  ASSERT_TRUE(recorder.Flush());
  recorder.Put(1, version(21, "upgraded"));
  ASSERT_TRUE(recorder.Flush());
  const auto records = QueryAll(*OpenStore());
  std::map<std::int64_t, std::string> outcomes;
  for (const auto& record : records) outcomes[record.size] = record.outcome;
  EXPECT_EQ(outcomes, (std::map<std::int64_t, std::string>{
                          {3, "upgraded"}, {21, "upgraded"}, {22, "upgraded"}}));
}

TEST_F(HistoryTest, RecorderWarnsOnceAndDropsTheRestWhenTheFileCannotBeOpened) {
  std::filesystem::create_directories(file_.parent_path());
  std::ofstream(file_, std::ios::binary) << std::string(8192, '\x5a');
  std::mutex mutex;
  std::vector<std::string> warnings;
  history::Recorder recorder(file_, [&](const std::string& line) {
    const std::lock_guard lock(mutex);
    warnings.push_back(line);
  });
  for (int i = 0; i < 20; ++i) recorder.Add(Sample(i));
  EXPECT_FALSE(recorder.Flush());
  recorder.Put(21, Sample(21));
  EXPECT_FALSE(recorder.Flush());
  const std::lock_guard lock(mutex);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("history: " + net::PathToUtf8(file_)));
  EXPECT_THAT(warnings[0], HasSubstr("goes on without it"));
  EXPECT_EQ(warnings[0].find('\n'), std::string::npos);
}

#ifndef _WIN32

TEST(HistoryDefaultFile, FollowsTheEnvironment) {
  struct Case {
    const char* history;
    const char* data_home;
    const char* home;
    std::filesystem::path expected;
  };
  const std::vector<Case> cases = {
      {"/srv/h.sqlite3", "/data", "/home/u", "/srv/h.sqlite3"},
      {"", "/data", "/home/u", "/data/remote-upgrade/history.sqlite3"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/remote-upgrade/history.sqlite3"},
      {nullptr, "relative/data", "/home/u", "/home/u/.local/share/remote-upgrade/history.sqlite3"},
      {nullptr, nullptr, nullptr, ""},
  };
  auto set = [](const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const Case& test : cases) {
    set("REMOTE_UPGRADE_HISTORY", test.history);
    set("XDG_DATA_HOME", test.data_home);
    set("HOME", test.home);
    EXPECT_EQ(history::DefaultFile(), test.expected) << (test.history ? test.history : "(unset)");
  }
  unsetenv("REMOTE_UPGRADE_HISTORY");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", saved_home.c_str(), 1);
}

// Runs `work` in a child process; its exit status is whether it succeeded.
pid_t Spawn(const std::function<bool()>& work) {
  const pid_t child = fork();
  if (child == 0) _exit(work() ? 0 : 1);
  return child;
}

bool ExitedWell(pid_t child) {
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(HistoryTest, TwoProgramsWritingAtOnceLoseNothing) {
  constexpr int kEach = 1000;
  auto writer = [&](int first) {
    return [this, first] {
      std::string error;
      auto store = history::Store::Open(file_, error);
      for (int i = 0; store && i < kEach; ++i)
        if (!store->Add(Sample(first + i), error)) store.reset();
      if (!store) fprintf(stderr, "writer %d: %s\n", first, error.c_str());
      return store != nullptr;
    };
  };
  // Both also make the file and its schema at once.
  const pid_t one = Spawn(writer(0));
  const pid_t two = Spawn(writer(kEach));
  ASSERT_TRUE(ExitedWell(one));
  ASSERT_TRUE(ExitedWell(two));
  auto records = QueryAll(*OpenStore());
  std::set<std::int64_t> ids;
  for (const auto& record : records) ids.insert(record.size);
  EXPECT_EQ(records.size(), 2u * kEach);
  EXPECT_EQ(ids.size(), 2u * kEach);
}

TEST_F(HistoryTest, AWriterKilledMidStreamKeepsEveryCommittedRecord) {
  int confirmations[2];
  ASSERT_EQ(pipe(confirmations), 0);
  const pid_t child = Spawn([&] {
    close(confirmations[0]);
    std::string error;
    auto store = history::Store::Open(file_, error);
    for (std::int64_t i = 0; store; ++i) {
      if (!store->Add(Sample(i), error)) return false;
      // Said only once the record is committed.
      if (write(confirmations[1], &i, sizeof i) != sizeof i) return false;
    }
    return false;
  });
  close(confirmations[1]);
  std::set<std::int64_t> committed;
  std::int64_t id = 0;
  while (committed.size() < 300 && read(confirmations[0], &id, sizeof id) == sizeof id)
    committed.insert(id);
  kill(child, SIGKILL);
  while (read(confirmations[0], &id, sizeof id) == sizeof id) committed.insert(id);
  close(confirmations[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(committed.size(), 300u);

  EXPECT_THAT(RawDatabase(file_).Column("PRAGMA integrity_check"), ElementsAreArray({"ok"}));
  std::set<std::int64_t> kept;
  for (const auto& record : QueryAll(*OpenStore())) kept.insert(record.size);
  for (const std::int64_t confirmed : committed) EXPECT_TRUE(kept.count(confirmed)) << confirmed;
  // At most the record being written when it died is more than was confirmed.
  EXPECT_LE(kept.size(), committed.size() + 1);
}

#endif  // _WIN32

}  // namespace
