// A file of known bytes in the temporary folder, removed when the test is done with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace testing_support {

// Bytes that differ from chunk to chunk, so a chunk sent twice or out of order shows.
inline std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

class TempFile {
 public:
  // `name` may be any text: pass a u8"" literal for a name beyond ASCII.
  explicit TempFile(const std::vector<std::uint8_t>& bytes,
                    const std::filesystem::path& name = "image.bin")
      : folder_(NewFolder()), path_(folder_ / name) {
    std::ofstream out(path_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  const std::filesystem::path& Folder() const { return folder_; }

 private:
  static std::filesystem::path NewFolder() {
    static std::atomic<int> counter{0};
    const auto folder = std::filesystem::temp_directory_path() /
                        ("remote-upgrade-test-" + std::to_string(std::random_device{}()) + "-" +
                         std::to_string(counter++));
    std::filesystem::create_directories(folder);
    return folder;
  }

  std::filesystem::path folder_;
  std::filesystem::path path_;
};

}  // namespace testing_support
