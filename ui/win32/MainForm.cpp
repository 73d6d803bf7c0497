#include "ui/win32/MainForm.h"

#include <commctrl.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "net/socket.h"
#include "ui/win32/win32_text.h"
#include "upgrade/upgrade_run.h"

namespace ui::win32 {
namespace {

constexpr wchar_t kClassName[] = L"TfmUpgrade";
// A fixed frame with a system menu and minimise; without WS_MAXIMIZEBOX Windows shows the
// maximise button disabled.
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = 0;
constexpr int kFirstControlId = 100;

// The per-monitor DPI functions came with Windows 10 (1607). Looked up at run time, so that the
// program still starts on an older Windows, where the system DPI is the only one.
struct DpiFunctions {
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

UINT WindowDpi(HWND hwnd) {
  if (Dpi().getDpiForWindow != nullptr) {
    if (const UINT dpi = Dpi().getDpiForWindow(hwnd)) return dpi;
  }
  return SystemDpi();
}

// The system's dialog font: the message font of the non-client metrics, which is what Windows'
// own message boxes and dialogs use (Segoe UI 9 pt on an English Windows since Vista, Microsoft
// YaHei UI 9 pt on a Chinese one), at `dpi` and with the user's text size.
HFONT DialogFont(UINT dpi) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  bool found = false;
  if (Dpi().systemParametersInfoForDpi != nullptr)
    found = Dpi().systemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0,
                                             dpi) != FALSE;
  if (!found) {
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

Size OuterSize(Size client, UINT dpi) {
  RECT rect{0, 0, client.width, client.height};
  if (Dpi().adjustWindowRectExForDpi != nullptr)
    Dpi().adjustWindowRectExForDpi(&rect, kStyle, FALSE, kExStyle, dpi);
  else
    ::AdjustWindowRectEx(&rect, kStyle, FALSE, kExStyle);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

// Places the window at `topLeft` with a client area of `client`. The frame is computed for
// `dpi`, then measured: where the system draws it otherwise (Wine keeps the system DPI's frame
// on every monitor), the outer size is corrected so that the client area is right.
void PlaceWindow(HWND hwnd, Point topLeft, Size client, UINT dpi) {
  Size outer = OuterSize(client, dpi);
  ::SetWindowPos(hwnd, nullptr, topLeft.x, topLeft.y, outer.width, outer.height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  RECT actual;
  ::GetClientRect(hwnd, &actual);
  if (actual.right != client.width || actual.bottom != client.height) {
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

struct ControlClass {
  const wchar_t* className;
  DWORD style;
  DWORD exStyle;
};

ControlClass ClassOf(const Control& control) {
  constexpr DWORD child = WS_CHILD | WS_VISIBLE;
  switch (control.kind) {
    case ControlKind::kLabel:
      return {L"STATIC", child | SS_LEFT | SS_NOPREFIX, 0};
    case ControlKind::kEdit: {
      DWORD style = child | WS_TABSTOP | WS_GROUP | ES_AUTOHSCROLL;
      if (control.name == "edtPwd") style |= ES_PASSWORD;
      return {L"EDIT", style, WS_EX_CLIENTEDGE};
    }
    case ControlKind::kButton:
      return {L"BUTTON", child | WS_TABSTOP | WS_GROUP | BS_PUSHBUTTON, 0};
    case ControlKind::kGroupBox:
      // A real parent of its controls: Tab and the dialog keys go into it.
      return {L"BUTTON", child | WS_GROUP | BS_GROUPBOX | WS_CLIPCHILDREN, WS_EX_CONTROLPARENT};
    case ControlKind::kRadioButton:
      // The group starts at the first radio button; the checked one is the group's tab stop.
      return {L"BUTTON",
              child | BS_AUTORADIOBUTTON | (control.name == "rbIPC" ? WS_GROUP | WS_TABSTOP : 0u),
              0};
    case ControlKind::kProgressBar:
      return {PROGRESS_CLASSW, child, 0};
  }
  throw std::logic_error("unknown control kind");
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
    case WM_COMMAND:
      return ::SendMessageW(::GetParent(hwnd), message, wParam, lParam);
    case WM_NCDESTROY:
      ::RemoveWindowSubclass(hwnd, GroupBoxProc, 0);
      break;
    default:
      break;
  }
  return ::DefSubclassProc(hwnd, message, wParam, lParam);
}

std::wstring WindowText(HWND hwnd) {
  const int length = ::GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = ::GetWindowTextW(hwnd, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  return text;
}

}  // namespace

TfmUpgrade::TfmUpgrade(WindowOptions options) : options_(std::move(options)) {}

TfmUpgrade::~TfmUpgrade() {
  if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
  host_.reset();
  if (font_ != nullptr) ::DeleteObject(font_);
}

std::unique_ptr<TfmUpgrade> TfmUpgrade::Create(HINSTANCE instance, WindowOptions options) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  if (!::GetClassInfoExW(instance, kClassName, &windowClass)) {
    windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    // The program's own icon (remote-upgrade.rc), at the sizes the title bar and Alt+Tab use.
    windowClass.hIcon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                        ::GetSystemMetrics(SM_CXICON),
                                                        ::GetSystemMetrics(SM_CYICON), 0));
    windowClass.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                          ::GetSystemMetrics(SM_CXSMICON),
                                                          ::GetSystemMetrics(SM_CYSMICON), 0));
    windowClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    // The face colour of buttons, as the form's background.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    windowClass.lpszClassName = kClassName;
    if (!::RegisterClassExW(&windowClass)) return nullptr;
  }

