#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "history/history.h"

namespace history {
namespace {

// How long a program about to leave goes on writing what is queued; what is left then is lost
// rather than keeping the program from ending.
constexpr auto kDrainTime = std::chrono::seconds(2);

}  // namespace

struct Recorder::Impl {
  std::filesystem::path file;
  std::function<void(const std::string&)> warn;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Record> queue;
  bool writing = false;  // a record is out of the queue and not yet written
  bool stopping = false;
  std::chrono::steady_clock::time_point give_up;  // once stopping
  std::thread thread;

  // Used by one thread at a time: the writer's, or Add's when there is no writer.
  std::unique_ptr<Store> store;
  bool failed = false;

  // Opens the store once; after the first failure, nothing more is tried and every later record
  // is dropped.
  bool Ready() {
    if (failed) return false;
    if (store) return true;
    std::string error;
    store = Store::Open(file, error);
    if (!store) Fail(error);
    return store != nullptr;
  }

  void Write(const Record& record) {
    std::string error;
    if (Ready() && !store->Add(record, error)) Fail(error);
  }

  void Fail(const std::string& error) {
    failed = true;
    store.reset();
    if (warn) warn("history: " + error + "; the upgrade goes on without it");
  }

  void Run() {
    // At once rather than at the first record: a history that cannot be used is then said while
    // the first upgrade is still in work, in time for whatever shows that upgrade's end.
    Ready();
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty() || (stopping && std::chrono::steady_clock::now() >= give_up)) break;
      Record record = std::move(queue.front());
      queue.pop_front();
      writing = true;
      lock.unlock();
      Write(record);
      lock.lock();
      writing = false;
      changed.notify_all();
    }
    queue.clear();
    changed.notify_all();
  }
};

Recorder::Recorder(std::filesystem::path file, std::function<void(const std::string&)> warn)
    : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
  impl_->warn = std::move(warn);
  try {
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
  } catch (const std::system_error&) {
    // No thread to spare: Add writes on the caller's thread instead.
  }
}

Recorder::~Recorder() {
  if (!impl_->thread.joinable()) return;
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->give_up = std::chrono::steady_clock::now() + kDrainTime;
  }
  impl_->changed.notify_all();
  impl_->thread.join();
}

void Recorder::Add(Record record) {
  if (!impl_->thread.joinable()) {
    const std::lock_guard lock(impl_->mutex);
    impl_->Write(record);
    return;
  }
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->queue.push_back(std::move(record));
  }
  impl_->changed.notify_all();
}

void Recorder::Put(std::uint64_t, Record record) { Add(std::move(record)); }

bool Recorder::Flush(std::chrono::milliseconds, const std::function<bool()>&) {
  Flush();
  return true;
}

void Recorder::Flush() {
  if (!impl_->thread.joinable()) return;
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->queue.empty() && !impl_->writing; });
}

}  // namespace history
