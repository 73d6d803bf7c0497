// One whole upgrade of one device, run on a worker thread of its own. The run knows nothing of
// windows or terminals: whoever starts it learns of its progress and outcome only through
// UpgradeEvents, and every front end shows the same messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/sha256.h"
#include "protocol/device_client.h"
#include "protocol/upgrade_protocol.h"
#include "upgrade/failure.h"

namespace upgrade {

class RateBudget;
class UploadDigest;

// Everything a run needs, copied from the front end when the run starts; the run owns it.
struct UpgradeSettings {
  std::filesystem::path ImagePath;
  std::string DeviceAddress;  // dotted IPv4
  std::string DevicePort;     // decimal text
  std::string UserName;       // bytes as they go on the wire (the system's code page)
  std::string Password;
  std::uint32_t Target = protocol::TARGET_IPC;
};

// How a run ended when it failed: the failure itself, and as the records and scripts read it,
// the message of the step, exactly as listed below, and what happened and where in English
// ("127.0.0.1:6258: connection refused", "/tmp/image.bin: No such file or directory"). The
// detail is plain ASCII or UTF-8 and may be empty. A person is told `failure` in their own
// language (spoken_text.h).
struct RunFailure {
  std::string message;
  std::string detail;
  Failure failure{};
};
// The failure with its message and English detail.
RunFailure Failed(Failure failure);
// A run ended early by a stop.
RunFailure StoppedFailure();

// A path as UTF-8 text, for details and reports, on every system.
std::string PathText(const std::filesystem::path& path);
// The device as every message about it names it: ADDR:PORT.
std::string DevicePlace(const UpgradeSettings& settings);

// How a run talks to its front end. Called on the run's own thread, in this order: any number
// of UploadProgress, then of UpgradeProgress, then AskRestart after a complete upgrade, and
// finally exactly one RunFailed or RunEnded, after which nothing more comes.
class UpgradeEvents {
 public:
  virtual ~UpgradeEvents() = default;
  virtual void UploadProgress(int percent) = 0;   // 0..100
  virtual void UpgradeProgress(int percent) = 0;  // 0..100, as the device reports it
  // Shown only after everything the run held has been released.
  virtual void RunFailed(const RunFailure& failure) = 0;
  // Blocks the run until the user has answered; true only for OK.
  virtual bool AskRestart() = 0;
  // After a restart was asked for, before RunEnded: whether the device accepted the restart
  // command. A front end that keeps quiet about it need not override this.
  virtual void RestartDone(bool /*confirmed*/) {}
  // Just before the start command goes out: from here on the device may be applying the image,
  // whatever becomes of the run. For whoever keeps a record that must stay true if the tool
  // dies now.
  virtual void StartCommand() {}
  // After a confirmed restart, when its return is checked: the watch begins, and the device came
  // back this many seconds after the restart command's reply (a device that did not ends the run
  // with RunFailed instead).
  virtual void WatchingReturn() {}
  virtual void Returned(double /*seconds*/) {}
  virtual void RunEnded() = 0;
};

// The messages a run ends with, one per step that can fail (UTF-8).
inline constexpr std::string_view kOpenFileFailed = "打开升级文件失败";
inline constexpr std::string_view kLoginConnectFailed = "登录连接错误";
inline constexpr std::string_view kLoginFailed = "登录失败";
inline constexpr std::string_view kUpgradeConnectFailed = "升级连接错误";
inline constexpr std::string_view kRequestFailed = "发送升级请求失败";
inline constexpr std::string_view kSizeFailed = "发送升级文件大小通知失败";
inline constexpr std::string_view kReadFileFailed = "读取升级文件失败";
inline constexpr std::string_view kSendFileFailed = "发送升级文件失败";
inline constexpr std::string_view kStartFailed = "发送执行升级操作命令失败";
inline constexpr std::string_view kUpgradeFailed = "升级失败";
// Only with an expected image digest: the bytes read from the file were not the ones expected,
// so the start command was never sent.
inline constexpr std::string_view kImageChangedFailed = "升级文件在升级期间被修改";
// A run ended early by a StopSource, whatever step it was in: nothing failed, it was stopped.
// Its detail is kStoppedDetail.
inline constexpr std::string_view kStopped = "升级已停止";
inline constexpr std::string_view kStoppedDetail = "stopped";

// The question asked after a complete upgrade, and the caption of every box a front end shows.
inline constexpr std::string_view kRestartQuestion = "升级成功，重启后生效，是否需要重启？";
// Said after the restart command: the upgrade itself succeeded either way, but without the
// device's confirmation nobody knows whether it restarts.
inline constexpr std::string_view kRestartConfirmed = "设备已确认重启命令";
inline constexpr std::string_view kRestartNotConfirmed = "设备未确认重启命令";
inline constexpr std::string_view kCaption = "远程升级";

// Lets another thread end a run early. The run's sockets are woken (a connect in progress
// included), so the run ends at once with kStopped, without waiting out a time limit. Safe to
// call from any thread, any number of times, before, during or after the run.
class StopSource {
 public:
  enum class Scope {
    kEverything,   // also a device that is already applying the image is left
    kBeforeStart,  // a run that has sent the start command is left to follow the device until
                   // it restarts; the watch of its return is then cut short
  };
  void RequestStop(Scope scope = Scope::kEverything);
  bool StopRequested() const;

