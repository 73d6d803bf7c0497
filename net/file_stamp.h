// What tells one version of a file from another without reading it: its size and the times the
// system keeps of its last write and last change, to the finest step the system has.
// std::filesystem::last_write_time gives whole seconds on Windows' C runtime, where a file
// rewritten within the same second at the same size would pass for the one measured before.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace net {

struct FileStamp {
  std::int64_t size = 0;
  // In the system's own units (nanoseconds on POSIX, 100 ns on Windows), compared only with
  // each other.
  std::int64_t written = 0;
  // When the file's contents or attributes last changed, which no program can set back: a
  // rewrite that restores the time of writing still shows here.
  std::int64_t changed = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The file's stamp now; nothing when it cannot be had.
std::optional<FileStamp> StampOf(const std::filesystem::path& path);

}  // namespace net
