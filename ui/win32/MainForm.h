// The tool's window on Windows: native Win32 controls laid out from the shared form definition,
// the two buttons' handlers, and the run's events shown as they arrive. All of it runs on the
// user-interface thread; the run's worker reaches the window only through the shared RunHost,
// which wakes this thread with a posted message.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ui/common/form_definition.h"
#include "ui/common/run_host.h"
#include "ui/win32/batch_window.h"
#include "ui/win32/dialogs.h"
#include "ui/win32/history_window.h"
#include "ui/win32/window_frame.h"

namespace ui::win32 {

// Posted by the run's host when events are waiting.
inline constexpr UINT WM_RUN_EVENTS = WM_APP + 1;
// Posted by the batch window once it is gone.
inline constexpr UINT WM_BATCH_CLOSED = WM_APP + 4;
// The system menu's command that opens the batch window. The system keeps the low four bits
// of a command for itself, and its own commands start at 0xF000.
inline constexpr UINT kBatchCommand = 0x0010;
// Posted by the history window once it is gone.
inline constexpr UINT WM_HISTORY_CLOSED = WM_APP + 11;
// The system menu's command that opens the history window.
inline constexpr UINT kHistoryCommand = 0x0020;
// The system menu's check item 重启后确认设备恢复: off by default.
inline constexpr UINT kVerifyReturnCommand = 0x0030;

struct WindowOptions {
  Dialogs* dialogs = &SystemDialogs();
  // Starts the platform's socket library; false when it could not.
  std::function<bool()> startNetworking{};  // empty: net::StartNetworking
  RunHost::ThreadStarter startThread = RunHost::DetachedThreads();
  // The program's window ends the message loop when it is closed; a test's window does not.
  bool quitOnDestroy = true;
  bool show = true;
};

class TfmUpgrade final : public RunView, public WindowFrame {
 public:
  // Creates the window, centred on the primary screen. Null when Windows refused.
  static std::unique_ptr<TfmUpgrade> Create(HINSTANCE instance, WindowOptions options = {});
  ~TfmUpgrade() override;
  TfmUpgrade(const TfmUpgrade&) = delete;
  TfmUpgrade& operator=(const TfmUpgrade&) = delete;

  // The frame's Handle() (the message handler below would hide it). The controls are named as
  // in the form definition ("edtImagePath", "GroupBox1", ...).
  using WindowFrame::Handle;
  RunHost* host() { return host_.get(); }
  // How many times a progress bar was moved to a new position (each one a repaint).
  int barMoves() const { return barMoves_; }

  // The batch window, once opened and until it is closed; null otherwise.
  BatchWindow* batch() { return batch_.get(); }

  void btnPathClick();
  void btnUpgradeClick();
  // Opens the batch window, or brings it to the front; filled from `start` when given.
  void OpenBatch(const BatchStart* start);

  // The history window, once opened and until it is closed; null otherwise.
  HistoryWindow* history() { return history_.get(); }
  // Opens the history window, or brings it to the front.
  void OpenHistory();

  // RunView: the run's events, on this thread, in the order raised.
  void SetUploadPosition(int percent) override;
  void SetUpgradePosition(int percent) override;
  void SetUpgradeEnabled(bool enabled) override;
  void Inform(const std::string& text) override;
  bool Confirm(const std::string& text) override;

 private:
  explicit TfmUpgrade(WindowOptions options);
  template <typename Window>
  friend LRESULT CALLBACK WindowProcedure(HWND, UINT, WPARAM, LPARAM);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void CreateControls(HINSTANCE instance);
  // Every control's place for the font's text height.
  void Arrange() override;
  // On the primary screen, with the window's outer size.
  void CentreOnScreen();
  void SetBar(std::string_view name, int percent);
  std::string TextOf(std::string_view name) const;
  void ShowException(const std::string& text);

  WindowOptions options_;
  std::unique_ptr<RunHost> host_;
  std::wstring lastChosen_;  // where the open-file dialog opens next
  int barMoves_ = 0;
  std::unique_ptr<BatchWindow> batch_;
  std::unique_ptr<HistoryWindow> history_;
};

// The program: the window and its message loop until the window is closed; returns 0, also
// when something escaped start-up (it is shown first). `started` runs once the window is shown,
// before the loop (tests drive the window from there).
int RunProgram(HINSTANCE instance, WindowOptions options = {},
               const std::function<void(TfmUpgrade&)>& started = {});

// The program as its command line asks: the batch window with --batch or --devices (filled
// with the list, the image and the report's path, not started), the history window with
// --history-window, else the main window (with the image in its file field). Help and usage
// errors are shown in a box; a usage error returns 2, everything else 0.
int RunWindowProgram(HINSTANCE instance, const WindowCommandLine& line, WindowOptions options = {});

// The program opened for a batch: the batch window, filled from `start`, and the history window
// its button opens, until the last of them is closed; returns 0.
int RunBatchProgram(HINSTANCE instance, BatchOptions options, const BatchStart& start,
                    const std::function<void(BatchWindow&)>& started = {});

// The program opened for its history: the history window, and the batch window its selected
// devices open, until the last of them is closed; returns 0. Of `options`, the dialogs, whether
// to show the windows and the thread starter are used.
int RunHistoryProgram(HINSTANCE instance, HistoryOptions options,
                      const std::function<void(HistoryWindow&)>& started = {});

}  // namespace ui::win32
