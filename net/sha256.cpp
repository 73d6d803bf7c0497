/*
 * Hashes a file through Sha256 in pieces of 64 KiB, and turns digests into hexadecimal text and
 * back. A failure on the way gives nothing, never the digest of a part.
 */
#include <fstream>
#include <vector>

#include "net/sha256.h"

namespace net {

std::optional<Sha256Digest> Sha256OfFile(const std::filesystem::path& path,
                                         const std::atomic<bool>* stop) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  Sha256 hash;
  std::vector<char> buffer(1 << 16);
  while (file) {
    if (stop != nullptr && stop->load()) return std::nullopt;
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto count = static_cast<std::size_t>(file.gcount());
    // The last read usually comes up short and fails the stream, yet its bytes count: 70000 bytes
    // arrive as 65536 and then 4464.
    if (count > 0 && !hash.Update(buffer.data(), count)) return std::nullopt;
  }
  // A read error ends the loop too; only end of file shows that everything was hashed.
  if (!file.eof()) return std::nullopt;
  return hash.Finish();
}

std::string ToHex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

std::optional<Sha256Digest> FromHex(std::string_view text) {
  // This keeps 2 * i + 1 within the text, at most 63.
  if (text.size() != 64) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "a7" gives 10 * 16 + 7 = 167.
    digest[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return digest;
}

}  // namespace net