  // For the run: the socket is woken by a stop from now on, for as long as it is open (it may
  // move and close freely). False when a stop has already come.
  bool Attach(net::Socket& socket);
  // Called just before the start command goes out; false when a stop has already come.
  bool EnterApplying();
  // Whether the start command has gone out (or is going out now).
  bool Applying() const;
  // Called when the device has confirmed its restart and only its return is left to watch:
  // nothing on it is in work any more, so any stop ends the run from now on, also one of
  // kBeforeStart that came while it was applying.
  void EnterWatching();

 private:
  void WakeAllLocked();  // stops the run, its sockets woken; with `mutex_` held

  mutable std::mutex mutex_;
  bool stopped_ = false;
  bool applying_ = false;
  bool asked_ = false;  // a kBeforeStart stop came while applying
  std::vector<std::weak_ptr<net::SocketWaker>> sockets_;
};

// What a run found out about itself, for callers that decide what to do next (retries).
struct RunOutcome {
  bool upgraded = false;
  // The start command went out and the device did not refuse it: from here on it may be
  // applying the image, and it must never be sent the file again.
  bool start_sent = false;
  bool stopped = false;  // ended early by a StopSource
  bool restart_requested = false;
  bool restart_confirmed = false;
  // Whether the device went away and came back after its restart, when that was checked; and
  // how long it took, from the restart command's reply to a login accepted again.
  std::optional<bool> returned;
  double return_seconds = 0;
  // The device itself refused the login (it answered with a code): trying again with the same
  // password could lock the account.
  bool login_refused = false;
  double upload_seconds = 0;  // from the size notice to the last chunk's acknowledgement
  // What went to the device: the size announced, and the digest of the bytes uploaded (only
  // when RunOptions names a digest to check them against, and the whole file was uploaded).
  std::int64_t uploaded_size = 0;
  std::optional<net::Sha256Digest> uploaded_sha256;
};

// Optional additions for callers other than the window; each may be left out.
struct RunOptions {
  StopSource* stop = nullptr;
  // When set, the run hashes the bytes it uploads and sends the start command only when they
  // match: a file changed on disk during the upload is never applied.
  const net::Sha256Digest* image_sha256 = nullptr;
  // The same, for a digest still being worked out beside the upload (BackgroundDigest): the
  // start command waits for it. Nothing in it means the file could not be read whole, which
  // counts as changed.
  std::shared_future<std::optional<net::Sha256Digest>> image_digest{};
  RunOutcome* outcome = nullptr;  // filled in before the run returns
  // Or, with neither of those, no digest known before the upload: the run hashes the bytes it
  // uploads and sends the start command only when `upload_digest` takes them for the image's
  // (the file has not changed since it was measured).
  UploadDigest* upload_digest = nullptr;
  // A bandwidth budget shared with other runs: each chunk waits for its turn.
  RateBudget* rate = nullptr;
  // After a confirmed restart, watch the device go away and come back, for this long at most
  // (return_watch.h); nothing: the restart's confirmation is all that is known.
  std::optional<std::chrono::milliseconds> verify_return{};
};

// The least time the connection must stay silent after the last chunk's acknowledgement before
// the start command goes out (longer when the device acknowledges slowly). The protocol numbers
// no replies, so this is how a refusal that came one reply late is caught; paid once per device,
// never per chunk.
inline constexpr net::Duration kSilenceFloor{250};

// A restart alone, for a device upgraded earlier without one: login and the restart command on
// a connection of its own, then its return when asked for. Its events: RestartDone, then
// WatchingReturn and Returned or RunFailed, and RunEnded; an unconfirmed restart is a failure
// (kRestartNotConfirmed, with what happened). 0 or -1 as below.
int RestartThreadProc(const UpgradeSettings& settings, UpgradeEvents& events,
                      const protocol::ClientLimits& limits = protocol::kDefaultLimits,
                      const RunOptions& options = {});

// Performs the whole upgrade and returns when it has ended: 0 after a complete upgrade,
// -1 after a failure (already reported through `events`).
int UpgradeThreadProc(UpgradeSettings settings, UpgradeEvents& events,
                      const protocol::ClientLimits& limits = protocol::kDefaultLimits,
                      const RunOptions& options = {});

}  // namespace upgrade
