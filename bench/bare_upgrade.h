// The yardstick for a whole upgrade: the exchange as the protocol's letter has it, on bare
// blocking POSIX sockets with TCP_NODELAY (a header and its payload as two writes, replies
// read with exact-length reads), no time limits, no events. Reads the file chunk by chunk
// into one buffer, like the tool.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/blocking_io.h"

namespace bench {

class BareConnection {
 public:
  BareConnection(const std::string& address, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~BareConnection() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  BareConnection(const BareConnection&) = delete;
  BareConnection& operator=(const BareConnection&) = delete;

  // Once a call has failed, the connection stays failed.
  bool Write(const void* data, std::size_t size) {
    return ok_ = ok_ && (size == 0 || WriteExact(fd_, data, size));
  }
  bool Read(void* data, std::size_t size) {
    return ok_ = ok_ && (size == 0 || ReadExact(fd_, data, size));
  }
  // A request as two writes (one when it has no payload) and its 12-byte reply; true when the
  // reply's Code is 0.
  bool Command(std::uint32_t code, const void* payload, std::uint32_t size,
               unsigned char (&reply)[12]) {
    unsigned char header[12] = {'Z', 'O', 'R', 'V'};
    std::memcpy(header + 4, &code, 4);
    std::memcpy(header + 8, &size, 4);
    if (!Write(header, 12) || (size > 0 && !Write(payload, size)) || !Read(reply, 12)) return false;
    std::uint32_t result = 0;
    std::memcpy(&result, reply + 4, 4);
    return result == 0;
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The whole upgrade of `path`, without the restart; true when the device reached 100.
// `upload_seconds`, when given, receives the time from the first chunk sent to the last one
// acknowledged.
inline bool BareUpgrade(const std::string& address, std::uint16_t port, const std::string& path,
                        double* upload_seconds = nullptr) {
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  const off_t size = ::lseek(file, 0, SEEK_END);
  ::lseek(file, 0, SEEK_SET);
  unsigned char reply[12];
  bool ok = false;
  {
    BareConnection login(address, port);
    unsigned char credentials[32] = {'a', 'd', 'm', 'i', 'n'};
    std::memcpy(credentials + 16, "tovel", 5);
    std::uint32_t length = 0;
    unsigned char id[472] = {};
    ok = login.Command(0x00020001, credentials, 32, reply);
    std::memcpy(&length, reply + 8, 4);
    ok = ok && length <= sizeof id && login.Read(id, length);
    BareConnection upgrade(address, port);
    unsigned char request[8] = {id[0], id[1], id[2], id[3], 0, 0, 0, 0};
    ok = ok && upgrade.Command(0x00080001, request, 8, reply);
    login.Close();  // here, like the tool closes connection A
    const auto announced = static_cast<std::uint32_t>(size);
    ok = ok && upgrade.Command(0x00080003, &announced, 4, reply);
    std::vector<unsigned char> chunk(32768);
    const auto upload_start = std::chrono::steady_clock::now();
    for (off_t left = size; ok && left > 0;) {
      const auto count = static_cast<std::size_t>(left < 32768 ? left : 32768);
      ok = ::read(file, chunk.data(), count) == static_cast<ssize_t>(count) &&
           upgrade.Command(0x00080004, chunk.data(), static_cast<std::uint32_t>(count), reply);
      left -= static_cast<off_t>(count);
    }
    if (upload_seconds) {
      *upload_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - upload_start).count();
    }
    ok = ok && upgrade.Command(0x00080005, nullptr, 0, reply);
    std::int32_t value = -1;
    while (ok && value != 100) {
      unsigned char report[16];
      ok = upgrade.Read(report, 16);
      std::memcpy(&value, report + 12, 4);
      ok = ok && value >= 0 && value <= 100;
    }
  }
  ::close(file);
  return ok;
}

}  // namespace bench
