// Writing files so that a crash or a second writer never leaves half of one, the system's way.
#pragma once

#include <filesystem>
#include <string_view>

namespace net {

// Why the system would not write a file, in the terms a user can act on.
enum class FileFault {
  kNone,
  kExists,    // a file of that name is there already (CreateNewFile only)
  kDenied,    // no permission, a read-only medium, or (on Windows) the file is open elsewhere
  kNoFolder,  // the folder it goes in is not there
  kFolder,    // a folder has that name
  kDiskFull,  // no space left, or the user's quota is used up
  kOther,
};

// Creates `path`, which must not exist yet (kExists, and nothing touched, when it does), with
// `text`, and makes sure the bytes have reached the disk.
FileFault CreateNewFile(const std::filesystem::path& path, std::string_view text);

// Puts `from` (already on disk) in the place of `to` in one step, replacing what was there, and
// makes the folder's new entry durable where the system lets us: a crash leaves either the old
// file or the new one.
FileFault RenameOver(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace net
