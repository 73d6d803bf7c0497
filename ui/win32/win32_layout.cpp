/*
 * Works out DPI, font and frame sizes for the program's windows, and hides which Windows functions
 * are there to do it. The per-monitor functions are looked up once into a shared table; where an
 * entry is null, the system-wide counterpart or the system DPI serves instead. DialogFont,
 * OuterSize and PlaceWindow take the DPI as a parameter, so one value from WindowDpi keeps font
 * and frame in step. The rest registers window classes, makes a group box pass messages to its
 * parent, and offers keyboard messages to the dialog manager.
 */
#include "ui/win32/win32_layout.h"

#include <commctrl.h>

namespace ui::win32 {
namespace {

// The per-monitor DPI functions came with Windows 10 (1607). Looked up at run time, so that the
// program still starts on an older Windows, where the system DPI is the only one.
struct DpiFunctions {
  // Each pointer stays null where user32 has no such export, so callers test it before use.
  UINT(WINAPI* getDpiForWindow)(HWND) = nullptr;
  BOOL(WINAPI* systemParametersInfoForDpi)(UINT, UINT, PVOID, UINT, UINT) = nullptr;
  BOOL(WINAPI* adjustWindowRectExForDpi)(LPRECT, DWORD, BOOL, DWORD, UINT) = nullptr;
};

template <typename Function>
void Lookup(HMODULE module, const char* name, Function& function) {
  // Through a plain function pointer type, which the compiler accepts as a cast of any function.
  function =
      reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

const DpiFunctions& Dpi() {
  // A local static is initialised on first use and then kept, so the lookups run once. The module
  // handle is borrowed, not counted, so it must not be freed.
  static const DpiFunctions functions = [] {
    DpiFunctions found;
    if (HMODULE user32 = ::GetModuleHandleW(L"user32.dll")) {
      Lookup(user32, "GetDpiForWindow", found.getDpiForWindow);
      Lookup(user32, "SystemParametersInfoForDpi", found.systemParametersInfoForDpi);
      Lookup(user32, "AdjustWindowRectExForDpi", found.adjustWindowRectExForDpi);
    }
    return found;
  }();
  return functions;
}

UINT SystemDpi() {
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

// A group box that parents its controls has to do what the form does for controls placed on
// it: paint the background under them, and answer their colour questions (which come to the
// parent) as the form would, or labels and radio buttons are drawn on black.
LRESULT CALLBACK GroupBoxProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                              DWORD_PTR) {
  switch (message) {
    case WM_ERASEBKGND: {
      RECT area;
      ::GetClientRect(hwnd, &area);
      ::FillRect(reinterpret_cast<HDC>(wParam), &area, ::GetSysColorBrush(COLOR_BTNFACE));
      return 1;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT:
      return ::SendMessageW(::GetParent(hwnd), message, wParam, lParam);
    // Controls inside the box notify the box, their direct parent. Sent on with the same
    // parameters, the message reaches the window as if they were its own children.
    case WM_COMMAND:
      return ::SendMessageW(::GetParent(hwnd), message, wParam, lParam);
    // The subclass comes off at the window's last message, named by the same procedure and id 0 it
    // was installed with; the message still goes on to the default procedure below.
    case WM_NCDESTROY:
      ::RemoveWindowSubclass(hwnd, GroupBoxProc, 0);
      break;
    default:
      break;
  }
  return ::DefSubclassProc(hwnd, message, wParam, lParam);
}

}  // namespace

bool RegisterWindowClass(HINSTANCE instance, const wchar_t* name, WNDPROC procedure) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  // Success means the class exists already, so a second window of it skips registration. Otherwise
  // the structure is cleared and filled from scratch.
  if (::GetClassInfoExW(instance, name, &windowClass)) return true;
  windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = instance;
  // The program's own icon (remote-upgrade.rc), at the sizes the title bar and Alt+Tab use.
  windowClass.hIcon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                      ::GetSystemMetrics(SM_CXICON),
                                                      ::GetSystemMetrics(SM_CYICON), 0));
  windowClass.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                        ::GetSystemMetrics(SM_CXSMICON),
                                                        ::GetSystemMetrics(SM_CYSMICON), 0));
  windowClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  // A system colour index stands for a class brush once 1 is added, which keeps index 0 distinct
  // from a null brush.
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  windowClass.lpszClassName = name;
  return ::RegisterClassExW(&windowClass) != 0;
}

UINT WindowDpi(HWND hwnd) {
  if (Dpi().getDpiForWindow != nullptr) {
    if (const UINT dpi = Dpi().getDpiForWindow(hwnd)) return dpi;
  }
  return SystemDpi();
}

