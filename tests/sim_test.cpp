// The simulator as a long-running program and as a fleet: what a hostile or careless client
// must not be able to do to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "protocol/device_client.h"
#include "sim/device_simulator.h"
#include "sim/fleet.h"
#include "tests/support/sim_fixture.h"

#ifdef __linux__
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "sim/printer.h"
#endif

// gcc says __SANITIZE_*__; clang 14 only answers __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED 1
#endif
#endif

namespace sim {
namespace {

using testing_support::kTestLimits;

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return done();
}

#ifdef __linux__
int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}
#endif

TEST(DeviceSimulatorServing, FinishedConnectionsAreReapedAndNothingIsKept) {
  Script script;
  script.keep_events = false;
  DeviceSimulator device(script);
  ASSERT_TRUE(device.Listening());
#ifdef __linux__
  const int threads_before = ProcessThreads();
#endif
  for (int i = 0; i < 300; ++i) {
    net::Socket socket = protocol::ConnectDevice("127.0.0.1", device.PortText(), kTestLimits);
    protocol::LoginId id{};
    ASSERT_EQ(protocol::LoginDevice(socket, "admin", "tovel", id, kTestLimits), 0);
  }
  EXPECT_TRUE(Eventually([&] { return device.ServingThreads() == 0; }));
  EXPECT_TRUE(device.WaitAllClosed());
  EXPECT_EQ(device.ConnectionsOpened(), 300);
  EXPECT_TRUE(device.Events().empty());
#ifdef __linux__
  EXPECT_TRUE(Eventually([&] { return ProcessThreads() == threads_before; }));
#endif
}

TEST(DeviceSimulatorServing, AConnectionLeftIdleIsClosedByTheDevice) {
  Script script;
  script.idle_limit = std::chrono::milliseconds(300);
  DeviceSimulator device(script);
  // One says nothing at all, the other stops half-way through a header.
  net::Socket silent = protocol::ConnectDevice("127.0.0.1", device.PortText(), kTestLimits);
  net::Socket halting = protocol::ConnectDevice("127.0.0.1", device.PortText(), kTestLimits);
  ASSERT_TRUE(net::SendAll(halting, "ZORV\x01", 5, std::chrono::seconds(1)));
  for (net::Socket* socket : {&silent, &halting}) {
    std::uint8_t byte = 0;
    EXPECT_EQ(net::ReceiveSome(*socket, &byte, 1, std::chrono::seconds(10)).status,
              net::IoStatus::kClosed);
  }
  EXPECT_TRUE(device.WaitAllClosed());
  for (const Event& event : device.Events()) {
    EXPECT_NE(event.kind, Event::Kind::kClosedByPeer);
  }
}

std::vector<std::uint8_t> Request(std::uint32_t code, std::vector<std::uint8_t> payload = {}) {
  const protocol::HeaderBytes header = protocol::EncodeHeader(
      {protocol::MSG_MAGIC, code, static_cast<std::int32_t>(payload.size())});
  payload.insert(payload.begin(), header.begin(), header.end());
  return payload;
}

