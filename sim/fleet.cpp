/*
 * Runs a group of simulated devices that share one port on consecutive loopback addresses.
 * Construction starts them one by one, the first settling the port for the rest. Each device then
 * reports its events through Count, on its own threads, which keeps the busy figures under the
 * mutex and passes the event on.
 */
#include "sim/fleet.h"

namespace sim {

net::Ipv4Address Fleet::AddressOf(std::size_t index) {
  const std::size_t host = index + 1;
  // Index 255 gives host 256, so 127.0.1.0.
  return {127, static_cast<std::uint8_t>(host >> 16), static_cast<std::uint8_t>(host >> 8),
          static_cast<std::uint8_t>(host)};
}

std::string Fleet::AddressText(std::size_t index) {
  const net::Ipv4Address address = AddressOf(index);
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]);
}

bool Fleet::InShare(std::size_t index, int percent) {
  const auto share = static_cast<std::size_t>(percent);
  const std::size_t n = index + 1;
  // Integer division is the floor: at 30 %, n = 4 gives 120 / 100 = 1 against 90 / 100 = 0.
  return n * share / 100 > (n - 1) * share / 100;
}

Fleet::Fleet(std::vector<Script> scripts, std::uint16_t port)
    : port_(port), open_(scripts.size(), 0) {
  if (scripts.empty() || scripts.size() > kMaxDevices) return;
  // A port the system chose is known to be free on 127.0.0.1 alone. Another program's fleet
  // whose first device is away for a restart still holds it on its other addresses (as when
  // two test programs run at once): the fleet then starts over on another port.
  constexpr int kTries = 8;
  for (int tries = 1; !Start(scripts, port); ++tries) {
    // The device that failed is in devices_ too, so a size of 1 means the first one could not
    // listen, which another try would not cure.
    const bool taken_elsewhere = port == 0 && !out_of_threads_ && devices_.size() > 1;
    if (!taken_elsewhere || tries == kTries) return;
    Stop();
    devices_.clear();
  }
}

bool Fleet::Start(const std::vector<Script>& scripts, std::uint16_t port) {
  port_ = port;
  listening_ = true;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    devices_.push_back(std::make_unique<DeviceSimulator>(scripts[i], port_, AddressOf(i)));
    DeviceSimulator& device = *devices_.back();
    if (!device.Listening()) {
      listening_ = false;
      out_of_threads_ = device.OutOfThreads();
      return false;
    }
    port_ = device.Port();
    device.OnEvent([this, i](const Event& event) { Count(i, event); });
  }
  return true;
}

// devices_ is declared first and so destroyed last: the threads must be joined here, before the
// mutex and counters that Count uses are gone.
Fleet::~Fleet() { Stop(); }

void Fleet::Stop() {
  for (auto& device : devices_) device->Stop();
}

void Fleet::Count(std::size_t index, const Event& event) {
  std::function<void(std::size_t, const Event&)> observer;
  {
    std::lock_guard lock(mutex_);
    if (event.kind == Event::Kind::kOpened) {
      // Only a device's first open connection makes it busy; a second one leaves busy_ alone.
      if (open_[index]++ == 0) peak_busy_ = std::max(peak_busy_, ++busy_);
    } else if (event.kind == Event::Kind::kClosedByPeer ||
               event.kind == Event::Kind::kClosedByDevice) {
      if (--open_[index] == 0) --busy_;
    }
    observer = observer_;
  }
  // Called on a copy, outside the lock, so the observer may itself call Busy() or PeakBusy().
  if (observer) observer(index, event);
}

int Fleet::Busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

int Fleet::PeakBusy() const {
  std::lock_guard lock(mutex_);
  return peak_busy_;
}

void Fleet::OnEvent(std::function<void(std::size_t, const Event&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

}  // namespace sim
