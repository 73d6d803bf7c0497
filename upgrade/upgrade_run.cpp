#include "upgrade/upgrade_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "net/utf8_text.h"
#include "upgrade/image_file.h"
#include "upgrade/return_watch.h"
#include "upgrade/rollout.h"
#include "upgrade/spoken_text.h"

namespace upgrade {
namespace {

using protocol::ClientLimits;
using protocol::UPGRADE_CHUNK_SIZE;

// Why the upload phase ended early; empty when the device reached 100.
using Ended = std::optional<RunFailure>;

// A step that failed at the device: the step, and the device's place with what happened.
class DeviceFailures {
 public:
  explicit DeviceFailures(const UpgradeSettings& settings) : place_(DevicePlace(settings)) {}
  RunFailure operator()(Step step, const protocol::ClientError& error) const {
    return Failed(FailureAt(step, place_, error));
  }
  RunFailure operator()(Step step, Cause cause) const {
    return Failed(FailureAt(step, place_, cause));
  }
  RunFailure operator()(Failure failure) const {
    failure.place = place_;
    return Failed(std::move(failure));
  }

 private:
  std::string place_;
};

RunFailure FileFailure(Step step, const std::filesystem::path& path, Failure what) {
  what.step = step;
  what.place = PathText(path);
  return Failed(std::move(what));
}
RunFailure FileFailure(Step step, const std::filesystem::path& path, Cause cause) {
  return FileFailure(step, path, Failure{step, cause});
}

// The system's reason for the last failed call, or `otherwise` when it gave none.
Failure SystemReason(int error, Cause otherwise) {
  if (error == 0) return Failure{Step::kStopped, otherwise};
  Failure failure{Step::kStopped, Cause::kSystem};
  failure.reason = std::error_code(error, std::generic_category()).message();
  return failure;
}

Ended OpenImage(const std::filesystem::path& path, std::ifstream& file) {
  // Only a regular file is an upgrade file: opening a FIFO waits for a writer for ever, and a
  // device file such as /dev/zero has no size and would go out as an empty image. A folder
  // opens as a stream on some systems and then fails in odd places.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    Failure what{Step::kOpenFile, error ? Cause::kSystem : Cause::kNotRegularFile};
    if (error) what.reason = error.message();
    return FileFailure(Step::kOpenFile, path, std::move(what));
  }
  errno = 0;
  file.open(path, std::ios::binary);
  if (!file.is_open()) {
    return FileFailure(Step::kOpenFile, path, SystemReason(errno, Cause::kCannotBeOpened));
  }
  return std::nullopt;
}

// The size by seeking to the end, in 64 bits, so that a file of 2 GiB or more is caught here
// instead of being announced as some truncated count.
std::optional<std::int32_t> ImageSize(std::ifstream& file, Failure& reason) {
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  file.seekg(0, std::ios::beg);
  if (!file || end < 0) {
    reason = Failure{Step::kSize, Cause::kSizeUnknown};
    return std::nullopt;
  }
  if (end > std::numeric_limits<std::int32_t>::max()) {
    reason = Failure{Step::kSize, Cause::kTooLargeForDevice};
    reason.value = end;
    reason.limit = std::numeric_limits<std::int32_t>::max();
    return std::nullopt;
  }
  return static_cast<std::int32_t>(end);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int UploadPercent(std::int32_t size, std::int32_t remaining) {
  return static_cast<int>((static_cast<std::int64_t>(size) - remaining) * 100 / size);
}

// The chunks a run holds at once: while the device takes one, the next is read into another,
// and a chunk's buffer is read into again only once it has been hashed.
constexpr std::size_t kRing = 8;
// The hashing thread is woken for this many chunks at a time, not for each: waking a thread
// costs a good part of what hashing a chunk does.
constexpr std::size_t kBatch = 4;
// Smaller files are hashed on the upload's own thread: starting a thread would cost about what
// it saves.
constexpr std::int32_t kHashBesideFrom = 32 * UPGRADE_CHUNK_SIZE;

// The upload's hash, worked out chunk by chunk in order on a thread of its own while the upload
// goes on. Hashing a chunk costs about as much as sending it: done on the upload's thread,
// between a chunk and its acknowledgement, it would set the upload's pace on loopback and fast
// links while the processor's other core waited. Without a thread to be had (or for a small
// file), each chunk is hashed as it is handed over.
class ChunkHasher {
 public:
  ChunkHasher(net::Sha256& hash, bool beside) : hash_(hash) {
    pending_.reserve(kRing);
    if (!beside) return;
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      // Hashed by Add instead.
    }
  }
  // Stops at once, leaving the chunks not yet hashed.
  ~ChunkHasher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  ChunkHasher(const ChunkHasher&) = delete;
  ChunkHasher& operator=(const ChunkHasher&) = delete;

  // The chunk's bytes must stay as they are until Hashed has counted it.
  void Add(std::span<const std::uint8_t> chunk) {
    if (!thread_.joinable()) {
      hash_.Update(chunk.data(), chunk.size());
      ++hashed_;
      return;
    }
    bool wake;
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(chunk);
      wake = pending_.size() == kBatch;
    }
    if (wake) work_.notify_one();
  }

