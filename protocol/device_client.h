// One function per exchange with the device. Each writes one request and reads its reply on a
// socket that the caller owns, and returns one integer: 0 for success, the device's own code
// for a refusal, -1 for anything that went wrong locally or on the connection. None of them
// throws, keeps state between calls, or tells the user anything.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "net/socket.h"
#include "protocol/upgrade_protocol.h"

namespace protocol {

// How long any one step may take before it counts as failed. A device that accepts a
// connection and then says nothing must not hold a technician's run forever.
struct ClientLimits {
  net::Duration connect{10'000};
  net::Duration reply{30'000};  // also bounds each write
  // Between two progress reports the device is flashing; that can take a long while.
  net::Duration progress{10 * 60'000};
};

inline constexpr ClientLimits kDefaultLimits{};

// Why an operation did not succeed: the integer results keep the callers' one rule (non-zero
// is failure), this tells the user what happened. Every operation takes an optional pointer to
// one and fills it in on every outcome (kNone on success).
struct ClientError {
  enum class Cause {
    kNone,
    kRefused,            // the device answered with a non-zero code: `value`
    kTimedOut,           // no answer within `limit`
    kConnectRefused,     // nothing accepts connections at that address and port
    kClosed,             // the device closed the connection (or reset it)
    kNotAnAddress,       // the address text is no dotted IPv4 address
    kNotAPort,           // the port text is no number from 0 to 65535
    kOutOfTurn,          // bytes the device sent beyond its reply
    kBadLength,          // a login reply announcing `value` payload bytes
    kUnexpectedMessage,  // a message with code `value` where a progress report belongs
    kTooLong,            // a user name or password longer than the wire holds
    // A login reply that does not begin with the protocol's magic: something else listens
    // there (an SSH server's banner, a web server's error page).
    kNotTheProtocol,
    kFailed,  // any other failure of the connection
  };
  Cause cause = Cause::kNone;
  std::int64_t value = 0;
  net::Duration limit{0};

  friend bool operator==(const ClientError&, const ClientError&) = default;
};

// What happened, in a few plain words: "refused by the device with code 0x4001",
// "no answer within 30 s", "connection refused". Empty for kNone.
std::string Describe(const ClientError& error);
// A limit in seconds as Describe writes it: "30", "0.3", the same in every locale.
std::string SecondsText(net::Duration limit);
// A device's code as Describe writes it: "0x4001".
std::string CodeText(std::int64_t value);

// A connected socket, or a closed one (the -1 of this API) when the address or port text is
// not valid or the connection cannot be made in time. `watch` sees the socket before the
// connection is tried (net::ConnectOptions), so that a stop can end the connect at once.
net::Socket ConnectDevice(std::string_view address, std::string_view port,
                          const ClientLimits& limits = kDefaultLimits, ClientError* error = nullptr,
                          std::function<bool(net::Socket&)> watch = {});

// Reads until `count` bytes have arrived or the device closes the connection; returns how
// many arrived, or -1 on a socket error or when `limit` runs out first. 0 for count <= 0.
std::int32_t RecvAll(net::Socket& socket, std::uint8_t* buffer, std::int32_t count,
                     net::Duration limit, ClientError* error = nullptr);

// 0 and the LoginId, or -1 (also when the device refuses: its code is not passed on as the
// result, only in `error`).
std::int32_t LoginDevice(net::Socket& socket, std::string_view user, std::string_view password,
                         LoginId& id, const ClientLimits& limits = kDefaultLimits,
                         ClientError* error = nullptr);

std::int32_t SendUpgradeRequest(net::Socket& socket, const LoginId& id, std::uint32_t target,
                                const ClientLimits& limits = kDefaultLimits,
                                ClientError* error = nullptr);
std::int32_t SendUpgradeSize(net::Socket& socket, std::int32_t size,
                             const ClientLimits& limits = kDefaultLimits,
                             ClientError* error = nullptr);
// `data` holds 1 to UPGRADE_CHUNK_SIZE bytes; anything else is -1 before a byte goes out.
std::int32_t SendUpgradeData(net::Socket& socket, std::span<const std::uint8_t> data,
                             const ClientLimits& limits = kDefaultLimits,
                             ClientError* error = nullptr);
// The same exchange in two halves, for a caller with work to do while the device takes the
// chunk: the first sends it (0 or -1), the second waits for and reads its reply. Each chunk
// sent must have its reply read before the next one goes out.
std::int32_t PostUpgradeData(net::Socket& socket, std::span<const std::uint8_t> data,
                             const ClientLimits& limits = kDefaultLimits,
                             ClientError* error = nullptr);
std::int32_t AwaitUpgradeDataReply(net::Socket& socket, const ClientLimits& limits = kDefaultLimits,
                                   ClientError* error = nullptr);
std::int32_t SendUpgradeStart(net::Socket& socket, const ClientLimits& limits = kDefaultLimits,
                              ClientError* error = nullptr);

// Waits `window` for the device to stay silent: 0 when nothing came, -1 when bytes came
// (kOutOfTurn) or the connection ended. The protocol numbers no replies, so a reply that
// arrives where none is due is the only sign that an earlier one was taken for the wrong
// command: asked before the start command, it catches a chunk's refusal that came one reply
// late, after a stray success had been taken for that chunk's acknowledgement.
std::int32_t ExpectSilence(net::Socket& socket, net::Duration window, ClientError* error = nullptr);

// The device's next progress value as sent (range judged by the caller), or -1. A device
// that sends -1 itself is told apart from a failure only by `error`.
std::int32_t RecvUpgradeProgress(net::Socket& socket, const ClientLimits& limits = kDefaultLimits,
                                 ClientError* error = nullptr);

// The restart command on a connection already logged in.
std::int32_t SendReboot(net::Socket& socket, const ClientLimits& limits = kDefaultLimits,
                        ClientError* error = nullptr);

// Logs in on a connection of its own, asks for the restart, and closes it in every outcome.
std::int32_t RebootDevice(std::string_view address, std::string_view port, std::string_view user,
                          std::string_view password, const ClientLimits& limits = kDefaultLimits,
                          ClientError* error = nullptr);

}  // namespace protocol
