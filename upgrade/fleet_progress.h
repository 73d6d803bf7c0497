// A batch as it stands, for every live view: the totals from the devices' status, and the batch
// run with a tick for the view to redraw.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "upgrade/fleet_batch.h"

namespace upgrade {

// The batch as it stands, from its devices' status.
struct FleetProgress {
  int in_work = 0;         // between their first connection and their end, back-offs included
  int waiting = 0;         // not yet started
  double bytes_per_s = 0;  // of every upload in progress together
  // At the present rate, for what is still to upload; nothing while nothing is uploading.
  std::optional<double> upload_seconds_left;
};
FleetProgress Progress(const std::vector<DeviceStatus>& status, std::int64_t image_size);

// Runs `batch` to its end on a thread of its own and calls `tick` on this thread every `period`
// meanwhile, for a view to redraw. Without a thread to spare the batch runs here, unseen, after
// `running_here` (when given) has had its say, so that a caller can watch from the events.
void RunWithTicks(FleetBatch& batch, std::chrono::milliseconds period,
                  const std::function<void()>& tick,
                  const std::function<void()>& running_here = {});

}  // namespace upgrade
