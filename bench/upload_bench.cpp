// Upload throughput of the protocol client: 32 KiB chunks, each acknowledged before the next,
// to the simulated device on loopback, beside the bare-socket yardstick and beside the same
// client on a connection that leaves Nagle's algorithm on.
#include <benchmark/benchmark.h>

#include "bench/bench_main.h"
#include "bench/raw_loop.h"
#include "protocol/device_client.h"
#include "sim/device_simulator.h"

namespace {

constexpr std::int64_t kChunk = protocol::UPGRADE_CHUNK_SIZE;
constexpr std::int64_t kStream = 256LL << 20;

sim::Script QuietDevice() {
  sim::Script script;
  script.keep_upload = false;
  return script;
}

// Logs in on one connection, opens the upgrade on `socket`, and sends `chunks` chunks.
bool Upload(sim::DeviceSimulator& device, net::Socket socket, std::int64_t chunks) {
  net::Socket login = protocol::ConnectDevice("127.0.0.1", device.PortText());
  protocol::LoginId id{};
  if (protocol::LoginDevice(login, "admin", "tovel", id) != 0 ||
      protocol::SendUpgradeRequest(socket, id, protocol::TARGET_IPC) != 0 ||
      protocol::SendUpgradeSize(socket, static_cast<std::int32_t>(chunks * kChunk)) != 0) {
    return false;
  }
  const std::vector<std::uint8_t> chunk(kChunk, 0x5A);
  for (std::int64_t i = 0; i < chunks; ++i) {
    if (protocol::SendUpgradeData(socket, chunk) != 0) return false;
  }
  return true;
}

void RawStopAndWait(benchmark::State& state) { bench::MeasureRawStopAndWait(state, kStream); }

void ClientUpload(benchmark::State& state) {
  sim::DeviceSimulator device(QuietDevice());
  for (auto _ : state) {
    net::Socket socket = protocol::ConnectDevice("127.0.0.1", device.PortText());
    if (!Upload(device, std::move(socket), kStream / kChunk)) state.SkipWithError("upload failed");
  }
  bench::ReportThroughput(state, kStream);
}

// A few chunks are enough: each one waits for the peer's delayed acknowledgement.
void ClientUploadWithNagle(benchmark::State& state) {
  constexpr std::int64_t kChunks = 32;
  sim::DeviceSimulator device(QuietDevice());
  for (auto _ : state) {
    net::Socket socket = net::Connect({net::kLoopback, device.Port()}, std::chrono::seconds(10),
                                      {.no_delay = false, .watch = {}});
    if (!Upload(device, std::move(socket), kChunks)) state.SkipWithError("upload failed");
  }
  bench::ReportThroughput(state, kChunks * kChunk);
}

BENCHMARK(RawStopAndWait)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ClientUpload)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ClientUploadWithNagle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithGoals(argc, argv, {{"ClientUpload", "RawStopAndWait", 0.5}});
}
