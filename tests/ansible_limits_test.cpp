// The Ansible collection offers the limits every front end shares, but written in Python, in
// one place of its own (module_utils/cli.py). This reads them there and compares them with the
// core's, so that a change to either side without the other fails here and not at a site.
#include "upgrade/fleet_report.h"
#include "upgrade/upgrade_defaults.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

namespace {

const std::string kModuleUtils = std::string(REMOTE_UPGRADE_SOURCE_DIR) +
                                 "/ansible/ansible_collections/remote_upgrade/fleet/plugins/"
                                 "module_utils/cli.py";

std::string ReadModuleUtils() {
  std::ifstream in(kModuleUtils, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The line that begins with `start`, without it; nullopt when there is none.
std::optional<std::string> LineAfter(const std::string& text, const std::string& start) {
  const std::size_t at = text.find("\n" + start);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + 1 + start.size();
  return text.substr(from, text.find('\n', from) - from);
}

// `name=(lowest, highest, default)` in the entries of LIMITS = dict(...).
std::optional<upgrade::Limit> PythonLimit(const std::string& entries, const std::string& name) {
  std::smatch found;
  const std::regex entry("(^|[ (,])" + name + R"(=\((-?\d+), (-?\d+), (-?\d+)\))");
  if (!std::regex_search(entries, found, entry)) return std::nullopt;
  return upgrade::Limit{std::stoi(found[2]), std::stoi(found[3]), std::stoi(found[4])};
}

TEST(AnsibleLimits, AreTheCoreOnes) {
  const std::string text = ReadModuleUtils();
  ASSERT_FALSE(text.empty()) << "cannot read " << kModuleUtils;
  const std::optional<std::string> entries = LineAfter(text, "LIMITS = dict(");
  ASSERT_TRUE(entries) << kModuleUtils << " has no line LIMITS = dict(...)";

  struct Case {
    const char* name;
    upgrade::Limit core;
  };
  for (const Case& c : {Case{"parallel", upgrade::kParallel}, Case{"retries", upgrade::kRetries},
                        Case{"port", upgrade::kPort}}) {
    SCOPED_TRACE(c.name);
    const std::optional<upgrade::Limit> python = PythonLimit(*entries, c.name);
    ASSERT_TRUE(python) << "LIMITS gives no " << c.name << " in: " << *entries;
    EXPECT_EQ(python->min, c.core.min);
    EXPECT_EQ(python->max, c.core.max);
    EXPECT_EQ(python->initial, c.core.initial);
  }
  // The command line's default port is a text: the modules' must be the same number.
  const std::optional<upgrade::Limit> port = PythonLimit(*entries, "port");
  ASSERT_TRUE(port);
  EXPECT_EQ(std::to_string(port->initial), upgrade::kDefaultPort);
}

TEST(AnsibleLimits, DefaultTargetIsTheCoreOne) {
  const std::string text = ReadModuleUtils();
  ASSERT_FALSE(text.empty()) << "cannot read " << kModuleUtils;
  const std::optional<std::string> target = LineAfter(text, "DEFAULT_TARGET = ");
  ASSERT_TRUE(target) << kModuleUtils << " has no line DEFAULT_TARGET = ...";
  EXPECT_EQ(*target, "'" + upgrade::TargetName(upgrade::kDefaultTarget) + "'");
}

}  // namespace
