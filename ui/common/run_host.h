// What a click on Upgrade does, and how the run it starts reaches the window, for every window
// toolkit alike: the checks before a run, the worker thread, and the run's events carried to the
// user-interface thread in the order raised, with the rules for a window that has gone. A window
// supplies a RunView (its bars, its button, its modal boxes) and a way to wake its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/utf8_text.h"
#include "protocol/device_client.h"
#include "upgrade/upgrade_run.h"

namespace job {
class BatchJob;
}

namespace ui {

// How long a restarted device may take to go away and come back, when that is checked.
inline constexpr std::chrono::milliseconds kReturnWatch{std::chrono::seconds(300)};

// Shown when Upgrade is pressed and no file exists at the chosen path (UTF-8).
inline constexpr std::string_view kFileMissing = "文件不存在";
// Shown when the system refuses to start the run's thread.
inline constexpr std::string_view kWorkerNotStarted = "无法启动升级线程";
// Said once, below the next box a run shows anyway, when the upgrade history cannot be written;
// the file's name follows. The upgrade itself goes on.
inline constexpr std::string_view kHistoryUnavailable = "升级记录无法保存：";
// Shown when the user name or password cannot go on the wire as typed: the device takes at
// most 15 bytes in the system's code page, and a character that code page has no place for
// would arrive as "?".
inline constexpr std::string_view kUserNameTooLong = "用户名超过15个字节";
inline constexpr std::string_view kUserNameNotEncodable = "用户名含有系统代码页无法表示的字符";
inline constexpr std::string_view kPasswordTooLong = "密码超过15个字节";
inline constexpr std::string_view kPasswordNotEncodable = "密码含有系统代码页无法表示的字符";

// The window's fields as the user left them, in UTF-8.
struct FormValues {
  std::string imagePath{};
  std::string ip{};
  std::string port{};
  std::string user{};
  std::string password{};
  bool dsp = false;  // rbDSP checked
};

// The settings a run starts with, or the message that stops it before it starts, with its
// detail (the file and the system's reason) where it has one.
struct RunCheck {
  std::optional<upgrade::UpgradeSettings> settings;
  std::string message;
  std::string detail;
};

// A message box's text: the message, and the detail on a second line when there is one.
std::string BoxText(std::string_view message, std::string_view detail);
// A failure's, in the window's language.
std::string BoxText(const upgrade::Failure& failure);

// The user name and the password as they go on the wire, or the message that refuses them.
struct LoginTexts {
  std::string user;
  std::string password;
  std::string message;  // empty when both fit
};
LoginTexts EncodeLogin(const std::string& user, const std::string& password);

// The checks of a click on Upgrade, in order: the file exists (an empty path and a folder count
// as missing), then the user name and the password fit the wire.
RunCheck CheckBeforeRun(const FormValues& values);

// A UTF-8 path as the system's own, so that a Chinese file name opens on Windows too.
using net::PathFromUtf8;
bool FileExists(const std::filesystem::path& path);
// Why `path` is no file to upgrade with ("No such file or directory", "not a regular file"),
// or empty when it is one.
std::string FileProblem(const std::filesystem::path& path);
// The same as a failure to open the file; nothing when it is one.
std::optional<upgrade::Failure> FileFault(const std::filesystem::path& path);

// The window's side. Everything is called on the user-interface thread.
class RunView {
 public:
  virtual ~RunView() = default;
  virtual void SetUploadPosition(int percent) = 0;
  virtual void SetUpgradePosition(int percent) = 0;
  virtual void SetUpgradeEnabled(bool enabled) = 0;
  // Modal boxes with the tool's caption and no icon; each returns once the user has closed it.
  // The window may be destroyed while one is open (the program is closing).
  virtual void Inform(const std::string& text) = 0;
  virtual bool Confirm(const std::string& text) = 0;  // OK and Cancel; true only for OK
};

class RunHost {
 public:
  // Asks the user-interface thread to call Deliver() soon. Called from any thread with the
  // host's lock held, so that it never reaches a window that has gone: it must only post.
  using Wake = std::function<void()>;
  // Runs `body` on a new thread that nobody joins. Throws when no thread can be started.
  using ThreadStarter = std::function<void(std::function<void()> body)>;
  static ThreadStarter DetachedThreads();

  // Counts for whoever wants to see how busy the window's queue was kept.
  struct Statistics {
    std::uint64_t wakes = 0;         // wake-ups asked for
    std::uint64_t uploadQueued = 0;  // upload positions queued (one per new percentage)
    std::uint64_t uploadShown = 0;   // upload positions handed to the view
  };

  RunHost(RunView& view, Wake wake, ThreadStarter startThread = DetachedThreads());
  // The window is going: the workers it started post nothing more, what they posted and was not
  // delivered is dropped, a run waiting for the restart answer gets Cancel, and a run in work is
  // recorded as it stands (a device told to apply the image as `unknown`), its records written
  // within a bound before the window goes.
  ~RunHost();
  RunHost(const RunHost&) = delete;
  RunHost& operator=(const RunHost&) = delete;

  // The time limits of every run started from now on (tests shorten them).
  void setClientLimits(const protocol::ClientLimits& limits) { limits_ = limits; }
  // Where runs started from now on are recorded: the history's file (by default the user's);
  // empty for nowhere.
  void setHistoryFile(std::filesystem::path file) { historyFile_ = std::move(file); }
  // Runs started from now on watch a device whose restart it confirmed go away and come back,
  // for at most `limit`; nothing: they do not (the window's flow as it always was).
  void setVerifyReturn(std::optional<std::chrono::milliseconds> limit) { verifyReturn_ = limit; }

  // btnUpgradeClick: the checks, both bars to 0, the button disabled, the worker started.
  void UpgradeClicked(const FormValues& values);

  // Hands the queued events to the view, in the order raised. Safe to call at any time on the
  // user-interface thread, also from inside a modal box that an earlier event opened.
  void Deliver();

  Statistics statistics() const;

 private:
  class Channel;
  class WorkerEvents;

  RunView& view_;
  std::shared_ptr<Channel> channel_;
  ThreadStarter startThread_;
  protocol::ClientLimits limits_ = protocol::kDefaultLimits;
  std::filesystem::path historyFile_;
  std::optional<std::chrono::milliseconds> verifyReturn_;
  std::weak_ptr<job::BatchJob> job_;  // the run in work, if any
  std::string historyNote_;           // the history's warning, until a box has shown it
  bool historyNoteShown_ = false;

  // `text` with the history's warning below it, the first time there is one.
  std::string WithHistoryNote(std::string text);
};

}  // namespace ui
