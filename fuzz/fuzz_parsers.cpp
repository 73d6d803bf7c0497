// The text parsers a user can feed: the device address and the port. Both are strict, so
// whatever they accept must read back as the same text; a port may have leading zeros (plain
// decimal, unlike an address part, where inet_addr would read them as octal).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto address = net::ParseIpv4(text)) {
    const std::string back = std::to_string((*address)[0]) + "." + std::to_string((*address)[1]) +
                             "." + std::to_string((*address)[2]) + "." +
                             std::to_string((*address)[3]);
    if (back != text) std::abort();
  }
  if (const auto port = net::ParsePort(text)) {
    std::string_view digits = text;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (std::to_string(*port) != digits) std::abort();
  }
  return 0;
}
