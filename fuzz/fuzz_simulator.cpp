// The simulated device's request handling (device-sim ships and listens on a port): the
// fuzzer's input goes to it over a loopback connection, as any program on the machine could
// send it. Only its public interface is used. A new simulator every few hundred inputs, so
// that what it keeps of each connection stays small.
#include <chrono>
#include <cstdint>
#include <memory>

#include "net/socket.h"
#include "sim/device_simulator.h"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<sim::DeviceSimulator> g_device;
int g_inputs = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!g_device || ++g_inputs % 256 == 0) {
    g_device.reset();
    sim::Script script;
    script.keep_upload = false;
    script.check_login_id = false;  // let any input get past the request to the later steps
    script.progress = sim::Reports({0, 100});
    g_device = std::make_unique<sim::DeviceSimulator>(script);
    if (!g_device->Listening()) std::abort();
  }
  net::Socket socket = net::Connect({net::kLoopback, g_device->Port()}, 1s);
  if (!socket.IsOpen()) std::abort();
  if (net::SendAll(socket, data, size, 1s)) {
    // Read what it answers until it hangs up or pauses, so that every reply is produced.
    std::uint8_t reply[4096];
    while (net::ReceiveSome(socket, reply, sizeof reply, 50ms).status == net::IoStatus::kOk) {
    }
  }
  return 0;
}
