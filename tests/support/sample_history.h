// Upgrade histories written for a test: records made from the few fields a test tells apart, and
// a file holding them, as the front ends' and the command line's history views read it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "history/history.h"

namespace testing_support {

// Two images' digests that tell at a glance which is which.
inline const std::string kShaA(64, 'a');
inline const std::string kShaB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One finished attempt of the command line's (version 1.2.0, 1000 bytes, one try), ended when it
// started.
history::Record Attempt(std::string started, std::string address, int port, std::string target,
                        std::string image, std::string sha256, std::string outcome);

// Four attempts on three devices over two days; the second failed at the login with a detail
// that holds a control character.
std::vector<history::Record> FourAttempts();

// Adds `records` to the history `file` (made when missing): "" or what went wrong.
std::string WriteHistory(const std::filesystem::path& file,
                         const std::vector<history::Record>& records);

}  // namespace testing_support
