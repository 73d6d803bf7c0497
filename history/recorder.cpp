#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "history/history.h"
#include "net/utf8_text.h"

namespace history {
namespace {

using Clock = std::chrono::steady_clock;

// How long a program about to leave goes on writing what is queued; what is left then is lost
// rather than keeping the program from ending.
constexpr auto kDrainTime = std::chrono::seconds(2);
// Between two tries at a busy database. Each try has waited the busy timeout already; this only
// keeps a lock that SQLite does not wait for (SQLITE_LOCKED) from making the writer spin.
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// How often a Flush looks at its give_up.
constexpr auto kPoll = std::chrono::milliseconds(5);
// The first pause after a write the full disk refused; it doubles with each refusal up to
// kFullRetryLongest, so that a disk full for long costs next to nothing.
constexpr auto kFullRetryFirst = std::chrono::milliseconds(100);

// What is said of a full disk, once while it lasts and once when it is over.
std::string FullLine(const std::string& error) {
  return "history: " + error + "; the records wait and are written once there is room";
}
std::string RecoveredLine(const std::filesystem::path& file) {
  return "history: " + net::PathToUtf8(file) +
         ": there is room again; the records that waited are written";
}

}  // namespace

struct Recorder::Impl {
  // A record waiting to be written. It stays first in the queue while it is written, so that a
  // Put of its key meanwhile replaces it there and is written after it.
  struct Pending {
    std::optional<std::uint64_t> key;  // none: a record of its own
    Record record;
    std::uint64_t version = 0;  // one more for every Put that replaced the record
  };
  enum class Try { kWritten, kBusy, kFull, kFailed };

  std::filesystem::path file;
  std::function<void(const std::string&)> warn;
  RecorderOptions options;

  std::mutex mutex;
  std::condition_variable changed;
  std::list<Pending> queue;
  std::map<std::uint64_t, std::list<Pending>::iterator> queued;  // the keys in the queue
  bool stopping = false;
  Clock::time_point give_up;  // once stopping
  bool failed = false;        // recording has stopped for good, and that was said
  std::string problem;        // why the last try wrote nothing, while the database is busy
  // While the disk is full: it was said, when the next try is due, and the pause after it.
  bool full = false;
  Clock::time_point retry_at;
  Clock::duration full_pause = kFullRetryFirst;
  std::thread thread;

  // The writer's own: its thread's, or the callers' (under `mutex`) when there is no thread.
  std::unique_ptr<Store> store;
  std::map<std::uint64_t, std::int64_t> rows;  // where each key's record is

  void Queue(std::optional<std::uint64_t> key, Record record) {
    std::unique_lock lock(mutex);
    if (failed) return;
    if (key) {
      if (const auto found = queued.find(*key); found != queued.end()) {
        found->second->record = std::move(record);
        ++found->second->version;
        return;
      }
    }
    queue.push_back({key, std::move(record), 0});
    if (key) queued[*key] = std::prev(queue.end());
    if (!thread.joinable()) {
      WriteFor(lock, Clock::now(), {});  // as much as the database takes now
      return;
    }
    lock.unlock();
    changed.notify_all();
  }

  // Opens the store, and says what kept it closed, if anything: a busy database is tried again
  // with the first record, and a full disk as a full disk is when writing (one already full
  // when the program starts is no different).
  Store::Trouble Open(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::string error;
    Store::Trouble trouble = Store::Trouble::kNone;
    std::unique_ptr<Store> opened =
        options.open ? options.open(file, error, trouble) : Store::Open(file, error, trouble);
    lock.lock();
    if (opened) {
      store = std::move(opened);
      problem.clear();
    } else if (trouble == Store::Trouble::kBusy) {
      problem = error;
    } else if (trouble == Store::Trouble::kFull) {
      Full(lock, error);
    } else {
      Fail(lock, error);
    }
    return trouble;
  }

  // Writes the first record of the queue, with `lock` let go while the database works.
  Try WriteFirst(std::unique_lock<std::mutex>& lock) {
    const Store::Trouble opening = store ? Store::Trouble::kNone : Open(lock);
    if (failed) return Try::kFailed;
    if (!store) return opening == Store::Trouble::kFull ? Try::kFull : Try::kBusy;
    const Pending& first = queue.front();
    const Record record = first.record;
    const std::uint64_t version = first.version;
    const std::optional<std::uint64_t> key = first.key;
    std::optional<std::int64_t> row;
    if (key) {
      if (const auto found = rows.find(*key); found != rows.end()) row = found->second;
    }
    lock.unlock();
    if (options.before_write) options.before_write(*store);
    std::string error;
    Store::Trouble trouble = Store::Trouble::kNone;
    const bool written = store->Put(row, record, error, trouble);
    lock.lock();
    if (written) {
      if (key) rows[*key] = *row;
      problem.clear();
      if (full) Recovered(lock);
      // A Put meanwhile replaced what was written: the newer record stays to be written too.
      if (queue.front().version == version) {
        if (key) queued.erase(*key);
        queue.pop_front();
      }
      changed.notify_all();
      return Try::kWritten;
    }
    if (trouble == Store::Trouble::kBusy) {
      problem = error;
      return Try::kBusy;
    }
    if (trouble == Store::Trouble::kFull) {
      Full(lock, error);
      return Try::kFull;
    }
    Fail(lock, error);
    return Try::kFailed;
  }

