// Which rows 重试失败的设备 runs again and which 重启这些设备 restarts, from their last results.
#include "job/retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using upgrade::DeviceOutcome;

// Builds the row of a device that has a record. The second member of LastResult keeps its default
// here; the handed-over case below sets it instead and has no record.
job::LastResult Row(DeviceOutcome outcome, bool restartRequested = false, bool restarted = false) {
  upgrade::DeviceRecord record;
  record.outcome = outcome;
  record.restart_requested = restartRequested;
  record.restarted = restarted;
  return {record};
}

TEST(RetryRule, EachLastResultIsRetriedOrRestartedOrLeftAlone) {
  struct Case {
    std::string what;
    job::LastResult row;
    bool retried;
    bool awaitsRestart;
  };
  // The outcome alone does not decide. A kFailed row is retried when no restart was requested;
  // once one was, the image is already applied, so the row is not retried and awaits a restart
  // only while restarted is false. No row is both retried and awaiting a restart.
  const Case cases[] = {
      {"never run", {}, true, false},
      {"not started (a halt, a stop)", Row(DeviceOutcome::kNotStarted), true, false},
      {"failed before the image was applied", Row(DeviceOutcome::kFailed), true, false},
      {"interrupted", Row(DeviceOutcome::kInterrupted), true, false},
      {"unknown", Row(DeviceOutcome::kUnknown), true, false},
      {"upgraded, no restart asked", Row(DeviceOutcome::kUpgraded), false, true},
      {"upgraded and restarted", Row(DeviceOutcome::kUpgraded, true, true), false, false},
      {"skipped", Row(DeviceOutcome::kSkipped), false, false},
      {"restarted alone", Row(DeviceOutcome::kRestarted, true, true), false, false},
      {"applied, restart refused", Row(DeviceOutcome::kFailed, true, false), false, true},
      {"applied, restarted, not back", Row(DeviceOutcome::kFailed, true, true), false, false},
      {"handed over for a restart", {std::nullopt, true}, false, true},
  };
  std::vector<job::LastResult> rows;
  std::vector<std::size_t> expected;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    EXPECT_EQ(job::AwaitsRestart(each.row), each.awaitsRestart);
    // The size is read before the push, so it is the index this row is about to get; the table
    // gives 0 to 4.
    if (each.retried) expected.push_back(rows.size());
    rows.push_back(each.row);
  }
  EXPECT_EQ(job::RetryRows(rows), expected);
  EXPECT_TRUE(job::RetryRows({}).empty());
}

TEST(RetryRule, APassedCanaryIsNotAskedAgain) {
  // Once passed, 3 becomes 0; otherwise the number is kept, and 0 stays 0.
  EXPECT_EQ(job::RetryCanary(3, true), 0);
  EXPECT_EQ(job::RetryCanary(3, false), 3);
  EXPECT_EQ(job::RetryCanary(0, false), 0);
}

}  // namespace
