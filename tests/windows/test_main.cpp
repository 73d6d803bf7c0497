// The tests' main() for Windows builds: the same as gtest_main, except that Windows Sockets
// is started first, the way the tool itself starts it, since any test may open a socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "net/socket.h"

int main(int argc, char** argv) {
  if (!net::StartNetworking()) {
    std::fprintf(stderr, "Windows Sockets did not start\n");
    return 1;
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
