#include "sim/device_simulator.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

using protocol::MsgHeader;

// How often an idle connection looks whether Stop() was called. Stop() also shuts the
// connections down, which wakes a waiting read at once where the system allows it.
constexpr std::chrono::milliseconds kSlice{250};
constexpr std::int32_t kMaxPayload = protocol::UPGRADE_CHUNK_SIZE;
constexpr std::uint32_t kIncompleteUploadCode = 0x3001;
// LoginIds remembered for check_login_id: enough for any run, bounded for a device that runs
// for days.
constexpr std::size_t kIssuedKept = 4096;
// When accept fails at once (no descriptors left, say), wait this long before the next try
// instead of spinning.
constexpr std::chrono::milliseconds kAcceptBackOff{100};
// What a pausing device takes in ahead of its reads: one message at most, as the tool waits
// for each reply before it sends the next.
constexpr std::size_t kAheadLimit =
    protocol::HeaderBytes{}.size() + static_cast<std::size_t>(kMaxPayload);
// Room for connections the system has taken and we have not: a fleet starts many runs at once.
constexpr int kBacklog = 128;

enum class ReadStatus { kOk, kClosed, kStopped, kIdle };

std::optional<Step> StepOf(std::uint32_t code) {
  switch (code) {
    case protocol::CMD_LOGIN:
      return Step::kLogin;
    case protocol::CMD_UPGRADE_REQUEST:
      return Step::kUpgradeRequest;
    case protocol::CMD_UPGRADE_SIZE:
      return Step::kUpgradeSize;
    case protocol::CMD_UPGRADE_DATA:
      return Step::kUpgradeData;
    case protocol::CMD_UPGRADE_START:
      return Step::kUpgradeStart;
    case protocol::CMD_REBOOT:
      return Step::kReboot;
    default:
      return std::nullopt;
  }
}

std::vector<std::uint8_t> Message(const MsgHeader& header,
                                  const std::vector<std::uint8_t>& payload = {}) {
  const protocol::HeaderBytes bytes = protocol::EncodeHeader(header);
  std::vector<std::uint8_t> message(bytes.size() + payload.size());
  std::copy(bytes.begin(), bytes.end(), message.begin());
  std::copy(payload.begin(), payload.end(), message.begin() + bytes.size());
  return message;
}

std::string Field(const std::vector<std::uint8_t>& payload, std::size_t offset) {
  const auto* start = reinterpret_cast<const char*>(payload.data() + offset);
  return std::string(start, strnlen(start, protocol::LOGIN_FIELD_SIZE));
}

}  // namespace

int CountOpen(const std::vector<Event>& events) {
  int open = 0;
  for (const Event& event : events) {
    if (event.kind == Event::Kind::kOpened) ++open;
    if (event.kind == Event::Kind::kClosedByPeer || event.kind == Event::Kind::kClosedByDevice) {
      --open;
    }
  }
  return open;
}

std::vector<Report> Reports(std::initializer_list<std::int32_t> values) {
  std::vector<Report> reports;
  for (std::int32_t value : values) reports.push_back({value});
  return reports;
}

DeviceSimulator::DeviceSimulator(Script script, std::uint16_t port, net::Ipv4Address address)
    : address_(address), script_(std::make_shared<const Script>(std::move(script))) {
  if (address[0] != 127) return;
  auto listener = net::Listen({address, port}, kBacklog);
  if (!listener) return;
  listener_ = std::move(*listener);
  port_ = listener_.port;
  try {
    acceptor_ = std::thread([this] { AcceptLoop(); });
  } catch (const std::system_error&) {
    // The system's thread limit: a device that cannot accept is no device.
    listener_.socket.Close();
    out_of_threads_ = true;
    return;
  }
  listening_ = true;
}

DeviceSimulator::~DeviceSimulator() { Stop(); }

void DeviceSimulator::SetScript(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::make_shared<const Script>(std::move(script));
  counts_.clear();
}

