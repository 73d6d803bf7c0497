// The only place that speaks SQL. Every value goes in as a bound parameter, never as text pasted
// into a statement.
#include "history/history.h"

#include <sqlite3.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <system_error>
#include <variant>

#include "net/sha256.h"
#include "net/socket.h"
#include "net/user_files.h"
#include "net/utf8_text.h"
#include "remote_upgrade_version.h"
#include "upgrade/fleet_report.h"
#include "upgrade/text_formats.h"

namespace history {
namespace {

// A busy database (another program writing) is waited for this long. Only the Recorder's thread
// and a query ever wait, never an upgrade.
constexpr int kBusyTimeoutMs = 3000;

// The columns in the order every statement here names them.
constexpr std::string_view kColumns =
    "started, ended, frontend, version, address, port, target, image, size, sha256, outcome, "
    "message, detail, attempts, upload_seconds, restart_requested, restarted";

// Step n brings the schema from version n to n + 1. A step once released never changes: a
// database made by any release of this program is brought up to date by the steps after its
// own version.
constexpr std::array<std::string_view, 2> kMigrations = {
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
};
constexpr int kSchemaVersion = static_cast<int>(kMigrations.size());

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

// The switch takes the database to itself for a moment, and SQLite does not wait for that the
// way it waits for a write: two programs making a new history at once must try again.
bool SwitchToWal(sqlite3* db) {
  for (int waited = 0;; waited += 10) {
    const int result = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) return true;
    if ((result & 0xFF) != SQLITE_BUSY || waited >= kBusyTimeoutMs) return false;
    sqlite3_sleep(10);
  }
}

std::optional<int> UserVersion(sqlite3* db) {
  const Statement statement = Prepare(db, "PRAGMA user_version");
  if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int(statement.get(), 0);
}

void BindText(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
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
  auto optional = [&](int index, std::optional<std::string>& into) {
    if (sqlite3_column_type(statement, index) == SQLITE_NULL) {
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
}

bool IsSha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string Lowercase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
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
  out.attempts = record.attempts;
  out.upload_seconds = record.upload_seconds;
  out.restart_requested = record.restart_requested;
  out.restarted = record.restarted;
  return out;
}

std::filesystem::path DefaultFile() {
  if (auto chosen = net::PathFromEnvironment("REMOTE_UPGRADE_HISTORY")) return *chosen;
  if (auto folder = net::UserDataFolder()) return *folder / "history.sqlite3";
  return {};
}

struct Store::Impl {
  std::string name;  // the file, for messages
  Database db;
  Statement insert;
  std::mutex mutex;  // one statement at a time on the connection

  std::string Failed(std::string_view what) const {
    return name + ": " + std::string(what) + ": " + sqlite3_errmsg(db.get());
  }
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

std::unique_ptr<Store> Store::Open(const std::filesystem::path& file, std::string& error) {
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
      return nullptr;
    }
  }
  // SQLite takes UTF-8 on every system; on Linux these are the path's own bytes unchanged.
  const std::u8string path = file.u8string();
  sqlite3* db = nullptr;
  const int opened =
      sqlite3_open_v2(reinterpret_cast<const char*>(path.c_str()), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  impl->db.reset(db);  // closed on every way out, even when the open failed
  if (opened != SQLITE_OK) {
    error =
        db != nullptr ? impl->Failed("cannot open") : impl->name + ": cannot open: out of memory";
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);

  // The write-ahead log lets a window and a command line write at once and keeps every
  // committed record through a crash; NORMAL skips the sync at each commit, which the log makes
  // safe (a power cut may lose the last records, never corrupt the file).
  if (!SwitchToWal(db)) {
    error = impl->Failed("cannot open");
    return nullptr;
  }
  if (!Execute(db, "PRAGMA synchronous=NORMAL")) {
    error = impl->Failed("cannot open");
    return nullptr;
  }

  auto too_new = [&](int version) {
    error = impl->name + ": made by a newer release of this program (history version " +
            std::to_string(version) + ", this one knows up to " + std::to_string(kSchemaVersion) +
            "); it is left as it is";
    return nullptr;
  };
  const std::optional<int> version = UserVersion(db);
  if (!version) {
    error = impl->Failed("cannot read");
    return nullptr;
  }
  if (*version > kSchemaVersion) return too_new(*version);
  if (*version < kSchemaVersion) {
    // Another program may be bringing it up to date at this moment: the version counts as read
    // only inside the write transaction.
    if (!Execute(db, "BEGIN IMMEDIATE")) {
      error = impl->Failed("cannot bring it up to date");
      return nullptr;
    }
    const std::optional<int> current = UserVersion(db);
    bool done = current.has_value();
    if (done && *current > kSchemaVersion) {
      Execute(db, "ROLLBACK");
      return too_new(*current);
    }
    for (int step = current.value_or(0); done && step < kSchemaVersion; ++step)
      done = Execute(db, std::string(kMigrations[static_cast<std::size_t>(step)]));
    done = done && Execute(db, "PRAGMA user_version = " + std::to_string(kSchemaVersion));
    done = done && Execute(db, "COMMIT");
    if (!done) {
      error = impl->Failed("cannot bring it up to date");
      Execute(db, "ROLLBACK");
      return nullptr;
    }
  }

  impl->insert = Prepare(db, "INSERT INTO records (" + std::string(kColumns) +
                                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                                 "?13, ?14, ?15, ?16, ?17)");
  if (!impl->insert) {
    error = impl->Failed("cannot read");
    return nullptr;
  }
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

bool Store::Add(const Record& record, std::string& error) {
  const std::lock_guard lock(impl_->mutex);
  sqlite3_stmt* insert = impl_->insert.get();
  sqlite3_reset(insert);
  BindText(insert, 1, record.started);
  BindText(insert, 2, record.ended);
  BindText(insert, 3, record.frontend);
  BindText(insert, 4, record.version);
  BindText(insert, 5, record.address);
  sqlite3_bind_int(insert, 6, record.port);
  BindText(insert, 7, record.target);
  BindText(insert, 8, record.image);
  sqlite3_bind_int64(insert, 9, record.size);
  BindText(insert, 10, record.sha256);
  BindText(insert, 11, record.outcome);
  if (record.message)
    BindText(insert, 12, *record.message);
  else
    sqlite3_bind_null(insert, 12);
  if (record.detail)
    BindText(insert, 13, *record.detail);
  else
    sqlite3_bind_null(insert, 13);
  sqlite3_bind_int(insert, 14, record.attempts);
  sqlite3_bind_double(insert, 15, record.upload_seconds);
  sqlite3_bind_int(insert, 16, record.restart_requested ? 1 : 0);
  sqlite3_bind_int(insert, 17, record.restarted ? 1 : 0);
  // Outside a transaction of ours, the insert is a transaction of its own.
  const bool added = sqlite3_step(insert) == SQLITE_DONE;
  if (!added) error = impl_->Failed("cannot write a record");
  sqlite3_reset(insert);
  sqlite3_clear_bindings(insert);
  return added;
}

std::optional<std::vector<Record>> Store::Query(const Filter& filter, std::string& error) {
  std::vector<Record> records;
  if (!Query(
          filter, [&](const Record& record) { records.push_back(record); }, error))
    return std::nullopt;
  return records;
}

bool Store::Query(const Filter& filter, const std::function<void(const Record&)>& each,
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
  auto require = [&](const std::string& condition) {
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
  if (!filter.outcomes.empty()) {
    std::string list;
    for (const std::string& outcome : filter.outcomes)
      list += (list.empty() ? "" : ", ") + value(outcome);
    require("outcome IN (" + list + ")");
  }
  // The times are all written alike, so that text order is time order, and a date alone sorts
  // before every time of its day.
  if (filter.since) require("started >= " + value(*filter.since));
  std::string sql = "SELECT " + std::string(kColumns) + " FROM records" + where +
                    " ORDER BY started DESC, rowid DESC";
  if (filter.limit) sql += " LIMIT " + value(std::int64_t{*filter.limit});

  const std::lock_guard lock(impl_->mutex);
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
  Record record;  // one for every row: its strings keep their room
  int stepped = SQLITE_ROW;
  while ((stepped = sqlite3_step(select.get())) == SQLITE_ROW) {
    ReadRecord(select.get(), record);
    each(record);
  }
  if (stepped != SQLITE_DONE) {
    error = impl_->Failed("cannot read");
    return false;
  }
  return true;
}

std::optional<std::map<std::string, Record>> Store::Latest(const std::string& sha256,
                                                           std::string& error) {
  const std::lock_guard lock(impl_->mutex);
  const Statement select =
      Prepare(impl_->db.get(), "SELECT " + std::string(kColumns) +
                                   " FROM records WHERE sha256 = ?1 AND outcome <> 'skipped'"
                                   " ORDER BY ended, rowid");
  if (!select) {
    error = impl_->Failed("cannot read");
    return std::nullopt;
  }
  BindText(select.get(), 1, Lowercase(sha256));
  std::map<std::string, Record> latest;
  int stepped = SQLITE_ROW;
  while ((stepped = sqlite3_step(select.get())) == SQLITE_ROW) {
    Record record;
    ReadRecord(select.get(), record);
    std::string device = record.address + ":" + std::to_string(record.port);
    latest.insert_or_assign(std::move(device), std::move(record));
  }
  if (stepped != SQLITE_DONE) {
    error = impl_->Failed("cannot read");
    return std::nullopt;
  }
  return latest;
}

bool RunsImage(const Record& latest, std::string_view sha256) {
  return (latest.outcome == "upgraded" || latest.outcome == "restarted") &&
         Lowercase(latest.sha256) == Lowercase(std::string(sha256));
}

std::unique_ptr<Store> Store::OpenReadOnly(const std::filesystem::path& file, std::string& error) {
  return Open(file, error);
}

std::optional<std::vector<std::optional<Record>>> Store::Latest(
    const std::vector<DeviceKey>& devices, std::string& error) {
  std::vector<std::optional<Record>> found(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    Filter filter;
    filter.address = devices[i].address;
    filter.port = devices[i].port;
    bool ok = Query(
        filter,
        [&](const Record& record) {
          if (!found[i] && record.target == devices[i].target && record.outcome != "skipped")
            found[i] = record;
        },
        error);
    if (!ok) return std::nullopt;
  }
  return found;
}

}  // namespace history
