#include "ui/win32/MainForm.h"

#include <commctrl.h>

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "net/socket.h"
#include "ui/win32/win32_layout.h"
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

}  // namespace

TfmUpgrade::TfmUpgrade(WindowOptions options)
    : WindowFrame({.client = kClientSize}), options_(std::move(options)) {}

TfmUpgrade::~TfmUpgrade() {
  if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
  host_.reset();
}

std::unique_ptr<TfmUpgrade> TfmUpgrade::Create(HINSTANCE instance, WindowOptions options) {
  if (!RegisterWindowClass(instance, kClassName, WindowProcedure<TfmUpgrade>)) return nullptr;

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
  // The batch window, the history and the return check are more items of the title bar's menu: the
  // window keeps its layout.
  if (HMENU menu = ::GetSystemMenu(hwnd, FALSE)) {
    const std::wstring item = Widen(kBatchMenuItem);
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, kBatchCommand, item.c_str());
    const std::wstring history = Widen(kHistoryMenuItem);
    ::AppendMenuW(menu, MF_STRING, kHistoryCommand, history.c_str());
    // Off by default, so that the window's flow and its boxes stay as they were.
    const std::wstring verify = Widen(kVerifyReturn);
    ::AppendMenuW(menu, MF_STRING | MF_UNCHECKED, kVerifyReturnCommand, verify.c_str());
  }
  const UINT dpi = WindowDpi(hwnd);
  form->ApplyFont(dpi);
  PlaceWindow(hwnd, {0, 0}, form->ScaledClient(), dpi);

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
      AddControl(control->name, hwnd);
      if (control->kind == ControlKind::kGroupBox) MakeControlParent(hwnd);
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

void TfmUpgrade::Arrange() {
  for (const ui::Control& control : FormDefinition()) {
    const Rect rect = Scaled(control.rect, scale_);
    ::SetWindowPos(Control(control.name), nullptr, rect.left, rect.top, rect.width, rect.height,
                   SWP_NOZORDER | SWP_NOACTIVATE);
  }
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
  FormValues values{
      .imagePath = TextOf("edtImagePath"),
      .ip = TextOf("edtIP"),
      .port = TextOf("edtPort"),
      .user = TextOf("edtUsr"),
      .password = TextOf("edtPwd"),
      .dsp = ::SendMessageW(Control("rbDSP"), BM_GETCHECK, 0, 0) == BST_CHECKED,
  };
  // More than one device in the address field: the batch window, filled, not started.
  const AddressField field = ReadAddressField(values.ip);
  if (field.batch) {
    if (!field.error.empty()) {
      Inform(field.error);
      return;
    }
    const BatchStart start{.imagePath = values.imagePath,
                           .port = values.port,
                           .user = values.user,
                           .password = values.password,
                           .dsp = values.dsp,
                           .addresses = field.addresses};
    OpenBatch(&start);
    return;
  }
  // One address, as it parsed (spaces around it are no part of it); one that does not parse is
  // refused by the run's checks, with what is wrong.
  if (field.addresses.size() == 1) values.ip = field.addresses.front();
  if (host_) host_->UpgradeClicked(values);
}

void TfmUpgrade::OpenBatch(const BatchStart* start) {
  if (batch_ && batch_->Handle() != nullptr) {
    batch_->Show(start);
    return;
  }
  HWND main = hwnd_;
  BatchOptions options{
      .dialogs = options_.dialogs,
      .owner = nullptr,
      .quitOnDestroy = false,
      .show = options_.show,
      .closed = [main] { ::PostMessageW(main, WM_BATCH_CLOSED, 0, 0); },
      .startThread = options_.startThread,
      .openHistory = [this] { OpenHistory(); },
  };
  batch_ =
      BatchWindow::Create(reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(hwnd_, GWLP_HINSTANCE)),
                          std::move(options), start != nullptr ? *start : BatchStart{});
  if (!batch_) throw std::runtime_error("the batch window could not be created");
}

void TfmUpgrade::OpenHistory() {
  if (history_ && history_->Handle() != nullptr) {
    history_->Show();
    return;
  }
  HWND main = hwnd_;
  // Its selected devices go to the batch window, opened for them when it is not open.
  HistoryOptions options{
      .dialogs = options_.dialogs,
      .owner = nullptr,
      .show = options_.show,
      .historyFile = std::nullopt,
      .reupgrade =
          [this](const HistoryHost::Reupgrade& reupgrade) {
            OpenBatch(nullptr);
            OpenInBatch(*batch_, reupgrade, *options_.dialogs);
          },
      .closed = [main] { ::PostMessageW(main, WM_HISTORY_CLOSED, 0, 0); },
      .startThread = options_.startThread,
  };
  history_ = HistoryWindow::Create(
      reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(hwnd_, GWLP_HINSTANCE)), std::move(options));
  if (!history_) throw std::runtime_error("the history window could not be created");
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