  // Waits until the first `count` chunks handed over have been hashed.
  void Hashed(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (hashed_ >= count) return;
    wanted_ = count;
    work_.notify_one();  // a batch not yet full is worth starting on now
    done_.wait(lock, [&] { return hashed_ >= count; });
    wanted_ = 0;
  }

 private:
  void Loop() {
    std::vector<std::span<const std::uint8_t>> taken;
    taken.reserve(kRing);
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] {
        return stop_ || pending_.size() >= kBatch || (wanted_ > hashed_ && !pending_.empty());
      });
      if (stop_) return;
      taken.swap(pending_);
      lock.unlock();
      for (const std::span<const std::uint8_t> chunk : taken)
        hash_.Update(chunk.data(), chunk.size());
      lock.lock();
      hashed_ += taken.size();
      taken.clear();
      if (wanted_ != 0 && hashed_ >= wanted_) done_.notify_one();
    }
  }

  net::Sha256& hash_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::vector<std::span<const std::uint8_t>> pending_;
  std::size_t hashed_ = 0;
  std::size_t wanted_ = 0;  // what Hashed waits for; 0 when nobody waits
  bool stop_ = false;
  std::thread thread_;
};

// The upload: every chunk of the file, each acknowledged by its own reply before the next goes
// out. While the device takes one chunk, the next is read into another buffer, so the file's
// cost is off the path that the upload waits on; the hash, when there is one, is worked out
// beside the upload (ChunkHasher) and complete when this returns.
// `slowest_reply` is the longest time a chunk took from being sent to being acknowledged.
Ended Upload(std::ifstream& file, const std::filesystem::path& path, std::int32_t size,
             net::Socket& upgrade, std::optional<net::Sha256>& sent_hash, UpgradeEvents& events,
             const ClientLimits& limits, const RunOptions& options, const DeviceFailures& device,
             std::chrono::steady_clock::duration& slowest_reply) {
  std::vector<std::vector<std::uint8_t>> chunks(sent_hash ? kRing : 2);
  for (std::vector<std::uint8_t>& chunk : chunks) chunk.resize(UPGRADE_CHUNK_SIZE);
  // Declared after the buffers, so that its thread has stopped before they go.
  std::optional<ChunkHasher> hasher;
  if (sent_hash) hasher.emplace(*sent_hash, size >= kHashBesideFrom);
  std::size_t read_chunks = 0;
  const auto read = [&](std::int32_t count) {
    // The chunk this buffer held last must be hashed before the buffer takes the next.
    if (hasher && read_chunks >= chunks.size()) hasher->Hashed(read_chunks - chunks.size() + 1);
    std::vector<std::uint8_t>& chunk = chunks[read_chunks % chunks.size()];
    file.read(reinterpret_cast<char*>(chunk.data()), count);
    if (file.gcount() != count) return false;
    if (hasher) hasher->Add({chunk.data(), static_cast<std::size_t>(count)});
    ++read_chunks;
    return true;
  };
  const auto read_failed = [&] {
    return FileFailure(Step::kReadFile, path,
                       file.bad() ? SystemReason(errno, Cause::kReadError)
                                  : Failure{Step::kReadFile, Cause::kShorterThanAnnounced});
  };
  protocol::ClientError error;
  int shown = -1;
  std::int32_t remaining = size;
  std::int32_t count = std::min(remaining, UPGRADE_CHUNK_SIZE);
  if (count > 0 && !read(count)) return read_failed();
  for (std::size_t current = 0; remaining > 0; ++current) {
    const std::span<const std::uint8_t> chunk(chunks[current % chunks.size()].data(),
                                              static_cast<std::size_t>(count));
    // The header's bytes cross the network too.
    if (options.rate != nullptr &&
        !options.rate->Take(count + static_cast<std::int64_t>(protocol::MSG_HEADER_SIZE),
                            options.stop)) {
      return StoppedFailure();
    }
    const auto sent = std::chrono::steady_clock::now();
    if (protocol::PostUpgradeData(upgrade, chunk, limits, &error) != 0) {
      return device(Step::kSendFile, error);
    }
    remaining -= count;
    const std::int32_t next = std::min(remaining, UPGRADE_CHUNK_SIZE);
    // A chunk that cannot be read is reported only once the one before it was acknowledged
    // and shown, as if it had been read after that reply.
    const bool next_read = next == 0 || read(next);
    if (protocol::AwaitUpgradeDataReply(upgrade, limits, &error) != 0) {
      return device(Step::kSendFile, error);
    }
    slowest_reply = std::max(slowest_reply, std::chrono::steady_clock::now() - sent);
    // One event per new percentage, not per chunk: a 512 MiB file has 16384 chunks and only
    // 100 positions of the bar.
    const int percent = UploadPercent(size, remaining);
    if (percent != shown) events.UploadProgress(percent);
    shown = percent;
    if (!next_read) return read_failed();
    count = next;
  }
  if (hasher) hasher->Hashed(read_chunks);
  return std::nullopt;
}

