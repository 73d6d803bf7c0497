// The Win32 window, created on Wine's desktop (hidden) and driven through its own messages:
// texts set with WM_SETTEXT, buttons pressed with BM_CLICK, the run's events delivered by this
// thread's message loop. The dialogs are answered from a script, against the simulated device
// on 127.0.0.1.
#include <windows.h>
// After windows.h.
#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sim/device_simulator.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"
#include "tests/ui/win32/win32_test_support.h"
#include "ui/common/form_definition.h"
#include "ui/common/run_host.h"
#include "ui/win32/MainForm.h"
#include "ui/win32/win32_layout.h"
#include "ui/win32/win32_text.h"
#include "upgrade/upgrade_run.h"

namespace {

using namespace std::chrono_literals;
using testing_support::PathText;
using testing_support::Pattern;
using testing_support::PumpUntil;
using testing_support::ScriptedDialogs;
using testing_support::TempFile;
using testing_support::Text;
using ui::win32::Dialogs;
using ui::win32::Narrow;
using ui::win32::TfmUpgrade;
using ui::win32::Widen;

std::string ClassOf(HWND hwnd) {
  wchar_t name[64] = {};
  ::GetClassNameW(hwnd, name, 64);
  return Narrow(name);
}

bool Received(const std::vector<sim::Event>& events, std::uint32_t code) {
  for (const sim::Event& event : events)
    if (event.kind == sim::Event::Kind::kMessage && event.header.Code == code) return true;
  return false;
}

class Win32WindowTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override { ui::win32::InitCommonControls(); }

  void Open(ui::win32::WindowOptions options = {}) {
    options.dialogs = &dialogs_;
    options.quitOnDestroy = false;
    options.show = false;
    if (!options.startThread) options.startThread = ui::RunHost::DetachedThreads();
    form_ = TfmUpgrade::Create(::GetModuleHandleW(nullptr), std::move(options));
    ASSERT_NE(form_, nullptr);
    form_->host()->setClientLimits(testing_support::kTestLimits);
  }

  HWND Control(const char* name) const { return form_->Control(name); }
  void SetText(const char* name, const std::string& text) {
    ::SendMessageW(Control(name), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Widen(text).c_str()));
  }
  void Click(const char* name) { ::SendMessageW(Control(name), BM_CLICK, 0, 0); }
  int Position(const char* bar) {
    return static_cast<int>(::SendMessageW(Control(bar), PBM_GETPOS, 0, 0));
  }
  bool UpgradeEnabled() { return ::IsWindowEnabled(Control("btnUpgrade")) != FALSE; }

  // Every test that presses Upgrade goes through here: the device is always ours, on loopback.
  void PointAt(const sim::DeviceSimulator& device) {
    SetText("edtIP", "127.0.0.1");
    SetText("edtPort", device.PortText());
  }
  // A port where nothing listens on this machine: every connection is refused.
  void PointAtNoDevice() {
    SetText("edtIP", "127.0.0.1");
    SetText("edtPort", "1");
  }

  ScriptedDialogs dialogs_;
  std::unique_ptr<TfmUpgrade> form_;
};

