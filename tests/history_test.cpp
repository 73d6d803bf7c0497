// The upgrade history's store and recorder: what goes in comes out, the filters, the schema's
// versions, and the files and programs that must never cost a record or an upgrade.
#include "history/history.h"
#include "upgrade/text_formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "net/utf8_text.h"
#include "remote_upgrade_version.h"
#include "tests/temp_file.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_support::TempFile;

const std::string kShaA(64, 'a');
const std::string kShaB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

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

  TempFile folder_{{}, "unused"};
  // In a folder not made yet: the store makes it.
  std::filesystem::path file_ = folder_.Folder() / "data" / "history.sqlite3";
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
  full.restart_requested = false;
  full.restarted = false;
  history::Record bare = Sample(2);  // no message, no detail: they stay missing, not empty
  bare.started = "2026-01-06T00:00:00.000Z";
  std::string error;
  ASSERT_TRUE(store->Add(full, error)) << error;
  ASSERT_TRUE(store->Add(bare, error)) << error;

  const auto records = QueryAll(*store);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], bare);
  EXPECT_EQ(records[1], full);
  EXPECT_FALSE(records[0].message.has_value());

  // The columns are the record's field names, for whoever reads the file with other tools.
  store.reset();
  RawDatabase raw(file_);
  EXPECT_THAT(
      raw.Column("SELECT name FROM pragma_table_info('records')"),
      ElementsAreArray({"started", "ended", "frontend", "version", "address", "port", "target",
                        "image", "size", "sha256", "outcome", "message", "attempts",
                        "upload_seconds", "restart_requested", "restarted", "detail"}));
  EXPECT_THAT(raw.Column("PRAGMA journal_mode"), ElementsAreArray({"wal"}));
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
    const char* image;
    std::string sha256;
    const char* outcome;
    const char* started;
  };
  const std::vector<Seed> seeds = {
      {1, "127.0.0.1", 6258, "fw.bin", kShaA, "upgraded", "2026-01-05T09:00:00.000Z"},
      {2, "127.0.0.1", 7000, "fw.bin", kShaA, "failed", "2026-01-05T10:00:00.000Z"},
      {3, "127.0.0.2", 6258, "/tmp/fw.bin", kShaA, "failed", "2026-01-06T08:00:00.000Z"},
      {4, "127.0.0.2", 6258, "other.bin", kShaB, "interrupted", "2026-01-06T09:00:00.000Z"},
      {5, "127.0.0.3", 6258, "C:\\fw\\fw.bin", kShaA, "unknown", "2026-01-07T00:00:00.000Z"},
      {6, "127.0.0.3", 6258, "xfw.bin", kShaB, "upgraded", "2026-01-07T01:00:00.000Z"},
      {7, "127.0.0.10", 6258, "fw.bin", kShaA, "skipped", "2026-01-07T01:00:00.000Z"},
  };
  for (const Seed& seed : seeds) {
    history::Record record = Sample(seed.id);
    record.address = seed.address;
    record.port = seed.port;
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
      {"everything", [](F&) {}, {7, 6, 5, 4, 3, 2, 1}},
      {"device without port (127.0.0.10 is another)",
       [](F& f) { f.address = "127.0.0.1"; },
       {2, 1}},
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
       {1}},
      {"image by name, bare or after a folder", [](F& f) { f.image = "fw.bin"; }, {7, 5, 3, 2, 1}},
      {"image by path as given", [](F& f) { f.image = "/tmp/fw.bin"; }, {3}},
      {"image by SHA-256", [](F& f) { f.image = kShaB; }, {6, 4}},
      {"image by SHA-256 in capitals", [&](F& f) { f.image = upper_b; }, {6, 4}},
      {"image never recorded", [](F& f) { f.image = "w.bin"; }, {}},
      {"one outcome", [](F& f) { f.outcomes = {"failed"}; }, {3, 2}},
      {"several outcomes",
       [](F& f) {
         f.outcomes = {"failed", "unknown", "interrupted"};
       },
       {5, 4, 3, 2}},
      {"since a date", [](F& f) { f.since = "2026-01-06"; }, {7, 6, 5, 4, 3}},
      {"since a time", [](F& f) { f.since = "2026-01-06T08:30:00.000Z"; }, {7, 6, 5, 4}},
      {"since a minute", [](F& f) { f.since = "2026-01-05T10:00"; }, {7, 6, 5, 4, 3, 2}},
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
  };
  for (const FilterCase& test : cases) {
    history::Filter filter;
    test.set(filter);
    EXPECT_THAT(Ids(QueryAll(*store, filter)), ElementsAreArray(test.ids)) << test.name;
  }
}