LRESULT TfmUpgrade::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  HWND hwnd = hwnd_;
  if (const std::optional<LRESULT> answer = HandleFrame(message, wParam, lParam)) return *answer;
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED && lParam != 0) {
        const auto from = reinterpret_cast<HWND>(lParam);
        if (from == Control("btnPath")) btnPathClick();
        if (from == Control("btnUpgrade")) btnUpgradeClick();
        return 0;
      }
      break;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == kBatchCommand) {
        OpenBatch(nullptr);
        return 0;
      }
      if ((wParam & 0xFFF0) == kHistoryCommand) {
        OpenHistory();
        return 0;
      }
      if ((wParam & 0xFFF0) == kVerifyReturnCommand) {
        // On, a device whose restart it confirmed must go away and come back, or the run ends
        // with a box saying so.
        HMENU menu = ::GetSystemMenu(hwnd, FALSE);
        const bool on =
            (::GetMenuState(menu, kVerifyReturnCommand, MF_BYCOMMAND) & MF_CHECKED) == 0;
        ::CheckMenuItem(menu, kVerifyReturnCommand,
                        MF_BYCOMMAND | (on ? MF_CHECKED : MF_UNCHECKED));
        if (host_) host_->setVerifyReturn(on ? std::optional(kReturnWatch) : std::nullopt);
        return 0;
      }
      break;
    case WM_BATCH_CLOSED:
      if (batch_ && batch_->Handle() == nullptr) batch_.reset();
      return 0;
    case WM_HISTORY_CLOSED:
      if (history_ && history_->Handle() == nullptr) history_.reset();
      return 0;
    case WM_CLOSE:
      // A batch in progress is not abandoned without a question; a single run is, as always.
      if (batch_ && batch_->Handle() != nullptr && !batch_->QueryClose()) return 0;
      break;
    case WM_RUN_EVENTS:
      if (host_) host_->Deliver();
      return 0;
    case WM_DESTROY:
      // From here on the run's worker posts nothing; a run still going is abandoned.
      host_.reset();
      batch_.reset();
      history_.reset();
      if (options_.quitOnDestroy) ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

