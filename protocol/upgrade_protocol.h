// The device's upgrade protocol: a 12-byte header, then the payload. Every integer is
// little-endian on the wire whatever the host's byte order, so all encoding goes through
// PutLE32/GetLE32 rather than through memcpy of host integers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace protocol {

inline constexpr std::array<std::uint8_t, 4> MSG_MAGIC{'Z', 'O', 'R', 'V'};

inline constexpr std::uint32_t CMD_LOGIN = 0x00020001;
inline constexpr std::uint32_t CMD_UPGRADE_REQUEST = 0x00080001;
inline constexpr std::uint32_t CMD_UPGRADE_SIZE = 0x00080003;
inline constexpr std::uint32_t CMD_UPGRADE_DATA = 0x00080004;
inline constexpr std::uint32_t CMD_UPGRADE_START = 0x00080005;
inline constexpr std::uint32_t CMD_UPGRADE_PROGRESS = 0x00080006;
inline constexpr std::uint32_t CMD_REBOOT = 0x00070001;

inline constexpr std::uint32_t TARGET_IPC = 0;
inline constexpr std::uint32_t TARGET_DSP = 1;

inline constexpr std::size_t MSG_HEADER_SIZE = 12;
inline constexpr std::size_t LOGIN_FIELD_SIZE = 16;  // terminator included
inline constexpr std::size_t LOGIN_PAYLOAD_SIZE = 2 * LOGIN_FIELD_SIZE;
inline constexpr std::int32_t LOGIN_REPLY_MAX = 472;
inline constexpr std::int32_t UPGRADE_CHUNK_SIZE = 32768;
inline constexpr std::size_t UPGRADE_REQUEST_SIZE = 8;

// Opaque token from the login reply, handed back unchanged in the upgrade request.
using LoginId = std::array<std::uint8_t, 4>;

struct MsgHeader {
  std::array<std::uint8_t, 4> Magic = MSG_MAGIC;
  std::uint32_t Code = 0;   // request: command; reply: result (0 = accepted); report: its kind
  std::int32_t Length = 0;  // payload bytes that follow
};

using HeaderBytes = std::array<std::uint8_t, MSG_HEADER_SIZE>;
using LoginPayload = std::array<std::uint8_t, LOGIN_PAYLOAD_SIZE>;
using UpgradeRequestPayload = std::array<std::uint8_t, UPGRADE_REQUEST_SIZE>;

void PutLE32(std::uint8_t* out, std::uint32_t value);
std::uint32_t GetLE32(const std::uint8_t* in);

HeaderBytes EncodeHeader(const MsgHeader& header);
MsgHeader DecodeHeader(std::span<const std::uint8_t, MSG_HEADER_SIZE> bytes);

// Zero-terminated user name at 0, password at 16, every other byte zero. Empty when either
// text needs more than 15 bytes: cutting a credential short would log in as somebody else.
std::optional<LoginPayload> EncodeLoginPayload(std::string_view user, std::string_view password);

UpgradeRequestPayload EncodeUpgradeRequest(const LoginId& id, std::uint32_t target);

}  // namespace protocol
