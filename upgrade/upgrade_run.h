// One whole upgrade of one device, run on a worker thread of its own. The run knows nothing of
// windows or terminals: whoever starts it learns of its progress and outcome only through
// UpgradeEvents, and every front end shows the same messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/device_client.h"
#include "protocol/upgrade_protocol.h"

namespace upgrade {

// Everything a run needs, copied from the front end when the run starts; the run owns it.
struct UpgradeSettings {
  std::filesystem::path ImagePath;
  std::string DeviceAddress;  // dotted IPv4
  std::string DevicePort;     // decimal text
  std::string UserName;       // bytes as they go on the wire (the system's code page)
  std::string Password;
  std::uint32_t Target = protocol::TARGET_IPC;
};

// How a run talks to its front end. Called on the run's own thread, in this order: any number
// of UploadProgress, then of UpgradeProgress, then AskRestart after a complete upgrade, and
// finally exactly one RunFailed or RunEnded, after which nothing more comes.
class UpgradeEvents {
 public:
  virtual ~UpgradeEvents() = default;
  virtual void UploadProgress(int percent) = 0;   // 0..100
  virtual void UpgradeProgress(int percent) = 0;  // 0..100, as the device reports it
  // Shown only after everything the run held has been released.
  virtual void RunFailed(const std::string& message) = 0;
  // Blocks the run until the user has answered; true only for OK.
  virtual bool AskRestart() = 0;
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

// The question asked after a complete upgrade, and the caption of every box a front end shows.
inline constexpr std::string_view kRestartQuestion = "升级成功，重启后生效，是否需要重启？";
inline constexpr std::string_view kCaption = "远程升级";

// Performs the whole upgrade and returns when it has ended: 0 after a complete upgrade,
// -1 after a failure (already reported through `events`).
int UpgradeThreadProc(UpgradeSettings settings, UpgradeEvents& events,
                      const protocol::ClientLimits& limits = protocol::kDefaultLimits);

}  // namespace upgrade
