// The socket layer's promises, on each system's implementation: waking a waiting thread, time
// limits, a peer that hangs up, writes that must wait for room (also gathered ones), a port
// already taken, and the descriptor count the leak tests rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "tests/support/files.h"
#include "tests/support/thread_wait.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

namespace net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::CurrentThreadId;
using testing_support::ThreadId;
using testing_support::WaitUntilBlocked;

// Two ends of one loopback connection, and the listener that made it.
struct Connection {
  Listener listener;
  Socket client;
  Socket server;
};

Connection Connected() {
  Connection c;
  auto listener = Listen({kLoopback, 0});
  EXPECT_TRUE(listener.has_value());
  if (!listener) return c;
  c.listener = std::move(*listener);
  c.client = Connect({kLoopback, c.listener.port}, 5s);
  c.server = Accept(c.listener, 5s);
  EXPECT_TRUE(c.client.IsOpen());
  EXPECT_TRUE(c.server.IsOpen());
  return c;
}

Duration Since(Clock::time_point start) {
  return std::chrono::duration_cast<Duration>(Clock::now() - start);
}

// Receives until `size` bytes have come, at most `piece` in one call; stops early, with what
// came so far, at the first receive that fails.
std::vector<std::uint8_t> ReceiveBytes(Socket& socket, std::size_t size, std::size_t piece) {
  std::vector<std::uint8_t> received(size);
  std::size_t total = 0;
  while (total < size) {
    const IoResult result =
        ReceiveSome(socket, received.data() + total, std::min(piece, size - total), 10s);
    EXPECT_EQ(result.status, IoStatus::kOk);
    if (result.status != IoStatus::kOk) break;
    total += result.bytes;
  }
  received.resize(total);
  return received;
}

TEST(SocketLayer, ShutdownWakesAReceiveWaitingInAnotherThread) {
  Connection c = Connected();
  const ThreadId receiver = CurrentThreadId();
  std::thread waker([&] {
    EXPECT_TRUE(WaitUntilBlocked(receiver));  // the receive is waiting
    Shutdown(c.client);
  });
  const auto start = Clock::now();
  char byte = 0;
  const IoResult result = ReceiveSome(c.client, &byte, 1, 20s);
  waker.join();
  EXPECT_EQ(result.status, IoStatus::kClosed);
  EXPECT_LT(Since(start), 5s) << "the receive waited for its limit instead of waking";
  // The peer learns that we are done.
  EXPECT_EQ(ReceiveSome(c.server, &byte, 1, 5s).status, IoStatus::kClosed);
}

TEST(SocketLayer, WaitsEndAtTheirLimit) {
  Connection c = Connected();
  char byte = 0;
  auto start = Clock::now();
  EXPECT_EQ(ReceiveSome(c.client, &byte, 1, 300ms).status, IoStatus::kTimedOut);
  EXPECT_GE(Since(start), 290ms);
  EXPECT_LT(Since(start), 3s);

  start = Clock::now();
  EXPECT_FALSE(Accept(c.listener, 300ms).IsOpen());
  EXPECT_GE(Since(start), 290ms);
  EXPECT_LT(Since(start), 3s);

  // A refused connection fails as soon as the refusal comes, not at the limit. (Windows itself
  // retries a refused loopback connection for a second or two.)
  const std::uint16_t port = c.listener.port;
  c = {};
  start = Clock::now();
  EXPECT_FALSE(Connect({kLoopback, port}, 10s).IsOpen());
  EXPECT_LT(Since(start), 5s);
}

TEST(SocketLayer, APeerThatHangsUpEndsReadsAndFailsWritesWithoutHarm) {
  Connection c = Connected();
  c.server.Close();
  char byte = 0;
  const IoStatus read = ReceiveSome(c.client, &byte, 1, 5s).status;
  EXPECT_TRUE(read == IoStatus::kClosed || read == IoStatus::kFailed);
  // The first writes may still be buffered; the peer's reset fails a later one.
  const std::vector<std::uint8_t> chunk(32768, 0x5A);
  bool sent = true;
  for (int i = 0; i < 20 && sent; ++i) sent = SendAll(c.client, chunk.data(), chunk.size(), 5s);
  EXPECT_FALSE(sent);
}