TEST_F(Win32WindowTest, InitialStateMatchesTheFormDefinition) {
  ASSERT_NO_FATAL_FAILURE(Open());
  HWND window = form_->Handle();
  EXPECT_EQ(Text(window), upgrade::kCaption);
  const double scale = form_->scale();
  EXPECT_EQ(scale, ui::ScaleFactor(form_->textHeight()));

  for (const ui::Control& control : ui::FormDefinition()) {
    SCOPED_TRACE(std::string(control.name));
    HWND hwnd = Control(std::string(control.name).c_str());
    ASSERT_NE(hwnd, nullptr);
    const HWND parent =
        control.parent == ui::kFormName ? window : Control(std::string(control.parent).c_str());
    EXPECT_EQ(::GetParent(hwnd), parent);
    // Position and size relative to the parent's client area, scaled for the font.
    RECT rect;
    ::GetWindowRect(hwnd, &rect);
    ::MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rect), 2);
    EXPECT_EQ((ui::Rect{rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top}),
              ui::Scaled(control.rect, scale));
    const LONG style = ::GetWindowLongW(hwnd, GWL_STYLE);
    switch (control.kind) {
      case ui::ControlKind::kLabel:
        EXPECT_EQ(ClassOf(hwnd), "Static");
        EXPECT_EQ(Text(hwnd), control.text);
        break;
      case ui::ControlKind::kEdit:
        EXPECT_EQ(ClassOf(hwnd), "Edit");
        EXPECT_EQ(Text(hwnd), control.text);
        EXPECT_EQ((style & ES_PASSWORD) != 0, control.name == "edtPwd");
        break;
      case ui::ControlKind::kButton:
        EXPECT_EQ(ClassOf(hwnd), "Button");
        EXPECT_EQ(style & BS_TYPEMASK, BS_PUSHBUTTON);
        EXPECT_EQ(Text(hwnd), control.text);
        EXPECT_TRUE(::IsWindowEnabled(hwnd));
        break;
      case ui::ControlKind::kGroupBox:
        EXPECT_EQ(style & BS_TYPEMASK, BS_GROUPBOX);
        EXPECT_EQ(Text(hwnd), control.text);
        break;
      case ui::ControlKind::kRadioButton:
        EXPECT_EQ(style & BS_TYPEMASK, BS_AUTORADIOBUTTON);
        EXPECT_EQ(Text(hwnd), control.text);
        EXPECT_EQ(::SendMessageW(hwnd, BM_GETCHECK, 0, 0),
                  control.name == "rbIPC" ? BST_CHECKED : BST_UNCHECKED);
        break;
      case ui::ControlKind::kProgressBar: {
        EXPECT_EQ(ClassOf(hwnd), "msctls_progress32");
        PBRANGE range{};
        ::SendMessageW(hwnd, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
        EXPECT_EQ(range.iLow, ui::kProgressMin);
        EXPECT_EQ(range.iHigh, ui::kProgressMax);
        EXPECT_EQ(::SendMessageW(hwnd, PBM_GETPOS, 0, 0), 0);
        break;
      }
    }
    EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageW(hwnd, WM_GETFONT, 0, 0)), form_->font());
  }
  EXPECT_EQ(::SendMessageW(Control("edtPwd"), EM_GETPASSWORDCHAR, 0, 0), L'*');

  // Tab goes through the table's order; the radio group is one stop, at its checked button.
  std::vector<std::string> visited;
  HWND focus = Control("edtImagePath");
  for (std::size_t i = 0; i < 8; ++i) {
    for (const auto& control : ui::FormDefinition())
      if (Control(std::string(control.name).c_str()) == focus) visited.emplace_back(control.name);
    focus = ::GetNextDlgTabItem(window, focus, FALSE);
  }
  std::vector<std::string> expected;
  for (std::string_view name : ui::TabSequence())
    if (name != "rbDSP") expected.emplace_back(name);
  EXPECT_EQ(visited, expected);
}

TEST_F(Win32WindowTest, WindowIsFixedIconedScaledAndCentred) {
  ASSERT_NO_FATAL_FAILURE(Open());
  HWND window = form_->Handle();
  const LONG style = ::GetWindowLongW(window, GWL_STYLE);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_FALSE(style & WS_THICKFRAME);
  EXPECT_NE(::GetClassLongPtrW(window, GCLP_HICON), 0);

  RECT client;
  ::GetClientRect(window, &client);
  EXPECT_EQ((ui::Size{client.right, client.bottom}), ui::Scaled(ui::kClientSize, form_->scale()));
  RECT outer;
  ::GetWindowRect(window, &outer);
  const ui::Rect screen{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  EXPECT_EQ((ui::Point{outer.left, outer.top}),
            ui::CentredTopLeft(screen, {outer.right - outer.left, outer.bottom - outer.top}));

  // On a monitor of twice the DPI the font's text height grows, and the layout with it, at the
  // place Windows suggests.
  const int before = form_->textHeight();
  RECT suggested{10, 20, 1000, 800};
  ::SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));
  EXPECT_GT(form_->textHeight(), before);
  ::GetClientRect(window, &client);
  EXPECT_EQ((ui::Size{client.right, client.bottom}), ui::Scaled(ui::kClientSize, form_->scale()));
  ::GetWindowRect(window, &outer);
  EXPECT_EQ(outer.left, 10);
  EXPECT_EQ(outer.top, 20);
  RECT edit;
  ::GetWindowRect(Control("edtImagePath"), &edit);
  EXPECT_EQ(edit.right - edit.left,
            ui::Scaled(ui::FindControl("edtImagePath").rect, form_->scale()).width);
}

