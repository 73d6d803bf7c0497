// The yardstick: the same stop-and-wait exchange (12-byte header, payload, 12-byte reply) on
// bare blocking POSIX sockets with TCP_NODELAY, with no simulator, protocol client or time
// limits in the way. What our own code costs shows as the distance from this.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bench/blocking_io.h"

namespace bench {

// Sends `chunks` messages of `chunk_size` bytes to an echo-less peer that acknowledges each.
inline bool RawStopAndWait(std::int64_t chunks, std::size_t chunk_size) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int one = 1;

  std::thread peer([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> payload(chunk_size);
    unsigned char header[12];
    while (ReadExact(fd, header, 12)) {
      std::uint32_t size = 0;
      std::memcpy(&size, header + 8, 4);
      if (!ReadExact(fd, payload.data(), size)) break;
      unsigned char reply[12] = {'Z', 'O', 'R', 'V'};
      if (!WriteExact(fd, reply, 12)) break;
    }
    ::close(fd);
  });

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  std::vector<char> payload(chunk_size, 0x5A);
  unsigned char header[12] = {'Z', 'O', 'R', 'V', 0x04, 0x00, 0x08, 0x00};
  const auto size = static_cast<std::uint32_t>(chunk_size);
  std::memcpy(header + 8, &size, 4);
  for (std::int64_t i = 0; ok && i < chunks; ++i) {
    unsigned char reply[12];
    ok = WriteExact(fd, header, 12) && WriteExact(fd, payload.data(), chunk_size) &&
         ReadExact(fd, reply, 12);
  }
  ::close(fd);
  peer.join();
  ::close(listener);
  return ok;
}

// The yardstick as a benchmark: `bytes` per iteration in 32 KiB messages.
inline void MeasureRawStopAndWait(benchmark::State& state, std::int64_t bytes) {
  constexpr std::int64_t kChunk = 32768;
  for (auto _ : state) {
    if (!RawStopAndWait(bytes / kChunk, kChunk)) state.SkipWithError("raw loop failed");
  }
  ReportThroughput(state, bytes);
}

}  // namespace bench
