// The history window on Windows: the upgrade history, newest first, with the command line's
// filters, in native controls laid out by a table with anchors (as the batch window's). The
// records are the shared history host's, read on its worker; this window only draws them and
// passes on what the user did. All of it runs on the user-interface thread.
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/common/form_definition.h"
#include "ui/common/history_host.h"
#include "ui/win32/dialogs.h"
#include "ui/win32/window_frame.h"

namespace ui::win32 {

class BatchWindow;

// Posted by the history host when rows or an export's outcome are waiting.
inline constexpr UINT WM_HISTORY_EVENTS = WM_APP + 10;

enum class HistoryKind { kLabel, kEdit, kButton, kDefaultButton, kCheckBox, kComboBox, kListView };

struct HistoryControl {
  std::string_view name;
  HistoryKind kind;
  Rect rect;  // in the client area, at the design's scale and smallest size
  std::string text;
  unsigned anchors = 0;  // batch_layout.h's Anchor flags
};

// The client area the table is designed for, which is also the smallest the window allows.
inline constexpr Size kHistoryClientSize{640, 360};
// The size it opens with where the monitor's work area has room for it.
inline constexpr Size kHistoryOpeningSize{1000, 520};

// Every control in the order Tab visits them (labels stand before what they name).
const std::vector<HistoryControl>& HistoryLayout();
// Where `control` goes in a client area of `client` at `scale`.
Rect PlaceHistoryControl(const HistoryControl& control, double scale, Size client);

struct HistoryOptions {
  Dialogs* dialogs = &SystemDialogs();
  HWND owner = nullptr;
  bool show = true;
  // The history to read; by default the one every front end records in.
  std::optional<std::filesystem::path> historyFile{};
  // 重新升级选中的设备 and 重启选中的设备: the devices for the batch window, which opens with
  // them, not started.
  std::function<void(const HistoryHost::Reupgrade&)> reupgrade{};
  // Called once the window is gone (on its thread).
  std::function<void()> closed{};
  HistoryHost::ThreadStarter startThread = RunHost::DetachedThreads();
};

class HistoryWindow final : public WindowFrame {
 public:
  // Creates the window within the work area of its monitor and reads the whole history. Null
  // when Windows refused.
  static std::unique_ptr<HistoryWindow> Create(HINSTANCE instance, HistoryOptions options);
  ~HistoryWindow();
  HistoryWindow(const HistoryWindow&) = delete;
  HistoryWindow& operator=(const HistoryWindow&) = delete;

  // The frame's Handle(): the message handler below would hide it.
  using WindowFrame::Handle;
  HistoryHost* host() { return host_.get(); }

  // Brings the window to the front.
  void Show();
  // 查询: the records the filter fields pick, read anew.
  void Query();

 private:
  explicit HistoryWindow(HistoryOptions options);
  template <typename Window>
  friend LRESULT CALLBACK WindowProcedure(HWND, UINT, WPARAM, LPARAM);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void CreateControls(HINSTANCE instance);
  // The columns' widths for the font, and every control's place.
  void Rescale() override;
  void Arrange() override;
  LRESULT Notify(const NMHDR& header);
  void Command(HWND from, int code);
  HWND DefaultButton() const override;
  std::string TextOf(std::string_view name) const;
  void btnImageClick();
  void HandOver(const HistoryHost::Reupgrade& chosen);
  void btnExportClick();
  void SelectAll();
  std::vector<std::size_t> SelectedRows() const;
  void CopySelected();
  void Delivered();
  void ShowStatus();
  void Inform(const std::string& text);
  void ShowException(const std::string& text);

  HistoryOptions options_;
  std::unique_ptr<HistoryHost> host_;
  // The image field holds a file chosen with the dialog (hashed), until it is edited.
  bool imageIsFile_ = false;
  std::wstring lastImage_;  // where the dialogs open next
  std::wstring lastExport_;
};

// The devices of `reupgrade` into `batch`, in place of its list, not started (a batch running
// keeps its list, and says so); the chosen image, if any, as its file; for a restart, every one
// waiting for 重启这些设备. Then the batch window is brought to the front.
void OpenInBatch(BatchWindow& batch, const HistoryHost::Reupgrade& reupgrade, Dialogs& dialogs);

}  // namespace ui::win32
