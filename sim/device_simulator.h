// A device that speaks the upgrade protocol on a loopback address (127.0.0.1 unless told
// another one of 127.0.0.0/8), for tests, benchmarks and trying the tool without hardware.
// Healthy by default; a Script makes any step misbehave. By default everything it sees is
// recorded, so tests can check exact bytes, order and which connections were closed; a
// long-running device turns that off (Script::keep_events) and then keeps nothing that grows.
// A device can restart as a real one does: acknowledge the command, go away (every connection
// closed, a connect refused) and come back some time later at the same address and port.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "protocol/upgrade_protocol.h"

namespace sim {

enum class Step { kLogin, kUpgradeRequest, kUpgradeSize, kUpgradeData, kUpgradeStart, kReboot };

// What the device does instead of its normal reply, at the n-th message of one step (counted
// over all connections, from 1). `nth` 0 means every such message.
struct Fault {
  enum class Kind {
    kRefuse,      // reply with `code` and `payload_length` zero bytes of payload
    kCloseAfter,  // send the first `bytes` bytes of the normal reply, then close
    kSilent,      // never reply; keep the connection open
  };
  Kind kind = Kind::kRefuse;
  std::uint32_t code = 0;
  std::int32_t payload_length = 0;
  int bytes = 0;
  int nth = 1;

  static Fault Refuse(std::uint32_t code, int nth = 1) { return {Kind::kRefuse, code, 0, 0, nth}; }
  static Fault CloseAfter(int bytes, int nth = 1) { return {Kind::kCloseAfter, 0, 0, bytes, nth}; }
  static Fault Silent(int nth = 1) { return {Kind::kSilent, 0, 0, 0, nth}; }
};

// One report after the start command. `length` is what the header announces; four value
// bytes follow whatever it says.
struct Report {
  std::int32_t value = 0;
  std::uint32_t code = protocol::CMD_UPGRADE_PROGRESS;
  std::int32_t length = 4;
};

std::vector<Report> Reports(std::initializer_list<std::int32_t> values);

// What a device does once it has acknowledged a restart command (replied 0 to it).
enum class Restart {
  kAwayAndBack,  // away for Script::restart_away, then serving as before
  kAwayForGood,  // away, never to come back
  kStays,        // keeps its connections and goes on listening, as if it had not restarted
};

struct Script {
  std::map<Step, Fault> faults{};
  // The login reply's payload; its first bytes become the LoginId. Empty means the device
  // makes up a fresh LoginId of four bytes for each login.
  std::optional<std::vector<std::uint8_t>> login_payload{};
  // Announced Length of the login reply when it should differ from the payload's size.
  std::optional<std::int32_t> login_length{};
  // Only these credentials log in, when set.
  std::optional<std::pair<std::string, std::string>> credentials{};
  // Refuse an upgrade request whose LoginId this device never issued (code 0x2001).
  bool check_login_id = true;
  std::array<std::uint8_t, 4> reply_magic = protocol::MSG_MAGIC;
  // Sent as soon as a connection is taken, before anything is read: what a server of another
  // protocol says first (an SSH server's banner), for a port where no device listens.
  std::string greeting{};
  std::vector<Report> progress = Reports({0, 20, 40, 60, 80, 100});
  // The pause before each report, when apply_time is not set.
  std::chrono::milliseconds progress_interval{0};
  // When set, the time from the start command's reply to the last report, over which the
  // reports are spread evenly: with n of them, report i (from 1) is due after i/n of it, as a
  // progress_interval of apply_time/n would have it, without the drift of the sends.
  std::optional<std::chrono::milliseconds> apply_time{};
  // After the last report: keep the connection open (a real device waits for us to close) or
  // close it, or fall silent before sending any report at all.
  bool close_after_progress = false;
  // Keep the uploaded bytes for upload(); off for benchmarks of large files.
  bool keep_upload = true;
  // Stop listening after this many connections, so that the next connect is refused.
  std::optional<int> accept_limit{};
  // Keep every event for Events(), Codes() and WaitUntil(); off for a device that runs long.
  bool keep_events = true;
  // Upload speed of this device, as a slow link or flash would allow; 0 is unlimited.
  std::int64_t rate_bytes_per_s = 0;
  // A connection on which the tool sends nothing for this long is closed by the device.
  std::chrono::milliseconds idle_limit{60'000};
  // After it has acknowledged a restart command the device closes every connection and stops
  // listening, so that a connect is refused, for this long; then it listens again at the same
  // address and port, and a fresh login works. It stops listening before the reply leaves: a
  // connect made once the reply has come is refused, while one made in the moment before,
  // taken in by the system and not yet by the device, is closed unanswered (reset). 0 keeps it
  // serving with no sign of the restart at all, which is what tests about anything else expect
  // of it.
  std::chrono::milliseconds restart_away{0};
  Restart restart = Restart::kAwayAndBack;
};

inline constexpr std::uint32_t kUnknownLoginIdCode = 0x2001;
inline constexpr std::uint32_t kBadLoginCode = 0x1001;

struct Event {
  enum class Kind {
    kOpened,
    kMessage,
    kClosedByPeer,
    kClosedByDevice,
    kRestarting,  // a restart acknowledged: `restart` and `away` say what comes of it
    kBack,        // listening again after its time away
  };
  Kind kind;
  // 1 for the first connection accepted, and so on; for kRestarting the one that asked for
  // the restart, 0 for kBack.
  int connection;
  protocol::MsgHeader header{};             // kMessage only
  std::vector<std::uint8_t> payload{};      // kMessage only; empty for upgrade data
  Restart restart = Restart::kAwayAndBack;  // kRestarting only
  std::chrono::milliseconds away{0};        // kRestarting with kAwayAndBack only
};

// Connections opened and not yet closed, by either side.
int CountOpen(const std::vector<Event>& events);

class DeviceSimulator {
 public:
  // Binds `address`:`port` (0: a port the system chooses) and starts serving at once. Only
  // loopback addresses (127.0.0.0/8) are taken; any other leaves it not listening.
  explicit DeviceSimulator(Script script = {}, std::uint16_t port = 0,
                           net::Ipv4Address address = net::kLoopback);
  ~DeviceSimulator();
  DeviceSimulator(const DeviceSimulator&) = delete;
  DeviceSimulator& operator=(const DeviceSimulator&) = delete;

