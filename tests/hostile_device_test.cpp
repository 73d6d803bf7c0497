// Devices that no honest simulator would be: each scenario is a few lines of a raw server on
// 127.0.0.1 that answers as the test says. Every run must end within its limits with the
// message of the step where the device went wrong (or succeed where the protocol allows it),
// and must never tell a device to apply a file that it may not hold whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "net/socket.h"
#include "protocol/upgrade_protocol.h"
#include "tests/support/files.h"
#include "upgrade/upgrade_run.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace upgrade {
namespace {

using namespace std::chrono_literals;
using protocol::MsgHeader;
using testing_support::Pattern;
using testing_support::TempFile;
using Clock = std::chrono::steady_clock;

constexpr protocol::ClientLimits kLimits{2000ms, 1000ms, 1000ms};

// One accepted connection, as the scripted device sees it.
class Peer {
 public:
  // `seen` is told the code of every whole message read.
  Peer(net::Socket socket, std::function<void(std::uint32_t)> seen)
      : socket_(std::move(socket)), seen_(std::move(seen)) {}

  // The next message from the tool; Code 0 when the tool closed or sent nonsense.
  MsgHeader Read() {
    protocol::HeaderBytes head{};
    if (!Exact(head.data(), head.size())) return {{}, 0, 0};
    const MsgHeader header = protocol::DecodeHeader(head);
    if (header.Length < 0 || header.Length > protocol::UPGRADE_CHUNK_SIZE) return {{}, 0, 0};
    payload.assign(static_cast<std::size_t>(header.Length), 0);
    if (!Exact(payload.data(), payload.size())) return {{}, 0, 0};
    seen_(header.Code);
    return header;
  }
  bool Send(const std::vector<std::uint8_t>& bytes) {
    return net::SendAll(socket_, bytes.data(), bytes.size(), 5s);
  }
  // A reply header, and `extra` bytes sent in the same write.
  bool Reply(std::uint32_t code, std::int32_t length = 0, std::size_t extra = 0) {
    const protocol::HeaderBytes head = protocol::EncodeHeader({protocol::MSG_MAGIC, code, length});
    std::vector<std::uint8_t> bytes(head.begin(), head.end());
    bytes.resize(bytes.size() + extra);
    return Send(bytes);
  }
  bool Progress(std::int32_t value) {
    const protocol::HeaderBytes head =
        protocol::EncodeHeader({protocol::MSG_MAGIC, protocol::CMD_UPGRADE_PROGRESS, 4});
    std::vector<std::uint8_t> bytes(head.begin(), head.end());
    bytes.resize(16);
    protocol::PutLE32(bytes.data() + 12, static_cast<std::uint32_t>(value));
    return Send(bytes);
  }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger hard{1, 0};
    ::setsockopt(static_cast<decltype(::socket(0, 0, 0))>(socket_.Native()), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char*>(&hard), sizeof hard);
    socket_.Close();
  }

  std::vector<std::uint8_t> payload;

 private:
  bool Exact(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const net::IoResult result = net::ReceiveSome(socket_, data, size, 10s);
      if (result.status != net::IoStatus::kOk) return false;
      data += result.bytes;
      size -= result.bytes;
    }
    return true;
  }

  net::Socket socket_;
  std::function<void(std::uint32_t)> seen_;
};

// Serves connection 1, 2, ... of one run with `script(peer, n)`, each on a thread of its own.
class ScriptedDevice {
 public:
  using Script = std::function<void(Peer&, int)>;
  explicit ScriptedDevice(Script script) : script_(std::move(script)) {
    auto listener = net::Listen({net::kLoopback, 0});
    EXPECT_TRUE(listener.has_value());
    if (!listener) return;
    listener_ = std::move(*listener);
    acceptor_ = std::thread([this] {
      for (int n = 1; !stop_; ++n) {
        net::Socket socket = net::Accept(listener_, 100ms);
        if (!socket.IsOpen()) {
          --n;
          continue;
        }
        std::lock_guard lock(mutex_);
        peers_.emplace_back([this, n, s = std::move(socket)]() mutable {
          Peer peer(std::move(s), [this](std::uint32_t code) { Saw(code); });
          script_(peer, n);
        });
      }
    });
  }
  ~ScriptedDevice() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& peer : peers_) peer.join();
  }
  std::string PortText() const { return std::to_string(listener_.port); }

  // What the tool sent, by code, over all connections.
  std::vector<std::uint32_t> Codes() {
    std::lock_guard lock(mutex_);
    return codes_;
  }

 private:
  void Saw(std::uint32_t code) {
    std::lock_guard lock(mutex_);
    codes_.push_back(code);
  }

  Script script_;
  net::Listener listener_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<std::thread> peers_;
  std::vector<std::uint32_t> codes_;
};