// How long the connection must stay silent after the last chunk's acknowledgement before the
// start command may go out. A device that took a stray reply of its own for an acknowledgement
// sends the real one, perhaps a refusal, one reply late: about one reply's time later, which
// the slowest acknowledgement seen measures, with room to spare. The floor (kSilenceFloor)
// covers a device that answers fast but refuses slowly.
constexpr int kSilenceReplies = 4;

net::Duration SilenceWindow(std::chrono::steady_clock::duration slowest_reply,
                            const ClientLimits& limits) {
  const auto measured = std::chrono::ceil<net::Duration>(slowest_reply * kSilenceReplies);
  return std::min(std::max(measured, kSilenceFloor), std::max(limits.reply, kSilenceFloor));
}

// Whether the bytes uploaded, of digest `sent`, are the image that RunOptions names.
bool IsTheImage(const net::Sha256Digest& sent, const RunOptions& options) {
  if (options.image_sha256 != nullptr) return sent == *options.image_sha256;
  if (options.image_digest.valid()) {
    const std::optional<net::Sha256Digest> expected = options.image_digest.get();
    return expected && sent == *expected;
  }
  return options.upload_digest->Accept(sent);
}

// Steps 1 to 9: everything that holds the file or a connection. Each resource is released
// when this returns, in the reverse order of opening (B, A, file), before the caller reports.
Ended Transfer(const UpgradeSettings& settings, UpgradeEvents& events, const ClientLimits& limits,
               const RunOptions& options, RunOutcome& outcome) {
  const DeviceFailures device(settings);
  protocol::ClientError error;
  std::ifstream file;
  if (Ended failed = OpenImage(settings.ImagePath, file)) return failed;

  // Every connection is known to the stop before it is even tried.
  const auto watch = [stop = options.stop](net::Socket& socket) {
    return stop == nullptr || stop->Attach(socket);
  };
  net::Socket login =
      protocol::ConnectDevice(settings.DeviceAddress, settings.DevicePort, limits, &error, watch);
  if (!login.IsOpen()) return device(Step::kLoginConnect, error);

  protocol::LoginId id{};
  if (protocol::LoginDevice(login, settings.UserName, settings.Password, id, limits, &error) != 0) {
    outcome.login_refused = error.cause == protocol::ClientError::Cause::kRefused;
    return device(Step::kLogin, error);
  }

  net::Socket upgrade =
      protocol::ConnectDevice(settings.DeviceAddress, settings.DevicePort, limits, &error, watch);
  if (!upgrade.IsOpen()) return device(Step::kUpgradeConnect, error);
  if (protocol::SendUpgradeRequest(upgrade, id, settings.Target, limits, &error) != 0) {
    return device(Step::kRequest, error);
  }
  login.Close();

  Failure size_problem;
  const std::optional<std::int32_t> size = ImageSize(file, size_problem);
  if (!size) return FileFailure(Step::kSize, settings.ImagePath, size_problem);
  if (protocol::SendUpgradeSize(upgrade, *size, limits, &error) != 0) {
    return device(Step::kSize, error);
  }
  outcome.uploaded_size = *size;

  const auto upload_started = std::chrono::steady_clock::now();
  std::optional<net::Sha256> sent_hash;
  if (options.image_sha256 != nullptr || options.image_digest.valid() ||
      options.upload_digest != nullptr) {
    sent_hash.emplace();
  }
  std::chrono::steady_clock::duration slowest_reply{};
  if (Ended failed = Upload(file, settings.ImagePath, *size, upgrade, sent_hash, events, limits,
                            options, device, slowest_reply)) {
    return failed;
  }
  file.close();
  outcome.upload_seconds = SecondsSince(upload_started);

  // A file that changed under us since its digest was taken (or is longer than it was) must
  // not be applied: without the start command the device keeps its current software.
  if (sent_hash) {
    outcome.uploaded_sha256 = sent_hash->Finish();
    if (!outcome.uploaded_sha256 || !IsTheImage(*outcome.uploaded_sha256, options)) {
      return FileFailure(Step::kImageChanged, settings.ImagePath, Cause::kChangedDuringUpload);
    }
  }
  // A reply that comes now was due to some chunk: the device may not hold the file it
  // acknowledged, and must not be told to apply it.
  const net::Duration silence = SilenceWindow(slowest_reply, limits);
  if (*size > 0 && protocol::ExpectSilence(upgrade, silence, &error) != 0) {
    return device(Step::kSendFile, error);
  }
  if (options.stop != nullptr && !options.stop->EnterApplying()) {
    return StoppedFailure();
  }
  events.StartCommand();
  const std::int32_t started = protocol::SendUpgradeStart(upgrade, limits, &error);
  if (started != 0) {
    // Only a clean refusal, the device's own code with nothing after it, shows that it did not
    // take the command; after anything else it may be applying the image, and must never be
    // sent it again.
    const protocol::ClientError refusal = error;
    outcome.start_sent = refusal.cause != protocol::ClientError::Cause::kRefused ||
                         protocol::ExpectSilence(upgrade, silence) != 0;
    return device(Step::kStart, refusal);
  }
  outcome.start_sent = true;
  // The progress limit runs from the last time the value went up, not from the last report: a
  // device that repeats 50, or goes round 0..99, must not hold the run for ever.
  using Clock = std::chrono::steady_clock;
  auto advanced = Clock::now();
  std::int32_t highest = -1;
  for (;;) {
    ClientLimits wait = limits;
    wait.progress = std::chrono::ceil<net::Duration>(advanced + limits.progress - Clock::now());
    const auto no_progress = [&] {
      Failure none{Step::kUpgrade, Cause::kNoProgress};
      none.within = limits.progress;
      return device(std::move(none));
    };
    if (wait.progress <= net::Duration::zero()) return no_progress();
    const std::int32_t value = protocol::RecvUpgradeProgress(upgrade, wait, &error);
    if (error.cause == protocol::ClientError::Cause::kTimedOut) return no_progress();
    if (error.cause != protocol::ClientError::Cause::kNone) return device(Step::kUpgrade, error);
    if (value < 0 || value > 100) {
      Failure wrong{Step::kUpgrade, Cause::kProgressValue};
      wrong.value = value;
      return device(std::move(wrong));
    }
    if (value > highest) {
      highest = value;
      advanced = Clock::now();
    }
    events.UpgradeProgress(value);
    if (value == 100) return std::nullopt;
  }
}