  std::unique_ptr<TfmUpgrade> form(new TfmUpgrade(std::move(options)));
  const std::wstring caption = Widen(upgrade::kCaption);
  HWND hwnd = ::CreateWindowExW(kExStyle, kClassName, caption.c_str(), kStyle, CW_USEDEFAULT,
                                CW_USEDEFAULT, 200, 100, nullptr, nullptr, instance, form.get());
  if (hwnd == nullptr) return nullptr;
  // Posting is all the worker's side does: the events wait in the host until this thread takes
  // them. The host is gone before the window handle can be reused.
  form->host_ = std::make_unique<RunHost>(
      *form, [hwnd] { ::PostMessageW(hwnd, WM_RUN_EVENTS, 0, 0); }, form->options_.startThread);
  form->CreateControls(instance);
  const UINT dpi = WindowDpi(hwnd);
  PlaceWindow(hwnd, {0, 0}, form->ApplyLayout(dpi), dpi);

  const bool networking =
      form->options_.startNetworking ? form->options_.startNetworking() : net::StartNetworking();
  // Queued behind whatever is already waiting; the loop ends when it takes it. The window is
  // still made and centred.
  if (!networking) ::PostQuitMessage(0);
  form->CentreOnScreen();
  if (form->options_.show) {
    ::ShowWindow(hwnd, SW_SHOW);
    ::UpdateWindow(hwnd);
  }
  return form;
}

HWND TfmUpgrade::Control(std::string_view name) const {
  const auto found = controls_.find(name);
  return found == controls_.end() ? nullptr : found->second;
}

void TfmUpgrade::CreateControls(HINSTANCE instance) {
  const std::vector<ui::Control>& definition = FormDefinition();
  auto create = [&](auto& self, std::string_view parentName, HWND parent) -> void {
    for (const ui::Control* control : ui::ControlsInTabOrder(parentName)) {
      const ControlClass kind = ClassOf(*control);
      const auto id = kFirstControlId + static_cast<int>(control - definition.data());
      const std::wstring text = Widen(control->text);
      HWND hwnd = ::CreateWindowExW(kind.exStyle, kind.className, text.c_str(), kind.style, 0, 0, 0,
                                    0, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                    instance, nullptr);
      if (hwnd == nullptr)
        throw std::runtime_error("the control " + std::string(control->name) +
                                 " could not be created");
      controls_.emplace(std::string(control->name), hwnd);
      if (control->kind == ControlKind::kGroupBox) ::SetWindowSubclass(hwnd, GroupBoxProc, 0, 0);
      self(self, control->name, hwnd);
    }
  };
  create(create, kFormName, hwnd_);

  ::SendMessageW(Control("edtPwd"), EM_SETPASSWORDCHAR, static_cast<WPARAM>(kPasswordChar), 0);
  ::SendMessageW(Control("rbIPC"), BM_SETCHECK, BST_CHECKED, 0);
  for (const char* bar : {"pbUpload", "pbUpgrade"}) {
    ::SendMessageW(Control(bar), PBM_SETRANGE32, kProgressMin, kProgressMax);
    ::SendMessageW(Control(bar), PBM_SETPOS, 0, 0);
  }
}

Size TfmUpgrade::ApplyLayout(UINT dpi) {
  HFONT previous = font_;
  font_ = DialogFont(dpi);
  textHeight_ = TextHeight(hwnd_, font_);
  scale_ = ScaleFactor(textHeight_);
  for (const ui::Control& control : FormDefinition()) {
    HWND hwnd = Control(control.name);
    const Rect rect = Scaled(control.rect, scale_);
    ::SetWindowPos(hwnd, nullptr, rect.left, rect.top, rect.width, rect.height,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    ::SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  }
  ::InvalidateRect(hwnd_, nullptr, TRUE);
  if (previous != nullptr) ::DeleteObject(previous);
  return Scaled(kClientSize, scale_);
}

void TfmUpgrade::CentreOnScreen() {
  const Size outer = WindowSize(hwnd_);
  // The primary display's full size; the taskbar is not subtracted.
  const Rect screen{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  const Point topLeft = CentredTopLeft(screen, outer);
  ::SetWindowPos(hwnd_, nullptr, topLeft.x, topLeft.y, outer.width, outer.height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

std::string TfmUpgrade::TextOf(std::string_view name) const {
  return Narrow(WindowText(Control(name)));
}

void TfmUpgrade::btnPathClick() {
  if (std::optional<std::wstring> name = options_.dialogs->OpenFile(hwnd_, lastChosen_)) {
    lastChosen_ = *name;
    ::SetWindowTextW(Control("edtImagePath"), name->c_str());
  }
}

void TfmUpgrade::btnUpgradeClick() {
  const FormValues values{
      .imagePath = TextOf("edtImagePath"),
      .ip = TextOf("edtIP"),
      .port = TextOf("edtPort"),
      .user = TextOf("edtUsr"),
      .password = TextOf("edtPwd"),
      .dsp = ::SendMessageW(Control("rbDSP"), BM_GETCHECK, 0, 0) == BST_CHECKED,
  };
  if (host_) host_->UpgradeClicked(values);
}

void TfmUpgrade::SetBar(std::string_view name, int percent) {
  HWND bar = Control(name);
  if (bar == nullptr) return;
  // The same position again would only repaint the bar.
  if (::SendMessageW(bar, PBM_GETPOS, 0, 0) == percent) return;
  ::SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
  ++barMoves_;
}

void TfmUpgrade::SetUploadPosition(int percent) { SetBar("pbUpload", percent); }

void TfmUpgrade::SetUpgradePosition(int percent) { SetBar("pbUpgrade", percent); }

void TfmUpgrade::SetUpgradeEnabled(bool enabled) {
  if (HWND button = Control("btnUpgrade")) ::EnableWindow(button, enabled ? TRUE : FALSE);
}

void TfmUpgrade::Inform(const std::string& text) {
  options_.dialogs->Message(hwnd_, Widen(text), Dialogs::Kind::kInform);
}

bool TfmUpgrade::Confirm(const std::string& text) {
  return options_.dialogs->Message(hwnd_, Widen(text), Dialogs::Kind::kQuestion);
}

void TfmUpgrade::ShowException(const std::string& text) {
  options_.dialogs->Message(hwnd_, Widen(text), Dialogs::Kind::kError);
}

LRESULT CALLBACK TfmUpgrade::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<TfmUpgrade*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->hwnd_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TfmUpgrade*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  // An exception must not unwind through the system's code that called us: it is shown, as the
  // application's exception display would, and the loop goes on.
  try {
    return self->Handle(message, wParam, lParam);
  } catch (const std::exception& error) {
    self->ShowException(error.what());
  } catch (...) {
    self->ShowException({});
  }
  return 0;
}

LRESULT TfmUpgrade::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  HWND hwnd = hwnd_;
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED && lParam != 0) {
        const auto from = reinterpret_cast<HWND>(lParam);
        if (from == Control("btnPath")) btnPathClick();
        if (from == Control("btnUpgrade")) btnUpgradeClick();
        return 0;
      }
      break;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      // Labels, radio buttons and the group box on the form's face colour.
      const auto dc = reinterpret_cast<HDC>(wParam);
      ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
      ::SetTextColor(dc, ::GetSysColor(COLOR_BTNTEXT));
      return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_RUN_EVENTS:
      if (host_) host_->Deliver();
      return 0;
    case WM_DPICHANGED: {
      // Moved to a monitor of another DPI (or its scale changed): the font for the new DPI,
      // the layout for that font, at the place Windows suggests.
      const UINT dpi = HIWORD(wParam);
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      PlaceWindow(hwnd, {suggested->left, suggested->top}, ApplyLayout(dpi), dpi);
      return 0;
    }
    case WM_DESTROY:
      // From here on the run's worker posts nothing; a run still going is abandoned.
      host_.reset();
      if (options_.quitOnDestroy) ::PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      controls_.clear();
      break;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

int RunProgram(HINSTANCE instance, WindowOptions options,
               const std::function<void(TfmUpgrade&)>& started) {
  Dialogs* dialogs = options.dialogs;
  try {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    std::unique_ptr<TfmUpgrade> form = TfmUpgrade::Create(instance, std::move(options));
    if (!form) throw std::runtime_error("the window could not be created");
    if (started) started(*form);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      // Tab, Shift+Tab, the arrow keys in the radio group and Space on a button.
      if (HWND window = form->Handle(); window != nullptr && ::IsDialogMessageW(window, &message))
        continue;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    // The window is gone; a run still in progress holds nothing of it (see RunHost).
  } catch (const std::exception& error) {
    dialogs->Message(nullptr, Widen(error.what()), Dialogs::Kind::kError);
  } catch (...) {
    dialogs->Message(nullptr, {}, Dialogs::Kind::kError);
  }
  return 0;
}

}  // namespace ui::win32