class Outcome : public UpgradeEvents {
 public:
  void UploadProgress(int) override {}
  void UpgradeProgress(int percent) override { shown.push_back(percent); }
  void RunFailed(const RunFailure& failure) override {
    message = failure.message;
    detail = failure.detail;
  }
  bool AskRestart() override { return false; }
  void RunEnded() override { message = "ended"; }
  std::string message;
  std::string detail;
  std::vector<int> shown;
};

// The steps up to the upload, done right; `then` plays the rest on connection 2. Reads on
// connection 1 until the tool closes it.
ScriptedDevice::Script Honest(std::function<void(Peer&)> then) {
  return [then](Peer& peer, int n) {
    if (n == 1) {
      if (peer.Read().Code == protocol::CMD_LOGIN) peer.Reply(0, 4, 4);
      peer.Read();
      return;
    }
    if (n == 2) then(peer);
  };
}

struct Ending {
  std::string message;
  Clock::duration took;
  std::vector<int> shown;
};

Ending Upgrade(ScriptedDevice& device, std::size_t file_size,
               const protocol::ClientLimits& limits = kLimits) {
  TempFile image(Pattern(file_size));
  Outcome outcome;
  const auto start = Clock::now();
  UpgradeThreadProc(
      {image.Path(), "127.0.0.1", device.PortText(), "admin", "pw", protocol::TARGET_IPC}, outcome,
      limits);
  return {outcome.message, Clock::now() - start, outcome.shown};
}

// Answers every message as an honest device would until `step` (a command code), where
// `misbehave` takes over; `chunk` picks which data message when `step` is the upload.
std::function<void(Peer&)> Until(std::uint32_t step, int chunk,
                                 std::function<void(Peer&)> misbehave) {
  return [=](Peer& peer) {
    int chunks = 0;
    for (;;) {
      const MsgHeader message = peer.Read();
      if (message.Code == 0) return;
      if (message.Code == protocol::CMD_UPGRADE_DATA) ++chunks;
      if (message.Code == step && (step != protocol::CMD_UPGRADE_DATA || chunks == chunk)) {
        return misbehave(peer);
      }
      peer.Reply(0);
      if (message.Code == protocol::CMD_UPGRADE_START) {
        peer.Progress(100);
        peer.Read();
        return;
      }
    }
  };
}

struct StepCase {
  const char* name;
  std::uint32_t code;
  int chunk;
  std::string_view message;
};

const StepCase kSteps[] = {
    {"request", protocol::CMD_UPGRADE_REQUEST, 0, kRequestFailed},
    {"size", protocol::CMD_UPGRADE_SIZE, 0, kSizeFailed},
    {"first chunk", protocol::CMD_UPGRADE_DATA, 1, kSendFileFailed},
    {"last chunk", protocol::CMD_UPGRADE_DATA, 3, kSendFileFailed},
};

TEST(HostileDevice, BytesSentUnaskedFailTheStepTheyArriveInAndStartIsNeverSent) {
  for (const StepCase& step : kSteps) {
    for (const std::size_t extra : {std::size_t{12}, std::size_t{100000}}) {
      SCOPED_TRACE(std::string(step.name) + ", " + std::to_string(extra) + " stray bytes");
      // A success that announces (or, for 12 bytes, is followed by) the stray bytes, all in
      // one write, then silence.
      ScriptedDevice device(Honest(Until(step.code, step.chunk, [extra](Peer& peer) {
        peer.Reply(0, static_cast<std::int32_t>(extra), extra);
        peer.Read();
      })));
      const Ending run = Upgrade(device, 3 * protocol::UPGRADE_CHUNK_SIZE);
      EXPECT_EQ(run.message, step.message);
      EXPECT_THAT(device.Codes(), ::testing::Not(::testing::Contains(protocol::CMD_UPGRADE_START)));
      EXPECT_LT(run.took, 3s);
    }
  }
}

