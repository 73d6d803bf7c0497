// Compiled into every Windows test program that uses gtest_main: Windows Sockets must be
// started before a test opens a socket, the way the tool itself starts it at launch.
#include <gtest/gtest.h>

#include "net/socket.h"

namespace {

class StartNetworking : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(net::StartNetworking()) << "WSAStartup failed"; }
};

// GoogleTest allows registering an environment from a static initializer, before main().
[[maybe_unused]] ::testing::Environment* const kStartNetworking =
    ::testing::AddGlobalTestEnvironment(new StartNetworking);

}  // namespace