// After a confirmed restart: the device watched until it is back. A failure to say, or nothing
// (back, or the watch was stopped: then it was not seen back, and nobody knows more).
std::optional<RunFailure> CheckReturn(const UpgradeSettings& settings, UpgradeEvents& events,
                                      const ClientLimits& limits, const RunOptions& options,
                                      std::chrono::steady_clock::time_point replied,
                                      RunOutcome& outcome) {
  if (options.stop != nullptr) options.stop->EnterWatching();
  events.WatchingReturn();
  ReturnLimits watch;
  watch.whole = *options.verify_return;
  const ReturnCheck check = WatchReturn(settings, watch, limits, options.stop, replied);
  switch (check.result) {
    case ReturnCheck::Result::kReturned:
      outcome.returned = true;
      outcome.return_seconds = check.seconds;
      events.Returned(check.seconds);
      return std::nullopt;
    case ReturnCheck::Result::kStopped:
      // Watched, and not seen back: never to be taken for a device that came back, nor for one
      // whose return nobody meant to watch.
      outcome.returned = false;
      return std::nullopt;
    case ReturnCheck::Result::kNeverLeft:
    case ReturnCheck::Result::kNeverBack:
      break;
  }
  outcome.returned = false;
  return check.failure;
}

}  // namespace

RunFailure Failed(Failure failure) {
  RunFailure failed{std::string(MessageOf(failure.step)), DetailOf(Language::kEnglish, failure)};
  failed.failure = std::move(failure);
  return failed;
}

