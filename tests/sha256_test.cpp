/*
 * Checks SHA-256 against known digests, feeding the same text whole and in small pieces, and then
 * through a file on disk.
 */
#include "net/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/files.h"

namespace net {
namespace {

// An empty text makes no Update call at all; `piece` must not be zero, or the loop would never
// advance. A missing digest becomes "none", which matches no expected hex.
std::string HexOf(const std::string& text, std::size_t piece) {
  Sha256 hash;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    EXPECT_TRUE(hash.Update(text.data() + at, std::min(piece, text.size() - at)));
  }
  const auto digest = hash.Finish();
  return digest ? ToHex(*digest) : "none";
}

TEST(Sha256, KnownDigestsWhateverThePiecesFedIn) {
  struct Case {
    std::string text;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    // 1 << 20 is 1,048,576, so even the million letters go in one call.
    EXPECT_EQ(HexOf(c.text, 1 << 20), c.hex);
    // Seven does not divide SHA-256's 64-byte block, so pieces straddle block boundaries; the
    // million letters end in a piece of one.
    EXPECT_EQ(HexOf(c.text, 7), c.hex);
  }
}

TEST(Sha256, OfAFileAndOfNone) {
  testing_support::TempFile file({'a', 'b', 'c'});
  const auto digest = Sha256OfFile(file.Path());
  ASSERT_TRUE(digest);
  EXPECT_EQ(ToHex(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(Sha256OfFile(file.Folder() / "missing.bin"));
  EXPECT_FALSE(Sha256OfFile(file.Folder()));
}

}  // namespace
}  // namespace net