void DeviceSimulator::OnEvent(std::function<void(const Event&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void DeviceSimulator::Stop() {
  if (stopping_.exchange(true)) return;
  {
    // Wakes the acceptor where it waits (away after a restart, backing off) and a connection
    // waiting for it to go away.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  if (acceptor_.joinable()) {
    // Wake the acceptor with a connection of our own; it sees `stopping_` and leaves. When it
    // has already stopped listening the connect is refused at once.
    net::Socket wake = net::Connect({address_, port_}, std::chrono::seconds(1));
    acceptor_.join();
  }
  std::list<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [connection, socket] : live_) net::Shutdown(*socket);
    workers.swap(workers_);
    finished_.clear();
    changed_.notify_all();
  }
  for (std::thread& worker : workers) worker.join();
  listener_.socket.Close();
}

void DeviceSimulator::AcceptLoop() {
  int connection = 0;
  // Waits out `limit` where there is nothing to accept, unless a restart or the stop comes.
  const auto idle = [this](std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return stopping_ || restart_asked_.has_value(); });
  };
  while (!stopping_) {
    Reap();
    bool restart = false;
    {
      std::lock_guard lock(mutex_);
      restart = restart_asked_.has_value();
    }
    if (restart) {
      BeAway();
      continue;
    }
    if (!listener_.socket.IsOpen()) {  // past its accept limit
      idle(kSlice);
      continue;
    }
    const auto asked = std::chrono::steady_clock::now();
    net::Socket socket = net::Accept(listener_, kSlice);
    if (stopping_) break;
    if (!socket.IsOpen()) {
      // Back to us long before the time limit: accept failed, most likely for want of
      // descriptors, and would fail again at once.
      if (std::chrono::steady_clock::now() - asked < kSlice / 2) idle(kAcceptBackOff);
      continue;
    }
    std::lock_guard lock(mutex_);
    // Taken in the moment of going away (the wake from the connection that asked, or a tool's
    // connect just before it): closed unanswered, as by a device already on its way down.
    if (restart_asked_) continue;
    const auto worker = workers_.emplace(workers_.end());
    try {
      *worker = std::thread([this, s = std::move(socket), id = ++connection, worker,
                             generation = generation_.load()]() mutable {
        Serve(std::move(s), id, generation);
        std::lock_guard done(mutex_);
        finished_.push_back(worker);
      });
    } catch (const std::system_error&) {
      // No thread for it: the connection is dropped (its socket went with the thread's
      // state) and the device goes on serving the others.
      workers_.erase(worker);
    }
    if (script_->accept_limit && connection >= *script_->accept_limit) listener_.socket.Close();
  }
}

bool DeviceSimulator::GoAway(int connection, const Script& script) {
  int generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
    // A second restart acknowledged in the same moment joins the first.
    if (!restart_asked_) restart_asked_ = {connection, script.restart, script.restart_away};
    changed_.notify_all();
  }
  // Wakes the acceptor from its wait for a connection, as Stop() does.
  net::Socket wake = net::Connect({address_, port_}, std::chrono::seconds(1));
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_ || generation_ != generation; });
  return !stopping_;
}

void DeviceSimulator::BeAway() {
  std::unique_lock lock(mutex_);
  const RestartAsked asked = *restart_asked_;
  restart_asked_.reset();
  // From here on a connect is refused; one that the system had taken in and we had not is
  // reset by the close.
  listener_.socket.Close();
  ++generation_;
  RecordLocked({Event::Kind::kRestarting, asked.connection, {}, {}, asked.restart, asked.away});
  // The connection that asked sends its reply and closes by itself.
  for (const auto& [connection, socket] : live_) {
    if (connection != asked.connection) net::Shutdown(*socket);
  }
  const auto stopping = [this] { return stopping_.load(); };
  if (asked.restart == Restart::kAwayForGood) {
    changed_.wait(lock, stopping);
    return;
  }
  if (changed_.wait_for(lock, asked.away, stopping)) return;
  lock.unlock();
  // The same address and port as before. Should something else hold them for now (nothing of
  // ours does: the address is this device's own), try again until it lets go.
  for (;;) {
    if (auto listener = net::Listen({address_, port_}, kBacklog)) {
      listener_ = std::move(*listener);
      break;
    }
    lock.lock();
    if (changed_.wait_for(lock, kSlice, stopping)) return;
    lock.unlock();
  }
  Record({Event::Kind::kBack, 0});
}

