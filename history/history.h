// The upgrade history: every device attempt from every front end, kept in a SQLite database
// per user, queried from the command line, and used to leave out what is already done.
// Nothing here ever fails an upgrade: a history that cannot be opened or written is said once
// and the upgrade goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "upgrade/fleet_batch.h"

namespace history {

// How long a program about to end waits for its records when another program holds the
// history (Recorder::Flush()): long enough for another writer's ordinary transaction, short
// enough that nobody mistakes the program for hung. What is still queued then goes to the
// Recorder's own bounded drain.
inline constexpr std::chrono::milliseconds kFlushLimit{10'000};
// The longest pause between two tries at a full disk: space freed is used within it.
inline constexpr std::chrono::milliseconds kFullRetryLongest{2'000};

// One device attempt. The field names are the history's contract (`history --json`, `--csv`);
// a password is never among them.
struct Record {
  std::string started;   // UTC, ISO 8601 with milliseconds: "2026-01-05T09:14:03.120Z"
  std::string ended;     // the same
  std::string frontend;  // "cli", "window", "batch-window"
  std::string version;   // the tool's release, "1.1.0"
  std::string address;   // dotted IPv4
  int port = 0;
  std::string target;  // "ipc" or "dsp"
  std::string image;   // the file's name as the user gave it (UTF-8)
  std::int64_t size = 0;
  std::string sha256;                  // 64 lowercase hex digits
  std::string outcome;                 // the report's words: "upgraded", "failed", "skipped", ...
  std::optional<std::string> message;  // the failed step's text
  std::optional<std::string> detail;   // where and what happened
  int attempts = 0;
  double upload_seconds = 0;
  bool restart_requested = false;
  bool restarted = false;
  // Whether the device came back after its restart; empty when that was not checked.
  std::optional<bool> returned;
  // How long it took to come back; empty unless it did.
  std::optional<double> return_seconds;
  // The failure's code (upgrade::FailureCode), from which it is said in any language; empty in
  // records of releases before it and of records without a failure.
  std::optional<std::string> cause;
  std::optional<std::string> cause_values;

  friend bool operator==(const Record&, const Record&) = default;
};

// The record of one device of a batch, once it has its final record (`returned` and
// `return_seconds` empty: the batch does not check them).
Record RecordOf(const upgrade::FleetDevice& device, const upgrade::ImageInfo& image,
                const std::string& image_name, const upgrade::DeviceRecord& record,
                const std::string& frontend);

// The file every program uses: REMOTE_UPGRADE_HISTORY when set and not empty, else
// $XDG_DATA_HOME/remote-upgrade/history.sqlite3 (~/.local/share/... when unset) on Linux and
// %LOCALAPPDATA%\Remote Upgrade\history.sqlite3 on Windows; empty when none can be found.
std::filesystem::path DefaultFile();

// Which of the history's files `path` names, under any name: the history `file` itself, or one
// that SQLite keeps beside it while it is in use (its write-ahead log, shared memory, rollback
// journal). A report or an export written over either loses the history or the report.
enum class HistoryFile { kNone, kItself, kCompanion };
HistoryFile WhichHistoryFile(const std::filesystem::path& path, const std::filesystem::path& file);

// A device as the history tells devices apart: the same address and port with another target
// is another device.
struct DeviceKey {
  std::string address;
  int port = 0;
  std::string target;  // "ipc" or "dsp"

  friend auto operator<=>(const DeviceKey&, const DeviceKey&) = default;
};

struct Filter {
  std::optional<std::string> address;
  std::optional<int> port;
  // A file name (matched against `image` as given, or its last path component) or a SHA-256.
  std::optional<std::string> image;
  std::vector<std::string> outcomes;  // any of these; all when empty
  std::optional<std::string> since;   // "2026-01-05" or a full time: started at or after
  std::optional<std::string> until;   // a full time: started at or before
  std::optional<int> limit;
  // Each device's latest record only (Store::Latest's meaning), of those that pass the device,
  // image and time filters; the outcomes and the limit then apply to what is left.
  bool latest = false;
};

// The database. Each record is written in a transaction of its own; two programs may write at
// once (write-ahead log and a busy timeout). A wait for another program's hold on the database
// lasts at most the busy timeout, 3 s, in all, whatever the call.
class Store {
 public:
  // For writers: opens the file, creating it and its folder, and brings its schema up to date;
  // nothing and `error` (naming the file and what failed) when it cannot. A file that is not an
  // upgrade history, or one made by a newer release, is refused before anything in it changes.
  static std::unique_ptr<Store> Open(const std::filesystem::path& file, std::string& error);
  enum class Trouble;
  // The same, and `trouble` says why it failed: another program held the database for longer
  // than the busy timeout, or the disk is full (trying again later may well succeed, where a
  // file that cannot be used will not).
  static std::unique_ptr<Store> Open(const std::filesystem::path& file, std::string& error,
                                     Trouble& trouble);
  // For readers: never creates, changes or migrates anything. A missing file is an empty
  // history; one of an older or newer release is read as it is (a field it lacks is empty); a
  // file that is not an upgrade history is refused, naming it.
  static std::unique_ptr<Store> OpenReadOnly(const std::filesystem::path& file, std::string& error);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool Add(const Record& record, std::string& error);
  // Why an open or a write failed, for a writer that decides whether to try again.
  enum class Trouble {
    kNone,
    kBusy,      // another program held the database longer than the busy timeout
    kFull,      // the disk (or the database's size limit) is full, or writing to it failed
    kUnusable,  // anything else: the file will not take records
  };
  // Writes `record` over the one in `row`, or when `row` is empty (or that row is gone) as a
  // new record, whose row `row` then holds. False and `error` when it cannot; `trouble` then
  // says why.
  bool Put(std::optional<std::int64_t>& row, const Record& record, std::string& error,
           Trouble& trouble);
  // The database may grow to at most `pages` pages (never fewer than it has now), as on a full
  // disk; nothing lifts the limit again. For tests of what a full disk does to a writer.
  void LimitPages(std::optional<std::int64_t> pages);

  // Newest first (by `started`; of two that started at once, the one written later first).
  std::optional<std::vector<Record>> Query(const Filter& filter, std::string& error);
  // The same records, each handed to `each` in turn and not kept: for a long history read once
  // (the record passed is reused for the next one). `each` returns false to stop the query
  // there. False, and `error`, when the history cannot be read.
  bool Query(const Filter& filter, const std::function<bool(const Record&)>& each,
             std::string& error);

  // Per key, in the same order, its latest record; nothing where the history has none. A
  // device's latest record is the one that started last (of two that started at once, the one
  // written later), leaving out the "skipped" ones: a device left out was never contacted, so
  // such a record says nothing new of it.
  std::optional<std::vector<std::optional<Record>>> Latest(const std::vector<DeviceKey>& devices,
                                                           std::string& error);
  // Per key, its own records newest first ("skipped" ones left out), each handed to `each` with
  // the key's place in `devices` until `each` returns false for that key. False, and `error`,
  // when the history cannot be read.
  bool EachOfDevices(const std::vector<DeviceKey>& devices,
                     const std::function<bool(std::size_t, const Record&)>& each,
                     std::string& error);

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct RecorderOptions {
  // Told once when writing works again after a full disk that `warn` said; empty: `warn` is.
  std::function<void(const std::string&)> recovered;
  // Called on the writing thread with the open database before each write: a test makes the
  // disk full, and lets it have room again, at a moment of its choosing.
  std::function<void(Store&)> before_write;
  // Opens the database for writing; empty: Store::Open. A test stands a full disk in here.
  std::function<std::unique_ptr<Store>(const std::filesystem::path&, std::string&, Store::Trouble&)>
      open;
};

// Writes records on a thread of its own, so that an upgrade never waits for the database (a
// busy or slow disk, another program holding the lock). A busy database is waited out, the
// records queued meanwhile; a history that cannot be used (it cannot be opened, is corrupt,
// not an upgrade history, made by a newer release, or a write fails otherwise) is said once
// through `warn` ("history: FILE: WHAT; the upgrade goes on without it"), and from then on
// the records are dropped. A full disk (or a write the disk fails) is not that: the records stay
// queued and are tried again, at growing pauses of at most kFullRetryLongest, until there is
// room; it is said once through `warn` ("history: FILE: WHAT; the records wait ...") and once
// more when writing works again. `warn` is called from any thread, one line each time.
class Recorder {
 public:
  Recorder(std::filesystem::path file, std::function<void(const std::string&)> warn,
           RecorderOptions options = {});
  // Writes what is still queued, for 2 s at most (or the busy timeout of a write already
  // waiting, when that ends later); what is left then is lost.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The first Put of a key adds a record; each later Put of that key replaces the same row (an
  // upgrade is recorded when its device is first contacted and updated as it ends). A Put
  // still queued is replaced by a newer one of its key: what is written is always the newest.
  void Put(std::uint64_t key, Record record);
  // A record of its own (a fresh key).
  void Add(Record record);
  // Waits until everything put so far is written, at most `limit`, and stops waiting at once
  // when `give_up` (polled every few ms, may be empty) says so. True when all is written;
  // otherwise what is left is said once through `warn` ("history: FILE: WHAT; N records not
  // written") and stays queued for the destructor's own bounded drain. False without a word
  // once recording has stopped for good (that was said already).
  bool Flush(std::chrono::milliseconds limit, const std::function<bool()>& give_up = {});
  // Flush(kFlushLimit).
  bool Flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace history
