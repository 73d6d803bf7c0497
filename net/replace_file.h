// Writing files so that a crash or a second writer never leaves half of one, the system's way.
#pragma once

#include <filesystem>
#include <string_view>

namespace net {

enum class NewFile { kWritten, kExists, kFailed };
// Creates `path`, which must not exist yet (kExists, and nothing touched, when it does), with
// `text`, and makes sure the bytes have reached the disk.
NewFile CreateNewFile(const std::filesystem::path& path, std::string_view text);

// Puts `from` (already on disk) in the place of `to` in one step, replacing what was there, and
// makes the folder's new entry durable where the system lets us: a crash leaves either the old
// file or the new one.
bool RenameOver(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace net
