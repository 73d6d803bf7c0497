#include "upgrade/upgrade_run.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

namespace upgrade {
namespace {

using protocol::ClientLimits;
using protocol::UPGRADE_CHUNK_SIZE;

// Why the upload phase ended early; empty when the device reached 100.
using Failure = std::optional<std::string_view>;

std::ifstream OpenImage(const std::filesystem::path& path) {
  // A folder opens as a stream on some systems and then fails in odd places; it is not a file.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return {};
  return std::ifstream(path, std::ios::binary);
}

// The size by seeking to the end, in 64 bits, so that a file of 2 GiB or more is caught here
// instead of being announced as some truncated count.
std::optional<std::int32_t> ImageSize(std::ifstream& file) {
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  file.seekg(0, std::ios::beg);
  if (!file || end < 0 || end > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(end);
}

int UploadPercent(std::int32_t size, std::int32_t remaining) {
  return static_cast<int>((static_cast<std::int64_t>(size) - remaining) * 100 / size);
}

// Steps 1 to 9: everything that holds the file or a connection. Each resource is released
// when this returns, in the reverse order of opening (B, A, file), before the caller reports.
Failure Transfer(const UpgradeSettings& settings, UpgradeEvents& events,
                 const ClientLimits& limits) {
  std::ifstream file = OpenImage(settings.ImagePath);
  if (!file.is_open()) return kOpenFileFailed;

  net::Socket login = protocol::ConnectDevice(settings.DeviceAddress, settings.DevicePort, limits);
  if (!login.IsOpen()) return kLoginConnectFailed;

  protocol::LoginId id{};
  if (protocol::LoginDevice(login, settings.UserName, settings.Password, id, limits) != 0) {
    return kLoginFailed;
  }

  net::Socket upgrade =
      protocol::ConnectDevice(settings.DeviceAddress, settings.DevicePort, limits);
  if (!upgrade.IsOpen()) return kUpgradeConnectFailed;
  if (protocol::SendUpgradeRequest(upgrade, id, settings.Target, limits) != 0) {
    return kRequestFailed;
  }
  login.Close();

  const std::optional<std::int32_t> size = ImageSize(file);
  if (!size || protocol::SendUpgradeSize(upgrade, *size, limits) != 0) return kSizeFailed;

  std::vector<std::uint8_t> chunk(UPGRADE_CHUNK_SIZE);
  for (std::int32_t remaining = *size; remaining > 0;) {
    const std::int32_t count = std::min(remaining, UPGRADE_CHUNK_SIZE);
    file.read(reinterpret_cast<char*>(chunk.data()), count);
    if (file.gcount() != count) return kReadFileFailed;
    if (protocol::SendUpgradeData(upgrade, {chunk.data(), static_cast<std::size_t>(count)},
                                  limits) != 0) {
      return kSendFileFailed;
    }
    remaining -= count;
    events.UploadProgress(UploadPercent(*size, remaining));
  }
  file.close();

  if (protocol::SendUpgradeStart(upgrade, limits) != 0) return kStartFailed;
  for (;;) {
    const std::int32_t value = protocol::RecvUpgradeProgress(upgrade, limits);
    if (value < 0 || value > 100) return kUpgradeFailed;
    events.UpgradeProgress(value);
    if (value == 100) return std::nullopt;
  }
}

}  // namespace

int UpgradeThreadProc(UpgradeSettings settings, UpgradeEvents& events, const ClientLimits& limits) {
  if (const Failure failure = Transfer(settings, events, limits)) {
    events.RunFailed(std::string(*failure));
    return -1;
  }
  if (events.AskRestart()) {
    // The device may already be on its way down; a failed restart is not the user's problem.
    protocol::RebootDevice(settings.DeviceAddress, settings.DevicePort, settings.UserName,
                           settings.Password, limits);
  }
  events.RunEnded();
  return 0;
}

}  // namespace upgrade
