// The bare loop as a program of its own, for the LAN-shaped benchmark: one whole upgrade of
// FILE as the protocol's letter has it (see bare_upgrade.h). Exit status 0 when the device
// reached 100; prints the seconds that the upload itself took.
//
//   bare_upgrade ADDRESS PORT FILE
#include <cstdio>
#include <cstdlib>

#include "bench/bare_upgrade.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bare_upgrade ADDRESS PORT FILE\n");
    return 2;
  }
  double seconds = 0;
  if (!bench::BareUpgrade(argv[1], static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3],
                          &seconds)) {
    return 1;
  }
  std::printf("upload %.6f s\n", seconds);
  return 0;
}
