/*
 * Parses numbers typed as text against a Limit, giving nothing when they do not fit, and words the
 * limits for messages.
 */
#include "upgrade/upgrade_defaults.h"

#include "net/socket.h"

namespace upgrade {

std::string DefaultPassword() { return REMOTE_UPGRADE_DEFAULT_PASSWORD; }

std::string RangeText(const Limit& limit) {
  return std::to_string(limit.min) + " to " + std::to_string(limit.max);
}

std::optional<int> ParseWhole(std::string_view text, const Limit& limit) {
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // Ten digits hold every int; more only overflow.
  if (text.empty() || text.size() > 10) return std::nullopt;
  // Ten digits can reach 9999999999, past a 32-bit int, so the value is built in a long long and
  // narrowed only once it is known to lie between two ints.
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < limit.min || value > limit.max) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<std::string> PortText(std::string_view text) {
  const auto port = net::ParsePort(text);
  if (!port || !kPort.Holds(*port)) return std::nullopt;
  return std::to_string(*port);
}

}  // namespace upgrade
