// The command line's --json output, an event a line, read back as JSON values.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testing_support {

// Each line of `text` parsed; a line that is no JSON throws, which fails the test that read it.
std::vector<nlohmann::json> JsonLines(const std::string& text);

}  // namespace testing_support
