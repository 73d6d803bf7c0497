// The batch window on Windows: many devices upgraded in one go, N at a time. Native controls
// laid out from batch_layout.h; the devices, their rows and the batch itself are the shared
// batch host's, which this window only draws. All of it runs on the user-interface thread.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/common/batch_host.h"
#include "ui/common/form_definition.h"
#include "ui/win32/dialogs.h"
#include "ui/win32/window_frame.h"

namespace ui::win32 {

// Posted by the batch host when rows, totals or the batch's state changed.
inline constexpr UINT WM_BATCH_EVENTS = WM_APP + 2;

// What the window opens with: the main window's form, or the program's command line. Fields
// left empty keep what the window shows.
struct BatchStart {
  std::string imagePath{};
  std::string port{};
  std::string user{};
  std::string password{};
  bool dsp = false;
  std::vector<std::string> addresses{};  // replace the list when given
  std::string devicesFile{};             // a CSV device list to import (UTF-8)
  std::string reportFile{};              // where each batch's report is written when it ends
  // The devices of `devicesFile` wait for a restart: 重启这些设备 restarts them, and has the
  // focus (Enter restarts, never upgrades).
  bool restart = false;
};

struct BatchOptions {
  Dialogs* dialogs = &SystemDialogs();
  HWND owner = nullptr;
  // The program opened with a device list ends when this window closes; the main window's
  // batch window does not.
  bool quitOnDestroy = false;
  bool show = true;
  // Called once the window is gone (on its thread).
  std::function<void()> closed{};
  BatchHost::ThreadStarter startThread = RunHost::DetachedThreads();
  // 升级记录…: whoever opened the window shows the upgrade history.
  std::function<void()> openHistory{};
};

class BatchWindow final : public WindowFrame {
 public:
  static std::unique_ptr<BatchWindow> Create(HINSTANCE instance, BatchOptions options,
                                             const BatchStart& start);
  ~BatchWindow();
  BatchWindow(const BatchWindow&) = delete;
  BatchWindow& operator=(const BatchWindow&) = delete;

  // The frame's Handle(): the message handler below would hide it.
  using WindowFrame::Handle;
  BatchHost* host() { return host_.get(); }

  // Brings the window to the front; with `start`, takes its values when no batch is running.
  void Show(const BatchStart* start);
  // Asks first when devices are in work; true when the window may go.
  bool QueryClose();

 private:
  explicit BatchWindow(BatchOptions options);
  template <typename Window>
  friend LRESULT CALLBACK WindowProcedure(HWND, UINT, WPARAM, LPARAM);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void CreateControls(HINSTANCE instance);
  void CreateColumns();
  // The columns' widths for the font's text height, and every control's place in the client
  // area.
  void Rescale() override;
  void Arrange() override;
  LRESULT Notify(const NMHDR& header);
  void Command(HWND from, int code);
  // The control that Enter presses now.
  HWND DefaultButton() const override;
  std::string TextOf(std::string_view name) const;
  void SetTextOf(std::string_view name, std::string_view text);
  void Fill(const BatchStart& start);
  void btnPathClick();
  void btnAddClick();
  void btnImportClick();
  void RemoveSelected();
  void btnStartClick();
  void btnRetryFailedClick();
  void btnRestartRowsClick();
  // After Start or Retry: the check's message, or the rows and buttons of a running batch.
  void Started(const std::string& problem);
  void btnExportClick();
  void RowsChanged();
  void SetTargetOfSelected(std::uint32_t target);
  void btnSetPortClick();
  void InspectImage();
  void Delivered();
  // After a batch with failures, Enter retries them; otherwise it starts again.
  bool RetryByDefault() const;
  void DefaultAfterBatch();
  bool Checked(std::string_view name) const;
  // The buttons and fields for whether a batch runs and whether one has ended.
  void UpdateButtons();
  void ShowImage();
  void ShowTotals();
  BatchDefaults Defaults() const;
  BatchSettings Settings() const;
  void Inform(const std::string& text);
  void SelectAll();
  std::vector<std::size_t> SelectedRows() const;
  void ShowException(const std::string& text);

  BatchOptions options_;
  std::wstring lastImage_;  // where the open-file dialogs open next
  std::wstring lastList_;
  std::wstring lastReport_;
  std::unique_ptr<BatchHost> host_;
  std::string reportFile_;
  std::string devicesFile_;     // the list the window was opened with: never a report's place
  HWND parkedFocus_ = nullptr;  // where the focus waits while Stop waits for the batch's end
  // The canary's question is open: closing the window then is the second interrupt, asked
  // nothing more.
  bool asking_ = false;
};

}  // namespace ui::win32
