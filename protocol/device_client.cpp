#include "protocol/device_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace protocol {
namespace {

constexpr std::int32_t kFailed = -1;

using Cause = ClientError::Cause;

// Records why an operation failed, and gives its result.
std::int32_t Fail(ClientError* error, ClientError why) {
  if (error != nullptr) *error = why;
  return kFailed;
}

void Succeeded(ClientError* error) {
  if (error != nullptr) *error = {};
}

ClientError FromIo(net::IoStatus status, net::Duration limit) {
  switch (status) {
    case net::IoStatus::kClosed:
      return {Cause::kClosed};
    case net::IoStatus::kTimedOut:
      return {Cause::kTimedOut, 0, limit};
    case net::IoStatus::kRefused:
      return {Cause::kConnectRefused};
    case net::IoStatus::kOk:
    case net::IoStatus::kFailed:
      break;
  }
  return {Cause::kFailed};
}

// A header and its payload in one gather write: one system call and one segment instead of
// two of each. The bytes are those of the header followed by the payload, as always.
bool SendMessage(net::Socket& socket, std::uint32_t code, std::span<const std::uint8_t> payload,
                 const ClientLimits& limits, ClientError* error) {
  const HeaderBytes header =
      EncodeHeader({MSG_MAGIC, code, static_cast<std::int32_t>(payload.size())});
  net::IoStatus status = net::IoStatus::kOk;
  if (net::SendAll(socket, header.data(), header.size(), payload.data(), payload.size(),
                   limits.reply, &status)) {
    return true;
  }
  Fail(error, FromIo(status, limits.reply));
  return false;
}

// Reads a reply of `expected` bytes into `buffer`, which has room for more. Every receive asks
// for all the room left, so bytes that the device sends beyond the reply show up in the same
// call, for free: the result is then larger than `expected`. Fewer when the device closed the
// connection (and `error` says so); -1 on a socket error or when `limit` runs out.
std::int32_t RecvReply(net::Socket& socket, std::span<std::uint8_t> buffer, std::int32_t expected,
                       net::Duration limit, ClientError* error,
                       net::Arrival arrival = net::Arrival::kLater) {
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
    if (result.status == net::IoStatus::kClosed) {
      Fail(error, {Cause::kClosed});
      break;
    }
    if (result.status != net::IoStatus::kOk) return Fail(error, FromIo(result.status, limit));
    received += static_cast<std::int32_t>(result.bytes);
    arrival = net::Arrival::kMayBeThere;
  }
  return received;
}

// The result of a reply that should have been exactly `expected` bytes long, `received` being
// what RecvReply gave: 0, or -1 with the cause (short: closed; long: bytes out of turn).
std::int32_t ExactReply(std::int32_t received, std::int32_t expected, ClientError* error) {
  if (received < 0) return kFailed;  // the cause is already recorded
  if (received < expected) return Fail(error, {Cause::kClosed});
  if (received > expected) return Fail(error, {Cause::kOutOfTurn});
  return 0;
}

// Whether the first bytes of a reply (all of them, or the few that came before the connection
// closed) can be the beginning of a message of this protocol.
bool StartsAsTheProtocol(std::span<const std::uint8_t> start) {
  const std::size_t count = std::min(start.size(), MSG_MAGIC.size());
  return std::equal(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(count),
                    MSG_MAGIC.begin());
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
                          net::Arrival arrival, ClientError* error) {
  ReplyBuffer reply{};
  const auto size = static_cast<std::int32_t>(MSG_HEADER_SIZE);
  const std::span<std::uint8_t> room =
      strays == Strays::kCheckedBefore ? std::span(reply).first(MSG_HEADER_SIZE) : reply;
  if (ExactReply(RecvReply(socket, room, size, limits.reply, error, arrival), size, error) != 0) {
    return kFailed;
  }
  const std::uint32_t code = DecodeHeader(std::span(reply).first<MSG_HEADER_SIZE>()).Code;
  if (code != 0) {
    Fail(error, {Cause::kRefused, code});
  } else {
    Succeeded(error);
  }
  return static_cast<std::int32_t>(code);
}

std::int32_t Command(net::Socket& socket, std::uint32_t code, std::span<const std::uint8_t> payload,
                     const ClientLimits& limits, Strays strays, ClientError* error) {
  if (strays != Strays::kSeenInReply && net::DataWaiting(socket)) {
    return Fail(error, {Cause::kOutOfTurn});
  }
  if (!SendMessage(socket, code, payload, limits, error)) return kFailed;
  return CommandReply(socket, limits, strays, net::Arrival::kLater, error);
}

// Reads a whole 12-byte header within `limit`, and not a byte more: progress reports may
// follow one another closely, and the start command's reply is followed by the first one.
bool RecvHeader(net::Socket& socket, MsgHeader& header, net::Duration limit, ClientError* error) {
  HeaderBytes bytes{};
  const auto size = static_cast<std::int32_t>(bytes.size());
  if (RecvAll(socket, bytes.data(), size, limit, error) != size) return false;
  header = DecodeHeader(bytes);
  return true;
}

}  // namespace

