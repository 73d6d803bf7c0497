#include "upgrade/return_watch.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace upgrade {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

ReturnCheck WatchReturn(const UpgradeSettings& settings, const ReturnLimits& return_limits,
                        const protocol::ClientLimits& limits, StopSource* stop,
                        Clock::time_point replied) {
  const Clock::time_point deadline = replied + return_limits.whole;
  const std::string place = DevicePlace(settings);
  ReturnCheck check;
  const auto stopped = [&] { return stop != nullptr && stop->StopRequested(); };
  // Every connect and login of the watch ends by the watch's own end, whatever answers the port:
  // a device (or anything else there) that takes the connection and never replies must not hold
  // the watch past its limit. None is tried once the watch is over.
  const auto within_watch = [&](net::Duration longest) -> std::optional<protocol::ClientLimits> {
    const auto left = std::chrono::ceil<net::Duration>(deadline - Clock::now());
    if (left <= net::Duration::zero() || stopped()) return std::nullopt;
    protocol::ClientLimits bounded = limits;
    bounded.connect = std::min(longest, left);
    bounded.reply = std::min(limits.reply, left);
    return bounded;
  };
  // A stop wakes the connect or login in progress, so that it ends the watch at once.
  const auto attach = [stop](net::Socket& socket) {
    return stop == nullptr || stop->Attach(socket);
  };
  // Sleeps until the next probe in short naps, so that a stop is seen at once; false when the
  // watch is over (stopped, or out of time).
  const auto pause = [&](Clock::time_point until) {
    for (;;) {
      if (stopped()) return false;
      const Clock::time_point now = Clock::now();
      if (now >= until || now >= deadline) return now < deadline;
      std::this_thread::sleep_for(
          std::min<Clock::duration>({until - now, deadline - now, std::chrono::milliseconds(50)}));
    }
  };
  // A failure of the watch as a whole: how long it watched is part of what happened.
  const auto watched = [&](Step step, Cause cause) {
    Failure failure{step, cause};
    failure.within = std::chrono::duration_cast<net::Duration>(return_limits.whole);
    return failure;
  };
  const auto finish = [&](ReturnCheck::Result result, std::optional<Failure> failure) {
    check.result = result;
    check.seconds = SecondsSince(replied);
    if (failure) {
      failure->place = place;
      check.failure = Failed(std::move(*failure));
    }
    return check;
  };

  // Until it has gone: plain connects.
  for (;;) {
    const Clock::time_point tried = Clock::now();
    const std::optional<protocol::ClientLimits> probe = within_watch(return_limits.probe_connect);
    if (probe) {
      protocol::ClientError error;
      net::Socket socket = protocol::ConnectDevice(settings.DeviceAddress, settings.DevicePort,
                                                   *probe, &error, attach);
      if (!socket.IsOpen() && !stopped()) break;  // refused or unanswered: restarting
    }
    if (!probe || !pause(tried + return_limits.probe_every)) {
      if (stopped()) return finish(ReturnCheck::Result::kStopped, std::nullopt);
      return finish(ReturnCheck::Result::kNeverLeft,
                    watched(Step::kNotRestarted, Cause::kStillAnswering));
    }
  }
  // Until it is back: a connect accepted, then one login. What the port last did is said if the
  // device is not back in time: something that takes connections but never logs in is not a
  // device that stayed away.
  std::optional<protocol::ClientError> seen;
  for (;;) {
    const Clock::time_point tried = Clock::now();
    const std::optional<protocol::ClientLimits> probe = within_watch(return_limits.probe_connect);
    if (probe) {
      protocol::ClientError error;
      net::Socket socket = protocol::ConnectDevice(settings.DeviceAddress, settings.DevicePort,
                                                   *probe, &error, attach);
      if (socket.IsOpen()) {
        protocol::LoginId id{};
        if (protocol::LoginDevice(socket, settings.UserName, settings.Password, id, *probe,
                                  &error) == 0) {
          return finish(ReturnCheck::Result::kReturned, std::nullopt);
        }
        if (error.cause == protocol::ClientError::Cause::kRefused) {
          Failure refused{Step::kNotReturned, Cause::kBackLoginRefused};
          refused.device = error;
          return finish(ReturnCheck::Result::kNeverBack, std::move(refused));
        }
        if (!stopped()) seen = error;
      }
    }
    if (!probe || !pause(tried + return_limits.probe_every)) {
      if (stopped()) return finish(ReturnCheck::Result::kStopped, std::nullopt);
      if (seen) {
        Failure answers = watched(Step::kNotReturned, Cause::kAnswersWithoutLogin);
        answers.device = *seen;
        return finish(ReturnCheck::Result::kNeverBack, std::move(answers));
      }
      return finish(ReturnCheck::Result::kNeverBack,
                    watched(Step::kNotReturned, Cause::kGoneNotBack));
    }
  }
}

}  // namespace upgrade