TEST_F(Win32WindowTest, MissingFileIsReportedAndNothingChanges) {
  ASSERT_NO_FATAL_FAILURE(Open());
  PointAtNoDevice();
  const TempFile file(Pattern(10));
  ::SendMessageW(Control("pbUpload"), PBM_SETPOS, 40, 0);
  for (const std::string& path :
       {std::string(), PathText(file.Path().parent_path() / "missing.bin"),
        PathText(file.Path().parent_path())}) {
    SCOPED_TRACE(path);
    dialogs_.shown.clear();
    SetText("edtImagePath", path);
    Click("btnUpgrade");
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    // The message, and on a second line what was wrong with the file.
    const std::string& text = dialogs_.shown[0].text;
    EXPECT_EQ(text.substr(0, text.find('\n')), ui::kFileMissing);
    EXPECT_NE(text.find('\n'), std::string::npos);
    EXPECT_EQ(dialogs_.shown[0].kind, Dialogs::Kind::kInform);
    EXPECT_EQ(dialogs_.shown[0].owner, form_->Handle());
    EXPECT_EQ(Position("pbUpload"), 40);
    EXPECT_TRUE(UpgradeEnabled());
  }
  // A name typed into the file dialog that names no file is taken as it is; the dialog opens
  // at the file chosen last, and Cancel changes nothing.
  const std::wstring typed = Widen(PathText(file.Path().parent_path() / "typed.bin"));
  dialogs_.nextFile = typed;
  Click("btnPath");
  EXPECT_EQ(Text(Control("edtImagePath")), Narrow(typed));
  dialogs_.nextFile.reset();
  Click("btnPath");
  EXPECT_EQ(Text(Control("edtImagePath")), Narrow(typed));
  EXPECT_EQ(dialogs_.lastSeen, (std::vector<std::wstring>{L"", typed}));
}

TEST_F(Win32WindowTest, WholeRunsAnsweredOkAndCancel) {
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "OK" : "Cancel");
    Start();
    ASSERT_NO_FATAL_FAILURE(Open());
    dialogs_ = ScriptedDialogs{};
    dialogs_.answers = {ok};
    PointAt(*device_);
    // A Chinese file name, and a Chinese user name the device accepts as sent.
    const TempFile file(Pattern(3 * 32768 + 5), u8"升级文件.bin");
    SetText("edtImagePath", PathText(file.Path()));
    ::SendMessageW(Control("rbDSP"), BM_CLICK, 0, 0);
    EXPECT_EQ(::SendMessageW(Control("rbIPC"), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    Click("btnUpgrade");
    EXPECT_FALSE(UpgradeEnabled());
    ASSERT_TRUE(PumpUntil([&] { return UpgradeEnabled(); }));

    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].text, upgrade::kRestartQuestion);
    EXPECT_EQ(dialogs_.shown[0].kind, Dialogs::Kind::kQuestion);
    EXPECT_EQ(Position("pbUpload"), 100);
    EXPECT_EQ(Position("pbUpgrade"), 100);
    EXPECT_EQ(device_->Upload(), Pattern(3 * 32768 + 5));
    ASSERT_TRUE(device_->WaitAllClosed());
    EXPECT_EQ(Received(device_->Events(), protocol::CMD_REBOOT), ok);
    // The DSP target went on the wire.
    for (const sim::Event& event : device_->Events()) {
      if (event.kind == sim::Event::Kind::kMessage &&
          event.header.Code == protocol::CMD_UPGRADE_REQUEST) {
        const protocol::UpgradeRequestPayload dsp = protocol::EncodeUpgradeRequest(
            {event.payload[0], event.payload[1], event.payload[2], event.payload[3]},
            protocol::TARGET_DSP);
        EXPECT_EQ(event.payload, std::vector<std::uint8_t>(dsp.begin(), dsp.end()));
      }
    }
    form_.reset();
  }
}