RunFailure StoppedFailure() { return Failed(Failure{Step::kStopped, Cause::kStopped}); }

std::string PathText(const std::filesystem::path& path) { return net::PathToUtf8(path); }

std::string DevicePlace(const UpgradeSettings& settings) {
  return settings.DeviceAddress + ":" + settings.DevicePort;
}

void StopSource::RequestStop(Scope scope) {
  std::lock_guard lock(mutex_);
  if (scope == Scope::kBeforeStart && applying_) {
    asked_ = true;
    return;
  }
  WakeAllLocked();
}

void StopSource::WakeAllLocked() {
  stopped_ = true;
  for (const std::weak_ptr<net::SocketWaker>& socket : sockets_) {
    if (const auto waker = socket.lock()) waker->Wake();
  }
}

bool StopSource::StopRequested() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool StopSource::Attach(net::Socket& socket) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  // Sockets that have gone make room: a run with retries attaches a few per attempt.
  std::erase_if(sockets_, [](const std::weak_ptr<net::SocketWaker>& old) { return old.expired(); });
  sockets_.push_back(socket.Waker());
  return true;
}

bool StopSource::EnterApplying() {
  std::lock_guard lock(mutex_);
  applying_ = !stopped_;
  return applying_;
}

bool StopSource::Applying() const {
  std::lock_guard lock(mutex_);
  return applying_;
}

