#include "upgrade/atomic_file.h"

#include <random>
#include <string_view>
#include <system_error>

namespace upgrade {

namespace {

// A new file of our own beside `path` holding `text`, on disk; its name, or empty and why. Never
// a file someone else has (a FILE.tmp of the user's stays as it is).
std::filesystem::path CreateBeside(const std::filesystem::path& path, std::string_view text,
                                   net::FileFault& fault) {
  std::random_device random;
  for (int tries = 0; tries < 100; ++tries) {
    std::filesystem::path temporary = path;
    temporary += ".";
    temporary += std::to_string(random());
    temporary += ".tmp";
    fault = net::CreateNewFile(temporary, text);
    if (fault == net::FileFault::kNone) return temporary;
    if (fault != net::FileFault::kExists) return {};
  }
  fault = net::FileFault::kOther;
  return {};
}

}  // namespace

bool CanWriteReport(const std::filesystem::path& path) {
  net::FileFault fault;
  const std::filesystem::path temporary = CreateBeside(path, {}, fault);
  std::error_code error;
  return !temporary.empty() && std::filesystem::remove(temporary, error);
}

net::FileFault WriteFileAtomically(const std::filesystem::path& path, const std::string& text) {
  // Renamed over a folder, the text would fail with a cause nobody would guess.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return net::FileFault::kFolder;
  net::FileFault fault;
  const std::filesystem::path temporary = CreateBeside(path, text, fault);
  if (temporary.empty()) return fault;
  fault = net::RenameOver(temporary, path);
  if (fault != net::FileFault::kNone) std::filesystem::remove(temporary, error);
  return fault;
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code error;
  if (std::filesystem::equivalent(a, b, error) && !error) return true;
  const auto whole_a = std::filesystem::weakly_canonical(a, error);
  if (error) return false;
  const auto whole_b = std::filesystem::weakly_canonical(b, error);
  return !error && whole_a == whole_b;
}

}  // namespace upgrade
