/*
 * Keeps a window's handle, named controls, font and scale together, and answers the messages the
 * program's windows share. ApplyFont is the centre: the DPI gives the font, its text height gives
 * the scale, and the derived window's Rescale and Arrange lay out by that. OpenInWorkArea runs it
 * before choosing the first place, so the controls should have been added by then, and HandleFrame
 * runs it again on a DPI change. At WM_NCDESTROY the handle and the control map are dropped.
 */
#include "ui/win32/window_frame.h"

#include <commctrl.h>

#include <algorithm>

#include "ui/win32/win32_layout.h"
#include "ui/win32/win32_text.h"

namespace ui::win32 {
namespace {

// Resizable, and drawn without flicker over the controls.
constexpr DWORD kResizableStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;

// Check boxes, radio buttons and group boxes are of class Button too, so the type bits of the
// style decide.
bool IsPushButton(HWND hwnd) {
  wchar_t name[16] = {};
  ::GetClassNameW(hwnd, name, 16);
  if (::lstrcmpiW(name, L"Button") != 0) return false;
  const auto type = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE)) & BS_TYPEMASK;
  return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
}

}  // namespace

WindowFrame::~WindowFrame() {
  if (font_ != nullptr) ::DeleteObject(font_);
}

HWND WindowFrame::Control(std::string_view name) const {
  const auto found = controls_.find(name);
  return found == controls_.end() ? nullptr : found->second;
}

HWND WindowFrame::CreateResizable(HINSTANCE instance, const wchar_t* className, WNDPROC procedure,
                                  std::string_view caption, HWND owner, void* self) {
  if (!RegisterWindowClass(instance, className, procedure)) return nullptr;
  const std::wstring title = Widen(caption);
  // The 400 by 300 is provisional: OpenInWorkArea sets the real size once the font is known.
  // `self` reaches the window procedure as the creation parameter.
  return ::CreateWindowExW(WS_EX_CONTROLPARENT, className, title.c_str(), kResizableStyle,
                           CW_USEDEFAULT, CW_USEDEFAULT, 400, 300, owner, nullptr, instance, self);
}

void WindowFrame::AddControl(std::string_view name, HWND control) {
  controls_.emplace(std::string(name), control);
}

void WindowFrame::ApplyFont(UINT dpi) {
  // Controls keep using the old font until WM_SETFONT hands them the new one, so it is deleted
  // last.
  HFONT previous = font_;
  font_ = DialogFont(dpi);
  textHeight_ = TextHeight(hwnd_, font_);
  scale_ = ScaleFactor(textHeight_);
  for (const auto& [name, hwnd] : controls_)
    ::SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  Rescale();
  Arrange();
  ::InvalidateRect(hwnd_, nullptr, TRUE);
  if (previous != nullptr) ::DeleteObject(previous);
}

void WindowFrame::OpenInWorkArea(HWND owner, Size opening) {
  const UINT dpi = WindowDpi(hwnd_);
  // This has to come first: it sets scale_, on which both the wished size and ScaledClient()
  // depend.
  ApplyFont(dpi);
  const Size wished = Scaled(opening, scale_);
  const Size outer = OuterSize(hwnd_, wished, dpi);
  const Size frame{outer.width - wished.width, outer.height - wished.height};
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(owner != nullptr ? owner : hwnd_, MONITOR_DEFAULTTOPRIMARY),
                    &monitor);
  const RECT& area = monitor.rcWork;
  const Placement placed =
      PlaceInWorkArea(wished, ScaledClient(), frame,
                      {area.left, area.top, area.right - area.left, area.bottom - area.top});
  PlaceWindow(hwnd_, placed.topLeft, placed.client, dpi);
}

void WindowFrame::ShowInFront() {
  if (::IsIconic(hwnd_)) ::ShowWindow(hwnd_, SW_RESTORE);
  ::ShowWindow(hwnd_, SW_SHOW);
  ::SetForegroundWindow(hwnd_);
  ::UpdateWindow(hwnd_);
}