  bool Listening() const { return listening_; }
  // Not listening because the system would not start one more thread (its thread limit).
  bool OutOfThreads() const { return out_of_threads_; }
  std::uint16_t Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }

  // Applies to messages that arrive from now on.
  void SetScript(Script script);

  // Stops accepting, closes every connection and joins every thread, also while the device is
  // away after a restart (at once: nothing waits out the time away). Idempotent.
  void Stop();

  std::vector<Event> Events() const;
  std::vector<std::uint8_t> Upload() const;
  std::int64_t UploadedBytes() const;
  // Codes of the messages received, in order, across all connections.
  std::vector<std::uint32_t> Codes() const;
  int ConnectionsOpened() const;
  int ConnectionsOpen() const;
  // Threads serving connections that have not been reaped yet (a finished one is reaped
  // within a fraction of a second).
  int ServingThreads() const;

  // Waits until `done` holds for the events so far, or `limit` runs out.
  bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until every connection accepted so far has been closed.
  bool WaitAllClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Called for every event as it is recorded (from the simulator's threads), e.g. to print it.
  void OnEvent(std::function<void(const Event&)> observer);

 private:
  // A restart asked for by a connection, for the acceptor to carry out.
  struct RestartAsked {
    int connection;
    Restart restart;
    std::chrono::milliseconds away;
  };

  void AcceptLoop();
  void Reap();
  void Serve(net::Socket socket, int connection, int generation);
  void Record(Event event);
  void RecordLocked(Event event);
  std::optional<Fault> TakeFault(Step step);
  // On the connection that acknowledges the restart: has the acceptor stop listening and
  // close the other connections, and returns once it has (false when the device stops).
  bool GoAway(int connection, const Script& script);
  // On the acceptor: the restart asked for, from the end of listening to the return, if any.
  void BeAway();

  std::uint16_t port_ = 0;
  net::Ipv4Address address_ = net::kLoopback;
  bool listening_ = false;
  bool out_of_threads_ = false;
  net::Listener listener_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::shared_ptr<const Script> script_;  // replaced whole, never changed in place
  std::map<Step, int> counts_;
  std::vector<Event> events_;
  std::vector<std::uint8_t> upload_;
  std::int64_t uploaded_bytes_ = 0;
  std::vector<protocol::LoginId> issued_;
  std::uint32_t next_login_ = 0;
  std::function<void(const Event&)> observer_;
  std::list<std::thread> workers_;
  std::vector<std::list<std::thread>::iterator> finished_;  // to be joined by the acceptor
  std::map<int, net::Socket*> live_;  // by connection, for Stop() and a restart to wake them
  std::optional<RestartAsked> restart_asked_;
  // Restarts begun: a connection accepted before the latest one has to end. Changed under
  // `mutex_`, read without it by the connections.
  std::atomic<int> generation_{0};
  int opened_ = 0;
  int open_ = 0;
};

}  // namespace sim
