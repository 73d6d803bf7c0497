// UTF-8 as the program's one text encoding: checking it, making any bytes into it for output,
// and turning it into the system's own path (a Chinese file name must open on Windows too).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace net {

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates.
bool IsUtf8(std::string_view text);

// `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD, so that a
// file name in another encoding still prints, visibly marked, and JSON stays valid.
std::string ValidUtf8(std::string_view text);

// A UTF-8 path as the system's own.
std::filesystem::path PathFromUtf8(std::string_view utf8);
// The path as UTF-8 for messages and reports, with bytes that are not UTF-8 replaced.
std::string PathToUtf8(const std::filesystem::path& path);

}  // namespace net