TEST_F(HistoryTest, LatestIsEachDevicesLastRecordForTheImage) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  auto add = [&](std::int64_t id, const char* address, int port, const std::string& sha256,
                 const char* outcome, const char* ended) {
    history::Record record = Sample(id);
    record.address = address;
    record.port = port;
    record.sha256 = sha256;
    record.outcome = outcome;
    record.ended = ended;
    std::string error;
    ASSERT_TRUE(store->Add(record, error)) << error;
  };
  add(1, "127.0.0.1", 6258, kShaA, "failed", "2026-01-05T10:00:00.000Z");
  add(2, "127.0.0.1", 6258, kShaA, "upgraded", "2026-01-05T11:00:00.000Z");
  add(3, "127.0.0.1", 6258, kShaB, "failed", "2026-01-05T12:00:00.000Z");  // another image
  add(4, "127.0.0.2", 6258, kShaA, "upgraded", "2026-01-05T12:00:00.000Z");
  add(5, "127.0.0.2", 6258, kShaA, "failed", "2026-01-05T13:00:00.000Z");
  add(6, "127.0.0.2", 7000, kShaA, "upgraded", "2026-01-05T09:00:00.000Z");
  // Written later but ended earlier: the end decides.
  add(7, "127.0.0.1", 6258, kShaA, "failed", "2026-01-05T10:30:00.000Z");
  // Left out because the history said it was done: that says nothing new of the device.
  add(8, "127.0.0.1", 6258, kShaA, "skipped", "2026-01-05T14:00:00.000Z");

  std::string error;
  const auto latest = store->Latest(kShaA, error);
  ASSERT_TRUE(latest) << error;
  std::map<std::string, std::int64_t> ids;
  for (const auto& [device, record] : *latest) ids[device] = record.size;
  EXPECT_EQ(ids, (std::map<std::string, std::int64_t>{
                     {"127.0.0.1:6258", 2}, {"127.0.0.2:6258", 5}, {"127.0.0.2:7000", 6}}));
  EXPECT_TRUE(store->Latest(std::string(64, 'f'), error)->empty());
}

TEST_F(HistoryTest, AFirstReleaseHistoryIsBroughtUpToDateWithItsRows) {
  std::filesystem::create_directories(file_.parent_path());
  {
    RawDatabase raw(file_);
    raw.Execute(
        "CREATE TABLE records (started TEXT NOT NULL, ended TEXT NOT NULL, frontend TEXT NOT "
        "NULL, version TEXT NOT NULL, address TEXT NOT NULL, port INTEGER NOT NULL, target TEXT "
        "NOT NULL, image TEXT NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT NULL, outcome "
        "TEXT NOT NULL, message TEXT, attempts INTEGER NOT NULL, upload_seconds REAL NOT NULL, "
        "restart_requested INTEGER NOT NULL, restarted INTEGER NOT NULL);"
        "CREATE INDEX records_by_image_device ON records (sha256, address, port, ended);"
        "CREATE INDEX records_by_start ON records (started);"
        "INSERT INTO records VALUES ('2025-12-01T08:00:00.000Z', '2025-12-01T08:01:00.000Z', "
        "'cli', '1.0.0', '127.0.0.1', 6258, 'ipc', 'old.bin', 10, '" +
        kShaA +
        "', 'failed', 'login refused', 1, 0.5, 0, 0);"
        "PRAGMA user_version = 1;");
  }
  auto store = OpenStore();
  ASSERT_TRUE(store);
  std::string error;
  ASSERT_TRUE(store->Add(Sample(2), error)) << error;  // the new column takes values
  const auto records = QueryAll(*store);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], Sample(2));
  EXPECT_EQ(records[1].image, "old.bin");
  EXPECT_EQ(records[1].message, "login refused");
  EXPECT_FALSE(records[1].detail.has_value());
  store.reset();
  EXPECT_THAT(RawDatabase(file_).Column("PRAGMA user_version"), ElementsAreArray({"2"}));
}

TEST_F(HistoryTest, AHistoryFromANewerReleaseIsLeftAlone) {
  std::filesystem::create_directories(file_.parent_path());
  {
    RawDatabase raw(file_);
    raw.Execute("CREATE TABLE records (started TEXT, future TEXT); PRAGMA user_version = 9;");
  }
  std::string error;
  EXPECT_FALSE(history::Store::Open(file_, error));
  EXPECT_THAT(error, HasSubstr(net::PathToUtf8(file_)));
  EXPECT_THAT(error, HasSubstr("newer"));
  EXPECT_THAT(RawDatabase(file_).Column("PRAGMA user_version"), ElementsAreArray({"9"}));
}

TEST_F(HistoryTest, AnUnusableFileIsNamedWithWhatFailed) {
  const std::filesystem::path folder = folder_.Folder();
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
    EXPECT_FALSE(history::Store::Open(test.file, error)) << test.name;
    EXPECT_THAT(error, HasSubstr(net::PathToUtf8(test.file))) << test.name;
    EXPECT_GT(error.size(), net::PathToUtf8(test.file).size() + 4) << test.name << ": " << error;
  }
  // So that the folder can be removed.
  std::error_code ignored;
  std::filesystem::permissions(folder / "read-only", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ignored);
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
    recorder.Flush();
    EXPECT_EQ(Ids(QueryAll(*OpenStore())).size(), 3u);
    for (int i = 4; i <= 50; ++i) recorder.Add(Sample(i));
  }  // the end writes what is queued
  EXPECT_EQ(QueryAll(*OpenStore()).size(), 50u);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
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
  recorder.Flush();
  recorder.Add(Sample(21));
  recorder.Flush();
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
