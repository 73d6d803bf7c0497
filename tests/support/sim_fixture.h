// Simulated devices for the tests that talk to one, or to a fleet of them on 127.0.0.x.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "protocol/device_client.h"
#include "sim/device_simulator.h"
#include "sim/fleet.h"
#include "upgrade/fleet_batch.h"

namespace testing_support {

// Limits short enough that a silent device fails a test in a moment, long enough for a slow
// sanitizer build to answer in time.
inline constexpr protocol::ClientLimits kTestLimits{std::chrono::milliseconds(3000),
                                                    std::chrono::milliseconds(3000),
                                                    std::chrono::milliseconds(3000)};
inline constexpr protocol::ClientLimits kImpatientLimits{std::chrono::milliseconds(3000),
                                                         std::chrono::milliseconds(200),
                                                         std::chrono::milliseconds(200)};

// A test with a simulated device of its own; Start() replaces it with a fresh one.
class DeviceTest : public ::testing::Test {
 protected:
  void Start(sim::Script script = {}) {
    device_ = std::make_unique<sim::DeviceSimulator>(std::move(script));
    ASSERT_TRUE(device_->Listening());
  }

  std::unique_ptr<sim::DeviceSimulator> device_;
};

// A test with a fleet of simulated devices on 127.0.0.x at one port; StartFleet() replaces it
// with a fresh one, a device a script.
class FleetTest : public ::testing::Test {
 protected:
  void StartFleet(std::vector<sim::Script> scripts) {
    fleet_ = std::make_unique<sim::Fleet>(std::move(scripts));
    ASSERT_TRUE(fleet_->Listening());
  }

  std::unique_ptr<sim::Fleet> fleet_;
};

// The messages among a device's events.
std::vector<sim::Event> Messages(const std::vector<sim::Event>& events);

// Every device of `fleet` as a batch's device, with the simulator's user and password.
std::vector<upgrade::FleetDevice> FleetDevices(const sim::Fleet& fleet,
                                               std::uint32_t target = protocol::TARGET_IPC);

// The connections each device of `fleet` has had, by device.
std::vector<int> ConnectionsOpened(sim::Fleet& fleet);

}  // namespace testing_support
