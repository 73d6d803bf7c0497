#include "upgrade/return_watch.h"

#include <algorithm>
#include <thread>

namespace upgrade {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// "300 s", "2.5 s".
std::string Seconds(std::chrono::milliseconds duration) {
  return protocol::SecondsText(duration) + " s";
}

}  // namespace

ReturnCheck WatchReturn(const UpgradeSettings& settings, const ReturnLimits& return_limits,
                        const protocol::ClientLimits& limits, const StopSource* stop,
                        Clock::time_point replied) {
  const Clock::time_point deadline = replied + return_limits.whole;
  const std::string place = DevicePlace(settings);
  protocol::ClientLimits probe = limits;
  probe.connect = return_limits.probe_connect;
  ReturnCheck check;
  // Sleeps until the next probe in short naps, so that a stop is seen at once; false when the
  // watch is over (stopped, or out of time).
  const auto pause = [&](Clock::time_point until) {
    for (;;) {
      if (stop != nullptr && stop->StopRequested()) return false;
      const Clock::time_point now = Clock::now();
      if (now >= until || now >= deadline) return now < deadline;
      std::this_thread::sleep_for(
          std::min<Clock::duration>({until - now, deadline - now, std::chrono::milliseconds(50)}));
    }
  };
  const auto finish = [&](ReturnCheck::Result result, std::string_view message, std::string what) {
    check.result = result;
    check.seconds = SecondsSince(replied);
    if (!message.empty()) check.failure = {std::string(message), place + ": " + std::move(what)};
    return check;
  };

  // Until it has gone: plain connects.
  for (;;) {
    const Clock::time_point tried = Clock::now();
    protocol::ClientError error;
    net::Socket socket =
        protocol::ConnectDevice(settings.DeviceAddress, settings.DevicePort, probe, &error);
    if (!socket.IsOpen()) break;  // refused or unanswered: restarting
    socket.Close();
    if (!pause(tried + return_limits.probe_every)) {
      if (stop != nullptr && stop->StopRequested())
        return finish(ReturnCheck::Result::kStopped, {}, {});
      return finish(ReturnCheck::Result::kNeverLeft, kNotRestarted,
                    "still answering " + Seconds(return_limits.whole) +
                        " after the restart command; it still runs the software it had");
    }
  }
  // Until it is back: a connect accepted, then one login.
  for (;;) {
    const Clock::time_point tried = Clock::now();
    protocol::ClientError error;
    net::Socket socket =
        protocol::ConnectDevice(settings.DeviceAddress, settings.DevicePort, probe, &error);
    if (socket.IsOpen()) {
      protocol::LoginId id{};
      if (protocol::LoginDevice(socket, settings.UserName, settings.Password, id, limits, &error) ==
          0) {
        return finish(ReturnCheck::Result::kReturned, {}, {});
      }
      if (error.cause == protocol::ClientError::Cause::kRefused) {
        return finish(ReturnCheck::Result::kNeverBack, kNotReturned,
                      "back after the restart, but the login was " + protocol::Describe(error));
      }
    }
    if (!pause(tried + return_limits.probe_every)) {
      if (stop != nullptr && stop->StopRequested())
        return finish(ReturnCheck::Result::kStopped, {}, {});
      return finish(
          ReturnCheck::Result::kNeverBack, kNotReturned,
          "gone since the restart command and not back within " + Seconds(return_limits.whole));
    }
  }
}

}  // namespace upgrade
