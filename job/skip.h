// Which devices the history says are done: the one rule every front end leaves devices out by.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "history/device_state.h"
#include "history/history.h"
#include "job/batch_job.h"

namespace job {

// Per device, whether to leave it out and why (or why not), by its state against the image with
// this SHA-256 (history/device_state.h, for its address, port and target): left out when it
// runs the image, or has it and only waits for a restart. The history is only read. Nothing,
// and `error`, when it cannot be read.
std::optional<std::vector<Verdict>> DecideSkips(const std::filesystem::path& history_file,
                                                const std::vector<upgrade::FleetDevice>& devices,
                                                const std::string& sha256, std::string& error);

// Per device, its state against the image with this SHA-256, by its address, port and target:
// what DecideSkips decides by, for a front end that shows it before the start. Nothing, and
// `error`, when the history cannot be read.
std::optional<std::vector<history::DeviceState>> DeviceStates(
    const std::filesystem::path& history_file, const std::vector<upgrade::FleetDevice>& devices,
    const std::string& sha256, std::string& error);

// Per device, its latest record in the history, if it has one; nothing, and `error`, when the
// history cannot be read.
std::optional<std::vector<std::optional<history::Record>>> LatestRecords(
    const std::filesystem::path& history_file, const std::vector<upgrade::FleetDevice>& devices,
    std::string& error);

// The skipped device's reason, as the command line has always said it.
inline constexpr std::string_view kAlreadyUpgraded = "already upgraded with this image";
// A device left out that has the image but runs it only after a restart.
inline constexpr std::string_view kAwaitingRestart =
    "upgraded with this image, awaiting its restart";

}  // namespace job
