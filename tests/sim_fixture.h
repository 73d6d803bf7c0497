// Shared by the tests that talk to the simulated device.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "protocol/device_client.h"
#include "sim/device_simulator.h"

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

inline std::vector<sim::Event> Messages(const std::vector<sim::Event>& events) {
  std::vector<sim::Event> messages;
  for (const sim::Event& event : events) {
    if (event.kind == sim::Event::Kind::kMessage) messages.push_back(event);
  }
  return messages;
}

}  // namespace testing_support
