// The only place that speaks SQL. Every value goes in as a bound parameter, never as text pasted
// into a statement.
#include "history/history.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <variant>

#include "net/sha256.h"
#include "net/socket.h"
#include "net/user_files.h"
#include "net/utf8_text.h"
#include "remote_upgrade_version.h"
#include "upgrade/atomic_file.h"
#include "upgrade/fleet_report.h"
#include "upgrade/text_formats.h"

namespace history {
namespace {

using Clock = std::chrono::steady_clock;

// A busy database (another program writing) is waited for this long in all, whatever the call
// does meanwhile. Only the Recorder's thread and a query ever wait, never an upgrade.
constexpr auto kBusyTimeout = std::chrono::milliseconds(3000);

// A column of the table, and the version of the schema that brought it.
struct Column {
  std::string_view name;
  int since;
};

// The columns in the order every statement here names them: the record's own order.
constexpr std::array<Column, 21> kColumns = {
    {{"started", 1},     {"ended", 1},    {"frontend", 1},       {"version", 1},
     {"address", 1},     {"port", 1},     {"target", 1},         {"image", 1},
     {"size", 1},        {"sha256", 1},   {"outcome", 1},        {"message", 1},
     {"detail", 2},      {"attempts", 1}, {"upload_seconds", 1}, {"restart_requested", 1},
     {"restarted", 1},   {"returned", 3}, {"return_seconds", 3}, {"cause", 4},
     {"cause_values", 4}}};

// Step n brings the schema from version n to n + 1. A step once released never changes: a
// database made by any release of this program is brought up to date by the steps after its
// own version.
constexpr std::array<std::string_view, 4> kMigrations = {
    // 1: the history as first released.
    "CREATE TABLE records ("
    " started TEXT NOT NULL, ended TEXT NOT NULL, frontend TEXT NOT NULL,"
    " version TEXT NOT NULL, address TEXT NOT NULL, port INTEGER NOT NULL,"
    " target TEXT NOT NULL, image TEXT NOT NULL, size INTEGER NOT NULL,"
    " sha256 TEXT NOT NULL, outcome TEXT NOT NULL, message TEXT,"
    " attempts INTEGER NOT NULL, upload_seconds REAL NOT NULL,"
    " restart_requested INTEGER NOT NULL, restarted INTEGER NOT NULL);"
    // A device's latest record for an image (--skip-upgraded), and the newest first.
    "CREATE INDEX records_by_image_device ON records (sha256, address, port, ended);"
    "CREATE INDEX records_by_start ON records (started);",
    // 2: where and what happened, beside the failed step's message.
    "ALTER TABLE records ADD COLUMN detail TEXT;",
    // 3: whether a restarted device came back, and how soon. A device's latest record is found
    // by its own records in start order, and an image's newest by the image's, so that neither
    // reads the whole table; the old index served a lookup that is no longer made.
    "ALTER TABLE records ADD COLUMN returned INTEGER;"
    "ALTER TABLE records ADD COLUMN return_seconds REAL;"
    "CREATE INDEX records_by_device ON records (address, port, target, started);"
    "CREATE INDEX records_by_image ON records (sha256, started);"
    "DROP INDEX IF EXISTS records_by_image_device;",
    // 4: the failure's code, from which a front end says it in its own language.
    "ALTER TABLE records ADD COLUMN cause TEXT;"
    "ALTER TABLE records ADD COLUMN cause_values TEXT;",
};
constexpr int kSchemaVersion = static_cast<int>(kMigrations.size());

// The one order of "latest": the later start first, and of two that started at once, the one
// written later. Each device's latest record is the first of its own in this order that is not
// "skipped" (a device left out was never contacted).
constexpr std::string_view kNewestFirst = " ORDER BY started DESC, rowid DESC";
constexpr std::string_view kContacted = "outcome <> 'skipped'";

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

Statement Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return Statement(statement);
}

bool Execute(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A column's text; empty for NULL.
std::string ColumnText(sqlite3_stmt* statement, int index) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
  return text != nullptr ? text : "";
}

// Another connection holds what we need: it lets go sooner or later, unlike a file that
// cannot be used.
bool IsBusy(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// SQLite's busy handler: waits in short sleeps until the deadline of the call in progress, so
// that a call waits the busy timeout at most in all, however many statements it runs.
int WaitWhileBusy(void* deadline, int tries) {
  const Clock::duration left = *static_cast<const Clock::time_point*>(deadline) - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Short at first, for a lock held a moment; then often enough to be quick after a long one.
  const Clock::duration step = std::chrono::milliseconds(tries < 10 ? 1 + tries : 20);
  std::this_thread::sleep_for(std::min(left, step));
  return 1;
}

// The switch takes the database to itself for a moment, and SQLite does not always wait for
// that the way it waits for a write: two programs making a new history at once must try again,
// until the same deadline as every other wait.
bool SwitchToWal(sqlite3* db, Clock::time_point deadline, std::string& mode) {
  for (;;) {
    const Statement pragma = Prepare(db, "PRAGMA journal_mode=WAL");
    const int result = pragma ? sqlite3_step(pragma.get()) : sqlite3_errcode(db);
    if (result == SQLITE_ROW) {
      mode = ColumnText(pragma.get(), 0);
      return mode == "wal";
    }
    if (!IsBusy(result) || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// What a file holds, read without changing it.
struct Schema {
  int version = 0;
  bool anything = false;          // any table, index or view at all
  std::set<std::string> columns;  // the table records'; empty when there is none

  // Why the file is not an upgrade history; empty when it is one. Ours is an empty database
  // (about to become one), or a version with a records table of at least the first release's
  // columns.
  std::string NotOurs() const {
    if (version == 0 && !anything) return {};
    if (version < 1) return "it holds tables, and no history version";
    if (columns.empty()) return "no table named records";
    for (const Column& column : kColumns)
      if (column.since == 1 && !columns.count(std::string(column.name)))
        return "its table records has no column " + std::string(column.name);
    return {};
  }
};

std::optional<Schema> ReadSchema(sqlite3* db) {
  Schema schema;
  const Statement version = Prepare(db, "PRAGMA user_version");
  if (!version || sqlite3_step(version.get()) != SQLITE_ROW) return std::nullopt;
  schema.version = sqlite3_column_int(version.get(), 0);
  const Statement objects = Prepare(db, "SELECT count(*) FROM sqlite_master");
  if (!objects || sqlite3_step(objects.get()) != SQLITE_ROW) return std::nullopt;
  schema.anything = sqlite3_column_int(objects.get(), 0) > 0;
  const Statement columns = Prepare(db, "SELECT name FROM pragma_table_info('records')");
  if (!columns) return std::nullopt;
  int stepped = SQLITE_ROW;
  while ((stepped = sqlite3_step(columns.get())) == SQLITE_ROW)
    schema.columns.insert(ColumnText(columns.get(), 0));
  if (stepped != SQLITE_DONE) return std::nullopt;
  return schema;
}

// The SELECT of kColumns from a file with these columns: a column that an older release did not
// have (or a newer one dropped) reads as empty.
std::string SelectOf(const std::set<std::string>& present) {
  std::string select = "SELECT ";
  for (const Column& column : kColumns) {
    if (select.size() > 7) select += ", ";
    select += present.count(std::string(column.name)) ? column.name : std::string_view("NULL");
  }
  return select + " FROM records";
}

void BindText(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void BindRecord(sqlite3_stmt* statement, const Record& record) {
  auto optional_text = [&](int index, const std::optional<std::string>& text) {
    if (text)
      BindText(statement, index, *text);
    else
      sqlite3_bind_null(statement, index);
  };
  BindText(statement, 1, record.started);
  BindText(statement, 2, record.ended);
  BindText(statement, 3, record.frontend);
  BindText(statement, 4, record.version);
  BindText(statement, 5, record.address);
  sqlite3_bind_int(statement, 6, record.port);
  BindText(statement, 7, record.target);
  BindText(statement, 8, record.image);
  sqlite3_bind_int64(statement, 9, record.size);
  BindText(statement, 10, record.sha256);
  BindText(statement, 11, record.outcome);
  optional_text(12, record.message);
  optional_text(13, record.detail);
  sqlite3_bind_int(statement, 14, record.attempts);
  sqlite3_bind_double(statement, 15, record.upload_seconds);
  sqlite3_bind_int(statement, 16, record.restart_requested ? 1 : 0);
  sqlite3_bind_int(statement, 17, record.restarted ? 1 : 0);
  if (record.returned)
    sqlite3_bind_int(statement, 18, *record.returned ? 1 : 0);
  else
    sqlite3_bind_null(statement, 18);
  if (record.return_seconds)
    sqlite3_bind_double(statement, 19, *record.return_seconds);
  else
    sqlite3_bind_null(statement, 19);
  optional_text(20, record.cause);
  optional_text(21, record.cause_values);
}

// A row of a SELECT of kColumns, into `record` (assigned, so that its strings' room is reused).
void ReadRecord(sqlite3_stmt* statement, Record& record) {
  auto text = [&](int index, std::string& into) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
    if (bytes == nullptr)
      into.clear();
    else
      into.assign(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
  };
  auto is_null = [&](int index) { return sqlite3_column_type(statement, index) == SQLITE_NULL; };
  auto optional = [&](int index, std::optional<std::string>& into) {
    if (is_null(index)) {
      into.reset();
      return;
    }
    if (!into) into.emplace();
    text(index, *into);
  };
  text(0, record.started);
  text(1, record.ended);
  text(2, record.frontend);
  text(3, record.version);
  text(4, record.address);
  record.port = sqlite3_column_int(statement, 5);
  text(6, record.target);
  text(7, record.image);
  record.size = sqlite3_column_int64(statement, 8);
  text(9, record.sha256);
  text(10, record.outcome);
  optional(11, record.message);
  optional(12, record.detail);
  record.attempts = sqlite3_column_int(statement, 13);
  record.upload_seconds = sqlite3_column_double(statement, 14);
  record.restart_requested = sqlite3_column_int(statement, 15) != 0;
  record.restarted = sqlite3_column_int(statement, 16) != 0;
  record.returned.reset();
  if (!is_null(17)) record.returned = sqlite3_column_int(statement, 17) != 0;
  record.return_seconds.reset();
  if (!is_null(18)) record.return_seconds = sqlite3_column_double(statement, 18);
  optional(19, record.cause);
  optional(20, record.cause_values);
}

bool IsSha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string Lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

}  // namespace

Record RecordOf(const upgrade::FleetDevice& device, const upgrade::ImageInfo& image,
                const std::string& image_name, const upgrade::DeviceRecord& record,
                const std::string& frontend) {
  Record out;
  out.started = upgrade::IsoTime(record.started);
  out.ended = upgrade::IsoTime(record.ended);
  out.frontend = frontend;
  out.version = std::string(remote_upgrade::kVersion);
  out.address = device.address;
  out.port = net::ParsePort(device.port).value_or(0);
  out.target = upgrade::TargetName(device.target);
  out.image = image_name;
  out.size = image.size;
  out.sha256 = net::ToHex(image.sha256);
  out.outcome = std::string(upgrade::OutcomeName(record.outcome));
  if (!record.message.empty()) out.message = record.message;
  if (!record.detail.empty()) out.detail = record.detail;
  if (record.failure) {
    const upgrade::FailureCode code = upgrade::CodeOf(*record.failure);
    out.cause = code.cause;
    out.cause_values = code.values;
  }
  out.attempts = record.attempts;
  out.upload_seconds = record.upload_seconds;
  out.restart_requested = record.restart_requested;
  out.restarted = record.restarted;
  out.returned = record.returned;
  if (record.returned == true) out.return_seconds = record.return_seconds;
  return out;
}

std::filesystem::path DefaultFile() {
  if (auto chosen = net::PathFromEnvironment("REMOTE_UPGRADE_HISTORY")) return *chosen;
  if (auto folder = net::UserDataFolder()) return *folder / "history.sqlite3";
  return {};
}

HistoryFile WhichHistoryFile(const std::filesystem::path& path, const std::filesystem::path& file) {
  if (file.empty()) return HistoryFile::kNone;
  if (upgrade::SameFile(path, file)) return HistoryFile::kItself;
  for (const char* companion : {"-wal", "-shm", "-journal"}) {
    std::filesystem::path beside = file;
    beside += companion;
    if (upgrade::SameFile(path, beside)) return HistoryFile::kCompanion;
  }
  return HistoryFile::kNone;
}

struct Store::Impl {
  std::string name;  // the file, for messages
  Database db;       // none: a missing file, read as an empty history
  bool has_records = false;
  std::string select;  // of kColumns, as this file has them
  Statement insert;    // a writer's only
  Statement update;
  std::mutex mutex;                           // one statement at a time on the connection
  std::optional<std::int64_t> pages_allowed;  // SQLite's own limit, before LimitPages
  // When the call in progress stops waiting for a busy database: the busy handler's.
  Clock::time_point deadline;

  std::string Failed(std::string_view what) const {
    return name + ": " + std::string(what) + ": " + sqlite3_errmsg(db.get());
  }
  bool Busy() const { return IsBusy(sqlite3_extended_errcode(db.get())); }
  Store::Trouble TroubleNow() const {
    return Busy()   ? Store::Trouble::kBusy
           : Full() ? Store::Trouble::kFull
                    : Store::Trouble::kUnusable;
  }
  // No room for what was written, or the disk failed to take it: room may come back.
  bool Full() const {
    const int code = sqlite3_extended_errcode(db.get());
    return (code & 0xFF) == SQLITE_FULL || code == SQLITE_IOERR_WRITE ||
           code == SQLITE_IOERR_FSYNC || code == SQLITE_IOERR_SHMSIZE;
  }
  // Every call that may wait for another program starts its own wait of the busy timeout.
  void WaitAtMostBusyTimeout() { deadline = Clock::now() + kBusyTimeout; }

  // Opens the file with `flags`; false and `error` when it cannot.
  bool Connect(const std::filesystem::path& file, int flags, std::string& error) {
    // SQLite takes UTF-8 on every system; on Linux these are the path's own bytes unchanged.
    const std::u8string path = file.u8string();
    sqlite3* opened = nullptr;
    const int result = sqlite3_open_v2(reinterpret_cast<const char*>(path.c_str()), &opened,
                                       flags | SQLITE_OPEN_NOMUTEX, nullptr);
    db.reset(opened);  // closed on every way out, even when the open failed
    if (result != SQLITE_OK) {
      error = opened != nullptr ? Failed("cannot open") : name + ": cannot open: out of memory";
      return false;
    }
    sqlite3_extended_result_codes(opened, 1);
    sqlite3_busy_handler(opened, WaitWhileBusy, &deadline);
    return true;
  }

  // The file's schema, or nothing and `error`: a file that is not even a database is named as
  // not ours, like any other.
  std::optional<Schema> Look(std::string& error) const {
    std::optional<Schema> schema = ReadSchema(db.get());
    if (!schema) {
      error = (sqlite3_extended_errcode(db.get()) & 0xFF) == SQLITE_NOTADB
                  ? NotOurs("not a SQLite database")
                  : Failed("cannot read");
      return std::nullopt;
    }
    if (std::string why = schema->NotOurs(); !why.empty()) {
      error = NotOurs(why);
      return std::nullopt;
    }
    return schema;
  }

  std::string NotOurs(const std::string& why) const {
    return name + ": not an upgrade history (" + why + "); it is left as it is";
  }
  std::string TooNew(int version) const {
    return name + ": made by a newer release of this program (history version " +
           std::to_string(version) + ", this one knows up to " + std::to_string(kSchemaVersion) +
           "); it is left as it is";
  }
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

std::unique_ptr<Store> Store::Open(const std::filesystem::path& file, std::string& error) {
  Trouble trouble = Trouble::kNone;
  return Open(file, error, trouble);
}

std::unique_ptr<Store> Store::Open(const std::filesystem::path& file, std::string& error,
                                   Trouble& trouble) {
  trouble = Trouble::kUnusable;
  auto impl = std::make_unique<Impl>();
  impl->name = net::PathToUtf8(file);
  if (file.empty()) {
    error = "no history file (no folder for a user's data was found)";
    return nullptr;
  }
  if (file.has_parent_path()) {
    std::error_code failure;
    std::filesystem::create_directories(file.parent_path(), failure);
    if (failure) {
      error = impl->name + ": cannot create its folder: " + failure.message();
      if (failure == std::errc::no_space_on_device) trouble = Trouble::kFull;
      return nullptr;
    }
  }
  if (!impl->Connect(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error)) return nullptr;
  sqlite3* db = impl->db.get();
  impl->WaitAtMostBusyTimeout();  // one wait for the whole open
  auto failed = [&](std::string_view what) {
    error = impl->Failed(what);
    trouble = impl->TroubleNow();
    return nullptr;
  };

  // Whether the file is ours, and of a release we know, is decided before anything in it
  // changes: another program's database, or a newer release's history, stays as it was.
  std::optional<Schema> schema = impl->Look(error);
  if (!schema) {
    trouble = impl->TroubleNow();
    return nullptr;
  }
  if (schema->version > kSchemaVersion) {
    error = impl->TooNew(schema->version);
    return nullptr;
  }

  // The write-ahead log lets a window and a command line write at once and keeps every
  // committed record through a crash; NORMAL skips the sync at each commit, which the log makes
  // safe (a power cut may lose the last records, never corrupt the file).
  std::string mode;
  if (const Statement current = Prepare(db, "PRAGMA journal_mode");
      current && sqlite3_step(current.get()) == SQLITE_ROW) {
    mode = ColumnText(current.get(), 0);
  }
  if (mode != "wal" && !SwitchToWal(db, impl->deadline, mode)) {
    if (!mode.empty() && mode != "wal") {
      error = impl->name + ": cannot use a write-ahead log (the journal stays " + mode + ")";
      return nullptr;
    }
    return failed("cannot open");
  }
  if (!Execute(db, "PRAGMA synchronous=NORMAL")) return failed("cannot open");

  if (schema->version < kSchemaVersion) {
    // Another program may be bringing it up to date at this moment: what the file holds counts
    // as read only inside the write transaction.
    if (!Execute(db, "BEGIN IMMEDIATE")) return failed("cannot bring it up to date");
    schema = impl->Look(error);
    if (schema && schema->version > kSchemaVersion) {
      error = impl->TooNew(schema->version);
      schema.reset();
    }
    if (!schema) {
      trouble = impl->TroubleNow();
      Execute(db, "ROLLBACK");
      return nullptr;
    }
    bool done = true;
    for (int step = schema->version; done && step < kSchemaVersion; ++step)
      done = Execute(db, std::string(kMigrations[static_cast<std::size_t>(step)]));
    done = done && Execute(db, "PRAGMA user_version = " + std::to_string(kSchemaVersion));
    done = done && Execute(db, "COMMIT");
    if (!done) {
      failed("cannot bring it up to date");
      Execute(db, "ROLLBACK");
      return nullptr;
    }
  }

  std::string columns;
  std::string values;
  std::string assignments;
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    const std::string separator = i == 0 ? "" : ", ";
    const std::string parameter = "?" + std::to_string(i + 1);
    columns += separator + std::string(kColumns[i].name);
    values += separator + parameter;
    assignments += separator + std::string(kColumns[i].name) + " = " + parameter;
  }
  impl->insert = Prepare(db, "INSERT INTO records (" + columns + ") VALUES (" + values + ")");
  impl->update = Prepare(db, "UPDATE records SET " + assignments + " WHERE rowid = ?" +
                                 std::to_string(kColumns.size() + 1));
  if (!impl->insert || !impl->update) return failed("cannot read");
  std::set<std::string> all;
  for (const Column& column : kColumns) all.emplace(column.name);
  impl->select = SelectOf(all);
  impl->has_records = true;
  trouble = Trouble::kNone;
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

std::unique_ptr<Store> Store::OpenReadOnly(const std::filesystem::path& file, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->name = net::PathToUtf8(file);
  if (file.empty()) {
    error = "no history file (no folder for a user's data was found)";
    return nullptr;
  }
  std::error_code failure;
  if (!std::filesystem::exists(file, failure)) {
    if (failure) {
      error = impl->name + ": cannot read: " + failure.message();
      return nullptr;
    }
    return std::unique_ptr<Store>(new Store(std::move(impl)));  // no history yet: an empty one
  }
  // Read-only all through: SQLite neither creates the file, nor switches its journal, nor
  // writes it, whatever is asked of this connection.
  if (!impl->Connect(file, SQLITE_OPEN_READONLY, error)) return nullptr;
  impl->WaitAtMostBusyTimeout();
  const std::optional<Schema> schema = impl->Look(error);
  if (!schema) return nullptr;
  impl->has_records = !schema->columns.empty();
  impl->select = SelectOf(schema->columns);
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

bool Store::Add(const Record& record, std::string& error) {
  std::optional<std::int64_t> row;
  Trouble trouble = Trouble::kNone;
  return Put(row, record, error, trouble);
}

void Store::LimitPages(std::optional<std::int64_t> pages) {
  const std::lock_guard lock(impl_->mutex);
  sqlite3* db = impl_->db.get();
  if (db == nullptr) return;
  if (!impl_->pages_allowed) {
    Statement read = Prepare(db, "PRAGMA max_page_count");
    if (read && sqlite3_step(read.get()) == SQLITE_ROW)
      impl_->pages_allowed = sqlite3_column_int64(read.get(), 0);
  }
  const std::int64_t limit = pages ? std::max<std::int64_t>(*pages, 1) : *impl_->pages_allowed;
  Execute(db, "PRAGMA max_page_count = " + std::to_string(limit));
}

bool Store::Put(std::optional<std::int64_t>& row, const Record& record, std::string& error,
                Trouble& trouble) {
  trouble = Trouble::kNone;
  const std::lock_guard lock(impl_->mutex);
  if (!impl_->insert) {
    error = impl_->name + ": cannot write a record: opened for reading only";
    return false;
  }
  sqlite3* db = impl_->db.get();
  impl_->WaitAtMostBusyTimeout();
  // Outside a transaction of ours, each statement is a transaction of its own.
  auto step = [&](sqlite3_stmt* statement) {
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    if (!done) {
      error = impl_->Failed("cannot write a record");
      trouble = impl_->TroubleNow();
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return done;
  };
  if (row) {
    sqlite3_stmt* update = impl_->update.get();
    BindRecord(update, record);
    sqlite3_bind_int64(update, static_cast<int>(kColumns.size() + 1), *row);
    if (!step(update)) return false;
    if (sqlite3_changes(db) > 0) return true;
    // The row is gone (removed by hand): the record is written anew rather than lost.
  }
  sqlite3_stmt* insert = impl_->insert.get();
  BindRecord(insert, record);
  if (!step(insert)) return false;
  row = sqlite3_last_insert_rowid(db);
  return true;
}

std::optional<std::vector<Record>> Store::Query(const Filter& filter, std::string& error) {
  std::vector<Record> records;
  if (!Query(
          filter,
          [&](const Record& record) {
            records.push_back(record);
            return true;
          },
          error))
    return std::nullopt;
  return records;
}

bool Store::Query(const Filter& filter, const std::function<bool(const Record&)>& each,
                  std::string& error) {
  std::string where;
  std::vector<std::variant<std::string, std::int64_t>> values;
  // "?N" for a new value, so that one value may be named more than once.
  auto value = [&](std::variant<std::string, std::int64_t> bound) {
    values.push_back(std::move(bound));
    std::string name = "?";
    name += std::to_string(values.size());  // not "?" + ...: GCC 12 warns wrongly of that
    return name;
  };
  auto require = [&](std::string_view condition) {
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
  };
  if (filter.address) require("address = " + value(*filter.address));
  if (filter.port) require("port = " + value(std::int64_t{*filter.port}));
  if (filter.image) {
    if (IsSha256(*filter.image)) {
      require("sha256 = " + value(Lowercase(*filter.image)));
    } else {
      // The name as given, or the last part of a path given with folders on either system.
      const std::string name = value(*filter.image);
      require("(image = " + name + " OR (substr(image, -length(" + name + ")) = " + name +
              " AND substr(image, -length(" + name + ") - 1, 1) IN ('/', '\\')))");
    }
  }
  // The times are all written alike, so that text order is time order, and a date alone sorts
  // before every time of its day.
  if (filter.since) require("started >= " + value(*filter.since));
  if (filter.until) require("started <= " + value(*filter.until));
  // Each device's latest record is its first in this order: the outcomes and the limit can
  // only be applied once it is known, as the rows come.
  const bool latest = filter.latest;
  if (latest) require(kContacted);
  if (!latest && !filter.outcomes.empty()) {
    std::string list;
    for (const std::string& outcome : filter.outcomes)
      list += (list.empty() ? "" : ", ") + value(outcome);
    require("outcome IN (" + list + ")");
  }
  std::string sql = impl_->select + where + std::string(kNewestFirst);
  if (!latest && filter.limit) sql += " LIMIT " + value(std::int64_t{*filter.limit});

  const std::lock_guard lock(impl_->mutex);
  if (!impl_->has_records) return true;  // no history yet
  impl_->WaitAtMostBusyTimeout();
  const Statement select = Prepare(impl_->db.get(), sql);
  if (!select) {
    error = impl_->Failed("cannot read");
    return false;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    if (const auto* text = std::get_if<std::string>(&values[i]))
      BindText(select.get(), index, *text);
    else
      sqlite3_bind_int64(select.get(), index, std::get<std::int64_t>(values[i]));
  }
  std::unordered_set<std::string> seen;  // the devices whose latest record has come
  std::string device;
  int kept = 0;
  Record record;  // one for every row: its strings keep their room
  int stepped = SQLITE_ROW;
  while ((stepped = sqlite3_step(select.get())) == SQLITE_ROW) {
    ReadRecord(select.get(), record);
    if (latest) {
      device = record.address;
      device += '\0';
      device += std::to_string(record.port);
      device += '\0';
      device += record.target;
      if (!seen.insert(device).second) continue;
      if (!filter.outcomes.empty() && std::find(filter.outcomes.begin(), filter.outcomes.end(),
                                                record.outcome) == filter.outcomes.end())
        continue;
      if (filter.limit && kept >= *filter.limit) return true;
      ++kept;
    }
    if (!each(record)) return true;
  }
  if (stepped != SQLITE_DONE) {
    error = impl_->Failed("cannot read");
    return false;
  }
  return true;
}

std::optional<std::vector<std::optional<Record>>> Store::Latest(
    const std::vector<DeviceKey>& devices, std::string& error) {
  std::vector<std::optional<Record>> latest(devices.size());
  const std::lock_guard lock(impl_->mutex);
  if (!impl_->has_records) return latest;  // no history yet
  impl_->WaitAtMostBusyTimeout();
  // One device's own records, walked newest first in its index: a handful of rows each,
  // however long the history.
  const Statement select = Prepare(
      impl_->db.get(), impl_->select + " WHERE address = ?1 AND port = ?2 AND target = ?3 AND " +
                           std::string(kContacted) + std::string(kNewestFirst) + " LIMIT 1");
  if (!select) {
    error = impl_->Failed("cannot read");
    return std::nullopt;
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    sqlite3_reset(select.get());
    BindText(select.get(), 1, devices[i].address);
    sqlite3_bind_int(select.get(), 2, devices[i].port);
    BindText(select.get(), 3, devices[i].target);
    const int stepped = sqlite3_step(select.get());
    if (stepped == SQLITE_ROW) {
      ReadRecord(select.get(), latest[i].emplace());
    } else if (stepped != SQLITE_DONE) {
      error = impl_->Failed("cannot read");
      return std::nullopt;
    }
  }
  return latest;
}

bool Store::EachOfDevices(const std::vector<DeviceKey>& devices,
                          const std::function<bool(std::size_t, const Record&)>& each,
                          std::string& error) {
  const std::lock_guard lock(impl_->mutex);
  if (!impl_->has_records) return true;  // no history yet
  impl_->WaitAtMostBusyTimeout();
  // One device's own records in its index, newest first, read only as far as `each` asks.
  const Statement select = Prepare(
      impl_->db.get(), impl_->select + " WHERE address = ?1 AND port = ?2 AND target = ?3 AND " +
                           std::string(kContacted) + std::string(kNewestFirst));
  if (!select) {
    error = impl_->Failed("cannot read");
    return false;
  }
  Record record;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    sqlite3_reset(select.get());
    BindText(select.get(), 1, devices[i].address);
    sqlite3_bind_int(select.get(), 2, devices[i].port);
    BindText(select.get(), 3, devices[i].target);
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(select.get())) == SQLITE_ROW) {
      ReadRecord(select.get(), record);
      if (!each(i, record)) {
        stepped = SQLITE_DONE;
        break;
      }
    }
    if (stepped != SQLITE_DONE) {
      error = impl_->Failed("cannot read");
      return false;
    }
  }
  return true;
}

}  // namespace history