void WindowFrame::MoveControls(const std::vector<std::pair<std::string_view, Rect>>& places) const {
  // Each DeferWindowPos may return a different handle, which replaces the last one. After a null
  // the batch is given up and must not be ended.
  HDWP moves = ::BeginDeferWindowPos(static_cast<int>(places.size()));
  for (const auto& [name, rect] : places) {
    if (moves != nullptr)
      moves = ::DeferWindowPos(moves, Control(name), nullptr, rect.left, rect.top, rect.width,
                               rect.height, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  if (moves != nullptr) ::EndDeferWindowPos(moves);
}

void WindowFrame::StretchLastColumn(HWND list, int least) {
  RECT inside;
  ::GetClientRect(list, &inside);
  const int last =
      static_cast<int>(::SendMessageW(ListView_GetHeader(list), HDM_GETITEMCOUNT, 0, 0)) - 1;
  // With 400 pixels inside and other columns of 100 and 150, the last gets 150. With 300 inside,
  // 50 would be left, so a `least` of 80 wins.
  int others = 0;
  for (int column = 0; column < last; ++column)
    others += static_cast<int>(::SendMessageW(list, LVM_GETCOLUMNWIDTH, column, 0));
  ::SendMessageW(list, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(last),
                 std::max(least, static_cast<int>(inside.right) - others));
}

std::optional<LRESULT> WindowFrame::DefaultButtonAnswer() const {
  HWND fallback = DefaultButton();
  if (fallback == nullptr) return std::nullopt;
  HWND focus = ::GetFocus();
  if (focus != nullptr && ::GetParent(focus) == hwnd_ && IsPushButton(focus))
    return MAKELRESULT(::GetDlgCtrlID(focus), DC_HASDEFID);
  return MAKELRESULT(::GetDlgCtrlID(fallback), DC_HASDEFID);
}

void WindowFrame::Activated(WPARAM wParam) {
  // The control that had the focus gets it back, as in a dialog.
  if (LOWORD(wParam) == WA_INACTIVE) {
    // Focus outside this window leaves the remembered control as it was. On activation IsWindow is
    // asked first, since that control may have been destroyed meanwhile.
    HWND focus = ::GetFocus();
    if (focus != nullptr && ::IsChild(hwnd_, focus)) lastFocus_ = focus;
  } else if (lastFocus_ != nullptr && ::IsWindow(lastFocus_)) {
    ::SetFocus(lastFocus_);
  } else {
    ::SetFocus(Control(design_.firstFocus));
  }
}

std::optional<LRESULT> WindowFrame::HandleFrame(UINT message, WPARAM wParam, LPARAM lParam) {
  HWND hwnd = hwnd_;
  switch (message) {
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
      return FaceColour(wParam);
    case WM_DPICHANGED: {
      // Moved to a monitor of another DPI (or its scale changed): the font for the new DPI and
      // the layout for that font. A resizable window takes the place and size Windows suggests;
      // a fixed one its place, at the size of its layout.
      const UINT dpi = HIWORD(wParam);
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      // Resizing sends WM_SIZE, which arranges the controls at the old scale; ApplyFont then
      // arranges them again at the new one. The fixed window needs the opposite order, because
      // ScaledClient() must already use the new scale.
      if (design_.resizable) {
        ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                       suggested->right - suggested->left, suggested->bottom - suggested->top,
                       SWP_NOZORDER | SWP_NOACTIVATE);
        ApplyFont(dpi);
      } else {
        ApplyFont(dpi);
        PlaceWindow(hwnd, {suggested->left, suggested->top}, ScaledClient(), dpi);
      }
      return 0;
    }
    case WM_SIZE:
      if (!design_.resizable) break;
      // A minimised window has no client area worth laying out; restoring it sends WM_SIZE again.
      if (wParam != SIZE_MINIMIZED) Arrange();
      return 0;
    case WM_GETMINMAXINFO: {
      if (!design_.resizable) break;
      auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
      const Size outer = OuterSize(hwnd, ScaledClient(), WindowDpi(hwnd));
      // Tracking limits are outer sizes, hence the frame added to the smallest client area.
      limits->ptMinTrackSize = {outer.width, outer.height};
      return 0;
    }
    case DM_GETDEFID:
      return DefaultButtonAnswer();
    case WM_ACTIVATE:
      if (design_.firstFocus.empty()) break;
      Activated(wParam);
      return 0;
    // Clearing the user data makes WindowProcedure hand later messages to DefWindowProcW instead
    // of this object, and Control() returns null from here on.
    case WM_NCDESTROY:
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      controls_.clear();
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace ui::win32
