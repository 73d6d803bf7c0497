// What every window of the program needs to be laid out like Windows' own dialogs: the DPI it
// is shown at, the system's dialog font at that DPI, and a client area of an exact size.
#pragma once

#include <windows.h>

#include <exception>
#include <initializer_list>
#include <string>

#include "ui/common/form_definition.h"

namespace ui::win32 {

// The window procedure of a class whose object owns its window (a friend of it): the object,
// passed to CreateWindowExW, is tied to the handle at WM_NCCREATE (its hwnd_), and every message
// goes to its Handle(). An exception must not unwind through the system's code that called us:
// it is shown (its ShowException), as the application's exception display would, and the loop
// goes on.
template <typename Window>
LRESULT CALLBACK WindowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->hwnd_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  try {
    return self->Handle(message, wParam, lParam);
  } catch (const std::exception& error) {
    self->ShowException(error.what());
  } catch (...) {
    self->ShowException({});
  }
  return 0;
}

// Registers a top-level window class of the program once: `procedure`, the program's own icon,
// the arrow cursor and the face colour of buttons as background. False when Windows refused.
bool RegisterWindowClass(HINSTANCE instance, const wchar_t* name, WNDPROC procedure);

// The DPI of the monitor the window is on (the system's where Windows cannot say).
UINT WindowDpi(HWND hwnd);

// The system's dialog font: the message font of the non-client metrics, which is what Windows'
// own message boxes and dialogs use, at `dpi` and with the user's text size. The caller owns it.
HFONT DialogFont(UINT dpi);

// The font's text height in pixels; 0 when it cannot be measured.
int TextHeight(HWND hwnd, HFONT font);

// The outer size of a window with the styles of `hwnd` and a client area of `client` at `dpi`.
Size OuterSize(HWND hwnd, Size client, UINT dpi);

// Places the window at `topLeft` with a client area of `client`. The frame is computed for
// `dpi`, then measured: where the system draws it otherwise (Wine keeps the system DPI's frame
// on every monitor), the outer size is corrected so that the client area is right.
void PlaceWindow(HWND hwnd, Point topLeft, Size client, UINT dpi);

Size WindowSize(HWND hwnd);

std::wstring WindowText(HWND hwnd);

// The answer to WM_CTLCOLORSTATIC and WM_CTLCOLORBTN: labels, check boxes, radio buttons and
// group boxes on the face colour of buttons, the windows' background.
LRESULT FaceColour(WPARAM dc);

// Lets a group box (created with WS_EX_CONTROLPARENT) be the parent of the controls it frames:
// it paints the background under them and passes their notifications and colour questions on
// to its own parent, as the window would answer them.
void MakeControlParent(HWND groupBox);

// Registers the common controls the windows use (progress bars, list views, up-down buttons).
void InitCommonControls();

// Tab, Shift+Tab, the arrow keys in a radio group, Enter and Space, for whichever of `windows`
// (top-level windows; null ones are skipped) the message was sent into. True when it was such a
// key and has been handled.
bool IsDialogKey(MSG& message, std::initializer_list<HWND> windows);

}  // namespace ui::win32