  // The disk took nothing: the record stays first in the queue, tried again after a pause that
  // grows with each refusal. Said once while it lasts.
  void Full(std::unique_lock<std::mutex>& lock, const std::string& error) {
    problem = error;
    retry_at = Clock::now() + full_pause;
    full_pause = std::min<Clock::duration>(full_pause * 2, kFullRetryLongest);
    if (full) return;
    full = true;
    if (warn) {
      lock.unlock();
      warn(FullLine(error));
      lock.lock();
    }
  }

  // A write went through after a full disk: said once, and the next full disk waits from the
  // shortest pause again.
  void Recovered(std::unique_lock<std::mutex>& lock) {
    full = false;
    full_pause = kFullRetryFirst;
    retry_at = {};
    const auto& say = options.recovered ? options.recovered : warn;
    if (say) {
      lock.unlock();
      say(RecoveredLine(file));
      lock.lock();
    }
  }

  // Without a thread of its own: writes on the caller's thread until all is written, `until`
  // has passed (each record is tried once at least) or `give_up` says so.
  void WriteFor(std::unique_lock<std::mutex>& lock, Clock::time_point until,
                const std::function<bool()>& give_up) {
    while (!queue.empty()) {
      // A full disk is tried again only once its pause is over.
      const Try tried = full && Clock::now() < retry_at ? Try::kFull : WriteFirst(lock);
      if (tried == Try::kFailed) return;
      if (tried == Try::kWritten) continue;
      if (Clock::now() >= until || (give_up && give_up())) return;
      changed.wait_until(
          lock, tried == Try::kFull ? std::min(retry_at, until) : Clock::now() + kRetryPause);
    }
  }

  // Recording stops for good: said once, and from then on every record is dropped. The records
  // stay queued until it is said, so that a Flush returns only after it.
  void Fail(std::unique_lock<std::mutex>& lock, const std::string& error) {
    store.reset();
    if (warn) {
      lock.unlock();  // `warn` may well take locks of its own
      warn("history: " + error + "; the upgrade goes on without it");
      lock.lock();
    }
    failed = true;
    queue.clear();
    queued.clear();
    changed.notify_all();
  }

  void Run() {
    std::unique_lock lock(mutex);
    // At once rather than at the first record: a history that cannot be used is then said while
    // the first upgrade is still in work, in time for whatever shows that upgrade's end.
    Open(lock);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty() || (stopping && Clock::now() >= give_up)) break;
      if (full && Clock::now() < retry_at) {
        // A full disk: the pause is waited out whatever is put meanwhile, and a program's end
        // still waits no longer than its drain.
        changed.wait_until(lock, stopping ? std::min(retry_at, give_up) : retry_at);
        continue;
      }
      if (WriteFirst(lock) == Try::kBusy) {
        // Another program holds the database: the records wait in the queue, however long.
        changed.wait_for(lock, kRetryPause);
      }
    }
    queue.clear();
    queued.clear();
    changed.notify_all();
  }
};

Recorder::Recorder(std::filesystem::path file, std::function<void(const std::string&)> warn,
                   RecorderOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
  impl_->warn = std::move(warn);
  impl_->options = std::move(options);
  try {
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
  } catch (const std::system_error&) {
    // No thread to spare: the records are written on the callers' threads instead.
  }
}

Recorder::~Recorder() {
  if (!impl_->thread.joinable()) {
    std::unique_lock lock(impl_->mutex);
    impl_->WriteFor(lock, Clock::now() + kDrainTime, {});
    return;
  }
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->give_up = Clock::now() + kDrainTime;
  }
  impl_->changed.notify_all();
  impl_->thread.join();
}

void Recorder::Put(std::uint64_t key, Record record) { impl_->Queue(key, std::move(record)); }

void Recorder::Add(Record record) { impl_->Queue(std::nullopt, std::move(record)); }

bool Recorder::Flush() { return Flush(kFlushLimit); }

bool Recorder::Flush(std::chrono::milliseconds limit, const std::function<bool()>& give_up) {
  const Clock::time_point until = Clock::now() + limit;
  std::unique_lock lock(impl_->mutex);
  if (impl_->thread.joinable()) {
    while (!impl_->queue.empty() && Clock::now() < until && !(give_up && give_up()))
      impl_->changed.wait_for(lock, std::min<Clock::duration>(kPoll, until - Clock::now()));
  } else {
    impl_->WriteFor(lock, until, give_up);
  }
  if (impl_->failed) return false;
  if (impl_->queue.empty()) return true;
  const std::size_t left = impl_->queue.size();
  const std::string why = impl_->problem.empty()
                              ? net::PathToUtf8(impl_->file) + ": still waiting for the database"
                              : impl_->problem;
  lock.unlock();
  if (impl_->warn) {
    impl_->warn("history: " + why + "; " + std::to_string(left) +
                (left == 1 ? " record" : " records") + " not written");
  }
  return false;
}

}  // namespace history