TEST(SocketLayer, LargeWritesWaitForASlowReaderAndArriveIntact) {
  Connection c = Connected();
  // More than the loopback buffers hold, so the writer has to wait for room.
  std::vector<std::uint8_t> sent(8 << 20);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 31 / 7);
  bool sent_all = false;
  std::promise<ThreadId> writing;
  std::thread writer([&] {
    writing.set_value(CurrentThreadId());
    sent_all = SendAll(c.client, sent.data(), sent.size(), 30s);
  });
  // The writer fills the buffers and waits for room before anything is read.
  EXPECT_TRUE(WaitUntilBlocked(writing.get_future().get()));
  const std::vector<std::uint8_t> received = ReceiveBytes(c.server, sent.size(), 4096);
  writer.join();
  EXPECT_TRUE(sent_all);
  ASSERT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

// Two pieces in one gather write arrive as their concatenation, also when the socket takes
// only part of them at a time and the cut falls inside either piece or between them.
TEST(SocketLayer, GatheredWritesArriveAsBothPiecesInOrder) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {12, 0}, {12, 32768}, {12, 6 << 20}, {6 << 20, 12}, {3 << 20, 3 << 20}};
  for (const auto& sizes : cases) {
    // Plain copies: clang 14 cannot capture structured bindings in the writer's lambda.
    const std::size_t first_size = sizes.first;
    const std::size_t second_size = sizes.second;
    SCOPED_TRACE(std::to_string(first_size) + " + " + std::to_string(second_size));
    Connection c = Connected();
    std::vector<std::uint8_t> sent(first_size + second_size);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 13 / 5);
    bool sent_all = false;
    std::promise<ThreadId> writing;
    std::thread writer([&] {
      writing.set_value(CurrentThreadId());
      sent_all =
          SendAll(c.client, sent.data(), first_size, sent.data() + first_size, second_size, 30s);
    });
    const ThreadId writer_id = writing.get_future().get();
    // More than the buffers hold: the writer has to wait for room.
    if (sent.size() > (1 << 20)) {
      EXPECT_TRUE(WaitUntilBlocked(writer_id));
    }
    const std::vector<std::uint8_t> received = ReceiveBytes(c.server, sent.size(), 65536);
    writer.join();
    EXPECT_TRUE(sent_all);
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
  }
}

