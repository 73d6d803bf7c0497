#include <charconv>

#include "net/socket.h"

namespace net {
namespace {

// Decimal digits only, value within [0, max].
std::optional<unsigned> ParseDecimal(std::string_view text, unsigned max) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Ipv4Address> ParseIpv4(std::string_view text) {
  Ipv4Address address{};
  for (std::size_t i = 0; i < address.size(); ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i + 1 == address.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view part = last ? text : text.substr(0, dot);
    // Leading zeros mean octal to inet_addr; refuse them rather than guess.
    if (part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    const auto value = ParseDecimal(part, 255);
    if (!value) return std::nullopt;
    address[i] = static_cast<std::uint8_t>(*value);
    if (!last) text.remove_prefix(dot + 1);
  }
  return address;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  // Leading zeros are only zeros: "06258" and "036193" are ports 6258 and 36193.
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  const auto value = ParseDecimal(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace net
