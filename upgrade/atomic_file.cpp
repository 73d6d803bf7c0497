#include "upgrade/atomic_file.h"

#include <random>
#include <string_view>
#include <system_error>

#include "net/replace_file.h"

namespace upgrade {

namespace {

// A new file of our own beside `path` holding `text`, on disk; its name, or empty. Never a
// file someone else has (a FILE.tmp of the user's stays as it is).
std::filesystem::path CreateBeside(const std::filesystem::path& path, std::string_view text) {
  std::random_device random;
  for (int tries = 0; tries < 100; ++tries) {
    std::filesystem::path temporary = path;
    temporary += ".";
    temporary += std::to_string(random());
    temporary += ".tmp";
    switch (net::CreateNewFile(temporary, text)) {
      case net::NewFile::kWritten:
        return temporary;
      case net::NewFile::kExists:
        continue;
      case net::NewFile::kFailed:
        return {};
    }
  }
  return {};
}

}  // namespace

bool CanWriteReport(const std::filesystem::path& path) {
  const std::filesystem::path temporary = CreateBeside(path, {});
  std::error_code error;
  return !temporary.empty() && std::filesystem::remove(temporary, error);
}

bool WriteFileAtomically(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path temporary = CreateBeside(path, text);
  if (temporary.empty()) return false;
  if (net::RenameOver(temporary, path)) return true;
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  return false;
}

}  // namespace upgrade
