/*
 * Gives each test its own folder on disk and moves bytes in and out of it unchanged. A TempFile
 * owns a TempFolder and puts its one file there, so deleting the folder also clears whatever the
 * test wrote beside it.
 */
#include "tests/support/files.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "net/utf8_text.h"

namespace testing_support {

std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // Without i / 251 the bytes would repeat every 256: byte 256 is 1792 + 1, kept as 1, while byte
  // 0 is 0.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TempFolder::TempFolder() {
  // Tests of several programs run at once: a random part keeps their folders apart, the counter
  // one test's several folders.
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("remote-upgrade-test-" + std::to_string(std::random_device{}()) + "-" +
           std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  // The overload with an error code does not throw for a file that cannot be deleted, as a
  // destructor must not.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TempFile::TempFile(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& name)
    : path_(folder_.Path() / name) {
  // The folder exists by now because folder_ is declared before path_. The stream closes when the
  // constructor returns, so the file is complete for the test.
  std::ofstream out(path_, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string PathText(const std::filesystem::path& path) { return net::PathToUtf8(path); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace testing_support