// An extra success header after the first chunk's reply, in a write of its own, and a refusal
// of the last chunk. Depending on when the extra header arrives the tool sees it beside a
// reply or before the start command, or takes it for a reply and then meets the refusal one
// step late; whatever the timing, the run never ends as a success.
TEST(HostileDevice, AnExtraReplyInAWriteOfItsOwnNeverLetsARefusedUploadSucceed) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    ScriptedDevice device(Honest([](Peer& peer) {
      int chunks = 0;
      for (;;) {
        const MsgHeader message = peer.Read();
        if (message.Code == 0) return;
        if (message.Code == protocol::CMD_UPGRADE_DATA) ++chunks;
        peer.Reply(chunks == 3 ? 7 : 0);
        if (chunks == 1 && message.Code == protocol::CMD_UPGRADE_DATA) peer.Reply(0);
        if (message.Code == protocol::CMD_UPGRADE_START) peer.Progress(100);
      }
    }));
    const Ending run = Upgrade(device, 3 * protocol::UPGRADE_CHUNK_SIZE);
    EXPECT_NE(run.message, "ended");
    EXPECT_FALSE(run.message.empty());
  }
}

// A bare reply's Length is not the tool's business: announcing a length that never comes, or a
// negative one, is no stray byte.
TEST(HostileDevice, LengthsAnnouncedInBareRepliesWithoutBytesAreIgnored) {
  for (const std::int32_t length : {-1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(length);
    ScriptedDevice device(Honest([length](Peer& peer) {
      for (;;) {
        const MsgHeader message = peer.Read();
        if (message.Code == 0) return;
        peer.Reply(0, length);
        if (message.Code == protocol::CMD_UPGRADE_START) {
          peer.Progress(100);
          peer.Read();
          return;
        }
      }
    }));
    EXPECT_EQ(Upgrade(device, 40000).message, "ended");
  }
}

// What arrives where a progress report should be: huge or negative lengths with the bytes they
// announce, a report of another kind, and values outside 0..100.
TEST(HostileDevice, BrokenProgressReportsFailTheUpgradeStep) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> reports;
  };
  const Case cases[] = {
      {"huge length and its bytes",
       [](Peer& peer) {
         peer.Reply(protocol::CMD_UPGRADE_PROGRESS, 100000, 100000);
         peer.Read();
       }},
      {"negative length",
       [](Peer& peer) {
         peer.Reply(protocol::CMD_UPGRADE_PROGRESS, -5, 4);
         peer.Reply(protocol::CMD_UPGRADE_PROGRESS, -5, 4);
         peer.Read();
       }},
      {"negative value",
       [](Peer& peer) {
         peer.Progress(-2);
         peer.Read();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device(Honest(Until(protocol::CMD_UPGRADE_START, 0, [&c](Peer& peer) {
      peer.Reply(0);
      c.reports(peer);
    })));
    const Ending run = Upgrade(device, 10);
    EXPECT_EQ(run.message, kUpgradeFailed);
    EXPECT_LT(run.took, 3s);
  }
}

// The progress limit runs from the last time the value went up: a device that keeps reporting
// without getting anywhere is given up on, one that moves on (also after going back) is not.
TEST(HostileDevice, ProgressThatStopsAdvancingEndsAtTheLimit) {
  struct Case {
    const char* name;
    std::vector<int> values;  // repeated until the tool hangs up
    bool repeat;
    std::string_view message;
  };
  const Case cases[] = {
      {"stuck at 50", {50}, true, kUpgradeFailed},
      {"round and round below 100", {0, 20, 40, 60, 80, 99}, true, kUpgradeFailed},
      {"backwards then on to 100", {10, 60, 5, 30, 61, 80, 100}, false, "ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device(Honest(Until(protocol::CMD_UPGRADE_START, 0, [&c](Peer& peer) {
      peer.Reply(0);
      do {
        for (const int value : c.values) {
          std::this_thread::sleep_for(150ms);
          if (!peer.Progress(value)) return;
        }
      } while (c.repeat);
      peer.Read();
    })));
    // Each report comes well within the limit; only the lack of advance can end the run.
    const Ending run = Upgrade(device, 10, {2000ms, 1000ms, 1000ms});
    EXPECT_EQ(run.message, c.message);
    EXPECT_LT(run.took, 3s);
    if (c.repeat) {
      EXPECT_GE(run.took, 900ms);
    }
  }
}