// A device that waits (a slow link's delay before a chunk's reply, the time between two
// progress reports) must notice a tool that hangs up meanwhile and let the connection's
// thread go at once, not when its next reply is due.
TEST(DeviceSimulatorServing, AToolThatHangsUpDuringAPauseEndsTheConnectionsThread) {
  Script slow_link;
  slow_link.rate_bytes_per_s = 10;  // a chunk of 1000 bytes is due after 100 s
  Script slow_reports;
  slow_reports.progress_interval = std::chrono::seconds(100);
  struct Case {
    const char* name;
    Script script;
    std::vector<std::vector<std::uint8_t>> requests;
    int replies;                                          // read before hanging up
    std::function<bool(const DeviceSimulator&)> waiting;  // the device has begun its pause
  };
  const std::vector<Case> cases = {
      {"slow link",
       slow_link,
       {Request(protocol::CMD_UPGRADE_DATA, std::vector<std::uint8_t>(1000))},
       0,
       [](const DeviceSimulator& device) { return device.UploadedBytes() == 1000; }},
      {"slow reports",
       slow_reports,
       {Request(protocol::CMD_UPGRADE_SIZE, {0, 0, 0, 0}), Request(protocol::CMD_UPGRADE_START)},
       2,
       [](const DeviceSimulator& device) { return device.Codes().size() == 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSimulator device(c.script);
    {
      net::Socket socket = net::Connect({net::kLoopback, device.Port()}, std::chrono::seconds(3));
      ASSERT_TRUE(socket.IsOpen());
      for (const auto& request : c.requests) {
        ASSERT_TRUE(net::SendAll(socket, request.data(), request.size(), std::chrono::seconds(3)));
      }
      for (int i = 0; i < c.replies; ++i) {
        protocol::HeaderBytes reply{};
        ASSERT_EQ(net::ReceiveSome(socket, reply.data(), reply.size(), std::chrono::seconds(3),
                                   net::Arrival::kLater)
                      .bytes,
                  reply.size());
      }
      ASSERT_TRUE(Eventually([&] { return c.waiting(device); }));
    }  // hangs up while the device waits
    EXPECT_TRUE(device.WaitAllClosed(std::chrono::seconds(5)));
    EXPECT_TRUE(Eventually([&] { return device.ServingThreads() == 0; }));
    EXPECT_EQ(device.Events().back().kind, Event::Kind::kClosedByPeer);
  }
}

TEST(Fleet, EachDeviceAnswersOnItsOwnLoopbackAddressAtOnePort) {
  Fleet fleet(std::vector<Script>(3));
  ASSERT_TRUE(fleet.Listening());
  net::Socket socket = protocol::ConnectDevice("127.0.0.2", fleet.PortText(), kTestLimits);
  protocol::LoginId id{};
  EXPECT_EQ(protocol::LoginDevice(socket, "admin", "tovel", id, kTestLimits), 0);
  EXPECT_EQ(fleet.Device(0).ConnectionsOpened(), 0);
  EXPECT_EQ(fleet.Device(1).ConnectionsOpened(), 1);
  EXPECT_EQ(fleet.Device(2).ConnectionsOpened(), 0);
  EXPECT_EQ(fleet.Busy(), 1);

  EXPECT_EQ(Fleet::AddressText(0), "127.0.0.1");
  EXPECT_EQ(Fleet::AddressText(254), "127.0.0.255");
  EXPECT_EQ(Fleet::AddressText(255), "127.0.1.0");
  EXPECT_EQ(Fleet::AddressText(999), "127.0.3.232");
  // Nothing outside the loopback range, whatever a caller asks for.
  EXPECT_FALSE(DeviceSimulator({}, 0, {10, 0, 0, 1}).Listening());
}

// A login on a connection of its own, as each of the tool's connections begins.
bool LogsIn(const std::string& address, const std::string& port) {
  net::Socket socket = protocol::ConnectDevice(address, port, kTestLimits);
  protocol::LoginId id{};
  return socket.IsOpen() && protocol::LoginDevice(socket, "admin", "tovel", id, kTestLimits) == 0;
}

bool Refused(const std::string& address, std::uint16_t port) {
  net::IoStatus status = net::IoStatus::kOk;
  net::Connect({*net::ParseIpv4(address), port}, std::chrono::seconds(3), {}, &status);
  return status == net::IoStatus::kRefused;
}

std::vector<Event> Restarts(const std::vector<Event>& events) {
  std::vector<Event> restarts;
  for (const Event& event : events) {
    if (event.kind == Event::Kind::kRestarting || event.kind == Event::Kind::kBack) {
      restarts.push_back(event);
    }
  }
  return restarts;
}

bool HasBack(const std::vector<Event>& events) {
  return std::any_of(events.begin(), events.end(),
                     [](const Event& event) { return event.kind == Event::Kind::kBack; });
}

TEST(DeviceRestart, GoesAwayForItsTimeAndComesBackWhileTheOthersServeOn) {
  constexpr std::chrono::milliseconds kAway{1000};
  std::vector<Script> scripts(3);
  scripts[1].restart_away = kAway;
  // Declared before the fleet, so that they outlive its threads.
  std::mutex mutex;
  std::vector<std::pair<std::size_t, Event::Kind>> observed;
  Fleet fleet(scripts);
  ASSERT_TRUE(fleet.Listening());
  fleet.OnEvent([&](std::size_t index, const Event& event) {
    std::lock_guard lock(mutex);
    if (event.kind == Event::Kind::kRestarting || event.kind == Event::Kind::kBack) {
      observed.emplace_back(index, event.kind);
    }
  });
  DeviceSimulator& device = fleet.Device(1);
  // The upgrade's connection, still open when the restart comes on a connection of its own.
  net::Socket upgrade = protocol::ConnectDevice("127.0.0.2", fleet.PortText(), kTestLimits);
  protocol::LoginId id{};
  ASSERT_EQ(protocol::LoginDevice(upgrade, "admin", "tovel", id, kTestLimits), 0);

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(protocol::RebootDevice("127.0.0.2", fleet.PortText(), "admin", "tovel", kTestLimits),
            0);
  // Gone from the reply on: no connect taken, and the connection it had closed.
  EXPECT_TRUE(Refused("127.0.0.2", fleet.Port()));
  std::uint8_t byte = 0;
  EXPECT_EQ(net::ReceiveSome(upgrade, &byte, 1, std::chrono::seconds(3)).status,
            net::IoStatus::kClosed);
  EXPECT_TRUE(LogsIn("127.0.0.1", fleet.PortText()));
  EXPECT_TRUE(LogsIn("127.0.0.3", fleet.PortText()));

  ASSERT_TRUE(device.WaitUntil(HasBack));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kAway - std::chrono::milliseconds(50));
  EXPECT_TRUE(LogsIn("127.0.0.2", fleet.PortText()));

  const std::vector<Event> events = device.Events();
  const std::vector<Event> restarts = Restarts(events);
  ASSERT_EQ(restarts.size(), 2u);
  EXPECT_EQ(restarts[0].kind, Event::Kind::kRestarting);
  EXPECT_EQ(restarts[0].restart, Restart::kAwayAndBack);
  EXPECT_EQ(restarts[0].away, kAway);
  EXPECT_EQ(restarts[0].connection, 2);  // the connection with the restart command
  EXPECT_EQ(restarts[1].kind, Event::Kind::kBack);
  // Both connections from before the restart were closed by the device, before its return.
  const auto back = std::find_if(events.begin(), events.end(), [](const Event& event) {
    return event.kind == Event::Kind::kBack;
  });
  for (const int connection : {1, 2}) {
    SCOPED_TRACE(connection);
    const auto closed = std::find_if(events.begin(), events.end(), [&](const Event& event) {
      return event.connection == connection && (event.kind == Event::Kind::kClosedByDevice ||
                                                event.kind == Event::Kind::kClosedByPeer);
    });
    ASSERT_NE(closed, events.end());
    EXPECT_EQ(closed->kind, Event::Kind::kClosedByDevice);
    EXPECT_LT(closed, back);
  }
  std::lock_guard lock(mutex);
  const std::vector<std::pair<std::size_t, Event::Kind>> expected = {{1, Event::Kind::kRestarting},
                                                                     {1, Event::Kind::kBack}};
  EXPECT_EQ(observed, expected);
}

// A device that is away, for good or for a long time, must not hold up the end.
TEST(DeviceRestart, AwayForGoodOrForLongStopsAtOnce) {
  struct Case {
    const char* name;
    Restart restart;
    std::chrono::milliseconds away;
  };
  for (const Case& c : {Case{"for good", Restart::kAwayForGood, std::chrono::milliseconds(0)},
                        Case{"for a minute", Restart::kAwayAndBack, std::chrono::minutes(1)}}) {
    SCOPED_TRACE(c.name);
    Script script;
    script.restart = c.restart;
    script.restart_away = c.away;
    DeviceSimulator device(script);
    ASSERT_EQ(protocol::RebootDevice("127.0.0.1", device.PortText(), "admin", "tovel", kTestLimits),
              0);
    EXPECT_TRUE(Refused("127.0.0.1", device.Port()));
    EXPECT_FALSE(device.WaitUntil(HasBack, std::chrono::milliseconds(700)));
    EXPECT_TRUE(Refused("127.0.0.1", device.Port()));

    const auto stopping = std::chrono::steady_clock::now();
    device.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(3));
    const std::vector<Event> restarts = Restarts(device.Events());
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0].restart, c.restart);
  }
}

