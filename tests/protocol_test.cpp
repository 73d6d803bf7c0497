/*
 * Pins the bytes that the upgrade protocol's encoders produce by comparing them with arrays
 * written out by hand. Headers are checked in both directions, encoded and then decoded from the
 * expected bytes, while the login and upgrade request payloads are only encoded. The tests share
 * no state, so their order does not matter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/upgrade_protocol.h"

namespace protocol {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(UpgradeProtocol, HeadersAreLittleEndianWhateverTheHost) {
  struct Case {
    std::uint32_t code;
    std::int32_t length;
    HeaderBytes bytes;
  };
  // Bytes 0 to 3 hold the magic, 4 to 7 the code and 8 to 11 the length, lowest byte first: 32768
  // is 0x8000, hence 0x00, 0x80, 0, 0. The last row shows that the length is signed, as -1 becomes
  // four 0xFF bytes and must decode to -1 again.
  const Case cases[] = {
      {CMD_LOGIN, 32, {'Z', 'O', 'R', 'V', 0x01, 0x00, 0x02, 0x00, 0x20, 0, 0, 0}},
      {CMD_UPGRADE_REQUEST, 8, {'Z', 'O', 'R', 'V', 0x01, 0x00, 0x08, 0x00, 0x08, 0, 0, 0}},
      {CMD_UPGRADE_SIZE, 4, {'Z', 'O', 'R', 'V', 0x03, 0x00, 0x08, 0x00, 0x04, 0, 0, 0}},
      {CMD_UPGRADE_DATA, 32768, {'Z', 'O', 'R', 'V', 0x04, 0x00, 0x08, 0x00, 0x00, 0x80, 0, 0}},
      {CMD_UPGRADE_START, 0, {'Z', 'O', 'R', 'V', 0x05, 0x00, 0x08, 0x00, 0, 0, 0, 0}},
      {CMD_UPGRADE_PROGRESS, 4, {'Z', 'O', 'R', 'V', 0x06, 0x00, 0x08, 0x00, 0x04, 0, 0, 0}},
      {CMD_REBOOT, 0, {'Z', 'O', 'R', 'V', 0x01, 0x00, 0x07, 0x00, 0, 0, 0, 0}},
      {0, -1, {'Z', 'O', 'R', 'V', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(EncodeHeader({MSG_MAGIC, c.code, c.length}), c.bytes);
    const MsgHeader decoded = DecodeHeader(c.bytes);
    EXPECT_EQ(decoded.Magic, MSG_MAGIC);
    EXPECT_EQ(decoded.Code, c.code);
    EXPECT_EQ(decoded.Length, c.length);
  }
}

TEST(UpgradeProtocol, LoginPayloadPlacesZeroTerminatedTextsAtZeroAndSixteen) {
  const auto payload = EncodeLoginPayload("admin", "tovel");
  ASSERT_TRUE(payload);
  const std::uint8_t expected[32] = {'a', 'd', 'm', 'i', 'n', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     't', 'o', 'v', 'e', 'l', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_THAT(*payload, ElementsAreArray(expected));
}

TEST(UpgradeProtocol, LoginTextsOfFifteenBytesFitAndSixteenDoNot) {
  const std::string fifteen = "abcdefghijklmno";
  const auto payload = EncodeLoginPayload(fifteen, fifteen);
  ASSERT_TRUE(payload);
  EXPECT_EQ(std::string(payload->begin(), payload->begin() + 15), fifteen);
  EXPECT_EQ((*payload)[15], 0);
  EXPECT_EQ((*payload)[31], 0);

  // A sixteenth byte would take the place of the terminating zero, so the encoder returns no
  // payload, whichever of the two texts is too long.
  EXPECT_FALSE(EncodeLoginPayload(fifteen + "p", "x"));
  EXPECT_FALSE(EncodeLoginPayload("x", fifteen + "p"));
  EXPECT_TRUE(EncodeLoginPayload("", ""));
}

TEST(UpgradeProtocol, UpgradeRequestCarriesTheLoginIdThenTheTarget) {
  // The target follows the four id bytes as a four-byte number, lowest byte first.
  EXPECT_THAT(EncodeUpgradeRequest({0xDE, 0xAD, 0xBE, 0xEF}, TARGET_DSP),
              ElementsAre(0xDE, 0xAD, 0xBE, 0xEF, 1, 0, 0, 0));
  EXPECT_THAT(EncodeUpgradeRequest({1, 2, 3, 4}, TARGET_IPC), ElementsAre(1, 2, 3, 4, 0, 0, 0, 0));
}

}  // namespace
}  // namespace protocol