namespace {

// The message loop until the program's last window has gone, with the dialog keys (Tab,
// Shift+Tab, the arrow keys in a radio group, Enter and Space on a button) of whichever of its
// windows they were pressed in. Returns 0, also when something escaped start-up (it is shown).
int RunLoop(Dialogs* dialogs, const std::function<void()>& open,
            const std::function<std::array<HWND, 3>()>& windows) {
  try {
    InitCommonControls();
    open();
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      const auto [first, second, third] = windows();
      if (IsDialogKey(message, {first, second, third})) continue;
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

}  // namespace

int RunProgram(HINSTANCE instance, WindowOptions options,
               const std::function<void(TfmUpgrade&)>& started) {
  Dialogs* dialogs = options.dialogs;
  std::unique_ptr<TfmUpgrade> form;
  return RunLoop(
      dialogs,
      [&] {
        form = TfmUpgrade::Create(instance, std::move(options));
        if (!form) throw std::runtime_error("the window could not be created");
        if (started) started(*form);
      },
      [&] {
        return std::array<HWND, 3>{form->Handle(),
                                   form->batch() ? form->batch()->Handle() : nullptr,
                                   form->history() ? form->history()->Handle() : nullptr};
      });
}

// The windows of the program opened without its main window (--batch, --devices,
// --history-window): the batch window and the history window open each other, and the program
// ends when the last of them is closed.
class SideWindows {
 public:
  SideWindows(HINSTANCE instance, Dialogs* dialogs, bool show, BatchHost::ThreadStarter startThread)
      : instance_(instance), dialogs_(dialogs), show_(show), startThread_(std::move(startThread)) {}
  // Windows still open (the loop ended otherwise) go, each after its pointer is let go of, so
  // that the other's closing finds it gone.
  ~SideWindows() {
    history_.reset();
    batch_.reset();
  }
  SideWindows(const SideWindows&) = delete;
  SideWindows& operator=(const SideWindows&) = delete;

  // Each null once its window is gone.
  BatchWindow* batch() const { return Alive(batch_); }
  HistoryWindow* history() const { return Alive(history_); }
  std::array<HWND, 3> Handles() const {
    return {batch() ? batch_->Handle() : nullptr, history() ? history_->Handle() : nullptr,
            nullptr};
  }

  BatchWindow& OpenBatch(BatchOptions options, const BatchStart* start) {
    if (batch() != nullptr) {
      batch_->Show(start);
      return *batch_;
    }
    options.quitOnDestroy = false;
    options.closed = [this] { Closed(); };
    options.openHistory = [this] { OpenHistory(); };
    batch_ = BatchWindow::Create(instance_, std::move(options),
                                 start != nullptr ? *start : BatchStart{});
    if (!batch_) throw std::runtime_error("the batch window could not be created");
    return *batch_;
  }

  HistoryWindow& OpenHistory() {
    if (history() != nullptr) {
      history_->Show();
      return *history_;
    }
    history_ = HistoryWindow::Create(
        instance_, {.dialogs = dialogs_,
                    .owner = nullptr,
                    .show = show_,
                    .historyFile = std::nullopt,
                    .reupgrade =
                        [this](const HistoryHost::Reupgrade& reupgrade) {
                          OpenInBatch(OpenBatch(BatchOptionsOf(), nullptr), reupgrade, *dialogs_);
                        },
                    .closed = [this] { Closed(); },
                    .startThread = startThread_});
    if (!history_) throw std::runtime_error("the history window could not be created");
    return *history_;
  }

 private:
  template <typename Window>
  static Window* Alive(const std::unique_ptr<Window>& window) {
    return window && window->Handle() != nullptr ? window.get() : nullptr;
  }

  BatchOptions BatchOptionsOf() const {
    return {.dialogs = dialogs_, .show = show_, .startThread = startThread_};
  }

  // As either window goes (from its last message): the loop ends once neither is left.
  void Closed() {
    if (batch() == nullptr && history() == nullptr) ::PostQuitMessage(0);
  }

  HINSTANCE instance_;
  Dialogs* dialogs_;
  bool show_;
  BatchHost::ThreadStarter startThread_;
  std::unique_ptr<BatchWindow> batch_;
  std::unique_ptr<HistoryWindow> history_;
};

int RunWindowProgram(HINSTANCE instance, const WindowCommandLine& line, WindowOptions options) {
  Dialogs* dialogs = options.dialogs;
  if (line.help || !line.error.empty()) {
    dialogs->Message(nullptr, Widen(line.error),
                     line.help ? Dialogs::Kind::kInform : Dialogs::Kind::kError);
    return line.help ? 0 : 2;
  }
  if (line.batch) {
    return RunBatchProgram(
        instance, {.dialogs = dialogs, .show = options.show, .startThread = options.startThread},
        {.imagePath = line.image, .devicesFile = line.devicesFile, .reportFile = line.reportFile});
  }
  if (line.history) {
    return RunHistoryProgram(
        instance, {.dialogs = dialogs, .show = options.show, .startThread = options.startThread});
  }
  return RunProgram(instance, std::move(options), [&](TfmUpgrade& form) {
    if (!line.image.empty())
      ::SetWindowTextW(form.Control("edtImagePath"), Widen(line.image).c_str());
  });
}

int RunBatchProgram(HINSTANCE instance, BatchOptions options, const BatchStart& start,
                    const std::function<void(BatchWindow&)>& started) {
  Dialogs* dialogs = options.dialogs;
  SideWindows windows(instance, dialogs, options.show, options.startThread);
  const bool networking = net::StartNetworking();
  return RunLoop(
      dialogs,
      [&] {
        if (!networking) throw std::runtime_error("the socket library did not start");
        BatchWindow& window = windows.OpenBatch(std::move(options), &start);
        if (started) started(window);
      },
      [&] { return windows.Handles(); });
}

int RunHistoryProgram(HINSTANCE instance, HistoryOptions options,
                      const std::function<void(HistoryWindow&)>& started) {
  Dialogs* dialogs = options.dialogs;
  SideWindows windows(instance, dialogs, options.show, options.startThread);
  // The batch window its selected devices open upgrades over the network.
  const bool networking = net::StartNetworking();
  return RunLoop(
      dialogs,
      [&] {
        if (!networking) throw std::runtime_error("the socket library did not start");
        HistoryWindow& window = windows.OpenHistory();
        if (started) started(window);
      },
      [&] { return windows.Handles(); });
}

}  // namespace ui::win32