std::string SecondsText(net::Duration limit) {
  // Not printf's %g: a window's process runs in the user's locale, and a comma there would
  // change the text that scripts and the history read.
  char text[32];
  const auto end =
      std::to_chars(text, text + sizeof text, static_cast<double>(limit.count()) / 1000.0,
                    std::chars_format::general, 6);
  return std::string(text, end.ptr);
}

std::string CodeText(std::int64_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X",
                static_cast<unsigned>(static_cast<std::uint32_t>(value)));
  return text;
}

std::string Describe(const ClientError& error) {
  switch (error.cause) {
    case Cause::kNone:
      return {};
    case Cause::kRefused:
      return "refused by the device with code " + CodeText(error.value);
    case Cause::kTimedOut:
      return "no answer within " + SecondsText(error.limit) + " s";
    case Cause::kConnectRefused:
      return "connection refused";
    case Cause::kClosed:
      return "connection closed";
    case Cause::kNotAnAddress:
      return "not an IPv4 address";
    case Cause::kNotAPort:
      return "not a port number";
    case Cause::kOutOfTurn:
      return "unexpected bytes from the device";
    case Cause::kBadLength:
      return "login reply announcing " + std::to_string(error.value) + " bytes";
    case Cause::kUnexpectedMessage:
      return "unexpected message with code " + CodeText(error.value);
    case Cause::kNotTheProtocol:
      return "not an upgrade device";
    case Cause::kTooLong:
      return "user name or password longer than " + std::to_string(LOGIN_FIELD_SIZE - 1) + " bytes";
    case Cause::kFailed:
      break;
  }
  return "connection failed";
}

net::Socket ConnectDevice(std::string_view address, std::string_view port,
                          const ClientLimits& limits, ClientError* error,
                          std::function<bool(net::Socket&)> watch) {
  const auto ip = net::ParseIpv4(address);
  if (!ip) {
    Fail(error, {Cause::kNotAnAddress});
    return {};
  }
  const auto number = net::ParsePort(port);
  if (!number) {
    Fail(error, {Cause::kNotAPort});
    return {};
  }
  net::IoStatus status = net::IoStatus::kOk;
  net::Socket socket =
      net::Connect({*ip, *number}, limits.connect, {.watch = std::move(watch)}, &status);
  if (socket.IsOpen()) {
    Succeeded(error);
  } else {
    Fail(error, FromIo(status, limits.connect));
  }
  return socket;
}

std::int32_t RecvAll(net::Socket& socket, std::uint8_t* buffer, std::int32_t count,
                     net::Duration limit, ClientError* error) {
  Succeeded(error);
  if (count <= 0) return 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::int32_t received = 0;
  while (received < count) {
    const auto left = std::chrono::ceil<net::Duration>(deadline - std::chrono::steady_clock::now());
    const net::IoResult result =
        net::ReceiveSome(socket, buffer + received, static_cast<std::size_t>(count - received),
                         std::max(left, net::Duration{0}));
    if (result.status == net::IoStatus::kClosed) {
      Fail(error, {Cause::kClosed});
      break;
    }
    if (result.status != net::IoStatus::kOk) return Fail(error, FromIo(result.status, limit));
    received += static_cast<std::int32_t>(result.bytes);
  }
  return received;
}

std::int32_t LoginDevice(net::Socket& socket, std::string_view user, std::string_view password,
                         LoginId& id, const ClientLimits& limits, ClientError* error) {
  const auto payload = EncodeLoginPayload(user, password);
  if (!payload) return Fail(error, {Cause::kTooLong});
  if (!SendMessage(socket, CMD_LOGIN, *payload, limits, error)) return kFailed;

  // The header alone first: a refused login or an impossible Length leaves its payload unread.
  std::array<std::uint8_t, MSG_HEADER_SIZE + LOGIN_REPLY_MAX + 16> reply{};
  const auto header_size = static_cast<std::int32_t>(MSG_HEADER_SIZE);
  const std::int32_t received =
      RecvReply(socket, std::span(reply).first(MSG_HEADER_SIZE), header_size, limits.reply, error);
  // Only the login's reply is held to the magic: it is the first word heard from whatever
  // listens at the port, while the device's later replies keep the leniency they always had.
  if (received > 0 && !StartsAsTheProtocol(std::span(reply).first(
                          static_cast<std::size_t>(std::min(received, header_size))))) {
    return Fail(error, {Cause::kNotTheProtocol});
  }
  if (ExactReply(received, header_size, error) != 0) return kFailed;
  const MsgHeader header = DecodeHeader(std::span(reply).first<MSG_HEADER_SIZE>());
  if (header.Code != 0) return Fail(error, {Cause::kRefused, header.Code});
  // Checked before reading: a Length beyond the buffer would overrun it, a negative one would
  // be taken as a huge count further down.
  if (header.Length < 0 || header.Length > LOGIN_REPLY_MAX) {
    return Fail(error, {Cause::kBadLength, header.Length});
  }
  // The payload with room beyond it: what the device sends past the announced payload shows up
  // in the same receive and fails the login.
  if (header.Length > 0 && ExactReply(RecvReply(socket, std::span(reply).subspan(MSG_HEADER_SIZE),
                                                header.Length, limits.reply, error),
                                      header.Length, error) != 0) {
    return kFailed;
  }
  std::copy_n(reply.begin() + MSG_HEADER_SIZE, id.size(), id.begin());
  Succeeded(error);
  return 0;
}