void DeviceSimulator::Reap() {
  std::vector<std::list<std::thread>::iterator> finished;
  {
    std::lock_guard lock(mutex_);
    finished.swap(finished_);
  }
  for (const auto& worker : finished) worker->join();
  std::lock_guard lock(mutex_);
  for (const auto& worker : finished) workers_.erase(worker);
}

int DeviceSimulator::ServingThreads() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(workers_.size() - finished_.size());
}

void DeviceSimulator::Record(Event event) {
  std::lock_guard lock(mutex_);
  RecordLocked(std::move(event));
}

void DeviceSimulator::RecordLocked(Event event) {
  if (event.kind == Event::Kind::kOpened) {
    ++opened_;
    ++open_;
  } else if (event.kind == Event::Kind::kClosedByPeer ||
             event.kind == Event::Kind::kClosedByDevice) {
    --open_;
  }
  if (observer_) observer_(event);
  if (script_->keep_events) events_.push_back(std::move(event));
  changed_.notify_all();
}

std::optional<Fault> DeviceSimulator::TakeFault(Step step) {
  std::lock_guard lock(mutex_);
  const int count = ++counts_[step];
  const auto found = script_->faults.find(step);
  if (found == script_->faults.end()) return std::nullopt;
  if (found->second.nth != 0 && found->second.nth != count) return std::nullopt;
  return found->second;
}