TEST(DeviceRestart, ADeviceThatStaysKeepsItsConnectionsAndGoesOnListening) {
  Script told_to_stay;
  told_to_stay.restart = Restart::kStays;
  told_to_stay.restart_away = std::chrono::seconds(1);  // not taken: it stays
  struct Case {
    const char* name;
    Script script;
    std::size_t events;  // kRestarting, for the log; none for a script that says nothing
  };
  for (const Case& c : {Case{"told to stay", told_to_stay, 1}, Case{"by default", Script{}, 0}}) {
    SCOPED_TRACE(c.name);
    DeviceSimulator device(c.script);
    net::Socket upgrade = protocol::ConnectDevice("127.0.0.1", device.PortText(), kTestLimits);
    protocol::LoginId id{};
    ASSERT_EQ(protocol::LoginDevice(upgrade, "admin", "tovel", id, kTestLimits), 0);
    ASSERT_EQ(protocol::RebootDevice("127.0.0.1", device.PortText(), "admin", "tovel", kTestLimits),
              0);
    EXPECT_EQ(protocol::SendUpgradeRequest(upgrade, id, protocol::TARGET_IPC, kTestLimits), 0);
    EXPECT_TRUE(LogsIn("127.0.0.1", device.PortText()));
    const std::vector<Event> restarts = Restarts(device.Events());
    ASSERT_EQ(restarts.size(), c.events);
    if (c.events > 0) {
      EXPECT_EQ(restarts[0].kind, Event::Kind::kRestarting);
      EXPECT_EQ(restarts[0].restart, Restart::kStays);
    }
  }
}

