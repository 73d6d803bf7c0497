// The Ansible collection offers the limits every front end shares, but written in Python, in
// one place of its own (module_utils/cli.py). This reads them there and compares them with the
// core's, so that a change to either side without the other fails here and not at a site. The
// module reads the guarded rollout's options in Python too, before it runs the command line:
// both readers are checked against one table of cases, the module's by its own unit tests.
#include "upgrade/fleet_report.h"
#include "upgrade/rollout.h"
#include "upgrade/upgrade_defaults.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/files.h"

namespace {

using testing_support::ReadFile;

const std::string kCollection =
    std::string(REMOTE_UPGRADE_SOURCE_DIR) + "/ansible/ansible_collections/remote_upgrade/fleet";
const std::string kModuleUtils = kCollection + "/plugins/module_utils/cli.py";
const std::string kRolloutCases =
    kCollection + "/tests/unit/plugins/module_utils/rollout_cases.json";

std::string ReadModuleUtils() { return ReadFile(kModuleUtils); }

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

// Each case is [text, what it reads as], null for a text refused.
nlohmann::json RolloutCases(const char* option) {
  const nlohmann::json cases = nlohmann::json::parse(ReadFile(kRolloutCases), nullptr, false);
  if (cases.is_discarded() || !cases.contains(option)) return nlohmann::json::array();
  return cases[option];
}

TEST(AnsibleGuards, ReadAsTheCoreReadsThem) {
  const nlohmann::json halts = RolloutCases("halt_at");
  const nlohmann::json windows = RolloutCases("window");
  const nlohmann::json rates = RolloutCases("max_rate");
  ASSERT_FALSE(halts.empty() || windows.empty() || rates.empty())
      << "cannot read " << kRolloutCases;
  for (const nlohmann::json& c : halts) {
    const std::string text = c[0];
    const std::optional<upgrade::HaltAt> parsed = upgrade::ParseHaltAt(text);
    EXPECT_EQ(parsed.has_value(), !c[1].is_null()) << "halt_at \"" << text << '"';
    if (parsed && !c[1].is_null()) {
      EXPECT_EQ(parsed->value, c[1][0].get<int>()) << text;
      EXPECT_EQ(parsed->percent, c[1][1].get<bool>()) << text;
    }
  }
  for (const nlohmann::json& c : windows) {
    const std::string text = c[0];
    std::string error;
    const std::optional<upgrade::MaintenanceWindow> parsed = upgrade::ParseWindow(text, error);
    EXPECT_EQ(parsed.has_value(), !c[1].is_null()) << "window \"" << text << '"';
    if (parsed && !c[1].is_null()) {
      EXPECT_EQ(parsed->start, c[1][0].get<int>()) << text;
      EXPECT_EQ(parsed->end, c[1][1].get<int>()) << text;
    }
  }
  for (const nlohmann::json& c : rates) {
    const std::string text = c[0];
    const std::optional<std::int64_t> parsed = upgrade::ParseRate(text);
    EXPECT_EQ(parsed.has_value(), !c[1].is_null()) << "max_rate \"" << text << '"';
    if (parsed && !c[1].is_null()) {
      EXPECT_EQ(*parsed, c[1].get<std::int64_t>()) << text;
    }
  }
}

}  // namespace