TEST_F(Win32WindowTest, ARefusedRequestIsShownAndUpgradeComesBackOnlyAfterItsBox) {
  Start({.faults = {{sim::Step::kUpgradeRequest, sim::Fault::Refuse(7)}}});
  ASSERT_NO_FATAL_FAILURE(Open());
  PointAt(*device_);
  const TempFile file(Pattern(1000));
  SetText("edtImagePath", PathText(file.Path()));
  bool enabledWhileOpen = true;
  dialogs_.whileOpen = [&] { enabledWhileOpen = UpgradeEnabled(); };
  Click("btnUpgrade");
  ASSERT_TRUE(PumpUntil([&] { return UpgradeEnabled(); }));
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].text, std::string(upgrade::kRequestFailed) + "\n127.0.0.1:" +
                                        device_->PortText() + "：设备拒绝，代码 0x7");
  EXPECT_EQ(dialogs_.shown[0].kind, Dialogs::Kind::kInform);
  EXPECT_FALSE(enabledWhileOpen);
  EXPECT_TRUE(device_->WaitAllClosed());
}

TEST_F(Win32WindowTest, RefusedBeforeAnyRun) {
  // A user name too long for the wire, and a thread that cannot start: each says so and leaves
  // the button usable; no connection is made.
  Start();
  int started = 0;
  bool failStart = false;
  Open({.startThread = [&](std::function<void()> body) {
    if (failStart)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    ++started;
    std::thread(std::move(body)).detach();
  }});
  PointAt(*device_);
  const TempFile file(Pattern(10));
  SetText("edtImagePath", PathText(file.Path()));
  SetText("edtUsr", std::string(16, 'u'));
  Click("btnUpgrade");
  SetText("edtUsr", "admin");
  failStart = true;
  Click("btnUpgrade");
  ASSERT_EQ(dialogs_.shown.size(), 2u);
  EXPECT_EQ(dialogs_.shown[0].text, ui::kUserNameTooLong);
  EXPECT_EQ(dialogs_.shown[1].text, ui::kWorkerNotStarted);
  EXPECT_TRUE(UpgradeEnabled());
  EXPECT_EQ(started, 0);
  EXPECT_EQ(device_->ConnectionsOpened(), 0);
}

TEST_F(Win32WindowTest, ClosingDuringARunEndsTheProgramAtOnce) {
  // The program's own loop (RunProgram), closed while its run waits on a device that no longer
  // answers: the loop ends at once with 0, and the run, when it gives up later, touches nothing.
  Start({.faults = {{sim::Step::kUpgradeStart, sim::Fault::Silent()}}});
  const TempFile file(Pattern(100000));
  bool closedDuringRun = false;
  const auto started = std::chrono::steady_clock::now();
  const int code = ui::win32::RunProgram(
      ::GetModuleHandleW(nullptr), {.dialogs = &dialogs_, .show = false}, [&](TfmUpgrade& form) {
        form.host()->setClientLimits(testing_support::kImpatientLimits);
        ::SendMessageW(form.Control("edtIP"), WM_SETTEXT, 0,
                       reinterpret_cast<LPARAM>(L"127.0.0.1"));
        ::SendMessageW(form.Control("edtPort"), WM_SETTEXT, 0,
                       reinterpret_cast<LPARAM>(Widen(device_->PortText()).c_str()));
        ::SendMessageW(form.Control("edtImagePath"), WM_SETTEXT, 0,
                       reinterpret_cast<LPARAM>(Widen(PathText(file.Path())).c_str()));
        ::SendMessageW(form.Control("btnUpgrade"), BM_CLICK, 0, 0);
        ASSERT_TRUE(device_->WaitUntil([](const std::vector<sim::Event>& events) {
          return Received(events, protocol::CMD_UPGRADE_START);
        }));
        closedDuringRun = ::IsWindowEnabled(form.Control("btnUpgrade")) == FALSE;
        ::PostMessageW(form.Handle(), WM_CLOSE, 0, 0);
      });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(closedDuringRun);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The run gives up on the silent device after its short limit and reports a failure to a
  // window that has gone: no box appears.
  ASSERT_TRUE(device_->WaitAllClosed());
  // The failure is told as the run's connection closes; a box for it would be asked for at
  // once. 300 ms of watching is ample for that, under Wine as well.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(dialogs_.shown.empty());
}

TEST_F(Win32WindowTest, SocketLibraryFailurePostsAQuitAndStillMakesTheWindow) {
  ASSERT_NO_FATAL_FAILURE(Open({.startNetworking = [] { return false; }}));
  EXPECT_TRUE(::IsWindow(form_->Handle()));
  MSG message;
  bool quit = false;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      quit = true;
    } else {
      ::DispatchMessageW(&message);
    }
  }
  EXPECT_TRUE(quit);
  EXPECT_TRUE(dialogs_.shown.empty());
}

}  // namespace
