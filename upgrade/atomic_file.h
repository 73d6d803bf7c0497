// Files that others read (reports, exports) are replaced whole or not at all.
#pragma once

#include <filesystem>
#include <string>

#include "net/replace_file.h"

namespace upgrade {

// Whether a file could be written at `path`, tried without touching a file of that name: found
// out before the devices are upgraded rather than after.
bool CanWriteReport(const std::filesystem::path& path);

// Writes `text` beside `path` and renames it over, so that a crash leaves the old file or the
// new one, never half of one; a failure leaves the old file as it was. kNone once written, or
// why not (never kExists).
net::FileFault WriteFileAtomically(const std::filesystem::path& path, const std::string& text);

// The same file under any name (a link, another spelling of the path), or the same name for a
// file not made yet: how a file that must not be written over is recognised.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace upgrade
