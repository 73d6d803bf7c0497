// The simulator as a long-running program and as a fleet: what a hostile or careless client
// must not be able to do to it.
#include <gtest/gtest.h>

#include <thread>

#include "protocol/device_client.h"
#include "sim/device_simulator.h"
#include "sim/fleet.h"
#include "tests/sim_fixture.h"

#ifdef __linux__
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "sim/printer.h"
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

#ifdef __linux__
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// With no descriptor left, accept fails at once; the device must wait rather than spin, and
// serve again once descriptors are free.
TEST(DeviceSimulatorServing, AFullDescriptorTableMakesTheDeviceWaitNotSpin) {
#if defined(__SANITIZE_ADDRESS__)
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
