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

// One device attempt as it ended. The field names are the history's contract (`history --json`,
// `--csv`); a password is never among them.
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

  friend bool operator==(const Record&, const Record&) = default;
};

// The record of one device of a batch, once it has its final record.
Record RecordOf(const upgrade::FleetDevice& device, const upgrade::ImageInfo& image,
                const std::string& image_name, const upgrade::DeviceRecord& record,
                const std::string& frontend);

// The file every program uses: REMOTE_UPGRADE_HISTORY when set and not empty, else
// $XDG_DATA_HOME/remote-upgrade/history.sqlite3 (~/.local/share/... when unset) on Linux and
// %LOCALAPPDATA%\Remote Upgrade\history.sqlite3 on Windows; empty when none can be found.
std::filesystem::path DefaultFile();

// A device as the history knows it.
struct DeviceKey {
  std::string address;
  int port = 0;
  std::string target;
};

// Whether a device whose latest record is `latest` runs the image with this SHA-256.
bool RunsImage(const Record& latest, std::string_view sha256);

// The documented bound a program's end waits for a history that another program holds.
inline constexpr std::chrono::milliseconds kFlushLimit{10'000};

struct Filter {
  std::optional<std::string> address;
  std::optional<int> port;
  // A file name (matched against `image` as given, or its last path component) or a SHA-256.
  std::optional<std::string> image;
  std::vector<std::string> outcomes;  // any of these; all when empty
  std::optional<std::string> since;   // "2026-01-05" or a full time: started at or after
  std::optional<int> limit;
};

// The database. Each record is written in a transaction of its own; two programs may write at
// once (write-ahead log and a busy timeout).
class Store {
 public:
  // Opens the file, creating it and its folder, and brings its schema up to date; nothing
  // and `error` (naming the file and what failed) when it cannot.
  static std::unique_ptr<Store> Open(const std::filesystem::path& file, std::string& error);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  static std::unique_ptr<Store> OpenReadOnly(const std::filesystem::path& file, std::string& error);
  // Per key, in the same order, its latest record; nothing where the history has none.
  std::optional<std::vector<std::optional<Record>>> Latest(const std::vector<DeviceKey>& devices,
                                                           std::string& error);

  bool Add(const Record& record, std::string& error);
  // Newest first.
  std::optional<std::vector<Record>> Query(const Filter& filter, std::string& error);
  // The same records, each handed to `each` in turn and not kept: for a long history read once
  // (the record passed is reused for the next one). False, and `error`, when it cannot be read.
  bool Query(const Filter& filter, const std::function<void(const Record&)>& each,
             std::string& error);
  // Per device ("ADDR:PORT"), its latest record for the image with this SHA-256, leaving out
  // the "skipped" ones: a device left out because of its history has not changed since.
  std::optional<std::map<std::string, Record>> Latest(const std::string& sha256,
                                                      std::string& error);

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes records on a thread of its own, so that an upgrade never waits for the database (a
// busy or slow disk, another program holding the lock). `warn` is called at most once, from
// any thread, with one line naming the file and what failed; after that the records are
// dropped. The destructor writes what is queued, for a bounded time at most.
class Recorder {
 public:
  Recorder(std::filesystem::path file, std::function<void(const std::string&)> warn);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void Add(Record record);
  void Put(std::uint64_t key, Record record);
  bool Flush(std::chrono::milliseconds limit, const std::function<bool()>& give_up = {});
  // Waits until everything added so far is written or given up (tests, and a program about to
  // leave).
  void Flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace history