// Segoe UI 9 pt on an English Windows since Vista, Microsoft YaHei UI 9 pt on a Chinese one.
HFONT DialogFont(UINT dpi) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  bool found = false;
  if (Dpi().systemParametersInfoForDpi != nullptr)
    found = Dpi().systemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0,
                                             dpi) != FALSE;
  if (!found) {
    // This call reports sizes for the system DPI, so the height is rescaled: -12 at a system DPI
    // of 96 becomes -18 for 144.
    found = ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0) != FALSE;
    if (found)
      metrics.lfMessageFont.lfHeight = ::MulDiv(
          metrics.lfMessageFont.lfHeight, static_cast<int>(dpi), static_cast<int>(SystemDpi()));
  }
  if (found) {
    if (HFONT font = ::CreateFontIndirectW(&metrics.lfMessageFont)) return font;
  }
  // Without the metrics, the font dialog templates name.
  LOGFONTW fallback{};
  // Eight points, at 72 to the inch: for 96 DPI, MulDiv rounds 10.67 to 11, giving -11. The
  // negative sign asks for character height rather than cell height.
  fallback.lfHeight = -::MulDiv(8, static_cast<int>(dpi), 72);
  fallback.lfCharSet = DEFAULT_CHARSET;
  ::wcscpy(fallback.lfFaceName, L"MS Shell Dlg 2");
  return ::CreateFontIndirectW(&fallback);
}

int TextHeight(HWND hwnd, HFONT font) {
  HDC dc = ::GetDC(hwnd);
  HGDIOBJ old = ::SelectObject(dc, font);
  TEXTMETRICW metrics{};
  const bool measured = ::GetTextMetricsW(dc, &metrics) != FALSE;
  ::SelectObject(dc, old);
  ::ReleaseDC(hwnd, dc);
  return measured ? static_cast<int>(metrics.tmHeight) : 0;
}

Size OuterSize(HWND hwnd, Size client, UINT dpi) {
  const auto style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE));
  const auto exStyle = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  RECT rect{0, 0, client.width, client.height};
  if (Dpi().adjustWindowRectExForDpi != nullptr)
    Dpi().adjustWindowRectExForDpi(&rect, style, FALSE, exStyle, dpi);
  else
    ::AdjustWindowRectEx(&rect, style, FALSE, exStyle);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

void PlaceWindow(HWND hwnd, Point topLeft, Size client, UINT dpi) {
  Size outer = OuterSize(hwnd, client, dpi);
  ::SetWindowPos(hwnd, nullptr, topLeft.x, topLeft.y, outer.width, outer.height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  RECT actual;
  ::GetClientRect(hwnd, &actual);
  if (actual.right != client.width || actual.bottom != client.height) {
    // The error is added to the outer size: if 640 was asked for and 636 came out, the width grows
    // by 4. A client area that is too large shrinks it likewise.
    outer.width += client.width - actual.right;
    outer.height += client.height - actual.bottom;
    ::SetWindowPos(hwnd, nullptr, topLeft.x, topLeft.y, outer.width, outer.height,
                   SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

Size WindowSize(HWND hwnd) {
  RECT rect;
  ::GetWindowRect(hwnd, &rect);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

std::wstring WindowText(HWND hwnd) {
  // The reported length can exceed the real text, so the string is cut to the number copied. The
  // extra element is room for the terminator.
  const int length = ::GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = ::GetWindowTextW(hwnd, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  return text;
}

LRESULT FaceColour(WPARAM wParam) {
  const auto dc = reinterpret_cast<HDC>(wParam);
  ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
  ::SetTextColor(dc, ::GetSysColor(COLOR_BTNTEXT));
  return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
}

void MakeControlParent(HWND groupBox) { ::SetWindowSubclass(groupBox, GroupBoxProc, 0, 0); }

void InitCommonControls() {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS |
                                                     ICC_LISTVIEW_CLASSES | ICC_UPDOWN_CLASS};
  ::InitCommonControlsEx(&controls);
}

bool IsDialogKey(MSG& message, std::initializer_list<HWND> windows) {
  // The message is usually addressed to a control, so its top-level ancestor is compared. Past the
  // null check, null entries in the list can never match.
  HWND root = message.hwnd != nullptr ? ::GetAncestor(message.hwnd, GA_ROOT) : nullptr;
  if (root == nullptr) return false;
  for (HWND window : windows) {
    // IsDialogMessageW also translates and dispatches what it handles, so after true the caller
    // must not dispatch the message again.
    if (window == root) return ::IsDialogMessageW(window, &message) != FALSE;
  }
  return false;
}

}  // namespace ui::win32
