// What a batch window's 重试失败的设备 runs again, and what its 重启这些设备 restarts: one rule
// over the rows' last results, whichever window asks.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "upgrade/fleet_batch.h"

namespace job {

// A row as its last batch left it.
struct LastResult {
  std::optional<upgrade::DeviceRecord> record;  // nothing: no batch has run it yet
  // Known to wait for a restart, whatever its record says: handed over as such (the history
  // window's 重启选中的设备), or left so by a batch and not restarted since.
  bool knownToAwaitRestart = false;
};

// The image is on the device and only a restart is left: upgraded without one, or the restart
// command an upgrade asked for was refused or went unanswered. 重启这些设备 takes these.
bool AwaitsRestart(const LastResult& row);

// The rows to upgrade again, in order: those that failed before their image was applied
// (at any step, the device's own applying included), were interrupted, ended unknown, were never
// started or never run. Never the upgraded, the skipped or the restarted, nor one whose image
// was applied and whose restart or return failed: sending it again changes nothing there.
std::vector<std::size_t> RetryRows(const std::vector<LastResult>& rows);

// The retry's canary: a canary that passed (its devices upgraded and the batch let go on) has
// judged the image; the retry does not ask again. One that did not pass still guards it.
int RetryCanary(int canary, bool canaryPassed);

}  // namespace job
