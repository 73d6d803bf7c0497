// What the program's windows have in common as windows, whatever they show: the handle, the
// controls by name, the dialog font at the window's DPI and the layout's scale for it, and the
// messages every one of them answers alike: a move to a monitor of another DPI, the colours of
// labels and buttons, the end of the window, and for the resizable ones (the batch and the
// history window) their sizes and smallest size, Enter's default button and the focus given
// back when the window is activated again. Each window is one of these; its window procedure
// lets the frame answer first (HandleFrame) and answers the rest itself.
#pragma once

#include <windows.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/common/form_definition.h"

namespace ui::win32 {

class WindowFrame {
 public:
  WindowFrame(const WindowFrame&) = delete;
  WindowFrame& operator=(const WindowFrame&) = delete;

  // Null once the window has been destroyed.
  HWND Handle() const { return hwnd_; }
  // The control of that name in the window's layout; null when there is none (or no longer).
  HWND Control(std::string_view name) const;
  // The factor the layout is scaled by: the font's text height over 13.
  double scale() const { return scale_; }
  int textHeight() const { return textHeight_; }
  HFONT font() const { return font_; }

 protected:
  struct Design {
    // The client area the layout is drawn for, at the design's scale: the smallest a resizable
    // window may be made, the only size of a fixed one.
    Size client{};
    bool resizable = false;
    // The control that has the focus when the window is first activated. Empty: activation is
    // left to the system.
    std::string_view firstFocus{};
  };

  explicit WindowFrame(Design design) : design_(design) {}
  // Deletes the font. The window itself is destroyed by the derived window's destructor, while
  // all of that object is still there for its WM_DESTROY and WM_NCDESTROY.
  ~WindowFrame();

  // Every control at its place for the client area and the scale as they are now.
  virtual void Arrange() = 0;
  // What else a new font changes (the tables' column widths), before Arrange.
  virtual void Rescale() {}
  // The button Enter presses where the focus is on no push button of the window. Null: Enter is
  // left to the system.
  virtual HWND DefaultButton() const { return nullptr; }

  // The answer to a message every window answers alike; nothing where the window answers it
  // itself (WM_NCDESTROY is both: the frame forgets the window, then the window has its turn).
  std::optional<LRESULT> HandleFrame(UINT message, WPARAM wParam, LPARAM lParam);

  // Registers the class and makes a resizable top-level window for `self`, whose window
  // procedure `procedure` is. Null when Windows refused.
  static HWND CreateResizable(HINSTANCE instance, const wchar_t* className, WNDPROC procedure,
                              std::string_view caption, HWND owner, void* self);
  void AddControl(std::string_view name, HWND control);
  // The font for `dpi` given to every control, then the layout for its text height.
  void ApplyFont(UINT dpi);
  // The design's client area at the current scale: the smallest of a resizable window, the size
  // of a fixed one.
  Size ScaledClient() const { return Scaled(design_.client, scale_); }
  // The font and the layout for the window's DPI, and its first place: `opening` (at the
  // design's scale) where the work area of the monitor (the owner's, or its own) has room for
  // it, smaller where it has not, never below the smallest; centred in that area.
  void OpenInWorkArea(HWND owner, Size opening);
  // Restored if it was minimised, shown, and brought to the front.
  void ShowInFront();
  // Every control in `places` moved in one pass of the window manager, so that none is drawn
  // at a place between.
  void MoveControls(const std::vector<std::pair<std::string_view, Rect>>& places) const;
  // The table's last column takes what the table has beyond the other columns, and never less
  // than `least`.
  static void StretchLastColumn(HWND list, int least);

  HWND hwnd_ = nullptr;
  HFONT font_ = nullptr;
  int textHeight_ = 0;
  double scale_ = 1.0;
  HWND lastFocus_ = nullptr;  // given back when the window is activated again

 private:
  // DM_GETDEFID: the push button that has the focus, as in Windows' own dialogs, else the
  // window's default.
  std::optional<LRESULT> DefaultButtonAnswer() const;
  void Activated(WPARAM wParam);

  Design design_;
  std::map<std::string, HWND, std::less<>> controls_;
};

}  // namespace ui::win32
