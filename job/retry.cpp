/*
 * Sorts the rows of an earlier batch into those that need only a restart and those to upgrade
 * again. Both rules rest on ImageApplied, so a row whose image was applied is not sent it again.
 */
#include "job/retry.h"

namespace job {

namespace {

using upgrade::DeviceOutcome;

// The upgrade went as far as the restart: only then is one asked for.
bool ImageApplied(const upgrade::DeviceRecord& record) {
  return record.outcome == DeviceOutcome::kUpgraded ||
         (record.outcome == DeviceOutcome::kFailed && record.restart_requested);
}

}  // namespace

bool AwaitsRestart(const LastResult& row) {
  if (row.knownToAwaitRestart) return true;
  if (!row.record) return false;
  const upgrade::DeviceRecord& record = *row.record;
  if (record.outcome == DeviceOutcome::kUpgraded) return !record.restart_requested;
  // Only a failed record can still pass here, since kUpgraded has returned above. One that failed
  // after it did restart is in neither list: no restart is left, and RetryRows leaves it out too.
  return ImageApplied(record) && !record.restarted;
}

std::vector<std::size_t> RetryRows(const std::vector<LastResult>& rows) {
  std::vector<std::size_t> again;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const LastResult& row = rows[i];
    if (row.knownToAwaitRestart) continue;
    if (!row.record) {
      again.push_back(i);
      continue;
    }
    switch (row.record->outcome) {
      case DeviceOutcome::kFailed:
        if (!ImageApplied(*row.record)) again.push_back(i);
        break;
      case DeviceOutcome::kInterrupted:
      case DeviceOutcome::kUnknown:
      case DeviceOutcome::kNotStarted:
        again.push_back(i);
        break;
      case DeviceOutcome::kUpgraded:
      case DeviceOutcome::kSkipped:
      case DeviceOutcome::kRestarted:
        break;
    }
  }
  return again;
}

// A canary of 2 that passed becomes 0; otherwise it stays 2.
int RetryCanary(int canary, bool canaryPassed) { return canaryPassed ? 0 : canary; }

}  // namespace job
