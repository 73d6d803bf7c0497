#include "protocol/device_client.h"

#include <algorithm>
#include <array>

namespace protocol {
namespace {

constexpr std::int32_t kFailed = -1;

bool SendHeader(net::Socket& socket, std::uint32_t code, std::int32_t length,
                const ClientLimits& limits) {
  const HeaderBytes bytes = EncodeHeader({MSG_MAGIC, code, length});
  return net::SendAll(socket, bytes.data(), bytes.size(), limits.reply);
}

bool SendPayload(net::Socket& socket, std::span<const std::uint8_t> payload,
                 const ClientLimits& limits) {
  return net::SendAll(socket, payload.data(), payload.size(), limits.reply);
}

// Reads a whole 12-byte header within `limit`.
bool RecvHeader(net::Socket& socket, MsgHeader& header, net::Duration limit) {
  HeaderBytes bytes{};
  const auto size = static_cast<std::int32_t>(bytes.size());
  if (RecvAll(socket, bytes.data(), size, limit) != size) return false;
  header = DecodeHeader(bytes);
  return true;
}

// The shape every command but the login shares: header, optional payload, bare reply header
// whose Code is the result.
std::int32_t Command(net::Socket& socket, std::uint32_t code, std::span<const std::uint8_t> payload,
                     const ClientLimits& limits) {
  if (!SendHeader(socket, code, static_cast<std::int32_t>(payload.size()), limits)) return kFailed;
  if (!payload.empty() && !SendPayload(socket, payload, limits)) return kFailed;
  MsgHeader reply;
  if (!RecvHeader(socket, reply, limits.reply)) return kFailed;
  return static_cast<std::int32_t>(reply.Code);
}

}  // namespace

net::Socket ConnectDevice(std::string_view address, std::string_view port,
                          const ClientLimits& limits) {
  const auto ip = net::ParseIpv4(address);
  const auto number = net::ParsePort(port);
  if (!ip || !number) return {};
  return net::Connect({*ip, *number}, limits.connect);
}

std::int32_t RecvAll(net::Socket& socket, std::uint8_t* buffer, std::int32_t count,
                     net::Duration limit) {
  if (count <= 0) return 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::int32_t received = 0;
  while (received < count) {
    const auto left = std::chrono::ceil<net::Duration>(deadline - std::chrono::steady_clock::now());
    const net::IoResult result =
        net::ReceiveSome(socket, buffer + received, static_cast<std::size_t>(count - received),
                         std::max(left, net::Duration{0}));
    if (result.status == net::IoStatus::kClosed) break;
    if (result.status != net::IoStatus::kOk) return kFailed;
    received += static_cast<std::int32_t>(result.bytes);
  }
  return received;
}

std::int32_t LoginDevice(net::Socket& socket, std::string_view user, std::string_view password,
                         LoginId& id, const ClientLimits& limits) {
  const auto payload = EncodeLoginPayload(user, password);
  if (!payload) return kFailed;
  if (!SendHeader(socket, CMD_LOGIN, LOGIN_PAYLOAD_SIZE, limits) ||
      !SendPayload(socket, *payload, limits)) {
    return kFailed;
  }

  MsgHeader reply;
  if (!RecvHeader(socket, reply, limits.reply) || reply.Code != 0) return kFailed;
  // Checked before reading: a Length beyond the buffer would overrun it, a negative one would
  // be taken as a huge count further down.
  if (reply.Length < 0 || reply.Length > LOGIN_REPLY_MAX) return kFailed;
  std::array<std::uint8_t, LOGIN_REPLY_MAX> body{};
  if (RecvAll(socket, body.data(), reply.Length, limits.reply) != reply.Length) return kFailed;
  std::copy_n(body.begin(), id.size(), id.begin());
  return 0;
}

std::int32_t SendUpgradeRequest(net::Socket& socket, const LoginId& id, std::uint32_t target,
                                const ClientLimits& limits) {
  return Command(socket, CMD_UPGRADE_REQUEST, EncodeUpgradeRequest(id, target), limits);
}

std::int32_t SendUpgradeSize(net::Socket& socket, std::int32_t size, const ClientLimits& limits) {
  std::array<std::uint8_t, 4> payload{};
  PutLE32(payload.data(), static_cast<std::uint32_t>(size));
  return Command(socket, CMD_UPGRADE_SIZE, payload, limits);
}

std::int32_t SendUpgradeData(net::Socket& socket, std::span<const std::uint8_t> data,
                             const ClientLimits& limits) {
  if (data.empty() || data.size() > static_cast<std::size_t>(UPGRADE_CHUNK_SIZE)) return kFailed;
  return Command(socket, CMD_UPGRADE_DATA, data, limits);
}

std::int32_t SendUpgradeStart(net::Socket& socket, const ClientLimits& limits) {
  return Command(socket, CMD_UPGRADE_START, {}, limits);
}

std::int32_t RecvUpgradeProgress(net::Socket& socket, const ClientLimits& limits) {
  MsgHeader report;
  if (!RecvHeader(socket, report, limits.progress) || report.Code != CMD_UPGRADE_PROGRESS) {
    return kFailed;
  }
  // Always four bytes, whatever the header's Length says.
  std::array<std::uint8_t, 4> value{};
  if (RecvAll(socket, value.data(), 4, limits.reply) != 4) return kFailed;
  return static_cast<std::int32_t>(GetLE32(value.data()));
}

std::int32_t RebootDevice(std::string_view address, std::string_view port, std::string_view user,
                          std::string_view password, const ClientLimits& limits) {
  net::Socket socket = ConnectDevice(address, port, limits);
  if (!socket.IsOpen()) return kFailed;
  LoginId unused{};
  if (LoginDevice(socket, user, password, unused, limits) != 0) return kFailed;
  return Command(socket, CMD_REBOOT, {}, limits);
}

}  // namespace protocol