std::int32_t SendUpgradeRequest(net::Socket& socket, const LoginId& id, std::uint32_t target,
                                const ClientLimits& limits, ClientError* error) {
  return Command(socket, CMD_UPGRADE_REQUEST, EncodeUpgradeRequest(id, target), limits,
                 Strays::kCheckedBeforeAndInReply, error);
}

std::int32_t SendUpgradeSize(net::Socket& socket, std::int32_t size, const ClientLimits& limits,
                             ClientError* error) {
  std::array<std::uint8_t, 4> payload{};
  PutLE32(payload.data(), static_cast<std::uint32_t>(size));
  return Command(socket, CMD_UPGRADE_SIZE, payload, limits, Strays::kCheckedBeforeAndInReply,
                 error);
}

std::int32_t SendUpgradeData(net::Socket& socket, std::span<const std::uint8_t> data,
                             const ClientLimits& limits, ClientError* error) {
  if (PostUpgradeData(socket, data, limits, error) != 0) return kFailed;
  return CommandReply(socket, limits, Strays::kSeenInReply, net::Arrival::kLater, error);
}

std::int32_t PostUpgradeData(net::Socket& socket, std::span<const std::uint8_t> data,
                             const ClientLimits& limits, ClientError* error) {
  if (data.empty() || data.size() > static_cast<std::size_t>(UPGRADE_CHUNK_SIZE)) {
    return Fail(error, {Cause::kFailed});
  }
  if (!SendMessage(socket, CMD_UPGRADE_DATA, data, limits, error)) return kFailed;
  Succeeded(error);
  return 0;
}

std::int32_t AwaitUpgradeDataReply(net::Socket& socket, const ClientLimits& limits,
                                   ClientError* error) {
  return CommandReply(socket, limits, Strays::kSeenInReply, net::Arrival::kMayBeThere, error);
}

std::int32_t SendUpgradeStart(net::Socket& socket, const ClientLimits& limits, ClientError* error) {
  // Bytes waiting here came after the last chunk's reply: some chunk's reply was not its own,
  // so the device may not hold the whole file. It must not be told to apply it.
  return Command(socket, CMD_UPGRADE_START, {}, limits, Strays::kCheckedBefore, error);
}

std::int32_t ExpectSilence(net::Socket& socket, net::Duration window, ClientError* error) {
  std::array<std::uint8_t, MSG_HEADER_SIZE> unasked{};
  const net::IoResult result =
      net::ReceiveSome(socket, unasked.data(), unasked.size(), window, net::Arrival::kLater);
  switch (result.status) {
    case net::IoStatus::kTimedOut:
      Succeeded(error);
      return 0;
    case net::IoStatus::kOk:
      return Fail(error, {Cause::kOutOfTurn});
    case net::IoStatus::kClosed:
    case net::IoStatus::kFailed:
    case net::IoStatus::kRefused:
      break;
  }
  return Fail(error, FromIo(result.status, window));
}

std::int32_t RecvUpgradeProgress(net::Socket& socket, const ClientLimits& limits,
                                 ClientError* error) {
  MsgHeader report;
  if (!RecvHeader(socket, report, limits.progress, error)) return kFailed;
  if (report.Code != CMD_UPGRADE_PROGRESS) {
    return Fail(error, {Cause::kUnexpectedMessage, report.Code});
  }
  // Always four bytes, whatever the header's Length says.
  std::array<std::uint8_t, 4> value{};
  if (RecvAll(socket, value.data(), 4, limits.reply, error) != 4) return kFailed;
  return static_cast<std::int32_t>(GetLE32(value.data()));
}

std::int32_t RebootDevice(std::string_view address, std::string_view port, std::string_view user,
                          std::string_view password, const ClientLimits& limits,
                          ClientError* error) {
  net::Socket socket = ConnectDevice(address, port, limits, error);
  if (!socket.IsOpen()) return kFailed;
  LoginId unused{};
  if (LoginDevice(socket, user, password, unused, limits, error) != 0) return kFailed;
  return SendReboot(socket, limits, error);
}

std::int32_t SendReboot(net::Socket& socket, const ClientLimits& limits, ClientError* error) {
  return Command(socket, CMD_REBOOT, {}, limits, Strays::kCheckedBeforeAndInReply, error);
}

}  // namespace protocol
