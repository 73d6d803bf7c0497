// Files and folders a test makes for itself, removed when the test is done with them, and the
// reading of what a program under test wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Bytes that differ from chunk to chunk, so a chunk sent twice or out of order shows.
std::vector<std::uint8_t> Pattern(std::size_t size);

// The bytes of `text`, for a file of text (a device list) made by a TempFile.
std::vector<std::uint8_t> Bytes(const std::string& text);

// A new empty folder of the system's temporary folder, removed with all it holds.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file of known bytes, alone in a temporary folder of its own: what the test writes next to
// it goes when it goes.
class TempFile {
 public:
  // `name` may be any text: pass a u8"" literal for a name beyond ASCII.
  explicit TempFile(const std::vector<std::uint8_t>& bytes,
                    const std::filesystem::path& name = "image.bin");

  const std::filesystem::path& Path() const { return path_; }
  const std::filesystem::path& Folder() const { return folder_.Path(); }

 private:
  TempFolder folder_;
  std::filesystem::path path_;
};

// The whole file, byte for byte; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// `bytes` as the whole file, byte for byte (no line ends changed, on Windows too).
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// A path as the UTF-8 text the programs print and take.
std::string PathText(const std::filesystem::path& path);

// Text split at its line ends, the ends left out.
std::vector<std::string> Lines(const std::string& text);

}  // namespace testing_support