// A device that sends its reply one byte at a time, slowly: each byte restarts nothing.
TEST(HostileDevice, ATrickleOfBytesEndsAtTheStepsLimit) {
  for (const StepCase& step : kSteps) {
    SCOPED_TRACE(step.name);
    ScriptedDevice device(Honest(Until(step.code, step.chunk, [](Peer& peer) {
      for (int i = 0; i < 12; ++i) {
        if (!peer.Send({0})) return;
        std::this_thread::sleep_for(250ms);
      }
    })));
    const Ending run = Upgrade(device, 3 * protocol::UPGRADE_CHUNK_SIZE);
    EXPECT_EQ(run.message, step.message);
    EXPECT_LT(run.took, 2500ms);
  }
}

// Data without end, never asked for: the tool stops at the step where it began.
TEST(HostileDevice, AFloodOfUnaskedDataFailsItsStepAtOnce) {
  for (const StepCase& step : kSteps) {
    SCOPED_TRACE(step.name);
    ScriptedDevice device(Honest(Until(step.code, step.chunk, [](Peer& peer) {
      const std::vector<std::uint8_t> block(65536, 0);
      while (peer.Send(block)) {
      }
    })));
    const Ending run = Upgrade(device, 3 * protocol::UPGRADE_CHUNK_SIZE);
    EXPECT_EQ(run.message, step.message);
    EXPECT_LT(run.took, 2s);
  }
}