TEST(Fleet, AShareOfTheFleetIsSpreadEvenlyByDeviceNumber) {
  struct Case {
    std::size_t devices;
    int percent;
    std::vector<std::size_t> chosen;  // device numbers, from 1
  };
  const std::vector<Case> cases = {
      {10, 30, {4, 7, 10}}, {10, 50, {2, 4, 6, 8, 10}},
      {10, 0, {}},          {10, 100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {4, 25, {4}},         {3, 10, {}},
      {1, 99, {}},          {1, 100, {1}},
      {7, 33, {4, 7}},      {12, 75, {2, 3, 4, 6, 7, 8, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.percent) + "% of " + std::to_string(c.devices));
    std::vector<std::size_t> chosen;
    for (std::size_t index = 0; index < c.devices; ++index) {
      if (Fleet::InShare(index, c.percent)) chosen.push_back(index + 1);
    }
    EXPECT_EQ(chosen, c.chosen);
  }
  // The largest fleet: the share is taken of all of it, with nothing lost to overflow.
  std::size_t chosen = 0;
  for (std::size_t index = 0; index < Fleet::kMaxDevices; ++index) {
    chosen += Fleet::InShare(index, 7) ? 1 : 0;
  }
  EXPECT_EQ(chosen, Fleet::kMaxDevices * 7 / 100);
}

// The reports of an apply time are spread over it from the start command's reply, in place
// of the pause before each (which here alone would take half a minute).
TEST(DeviceSimulatorServing, TheReportsOfAnApplyTimeAreSpreadOverIt) {
  constexpr std::chrono::milliseconds kApply{1200};
  Script script;
  script.progress = Reports({0, 50, 100});
  script.progress_interval = std::chrono::seconds(10);
  script.apply_time = kApply;
  DeviceSimulator device(script);
  net::Socket socket = net::Connect({net::kLoopback, device.Port()}, std::chrono::seconds(3));
  ASSERT_TRUE(socket.IsOpen());
  const auto size = Request(protocol::CMD_UPGRADE_SIZE, {0, 0, 0, 0});
  ASSERT_TRUE(net::SendAll(socket, size.data(), size.size(), std::chrono::seconds(3)));
  protocol::HeaderBytes reply{};
  ASSERT_EQ(protocol::RecvAll(socket, reply.data(), 12, std::chrono::seconds(3)), 12);
  const auto start = Request(protocol::CMD_UPGRADE_START);
  // No later than the device's reply, from which it counts.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(net::SendAll(socket, start.data(), start.size(), std::chrono::seconds(3)));
  ASSERT_EQ(protocol::RecvAll(socket, reply.data(), 12, std::chrono::seconds(3)), 12);
  std::vector<std::chrono::milliseconds> arrivals;
  for (int i = 0; i < 3; ++i) {
    std::array<std::uint8_t, 16> report{};
    ASSERT_EQ(protocol::RecvAll(socket, report.data(), 16, std::chrono::seconds(10)), 16);
    arrivals.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent));
  }
  // Never before its share of the time is up: a third, two thirds, all of it.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(arrivals[static_cast<std::size_t>(i)], kApply * (i + 1) / 3);
  }
  // Spread, not kept for the end (a bound for a busy machine), and the 100 not kept waiting.
  EXPECT_LT(arrivals[0], kApply - std::chrono::milliseconds(200));
  EXPECT_LT(arrivals[2], kApply + std::chrono::seconds(4));
}

