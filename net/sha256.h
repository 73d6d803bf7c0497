// SHA-256 from the system's own cryptography (OpenSSL's libcrypto on Linux, CNG on Windows),
// never written by hand. Used to prove that every device of a batch got the same bytes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace net {

using Sha256Digest = std::array<std::uint8_t, 32>;

// An incremental hash: Update() any number of times, then Finish() once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False once the library has failed; Finish() then gives nothing.
  bool Update(const void* data, std::size_t size);
  std::optional<Sha256Digest> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of a whole file, read in pieces; nothing when it cannot be read, or when `stop`
// (when given) is set before the end.
std::optional<Sha256Digest> Sha256OfFile(const std::filesystem::path& path,
                                         const std::atomic<bool>* stop = nullptr);

// Lower-case hexadecimal, 64 characters.
std::string ToHex(const Sha256Digest& digest);
// 64 hexadecimal digits in any case; nothing for any other text.
std::optional<Sha256Digest> FromHex(std::string_view text);

}  // namespace net
