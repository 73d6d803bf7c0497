// A minimal device for the LAN-shaped benchmark: device-sim listens on 127.0.0.1 only, and
// here the device sits in a network namespace of its own behind a shaped link. Accepts any
// login, acknowledges every message, reports 100 after the start command. Blocking sockets,
// one thread per connection: the bytes' way over the link is what is measured.
//
//   lan_device ADDRESS PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/blocking_io.h"

namespace {

void Serve(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> payload(32768);
  unsigned char header[12];
  while (bench::ReadExact(fd, header, 12)) {
    std::uint32_t code = 0;
    std::int32_t length = 0;
    std::memcpy(&code, header + 4, 4);
    std::memcpy(&length, header + 8, 4);
    if (length < 0 || length > 32768 || !bench::ReadExact(fd, payload.data(), length)) break;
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
  if (argc != 3) {
    std::fprintf(stderr, "usage: lan_device ADDRESS PORT\n");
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
      ::listen(listener, 16) != 0) {
    std::perror("lan_device");
    return 1;
  }
  std::printf("lan_device listening on %s:%s\n", argv[1], argv[2]);
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) std::thread(Serve, fd).detach();
  }
}
