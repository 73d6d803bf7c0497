// Replacing a file in one step, the system's way.
#pragma once

#include <filesystem>

namespace net {

// Puts `from` in the place of `to` in one step, replacing what was there, after making sure
// that `from` has reached the disk: a crash leaves either the old file or the new one.
bool RenameOver(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace net
