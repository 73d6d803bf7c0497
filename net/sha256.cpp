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
    if (count > 0 && !hash.Update(buffer.data(), count)) return std::nullopt;
  }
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

}  // namespace net
