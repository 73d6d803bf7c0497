// What every window of the program needs to be laid out like Windows' own dialogs: the DPI it
// is shown at, the system's dialog font at that DPI, and a client area of an exact size.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>

#include "ui/common/form_definition.h"

namespace ui::win32 {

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
