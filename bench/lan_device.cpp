// A minimal device for the LAN-shaped benchmark: device-sim listens on 127.0.0.1 only, and
// here the device sits in a network namespace of its own behind a shaped link. Accepts any
// login, acknowledges every message, reports 100 after the start command. Blocking sockets,
// one thread per connection: the bytes' way over the link is what is measured.
// At each start command it prints what the connection's upload looked like on arrival, for the
// fleet's figures (tools/lan-fleet-bench):
//   upload CHUNKS BYTES FIRST LAST T1 T2 ...
// with the payload bytes of every chunk, the monotonic clock's seconds at the first and the last
// chunk's arrival, and each chunk's arrival in microseconds after the first. REPLY_DELAY_US holds
// every reply that long before it leaves, as a link with that much delay towards the tool would,
// where the kernel has no netem to delay packets.
//
//   lan_device ADDRESS PORT [REPLY_DELAY_US]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench/blocking_io.h"

namespace {

double Now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void Serve(int fd, long reply_delay_us) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> payload(32768);
  unsigned char header[12];
  long long bytes = 0;
  double first = 0;
  double last = 0;
  std::string arrivals;  // " T1 T2 ..."
  long long chunks = 0;
  while (bench::ReadExact(fd, header, 12)) {
    std::uint32_t code = 0;
    std::int32_t length = 0;
    std::memcpy(&code, header + 4, 4);
    std::memcpy(&length, header + 8, 4);
    if (length < 0 || length > 32768 || !bench::ReadExact(fd, payload.data(), length)) break;
    if (code == 0x00080004) {  // a chunk of the image
      last = Now();
      if (chunks++ == 0) first = last;
      bytes += length;
      arrivals += ' ' + std::to_string(std::llround((last - first) * 1e6));
    } else if (code == 0x00080005) {
      char head[96];
      std::snprintf(head, sizeof head, "upload %lld %lld %.6f %.6f", chunks, bytes, first, last);
      // One call, so that the lines of connections ending at once do not mix.
      const std::string line = head + arrivals + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    if (reply_delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(reply_delay_us));
    unsigned char reply[20] = {'Z', 'O', 'R', 'V'};
    std::size_t size = 12;
    if (code == 0x00020001) {  // login: a LoginId of four bytes
      reply[8] = 4;
      size = 16;
    }
    if (!bench::WriteExact(fd, reply, size)) break;
    if (code == 0x00080005) {  // start: the device is done at once
      unsigned char report[16] = {'Z', 'O', 'R', 'V', 0x06, 0x00, 0x08, 0x00, 4, 0, 0, 0, 100};
      if (!bench::WriteExact(fd, report, sizeof report)) break;
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: lan_device ADDRESS PORT [REPLY_DELAY_US]\n");
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("lan_device");
    return 1;
  }
  std::printf("lan_device listening on %s:%s\n", argv[1], argv[2]);
  std::fflush(stdout);
  const long reply_delay_us = argc == 4 ? std::atol(argv[3]) : 0;
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) std::thread(Serve, fd, reply_delay_us).detach();
  }
}
