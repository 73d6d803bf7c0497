// Many simulated devices at one port, each on an address of its own: device 1 on 127.0.0.1,
// device 2 on 127.0.0.2 and so on (after 127.0.0.255 comes 127.0.1.0), all in the loopback
// range. Counts how many devices are in work at once, which is what a batch's parallel limit
// bounds. A device that restarts goes away alone: the others serve on, at the same port.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/device_simulator.h"

namespace sim {

class Fleet {
 public:
  static constexpr std::size_t kMaxDevices = 65534;

  // One device per script. With port 0 the first device's port is taken by all.
  explicit Fleet(std::vector<Script> scripts, std::uint16_t port = 0);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Every device listens.
  bool Listening() const { return listening_; }
  // Not listening because the system would not start the threads for every device.
  bool OutOfThreads() const { return out_of_threads_; }
  std::uint16_t Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  std::size_t Size() const { return devices_.size(); }
  DeviceSimulator& Device(std::size_t index) { return *devices_[index]; }

  // The address of device `index` (0-based), dotted.
  static net::Ipv4Address AddressOf(std::size_t index);
  static std::string AddressText(std::size_t index);
  // Whether device `index` (0-based) is among `percent` % of a fleet (0 to 100), chosen by
  // number so that they are spread evenly and the same on every run: device n (from 1) is when
  // floor(n * percent / 100) > floor((n - 1) * percent / 100). Of the first n devices,
  // floor(n * percent / 100) are: of 10 at 30 %, devices 4, 7 and 10.
  static bool InShare(std::size_t index, int percent);

  // Devices with at least one connection open now, and the most there ever were at once.
  int Busy() const;
  int PeakBusy() const;

  // Called for every event of every device, from the devices' threads, with the device's
  // index. Set it before the first connection.
  void OnEvent(std::function<void(std::size_t, const Event&)> observer);

  void Stop();

 private:
  // One device per script from 127.0.0.1 on, at `port` (0: the first device's, chosen by the
  // system). False when one of them does not listen; the devices made so far stay.
  bool Start(const std::vector<Script>& scripts, std::uint16_t port);
  void Count(std::size_t index, const Event& event);

  std::vector<std::unique_ptr<DeviceSimulator>> devices_;
  std::uint16_t port_ = 0;
  bool listening_ = false;
  bool out_of_threads_ = false;

  mutable std::mutex mutex_;
  std::vector<int> open_;  // connections open, per device
  int busy_ = 0;
  int peak_busy_ = 0;
  std::function<void(std::size_t, const Event&)> observer_;
};

}  // namespace sim