void StopSource::EnterWatching() {
  std::lock_guard lock(mutex_);
  applying_ = false;
  if (asked_) WakeAllLocked();
}

int UpgradeThreadProc(UpgradeSettings settings, UpgradeEvents& events, const ClientLimits& limits,
                      const RunOptions& options) {
  RunOutcome outcome;
  Ended failure = Transfer(settings, events, limits, options, outcome);
  outcome.stopped = options.stop != nullptr && options.stop->StopRequested();
  // Whatever step a stop broke off, the run did not fail there: it was stopped.
  if (failure && outcome.stopped) {
    failure = StoppedFailure();
  }
  if (failure) {
    if (options.outcome != nullptr) *options.outcome = outcome;
    events.RunFailed(*failure);
    return -1;
  }
  outcome.upgraded = true;
  if (events.AskRestart()) {
    // The device may already be on its way down; whether it confirmed is told, not judged.
    outcome.restart_requested = true;
    outcome.restart_confirmed =
        protocol::RebootDevice(settings.DeviceAddress, settings.DevicePort, settings.UserName,
                               settings.Password, limits) == 0;
    const auto replied = std::chrono::steady_clock::now();
    events.RestartDone(outcome.restart_confirmed);
    if (outcome.restart_confirmed && options.verify_return) {
      if (std::optional<RunFailure> failed =
              CheckReturn(settings, events, limits, options, replied, outcome)) {
        outcome.upgraded = false;
        if (options.outcome != nullptr) *options.outcome = outcome;
        events.RunFailed(*failed);
        return -1;
      }
    }
  }
  if (options.outcome != nullptr) *options.outcome = outcome;
  events.RunEnded();
  return 0;
}

int RestartThreadProc(const UpgradeSettings& settings, UpgradeEvents& events,
                      const ClientLimits& limits, const RunOptions& options) {
  RunOutcome outcome;
  outcome.restart_requested = true;
  protocol::ClientError error;
  const auto watch = [stop = options.stop](net::Socket& socket) {
    return stop == nullptr || stop->Attach(socket);
  };
  // Connection C, exactly as after an upgrade: login, then the restart command.
  net::Socket socket =
      protocol::ConnectDevice(settings.DeviceAddress, settings.DevicePort, limits, &error, watch);
  std::optional<RunFailure> failed;
  if (socket.IsOpen()) {
    protocol::LoginId id{};
    if (protocol::LoginDevice(socket, settings.UserName, settings.Password, id, limits, &error) !=
        0) {
      outcome.login_refused = error.cause == protocol::ClientError::Cause::kRefused;
      failed = DeviceFailures(settings)(Step::kLogin, error);
    } else if (protocol::SendReboot(socket, limits, &error) != 0) {
      failed = DeviceFailures(settings)(Step::kRestartNotConfirmed, error);
    } else {
      outcome.restart_confirmed = true;
    }
    socket.Close();
  } else {
    failed = DeviceFailures(settings)(Step::kLoginConnect, error);
  }
  const auto replied = std::chrono::steady_clock::now();
  outcome.stopped = options.stop != nullptr && options.stop->StopRequested();
  if (failed && outcome.stopped) failed = StoppedFailure();
  if (!failed) {
    events.RestartDone(true);
    if (options.verify_return) {
      failed = CheckReturn(settings, events, limits, options, replied, outcome);
      // A watch cut short by a stop: restarted, and not seen back.
      outcome.stopped = options.stop != nullptr && options.stop->StopRequested();
    }
  }
  if (options.outcome != nullptr) *options.outcome = outcome;
  if (failed) {
    events.RunFailed(*failed);
    return -1;
  }
  events.RunEnded();
  return 0;
}

}  // namespace upgrade
