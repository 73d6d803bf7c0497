// Files that others read (reports, exports) are replaced whole or not at all.
#pragma once

#include <filesystem>
#include <string>

namespace upgrade {

// Whether a file could be written at `path`, tried without touching a file of that name: found
// out before the devices are upgraded rather than after.
bool CanWriteReport(const std::filesystem::path& path);

// Writes `text` beside `path` and renames it over, so that a crash leaves the old file or the
// new one, never half of one.
bool WriteFileAtomically(const std::filesystem::path& path, const std::string& text);

}  // namespace upgrade