TEST(SocketLayer, WaitingDataIsSeenWithoutBeingTakenOrWaitedFor) {
  Connection c = Connected();
  const auto start = Clock::now();
  EXPECT_FALSE(DataWaiting(c.client));
  EXPECT_LT(Since(start), 1s);
  ASSERT_TRUE(SendAll(c.server, "ab", 2, 5s));
  // Loopback delivers at once, but give the system a moment all the same.
  for (int i = 0; i < 100 && !DataWaiting(c.client); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(DataWaiting(c.client));
  char bytes[4] = {};
  const IoResult result = ReceiveSome(c.client, bytes, sizeof bytes, 5s);
  EXPECT_EQ(result.status, IoStatus::kOk);
  EXPECT_EQ(std::string(bytes, result.bytes), "ab");
  EXPECT_FALSE(DataWaiting(c.client));
}

// A receive that expects its data later waits first; it must still see data, a hang-up and
// the end of its limit like the other kind.
TEST(SocketLayer, AReceiveThatWaitsFirstEndsLikeAnyOther) {
  Connection c = Connected();
  char byte = 0;
  auto start = Clock::now();
  EXPECT_EQ(ReceiveSome(c.client, &byte, 1, 300ms, Arrival::kLater).status, IoStatus::kTimedOut);
  EXPECT_GE(Since(start), 290ms);
  ASSERT_TRUE(SendAll(c.server, "z", 1, 5s));
  const IoResult result = ReceiveSome(c.client, &byte, 1, 5s, Arrival::kLater);
  EXPECT_EQ(result.status, IoStatus::kOk);
  EXPECT_EQ(byte, 'z');
  c.server.Close();
  start = Clock::now();
  EXPECT_EQ(ReceiveSome(c.client, &byte, 1, 20s, Arrival::kLater).status, IoStatus::kClosed);
  EXPECT_LT(Since(start), 5s);
}

// One socket, calls with different limits in turn: each ends at its own limit, whatever the
// call before it was given. Zero means "only what is there already", never "no limit".
TEST(SocketLayer, EachCallOnASocketKeepsItsOwnLimit) {
  Connection c = Connected();
  char byte = 0;
  ASSERT_TRUE(SendAll(c.server, "a", 1, 20s));
  EXPECT_EQ(ReceiveSome(c.client, &byte, 1, 20s).status, IoStatus::kOk);

  for (const Duration limit : {300ms, 0ms, 400ms}) {
    SCOPED_TRACE(limit.count());
    const auto start = Clock::now();
    EXPECT_EQ(ReceiveSome(c.client, &byte, 1, limit).status, IoStatus::kTimedOut);
    EXPECT_GE(Since(start), limit - 10ms);
    EXPECT_LT(Since(start), limit + 2s);
  }
  ASSERT_TRUE(SendAll(c.server, "b", 1, 5s));
  for (int i = 0; i < 100 && !DataWaiting(c.client); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReceiveSome(c.client, &byte, 1, 0ms).status, IoStatus::kOk);
  EXPECT_EQ(byte, 'b');

  // A write that a reader who never reads cannot take ends at its limit too, after one with a
  // long limit, also on a socket that has been moved since its last call.
  Socket moved = std::move(c.client);
  const std::vector<std::uint8_t> small(100, 1);
  EXPECT_TRUE(SendAll(moved, small.data(), small.size(), 20s));
  const std::vector<std::uint8_t> large(64 << 20, 2);
  const auto start = Clock::now();
  EXPECT_FALSE(SendAll(moved, large.data(), large.size(), 300ms));
  EXPECT_GE(Since(start), 290ms);
  EXPECT_LT(Since(start), 3s);
}

#ifndef _WIN32
// For as long as it lives, interrupts the thread that made it with a signal every 5 ms, whose
// handler is installed without SA_RESTART, so that every blocking call on that thread sees
// EINTR. `tick`, when given, runs on the signalling thread after each signal, with its number.
class Interruptions {
 public:
  explicit Interruptions(std::function<void(int)> tick = {}) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    installed_ = ::sigaction(SIGUSR1, &action, &previous_) == 0;
    EXPECT_TRUE(installed_);
    signaller_ = std::thread([this, target = ::pthread_self(), tick = std::move(tick)] {
      for (int i = 0; installed_ && !done_; ++i) {
        ::pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(5ms);
        if (tick) tick(i);
      }
    });
  }
  ~Interruptions() {
    done_ = true;
    signaller_.join();
    if (installed_) ::sigaction(SIGUSR1, &previous_, nullptr);
  }
  Interruptions(const Interruptions&) = delete;
  Interruptions& operator=(const Interruptions&) = delete;

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
  std::atomic<bool> done_{false};
  std::thread signaller_;
};

// Signals that arrive while a receive or a send is waiting do not end it early: each goes on
// to its data, or to the end of its own limit.
TEST(SocketLayer, ReceivesAndSendsInterruptedBySignalsGoOnWaiting) {
  Connection c = Connected();
  std::thread sender([&] {
    // Not a wait for an event: the receive is to be interrupted while it waits, some 60 times
    // in these 300 ms.
    std::this_thread::sleep_for(300ms);
    SendAll(c.server, "z", 1, 5s);
  });
  char byte = 0;
  IoResult received;
  IoStatus timed = IoStatus::kOk;
  Duration receive_wait{};
  bool sent = true;
  Duration send_wait{};
  {
    const Interruptions interruptions;
    received = ReceiveSome(c.client, &byte, 1, 10s);
    sender.join();
    auto start = Clock::now();
    timed = ReceiveSome(c.client, &byte, 1, 300ms).status;
    receive_wait = Since(start);
    const std::vector<std::uint8_t> large(64 << 20, 2);
    start = Clock::now();
    sent = SendAll(c.client, large.data(), large.size(), 300ms);
    send_wait = Since(start);
  }
  EXPECT_EQ(received.status, IoStatus::kOk);
  EXPECT_EQ(byte, 'z');
  EXPECT_EQ(timed, IoStatus::kTimedOut);
  EXPECT_GE(receive_wait, 290ms);
  EXPECT_FALSE(sent);
  EXPECT_GE(send_wait, 290ms);
  EXPECT_LT(send_wait, 3s);
}

