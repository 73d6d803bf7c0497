#include "protocol/device_client.h"

#include <algorithm>
#include <array>

namespace protocol {
namespace {

constexpr std::int32_t kFailed = -1;

// A header and its payload in one gather write: one system call and one segment instead of
// two of each. The bytes are those of the header followed by the payload, as always.
bool SendMessage(net::Socket& socket, std::uint32_t code, std::span<const std::uint8_t> payload,
                 const ClientLimits& limits) {
  const HeaderBytes header =
      EncodeHeader({MSG_MAGIC, code, static_cast<std::int32_t>(payload.size())});
  return net::SendAll(socket, header.data(), header.size(), payload.data(), payload.size(),
                      limits.reply);
}

// Reads a reply of `expected` bytes into `buffer`, which has room for more. Every receive asks
// for all the room left, so bytes that the device sends beyond the reply show up in the same
// call, for free: the result is then larger than `expected`. Fewer when the device closed the
// connection; -1 on a socket error or when `limit` runs out.
std::int32_t RecvReply(net::Socket& socket, std::span<std::uint8_t> buffer, std::int32_t expected,
                       net::Duration limit, net::Arrival arrival = net::Arrival::kLater) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::int32_t received = 0;
  while (received < expected) {
    const net::Duration left =
        received == 0
            ? limit
            : std::chrono::ceil<net::Duration>(deadline - std::chrono::steady_clock::now());
    const net::IoResult result = net::ReceiveSome(
        socket, buffer.data() + received, buffer.size() - static_cast<std::size_t>(received),
        std::max(left, net::Duration{0}), arrival);
    if (result.status == net::IoStatus::kClosed) break;
    if (result.status != net::IoStatus::kOk) return kFailed;
    received += static_cast<std::int32_t>(result.bytes);
    arrival = net::Arrival::kMayBeThere;
  }
  return received;
}

// Room for a bare reply and whatever stray bytes come with it.
using ReplyBuffer = std::array<std::uint8_t, MSG_HEADER_SIZE + 64>;

// The shape every command but the login shares: header and payload, then a bare reply header
// whose Code is the result. Replies carry no payload, so any byte beyond the 12 of the reply
// was sent unasked: that device is out of step with us and the command fails, rather than
// taking those bytes for the next reply.
enum class Strays {
  kSeenInReply,              // upgrade data: the check that costs nothing
  kCheckedBeforeAndInReply,  // commands sent once per upgrade: also one peek before sending
  kCheckedBefore,            // the start command, whose reply the progress reports follow closely
};

// The reply to a command just sent: its Code, or -1. `arrival` says whether it may already be
// there (the caller did other work since sending) or is yet to come.
std::int32_t CommandReply(net::Socket& socket, const ClientLimits& limits, Strays strays,
                          net::Arrival arrival) {
  ReplyBuffer reply{};
  const auto size = static_cast<std::int32_t>(MSG_HEADER_SIZE);
  const std::span<std::uint8_t> room =
      strays == Strays::kCheckedBefore ? std::span(reply).first(MSG_HEADER_SIZE) : reply;
  if (RecvReply(socket, room, size, limits.reply, arrival) != size) return kFailed;
  return static_cast<std::int32_t>(DecodeHeader(std::span(reply).first<MSG_HEADER_SIZE>()).Code);
}

std::int32_t Command(net::Socket& socket, std::uint32_t code, std::span<const std::uint8_t> payload,
                     const ClientLimits& limits, Strays strays) {
  if (strays != Strays::kSeenInReply && net::DataWaiting(socket)) return kFailed;
  if (!SendMessage(socket, code, payload, limits)) return kFailed;
  return CommandReply(socket, limits, strays, net::Arrival::kLater);
}

// Reads a whole 12-byte header within `limit`, and not a byte more: progress reports may
// follow one another closely, and the start command's reply is followed by the first one.
bool RecvHeader(net::Socket& socket, MsgHeader& header, net::Duration limit) {
  HeaderBytes bytes{};
  const auto size = static_cast<std::int32_t>(bytes.size());
  if (RecvAll(socket, bytes.data(), size, limit) != size) return false;
  header = DecodeHeader(bytes);
  return true;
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
  if (!SendMessage(socket, CMD_LOGIN, *payload, limits)) return kFailed;

  // The header alone first: a refused login or an impossible Length leaves its payload unread.
  std::array<std::uint8_t, MSG_HEADER_SIZE + LOGIN_REPLY_MAX + 16> reply{};
  const auto header_size = static_cast<std::int32_t>(MSG_HEADER_SIZE);
  if (RecvReply(socket, std::span(reply).first(MSG_HEADER_SIZE), header_size, limits.reply) !=
      header_size) {
    return kFailed;
  }
  const MsgHeader header = DecodeHeader(std::span(reply).first<MSG_HEADER_SIZE>());
  if (header.Code != 0) return kFailed;
  // Checked before reading: a Length beyond the buffer would overrun it, a negative one would
  // be taken as a huge count further down.
  if (header.Length < 0 || header.Length > LOGIN_REPLY_MAX) return kFailed;
  // The payload with room beyond it: what the device sends past the announced payload shows up
  // in the same receive and fails the login.
  if (header.Length > 0 && RecvReply(socket, std::span(reply).subspan(MSG_HEADER_SIZE),
                                     header.Length, limits.reply) != header.Length) {
    return kFailed;
  }
  std::copy_n(reply.begin() + MSG_HEADER_SIZE, id.size(), id.begin());
  return 0;
}

std::int32_t SendUpgradeRequest(net::Socket& socket, const LoginId& id, std::uint32_t target,
                                const ClientLimits& limits) {
  return Command(socket, CMD_UPGRADE_REQUEST, EncodeUpgradeRequest(id, target), limits,
                 Strays::kCheckedBeforeAndInReply);
}

std::int32_t SendUpgradeSize(net::Socket& socket, std::int32_t size, const ClientLimits& limits) {
  std::array<std::uint8_t, 4> payload{};
  PutLE32(payload.data(), static_cast<std::uint32_t>(size));
  return Command(socket, CMD_UPGRADE_SIZE, payload, limits, Strays::kCheckedBeforeAndInReply);
}

std::int32_t SendUpgradeData(net::Socket& socket, std::span<const std::uint8_t> data,
                             const ClientLimits& limits) {
  if (PostUpgradeData(socket, data, limits) != 0) return kFailed;
  return CommandReply(socket, limits, Strays::kSeenInReply, net::Arrival::kLater);
}

std::int32_t PostUpgradeData(net::Socket& socket, std::span<const std::uint8_t> data,
                             const ClientLimits& limits) {
  if (data.empty() || data.size() > static_cast<std::size_t>(UPGRADE_CHUNK_SIZE)) return kFailed;
  return SendMessage(socket, CMD_UPGRADE_DATA, data, limits) ? 0 : kFailed;
}

std::int32_t AwaitUpgradeDataReply(net::Socket& socket, const ClientLimits& limits) {
  return CommandReply(socket, limits, Strays::kSeenInReply, net::Arrival::kMayBeThere);
}

std::int32_t SendUpgradeStart(net::Socket& socket, const ClientLimits& limits) {
  // Bytes waiting here came after the last chunk's reply: some chunk's reply was not its own,
  // so the device may not hold the whole file. It must not be told to apply it.
  return Command(socket, CMD_UPGRADE_START, {}, limits, Strays::kCheckedBefore);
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
  return Command(socket, CMD_REBOOT, {}, limits, Strays::kCheckedBeforeAndInReply);
}

}  // namespace protocol