// Accepts, then resets the connection at once: at the login, at the upgrade connection, and
// in the middle of the upload. A reset that comes at once can also reach the tool while it is
// still connecting: that step's message is as right.
TEST(HostileDevice, AConnectionResetFailsItsStep) {
  struct Case {
    const char* name;
    ScriptedDevice::Script script;
    std::string_view message;
    std::string_view or_message;
  };
  const Case cases[] = {
      {"login", [](Peer& peer, int) { peer.Reset(); }, kLoginFailed, kLoginConnectFailed},
      {"upgrade request", Honest([](Peer& peer) { peer.Reset(); }), kRequestFailed,
       kUpgradeConnectFailed},
      {"upload", Honest(Until(protocol::CMD_UPGRADE_DATA, 2, [](Peer& peer) { peer.Reset(); })),
       kSendFileFailed, kSendFileFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device(c.script);
    const Ending run = Upgrade(device, 3 * protocol::UPGRADE_CHUNK_SIZE);
    EXPECT_THAT(run.message, ::testing::AnyOf(std::string(c.message), std::string(c.or_message)));
    EXPECT_LT(run.took, 2s);
  }
}

// Every failed step keeps its message and says where and what went wrong: the device's
// address and port with the cause, or the file with the system's reason.
TEST(HostileDevice, EveryFailureSaysWhereAndWhatHappened) {
  const auto silent = [](Peer& peer) { peer.Read(); };
  const auto refuse = [](std::uint32_t code) { return [code](Peer& peer) { peer.Reply(code); }; };
  const auto hang_up = [](Peer&) {};
  const ScriptedDevice::Script idle = [](Peer& peer, int) { peer.Read(); };
  // A port where nothing listens: taken from a listener that is closed again.
  const std::string closed_port = [] {
    const auto listener = net::Listen({net::kLoopback, 0});
    return listener ? std::to_string(listener->port) : std::string("1");
  }();
  struct Case {
    Case(const char* name, ScriptedDevice::Script script, std::string_view message,
         std::string what, std::string address = "127.0.0.1", std::string port = "",
         bool missing_file = false)
        : name(name),
          script(std::move(script)),
          message(message),
          what(std::move(what)),
          address(std::move(address)),
          port(std::move(port)),
          missing_file(missing_file) {}
    const char* name;
    ScriptedDevice::Script script;
    std::string_view message;
    std::string what;  // after "address:port: " (or "path: ")
    std::string address;
    std::string port;  // the device's when empty
    bool missing_file;
  };
  const std::vector<Case> cases = {
      {"no such file", idle, kOpenFileFailed, "", "127.0.0.1", "", true},
      {"address out of range", idle, kLoginConnectFailed, "not an IPv4 address", "127.0.0.256"},
      {"port not a number", idle, kLoginConnectFailed, "not a port number", "127.0.0.1", "abc"},
      {"nobody listening", idle, kLoginConnectFailed, "connection refused", "127.0.0.1",
       closed_port},
      {"login refused", [](Peer& peer, int) { peer.Read(), peer.Reply(0x4001); }, kLoginFailed,
       "refused by the device with code 0x4001"},
      {"login mute", [](Peer& peer, int) { peer.Read(), peer.Read(); }, kLoginFailed,
       "no answer within 1 s"},
      {"login hung up", [](Peer& peer, int) { peer.Read(); }, kLoginFailed, "connection closed"},
      {"request refused", Honest(Until(protocol::CMD_UPGRADE_REQUEST, 0, refuse(7))),
       kRequestFailed, "refused by the device with code 0x7"},
      {"size mute", Honest(Until(protocol::CMD_UPGRADE_SIZE, 0, silent)), kSizeFailed,
       "no answer within 1 s"},
      {"chunk refused", Honest(Until(protocol::CMD_UPGRADE_DATA, 2, refuse(0x4001))),
       kSendFileFailed, "refused by the device with code 0x4001"},
      {"chunk hung up", Honest(Until(protocol::CMD_UPGRADE_DATA, 2, hang_up)), kSendFileFailed,
       "connection closed"},
      {"chunk with stray bytes",
       Honest(Until(protocol::CMD_UPGRADE_DATA, 1,
                    [](Peer& peer) {
                      peer.Reply(0, 0, 12);
                      peer.Read();
                    })),
       kSendFileFailed, "unexpected bytes from the device"},
      {"start refused", Honest(Until(protocol::CMD_UPGRADE_START, 0, refuse(0xFFFFFFFF))),
       kStartFailed, "refused by the device with code 0xFFFFFFFF"},
      {"progress beyond 100",
       Honest(Until(protocol::CMD_UPGRADE_START, 0,
                    [](Peer& peer) {
                      peer.Reply(0);
                      peer.Progress(101);
                      peer.Read();
                    })),
       kUpgradeFailed, "progress value 101"},
      {"report of another kind",
       Honest(Until(protocol::CMD_UPGRADE_START, 0,
                    [](Peer& peer) {
                      peer.Reply(0);
                      peer.Reply(protocol::CMD_UPGRADE_START, 0, 4);
                      peer.Read();
                    })),
       kUpgradeFailed, "unexpected message with code 0x80005"},
      {"device gone while applying", Honest(Until(protocol::CMD_UPGRADE_START, 0, refuse(0))),
       kUpgradeFailed, "connection closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device(c.script);
    TempFile image(Pattern(3 * protocol::UPGRADE_CHUNK_SIZE));
    const std::filesystem::path path =
        c.missing_file ? image.Folder() / "missing.bin" : image.Path();
    const std::string port = c.port.empty() ? device.PortText() : c.port;
    Outcome outcome;
    UpgradeThreadProc({path, c.address, port, "admin", "pw", protocol::TARGET_IPC}, outcome,
                      kLimits);
    EXPECT_EQ(outcome.message, c.message);
    if (c.missing_file) {
      // The system's own words for it differ between systems; the file is named first.
      EXPECT_THAT(outcome.detail, ::testing::StartsWith(PathText(path) + ": "));
      EXPECT_GT(outcome.detail.size(), PathText(path).size() + 2);
    } else {
      EXPECT_EQ(outcome.detail, c.address + ":" + port + ": " + c.what);
    }
  }
}

// A device out of step by one reply: its real reply to a chunk, a refusal, comes after a stray
// success that the tool took for it. The connection must stay silent for a while after the last
// acknowledgement before the start command goes out; the late refusal fails the upload there.
TEST(HostileDevice, ARefusalThatComesOneReplyLateKeepsTheStartCommandBack) {
  struct Case {
    const char* name;
    int stray_chunk;  // the chunk whose reply is doubled: a success at once, later another
    int refused_chunk;
    std::chrono::milliseconds late;  // between the stray reply and the one after it
  };
  const Case cases[] = {
      {"stray success, refusal at once", 4, 4, 0ms},
      {"stray success, refusal after 100 ms", 4, 4, 100ms},
      {"stray success, refusal after 200 ms", 4, 4, 200ms},
      {"late duplicate on chunk 1, chunk 4 refused", 1, 4, 20ms},
      {"later duplicate on chunk 1, chunk 4 refused", 1, 4, 150ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device(Honest([&c](Peer& peer) {
      int chunks = 0;
      for (;;) {
        const MsgHeader message = peer.Read();
        if (message.Code == 0) return;
        if (message.Code == protocol::CMD_UPGRADE_DATA) ++chunks;
        const bool data = message.Code == protocol::CMD_UPGRADE_DATA;
        if (data && chunks == c.stray_chunk) {
          peer.Reply(0);
          std::this_thread::sleep_for(c.late);
        }
        peer.Reply(data && chunks == c.refused_chunk ? 0x4001 : 0);
        if (message.Code == protocol::CMD_UPGRADE_START) peer.Progress(100);
      }
    }));
    const Ending run = Upgrade(device, 4 * protocol::UPGRADE_CHUNK_SIZE);
    EXPECT_EQ(run.message, kSendFileFailed);
    EXPECT_THAT(device.Codes(), ::testing::Not(::testing::Contains(protocol::CMD_UPGRADE_START)));
    EXPECT_LT(run.took, 3s);
  }
}

// Whether a device may have taken the start command decides whether it may ever be sent the
// file again: only a refusal with nothing after it says that it did not.
TEST(HostileDevice, OnlyACleanRefusalOfTheStartCommandMeansItWasNotTaken) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> at_start;
    bool start_sent;
  };
  const Case cases[] = {
      {"refused, then silence",
       [](Peer& peer) {
         peer.Reply(0x4001);
         peer.Read();
       },
       false},
      {"refused, then a progress report",
       [](Peer& peer) {
         peer.Reply(0x4001);
         peer.Progress(0);
         peer.Read();
       },
       true},
      {"connection closed", [](Peer&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device(Honest(Until(protocol::CMD_UPGRADE_START, 0, c.at_start)));
    TempFile image(Pattern(1000));
    Outcome events;
    RunOutcome outcome;
    UpgradeThreadProc(
        {image.Path(), "127.0.0.1", device.PortText(), "admin", "pw", protocol::TARGET_IPC}, events,
        kLimits, {.outcome = &outcome});
    EXPECT_EQ(events.message, kStartFailed);
    EXPECT_EQ(outcome.start_sent, c.start_sent);
  }
}

// A connect that cannot complete (the listener's queue is full, so the connection waits for a
// place that never comes) ends at once when the run is stopped, not at the connect limit.
TEST(HostileDevice, AStopEndsAConnectInProgressAtOnce) {
  auto listener = net::Listen({net::kLoopback, 0}, 0);
  ASSERT_TRUE(listener.has_value());
  std::vector<net::Socket> queued;
  for (int i = 0; i < 8; ++i) {
    net::Socket socket = net::Connect({net::kLoopback, listener->port}, 200ms);
    if (!socket.IsOpen()) break;
    queued.push_back(std::move(socket));
  }
  TempFile image(Pattern(10));
  StopSource stop;
  Outcome events;
  RunOutcome outcome;
  std::thread stopper([&] {
    // Not a wait for an event: the connect is to have waited a while (300 ms, far longer than
    // a connect on loopback takes) when the stop comes, which the time it took shows below.
    std::this_thread::sleep_for(300ms);
    stop.RequestStop();
  });
  const auto start = Clock::now();
  UpgradeThreadProc({image.Path(), "127.0.0.1", std::to_string(listener->port), "admin", "pw",
                     protocol::TARGET_IPC},
                    events, {30s, 30s, 30s}, {.stop = &stop, .outcome = &outcome});
  const auto took = Clock::now() - start;
  stopper.join();
  EXPECT_EQ(events.message, kStopped);
  EXPECT_EQ(events.detail, kStoppedDetail);
  EXPECT_TRUE(outcome.stopped);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace upgrade