#ifdef __linux__
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// With no descriptor left, accept fails at once; the device must wait rather than spin, and
// serve again once descriptors are free.
TEST(DeviceSimulatorServing, AFullDescriptorTableMakesTheDeviceWaitNotSpin) {
#if defined(SANITIZED)
  // The sanitizers' runtime needs descriptors of its own (a pipe, to check that memory can be
  // read) when a new thread first runs; with none left it reports a fault of its own. What is
  // measured here, the time the device spends waiting, is no matter for them anyway.
  GTEST_SKIP() << "needs a descriptor table the sanitizers' runtime does not share";
#endif
  DeviceSimulator device;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  net::Socket client;
  {
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(net::OpenDescriptorCount() + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    client = net::Connect({net::kLoopback, device.Port()}, std::chrono::seconds(3));
  }
  ASSERT_TRUE(client.IsOpen());  // queued by the system; the device cannot take it
  const double cpu_before = CpuSeconds();
  // Not a wait for an event: the time over which the acceptor's use of the processor is
  // measured. A spinning one retries the accept without pause and burns all of it; 600 ms
  // tells that from an idle one (a few ms) even when others share the processor.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const double cpu_used = CpuSeconds() - cpu_before;
  for (const int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_LT(cpu_used, 0.3);  // a spinning acceptor burns the whole 0.6 s

  protocol::LoginId id{};
  EXPECT_EQ(protocol::LoginDevice(client, "admin", "tovel", id, kTestLimits), 0);
}

TEST(Printer, AnOutputNobodyReadsHoldsUpNeitherThePrintingNorTheEnd) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  auto printer = std::make_unique<Printer>(ends[1], 100);
  // Far more than the pipe holds: the printer's own thread waits, Print() never does.
  for (int i = 0; i < 20'000; ++i) printer->Print(std::string(200, 'x') + "\n");
  // Nor does the end: whatever the reader has not taken is dropped.
  auto ended = std::async(std::launch::async, [&] { printer.reset(); });
  const bool ended_in_time = ended.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  std::thread reader([fd = ends[0]] {  // lets a printer that is stuck in a write go, if it is
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  ended.wait();
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_TRUE(ended_in_time);
}
#endif

}  // namespace
}  // namespace sim