// Signals that arrive while a connect is under way (a listener whose queue is full makes it
// wait for a free place) must not end it: it goes on waiting and succeeds.
TEST(SocketLayer, AConnectInterruptedBySignalsGoesOnWaiting) {
  auto listener = Listen({kLoopback, 0}, 0);
  ASSERT_TRUE(listener.has_value());
  // Fill the accept queue, so that the next connect has to wait.
  std::vector<Socket> queued;
  for (int i = 0; i < 4; ++i) queued.push_back(Connect({kLoopback, listener->port}, 200ms));

  Socket socket;
  {
    const Interruptions interruptions([&](int tick) {
      // Make room after a while; the connect gets its place on the next retry of its SYN.
      if (tick == 60) {
        while (Accept(*listener, 50ms).IsOpen()) {
        }
      }
    });
    socket = Connect({kLoopback, listener->port}, 15s);
  }
  EXPECT_TRUE(socket.IsOpen());
}
#endif

// Another thread holds a socket's waker, not the socket: waking reaches the socket wherever it
// has moved, ends a connect that is waiting for a place in a full queue, and does nothing once
// the socket is closed.
TEST(SocketLayer, AWakerReachesItsSocketWhereverItMovedAndNothingAfterTheClose) {
  auto listener = Listen({kLoopback, 0}, 0);
  ASSERT_TRUE(listener.has_value());
  std::vector<Socket> queued;
  for (int i = 0; i < 8; ++i) {
    Socket socket = Connect({kLoopback, listener->port}, 200ms);
    if (!socket.IsOpen()) break;
    queued.push_back(std::move(socket));
  }
  // Handed over through a promise: the connect gives the waker to the other thread, which
  // wakes it a little later, while the connect waits.
  std::promise<std::shared_ptr<SocketWaker>> handed;
  const ThreadId connector = CurrentThreadId();
  std::thread waking([&] {
    const std::shared_ptr<SocketWaker> waker = handed.get_future().get();
    EXPECT_TRUE(WaitUntilBlocked(connector));  // the connect waits for its place
    waker->Wake();
  });
  IoStatus status = IoStatus::kOk;
  const auto start = Clock::now();
  const Socket connecting = Connect({kLoopback, listener->port}, 20s,
                                    {.watch =
                                         [&](Socket& socket) {
                                           handed.set_value(socket.Waker());
                                           return true;
                                         }},
                                    &status);
  waking.join();
  EXPECT_FALSE(connecting.IsOpen());
  EXPECT_EQ(status, IoStatus::kFailed);
  EXPECT_LT(Since(start), 3s);

  // A waker taken before a move wakes the socket in its new place.
  Connection c = Connected();
  std::shared_ptr<SocketWaker> moved_waker = c.client.Waker();
  Socket moved = std::move(c.client);
  EXPECT_EQ(moved.Waker(), moved_waker);
  std::thread later([&] {
    EXPECT_TRUE(WaitUntilBlocked(connector));  // the receive is waiting
    moved_waker->Wake();
  });
  char byte = 0;
  EXPECT_EQ(ReceiveSome(moved, &byte, 1, 20s).status, IoStatus::kClosed);
  later.join();
  EXPECT_TRUE(moved.WakeRequested());

  // Closed: the waker lets it be, whatever the system does with the number meanwhile.
  moved.Close();
  moved_waker->Wake();
  EXPECT_FALSE(moved.IsOpen());
}

TEST(SocketLayer, APortInUseIsNotListenedOnTwice) {
  auto first = Listen({kLoopback, 0});
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(Listen({kLoopback, first->port}).has_value());
}

TEST(SocketLayer, DescriptorCountFollowsSocketsAndFilesButNotThreads) {
  const testing_support::TempFolder folder;  // of this process alone
  const int before = OpenDescriptorCount();
  ASSERT_GE(before, 0);
  {
    auto listener = Listen({kLoopback, 0});
    ASSERT_TRUE(listener.has_value());
    EXPECT_EQ(OpenDescriptorCount(), before + 1);
    const auto path = folder.Path() / "count.bin";
    {
      std::ofstream file(path, std::ios::binary);
      ASSERT_TRUE(file.is_open());
      EXPECT_EQ(OpenDescriptorCount(), before + 2);
    }
    std::filesystem::remove(path);
    EXPECT_EQ(OpenDescriptorCount(), before + 1);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
  // A finished thread that nobody has joined yet is no leak of a run.
  std::promise<ThreadId> idling;
  std::thread idle([&] { idling.set_value(CurrentThreadId()); });
  EXPECT_TRUE(testing_support::WaitUntilEnded(idling.get_future().get()));
  EXPECT_EQ(OpenDescriptorCount(), before);
  idle.join();
}

}  // namespace
}  // namespace net
