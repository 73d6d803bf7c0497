/*
 * Converts headers and request payloads to fixed-size byte arrays, and headers back again, without
 * I/O or state kept between calls.
 */
#include "protocol/upgrade_protocol.h"

#include <algorithm>

namespace protocol {

void PutLE32(std::uint8_t* out, std::uint32_t value) {
  // Lowest byte first: 0x00080004 is written as 04 00 08 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetLE32(const std::uint8_t* in) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

HeaderBytes EncodeHeader(const MsgHeader& header) {
  HeaderBytes bytes{};
  std::copy(header.Magic.begin(), header.Magic.end(), bytes.begin());
  PutLE32(bytes.data() + 4, header.Code);
  // A negative length keeps its bit pattern, so -1 travels as FF FF FF FF and DecodeHeader's cast
  // restores it.
  PutLE32(bytes.data() + 8, static_cast<std::uint32_t>(header.Length));
  return bytes;
}

// Checks neither magic nor length: both come back as received, so a caller must judge Length
// before sizing a buffer by it.
MsgHeader DecodeHeader(std::span<const std::uint8_t, MSG_HEADER_SIZE> bytes) {
  MsgHeader header;
  std::copy_n(bytes.begin(), 4, header.Magic.begin());
  header.Code = GetLE32(bytes.data() + 4);
  header.Length = static_cast<std::int32_t>(GetLE32(bytes.data() + 8));
  return header;
}

std::optional<LoginPayload> EncodeLoginPayload(std::string_view user, std::string_view password) {
  if (user.size() >= LOGIN_FIELD_SIZE || password.size() >= LOGIN_FIELD_SIZE) return std::nullopt;
  // The zero fill supplies both terminators, as the copies below write only the characters
  // themselves.
  LoginPayload payload{};
  std::copy(user.begin(), user.end(), payload.begin());
  std::copy(password.begin(), password.end(), payload.begin() + LOGIN_FIELD_SIZE);
  return payload;
}

UpgradeRequestPayload EncodeUpgradeRequest(const LoginId& id, std::uint32_t target) {
  UpgradeRequestPayload payload{};
  std::copy(id.begin(), id.end(), payload.begin());
  PutLE32(payload.data() + 4, target);
  return payload;
}

}  // namespace protocol