void DeviceSimulator::Serve(net::Socket socket, int connection, int generation) {
  {
    std::lock_guard lock(mutex_);
    live_.emplace(connection, &socket);
  }
  Record({Event::Kind::kOpened, connection});
  // The device stops, or has restarted since it took this connection: the connection ends,
  // closed by the device.
  const auto ended = [&] { return stopping_ || generation_ != generation; };

  // Reads exactly `size` bytes, in slices so that Stop() is never kept waiting. A tool that
  // sends nothing for the idle limit loses the connection: a device has only so many.
  auto last_heard = std::chrono::steady_clock::now();
  // What the tool sent while the device was pausing, for the reads that follow.
  std::vector<std::uint8_t> ahead;
  auto read = [&](std::uint8_t* data, std::size_t size) {
    const std::size_t taken = std::min(size, ahead.size());
    std::copy_n(ahead.begin(), taken, data);
    ahead.erase(ahead.begin(), ahead.begin() + static_cast<long>(taken));
    data += taken;
    size -= taken;
    while (size > 0) {
      if (ended()) return ReadStatus::kStopped;
      const net::IoResult result = net::ReceiveSome(socket, data, size, kSlice);
      if (ended()) return ReadStatus::kStopped;
      const auto now = std::chrono::steady_clock::now();
      if (result.status == net::IoStatus::kTimedOut) {
        std::shared_ptr<const Script> current;
        {
          std::lock_guard lock(mutex_);
          current = script_;
        }
        if (now - last_heard >= current->idle_limit) return ReadStatus::kIdle;
        continue;
      }
      if (result.status != net::IoStatus::kOk) return ReadStatus::kClosed;
      last_heard = now;
      data += result.bytes;
      size -= result.bytes;
    }
    return ReadStatus::kOk;
  };
  auto send = [&](const std::vector<std::uint8_t>& bytes) {
    const bool sent = net::SendAll(socket, bytes.data(), bytes.size(), std::chrono::seconds(10));
    last_heard = std::chrono::steady_clock::now();  // idle counts from our last word too
    return sent;
  };
  // Waits out `interval` (a slow link's delay, the time between two reports) while still
  // listening: a stop or a tool that hangs up ends the wait, so that no thread stays parked
  // for a connection that has gone. kOk when the interval ran out.
  auto pause = [&](std::chrono::milliseconds interval) {
    const auto due = std::chrono::steady_clock::now() + interval;
    for (;;) {
      if (ended()) return ReadStatus::kStopped;
      const auto now = std::chrono::steady_clock::now();
      if (now >= due) return ReadStatus::kOk;
      const auto slice = std::min<std::chrono::milliseconds>(
          kSlice, std::chrono::ceil<std::chrono::milliseconds>(due - now));
      if (ahead.size() >= kAheadLimit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, slice, ended);
        continue;
      }
      std::uint8_t buffer[4096];
      const net::IoResult result = net::ReceiveSome(socket, buffer, sizeof buffer, slice);
      if (ended()) return ReadStatus::kStopped;
      if (result.status == net::IoStatus::kTimedOut) continue;
      if (result.status != net::IoStatus::kOk) return ReadStatus::kClosed;
      ahead.insert(ahead.end(), buffer, buffer + result.bytes);
      last_heard = std::chrono::steady_clock::now();
    }
  };

  {
    std::shared_ptr<const Script> current;
    {
      std::lock_guard lock(mutex_);
      current = script_;
    }
    if (!current->greeting.empty())
      send(std::vector<std::uint8_t>(current->greeting.begin(), current->greeting.end()));
  }

  std::int64_t announced_size = -1;
  std::int64_t received_size = 0;
  std::optional<std::chrono::steady_clock::time_point> upload_started;
  bool closed_by_peer = false;
  for (;;) {
    protocol::HeaderBytes head{};
    const ReadStatus status = read(head.data(), head.size());
    if (status != ReadStatus::kOk) {
      closed_by_peer = status == ReadStatus::kClosed;
      break;
    }
    const MsgHeader header = protocol::DecodeHeader(head);
    if (header.Length < 0 || header.Length > kMaxPayload) break;
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(header.Length));
    const ReadStatus payload_status = read(payload.data(), payload.size());
    if (payload_status != ReadStatus::kOk) {
      closed_by_peer = payload_status == ReadStatus::kClosed;
      break;
    }
    const auto step = StepOf(header.Code);
    std::shared_ptr<const Script> current;
    {
      std::lock_guard lock(mutex_);
      current = script_;  // shared, not copied: this runs for every chunk of an upload
      if (step == Step::kUpgradeData) {
        if (current->keep_upload) upload_.insert(upload_.end(), payload.begin(), payload.end());
        uploaded_bytes_ += header.Length;
      }
    }
    const Script& script = *current;
    if (step == Step::kUpgradeData) {
      received_size += header.Length;
      payload.clear();
      // The reply waits until the bytes so far would have passed a link of the given speed.
      if (script.rate_bytes_per_s > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (!upload_started)
          upload_started = now - std::chrono::nanoseconds(header.Length * 1'000'000'000LL /
                                                          script.rate_bytes_per_s);
        const auto due =
            *upload_started +
            std::chrono::nanoseconds(received_size * 1'000'000'000LL / script.rate_bytes_per_s);
        if (due > now) {
          const ReadStatus paused = pause(std::chrono::ceil<std::chrono::milliseconds>(due - now));
          if (paused != ReadStatus::kOk) {
            closed_by_peer = paused == ReadStatus::kClosed;
            break;
          }
        }
      }
    }
    Record({Event::Kind::kMessage, connection, header, payload});
    if (!step) break;  // a command this device does not know: hang up

    MsgHeader reply{script.reply_magic, 0, 0};
    std::vector<std::uint8_t> body;
    switch (*step) {
      case Step::kLogin: {
        const bool allowed =
            header.Length == static_cast<std::int32_t>(protocol::LOGIN_PAYLOAD_SIZE) &&
            (!script.credentials ||
             (Field(payload, 0) == script.credentials->first &&
              Field(payload, protocol::LOGIN_FIELD_SIZE) == script.credentials->second));
        if (!allowed) {
          reply.Code = kBadLoginCode;
          break;
        }
        protocol::LoginId id{};
        {
          std::lock_guard lock(mutex_);
          const std::uint32_t n = ++next_login_;
          if (script.login_payload) {
            // What a short payload does not supply stays zero, as on the tool's side.
            std::copy_n(script.login_payload->begin(),
                        std::min(id.size(), script.login_payload->size()), id.begin());
          } else {
            id = {0x4C, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0xA5};
          }
          issued_.push_back(id);
          if (issued_.size() > kIssuedKept) issued_.erase(issued_.begin());
        }
        body = script.login_payload.value_or(std::vector<std::uint8_t>(id.begin(), id.end()));
        reply.Length = script.login_length.value_or(static_cast<std::int32_t>(body.size()));
        break;
      }
      case Step::kUpgradeRequest: {
        protocol::LoginId id{};
        std::copy_n(payload.begin(), std::min<std::size_t>(4, payload.size()), id.begin());
        std::lock_guard lock(mutex_);
        if (script.check_login_id &&
            std::find(issued_.begin(), issued_.end(), id) == issued_.end()) {
          reply.Code = kUnknownLoginIdCode;
        }
        break;
      }
      case Step::kUpgradeSize:
        if (payload.size() == 4) {
          announced_size = static_cast<std::int32_t>(protocol::GetLE32(payload.data()));
        }
        break;
      case Step::kUpgradeStart:
        if (received_size != announced_size) reply.Code = kIncompleteUploadCode;
        break;
      case Step::kUpgradeData:
      case Step::kReboot:
        break;
    }

    const std::vector<std::uint8_t> normal = Message(reply, body);
    if (const auto fault = TakeFault(*step)) {
      if (fault->kind == Fault::Kind::kSilent) continue;
      if (fault->kind == Fault::Kind::kCloseAfter) {
        const auto count =
            std::min<std::size_t>(static_cast<std::size_t>(fault->bytes), normal.size());
        send({normal.begin(), normal.begin() + static_cast<long>(count)});
        break;
      }
      send(Message({script.reply_magic, fault->code, fault->payload_length},
                   std::vector<std::uint8_t>(static_cast<std::size_t>(fault->payload_length))));
      continue;
    }
    if (*step == Step::kReboot && script.restart == Restart::kStays) {
      Record({Event::Kind::kRestarting, connection, {}, {}, Restart::kStays});
    } else if (*step == Step::kReboot &&
               (script.restart == Restart::kAwayForGood || script.restart_away.count() > 0)) {
      // Not listening by the time the reply is out: a connect made once it has come is refused.
      if (GoAway(connection, script)) send(normal);
      break;
    }
    if (!send(normal)) break;

    if (*step == Step::kUpgradeStart && reply.Code == 0) {
      bool sent_all = true;
      const auto replied = std::chrono::steady_clock::now();
      const auto reports = static_cast<std::int64_t>(script.progress.size());
      for (std::int64_t i = 0; i < reports; ++i) {
        const Report& report = script.progress[static_cast<std::size_t>(i)];
        std::chrono::milliseconds interval = script.progress_interval;
        if (script.apply_time) {
          const auto due =
              replied + std::chrono::duration_cast<std::chrono::nanoseconds>(*script.apply_time) *
                            (i + 1) / reports;
          interval =
              std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        }
        if (interval.count() > 0) {
          const ReadStatus paused = pause(interval);
          if (paused != ReadStatus::kOk) {
            closed_by_peer = paused == ReadStatus::kClosed;
            sent_all = false;
            break;
          }
        }
        std::vector<std::uint8_t> value(4);
        protocol::PutLE32(value.data(), static_cast<std::uint32_t>(report.value));
        if (!send(Message({protocol::MSG_MAGIC, report.code, report.length}, value))) {
          sent_all = false;
          break;
        }
      }
      if (!sent_all || script.close_after_progress) break;
    }
  }

  {
    std::lock_guard lock(mutex_);
    live_.erase(connection);
  }
  socket.Close();
  Record({closed_by_peer ? Event::Kind::kClosedByPeer : Event::Kind::kClosedByDevice, connection});
}

std::vector<Event> DeviceSimulator::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::uint8_t> DeviceSimulator::Upload() const {
  std::lock_guard lock(mutex_);
  return upload_;
}

std::int64_t DeviceSimulator::UploadedBytes() const {
  std::lock_guard lock(mutex_);
  return uploaded_bytes_;
}

std::vector<std::uint32_t> DeviceSimulator::Codes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> codes;
  for (const Event& event : events_) {
    if (event.kind == Event::Kind::kMessage) codes.push_back(event.header.Code);
  }
  return codes;
}

int DeviceSimulator::ConnectionsOpened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

int DeviceSimulator::ConnectionsOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool DeviceSimulator::WaitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(events_); });
}

bool DeviceSimulator::WaitAllClosed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return open_ == 0; });
}

}  // namespace sim
