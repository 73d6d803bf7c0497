// The Win32 batch window, created hidden on Wine's desktop and driven through its own messages:
// the system menu's command that opens it, its layout at every size, the keys a technician
// uses, and whole batches against simulated devices on 127.0.0.x.
#include <windows.h>
// After windows.h.
#include <commctrl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "history/history.h"
#include "sim/fleet.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"
#include "tests/ui/win32/win32_test_support.h"
#include "ui/common/batch_host.h"
#include "ui/common/export_file.h"
#include "ui/win32/MainForm.h"
#include "ui/win32/batch_layout.h"
#include "ui/win32/batch_window.h"
#include "ui/win32/win32_layout.h"
#include "ui/win32/win32_text.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Bytes;
using testing_support::PathText;
using testing_support::Pattern;
using testing_support::PumpUntil;
using testing_support::ReadFile;
using testing_support::ScriptedDialogs;
using testing_support::TempFile;
using testing_support::Text;
using testing_support::WriteFile;
using ui::win32::BatchWindow;
using ui::win32::Narrow;
using ui::win32::Widen;

ui::Rect RectIn(HWND hwnd, HWND parent) {
  RECT rect;
  ::GetWindowRect(hwnd, &rect);
  ::MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rect), 2);
  return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}

class Win32BatchWindowTest : public testing_support::FleetTest {
 protected:
  void SetUp() override { ui::win32::InitCommonControls(); }

  void Open(const ui::win32::BatchStart& start = {}) {
    window_ = BatchWindow::Create(::GetModuleHandleW(nullptr),
                                  {.dialogs = &dialogs_, .show = false}, start);
    ASSERT_NE(window_, nullptr);
    Limit(*window_->host());
  }
  static void Limit(ui::BatchHost& host) {
    host.setClientLimits(testing_support::kTestLimits);
    host.setBackOff(10ms);
  }
  // Devices on 127.0.0.1 to 127.0.0.N, one script each.
  // The main window, hidden, answering from the same script.
  std::unique_ptr<ui::win32::TfmUpgrade> OpenMain() {
    return ui::win32::TfmUpgrade::Create(
        ::GetModuleHandleW(nullptr), {.dialogs = &dialogs_, .quitOnDestroy = false, .show = false});
  }
  void Click(const char* name) { ::SendMessageW(Control(name), BM_CLICK, 0, 0); }
  bool Enabled(const char* name) const { return ::IsWindowEnabled(Control(name)) != FALSE; }
  // The state column of every row.
  std::vector<std::string> States() const {
    std::vector<std::string> states;
    for (int row = 0; row < Rows(); ++row)
      states.push_back(Cell(row, static_cast<int>(ui::BatchColumn::kState)));
    return states;
  }

  HWND Control(const char* name) const { return window_->Control(name); }
  int Rows() const {
    return static_cast<int>(::SendMessageW(Control("lvDevices"), LVM_GETITEMCOUNT, 0, 0));
  }
  int Selected() const {
    return static_cast<int>(::SendMessageW(Control("lvDevices"), LVM_GETSELECTEDCOUNT, 0, 0));
  }
  std::string Cell(int row, int column) const {
    wchar_t text[256] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 256;
    ::SendMessageW(Control("lvDevices"), LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                   reinterpret_cast<LPARAM>(&item));
    return Narrow(text);
  }
  // A key pressed in the list view, with Ctrl held or not.
  void KeyInList(WPARAM key, bool control = false) {
    BYTE keys[256] = {};
    ::GetKeyboardState(keys);
    keys[VK_CONTROL] = control ? 0x80 : 0;
    ::SetKeyboardState(keys);
    ::SendMessageW(Control("lvDevices"), WM_KEYDOWN, key, 0);
    keys[VK_CONTROL] = 0;
    ::SetKeyboardState(keys);
  }

  ScriptedDialogs dialogs_;
  std::unique_ptr<BatchWindow> window_;
};

TEST_F(Win32BatchWindowTest, TheMainWindowsSystemMenuOpensIt) {
  auto form = OpenMain();
  ASSERT_NE(form, nullptr);
  HMENU menu = ::GetSystemMenu(form->Handle(), FALSE);
  wchar_t item[64] = {};
  ASSERT_GT(::GetMenuStringW(menu, ui::win32::kBatchCommand, item, 64, MF_BYCOMMAND), 0);
  EXPECT_EQ(Narrow(item), "批量升级…");
  EXPECT_EQ(form->batch(), nullptr);

  ::SendMessageW(form->Handle(), WM_SYSCOMMAND, ui::win32::kBatchCommand, 0);
  ASSERT_NE(form->batch(), nullptr);
  HWND batch = form->batch()->Handle();
  EXPECT_EQ(Text(batch), "批量升级");
  // The main window's own run watches its device's return only when asked: a check item, off.
  ASSERT_GT(::GetMenuStringW(menu, ui::win32::kVerifyReturnCommand, item, 64, MF_BYCOMMAND), 0);
  EXPECT_EQ(Narrow(item), "重启后确认设备恢复");
  EXPECT_EQ(::GetMenuState(menu, ui::win32::kVerifyReturnCommand, MF_BYCOMMAND) & MF_CHECKED, 0u);
  ::SendMessageW(form->Handle(), WM_SYSCOMMAND, ui::win32::kVerifyReturnCommand, 0);
  EXPECT_EQ(::GetMenuState(menu, ui::win32::kVerifyReturnCommand, MF_BYCOMMAND) & MF_CHECKED,
            static_cast<UINT>(MF_CHECKED));
  // A second time brings the same window back.
  ::SendMessageW(form->Handle(), WM_SYSCOMMAND, ui::win32::kBatchCommand, 0);
  EXPECT_EQ(form->batch()->Handle(), batch);
  // Closed, the main window lets go of it; the main window stays.
  ::SendMessageW(batch, WM_CLOSE, 0, 0);
  EXPECT_FALSE(::IsWindow(batch));
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
  EXPECT_EQ(form->batch(), nullptr);
  EXPECT_TRUE(::IsWindow(form->Handle()));
}

TEST_F(Win32BatchWindowTest, LayoutScalesAndFollowsTheWindowsSize) {
  ASSERT_NO_FATAL_FAILURE(Open());
  HWND window = window_->Handle();
  const LONG style = ::GetWindowLongW(window, GWL_STYLE);
  EXPECT_TRUE(style & WS_THICKFRAME);
  EXPECT_TRUE(style & WS_MAXIMIZEBOX);
  EXPECT_EQ(window_->scale(), ui::ScaleFactor(window_->textHeight()));

  // The smallest size the user can drag it to is the design's, scaled.
  MINMAXINFO limits{};
  ::SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  const ui::Size minimum = ui::Scaled(ui::win32::kBatchClientSize, window_->scale());
  const ui::Size outer = ui::win32::OuterSize(window, minimum, ui::win32::WindowDpi(window));
  EXPECT_EQ(limits.ptMinTrackSize.x, outer.width);
  EXPECT_EQ(limits.ptMinTrackSize.y, outer.height);

  for (const ui::Size client : {minimum, ui::Size{minimum.width + 300, minimum.height + 200}}) {
    ui::win32::PlaceWindow(window, {0, 0}, client, ui::win32::WindowDpi(window));
    for (const ui::win32::BatchControl& control : ui::win32::BatchLayout()) {
      SCOPED_TRACE(std::string(control.name));
      HWND hwnd = Control(std::string(control.name).c_str());
      ASSERT_NE(hwnd, nullptr);
      EXPECT_EQ(RectIn(hwnd, window), ui::win32::PlaceInClient(control, window_->scale(), client));
      if (control.kind != ui::win32::BatchKind::kUpDown) {
        EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageW(hwnd, WM_GETFONT, 0, 0)), window_->font());
      }
    }
  }
  // Grown, the table takes the room and Start keeps to the corner.
  const ui::Rect list = RectIn(Control("lvDevices"), window);
  const ui::Rect start = RectIn(Control("btnStart"), window);
  RECT client;
  ::GetClientRect(window, &client);
  EXPECT_EQ(list.width,
            client.right - 2 * ui::Scaled(ui::Rect{0, 0, 12, 0}, window_->scale()).width);
  EXPECT_EQ(client.right - (start.left + start.width),
            ui::Scaled(ui::Rect{0, 0, 12, 0}, window_->scale()).width);
  EXPECT_EQ(Text(Control("btnStart")), "开始");
  EXPECT_EQ(::GetWindowLongW(Control("lvDevices"), GWL_STYLE) & LVS_OWNERDATA, LVS_OWNERDATA);
}

TEST_F(Win32BatchWindowTest, TheFirstPlaceIsInsideTheMonitorsWorkArea) {
  ASSERT_NO_FATAL_FAILURE(Open({.addresses = {"127.0.0.1-20"}}));
  HWND window = window_->Handle();
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ASSERT_TRUE(::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor));
  RECT place;
  ::GetWindowRect(window, &place);
  EXPECT_GE(place.left, monitor.rcWork.left);
  EXPECT_GE(place.top, monitor.rcWork.top);
  EXPECT_LE(place.right, monitor.rcWork.right);
  EXPECT_LE(place.bottom, monitor.rcWork.bottom);
  EXPECT_EQ(Text(Control("lblTotals")), "共 20 台（IPC 20）");
}

TEST_F(Win32BatchWindowTest, TabVisitsTheFieldsInOrderAndEnterPressesTheRightButton) {
  ASSERT_NO_FATAL_FAILURE(Open());
  HWND window = window_->Handle();
  std::vector<std::string> visited;
  HWND focus = Control("edtImagePath");
  // Retry, restart and export wait for a batch's end, the return check for restarts; Tab
  // passes them by until then.
  for (int i = 0; i < 27; ++i) {
    for (const auto& control : ui::win32::BatchLayout())
      if (Control(std::string(control.name).c_str()) == focus) visited.emplace_back(control.name);
    focus = ::GetNextDlgTabItem(window, focus, FALSE);
  }
  EXPECT_EQ(visited,
            (std::vector<std::string>{
                "edtImagePath",    "btnPath",        "edtPort",      "edtUsr",      "edtPwd",
                "rbIPC",           "edtAddress",     "btnAdd",       "btnImport",   "btnRemove",
                "btnSetIpc",       "btnSetDsp",      "btnSetPort",   "edtParallel", "edtRetries",
                "chkSkipUpgraded", "chkRestart",     "edtMaxRate",   "edtCanary",   "edtHaltCount",
                "edtHaltPercent",  "edtWindowStart", "edtWindowEnd", "lvDevices",   "btnStart",
                "btnHistory",      "edtImagePath"}));
  EXPECT_FALSE(Enabled("chkVerifyReturn"));
  EXPECT_FALSE(Enabled("edtReturnWatch"));
  Click("chkRestart");
  EXPECT_TRUE(Enabled("chkVerifyReturn"));
  EXPECT_TRUE(Enabled("edtReturnWatch"));
  EXPECT_EQ(Text(Control("edtReturnWatch")), "300");
  EXPECT_EQ(::SendMessageW(Control("chkVerifyReturn"), BM_GETCHECK, 0, 0), BST_CHECKED);

  const auto defaultButton = [&](const char* focused) {
    ::SetFocus(Control(focused));
    const LRESULT answer = ::SendMessageW(window, DM_GETDEFID, 0, 0);
    EXPECT_EQ(HIWORD(answer), DC_HASDEFID);
    return ::GetDlgItem(window, LOWORD(answer));
  };
  ::ShowWindow(window, SW_SHOW);
  EXPECT_EQ(defaultButton("lvDevices"), Control("btnStart"));
  EXPECT_EQ(defaultButton("edtPort"), Control("btnStart"));
  EXPECT_EQ(defaultButton("edtAddress"), Control("btnAdd"));
  EXPECT_EQ(defaultButton("btnImport"), Control("btnImport"));
}

TEST_F(Win32BatchWindowTest, DeleteAndCtrlAInTheTable) {
  ASSERT_NO_FATAL_FAILURE(Open({.addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3"}}));
  ASSERT_EQ(Rows(), 3);
  EXPECT_EQ(Cell(1, 0), "127.0.0.2");
  ListView_SetItemState(Control("lvDevices"), 1, LVIS_SELECTED, LVIS_SELECTED);
  KeyInList(VK_DELETE);
  ASSERT_EQ(Rows(), 2);
  EXPECT_EQ(Cell(1, 0), "127.0.0.3");
  KeyInList('A', true);
  EXPECT_EQ(Selected(), 2);
  KeyInList(VK_DELETE);
  EXPECT_EQ(Rows(), 0);
}

// The defaults reach only the rows added after them; 设为 DSP and 端口… change the selected rows.
TEST_F(Win32BatchWindowTest, EachRowKeepsItsOwnPortAndTargetAndTheButtonsChangeTheSelected) {
  ASSERT_NO_FATAL_FAILURE(Open({.addresses = {"127.0.0.1-3"}}));
  ::SetWindowTextW(Control("edtPort"), L"6259");
  Click("rbDSP");
  EXPECT_EQ(Cell(0, 1), "6258");
  EXPECT_EQ(Cell(0, 2), "IPC");
  ::SetWindowTextW(Control("edtAddress"), L"127.0.0.4");
  Click("btnAdd");
  ASSERT_EQ(Rows(), 4);
  EXPECT_EQ(Cell(3, 1), "6259");
  EXPECT_EQ(Cell(3, 2), "DSP");
  EXPECT_EQ(Text(Control("lblTotals")), "共 4 台（IPC 3，DSP 1）");

  ListView_SetItemState(Control("lvDevices"), 0, LVIS_SELECTED, LVIS_SELECTED);
  Click("btnSetDsp");
  dialogs_.nextText = L"7000";
  Click("btnSetPort");
  ASSERT_EQ(dialogs_.asked.size(), 1u);
  EXPECT_EQ(dialogs_.asked[0].first, ui::PortQuestion(1));
  EXPECT_EQ(dialogs_.asked[0].second, "6258");
  EXPECT_EQ(Cell(0, 1), "7000");
  EXPECT_EQ(Cell(0, 2), "DSP");
  EXPECT_EQ(Cell(1, 1), "6258");
  EXPECT_EQ(Cell(1, 2), "IPC");
  EXPECT_EQ(Text(Control("lblTotals")), "共 4 台（IPC 2，DSP 2）");
  // 127.0.0.1 on 7000 is listed: a second row there is refused in a box, naming it.
  ::SetWindowTextW(Control("edtAddress"), L"127.0.0.1");
  Click("btnAdd");
  ListView_SetItemState(Control("lvDevices"), -1, 0, LVIS_SELECTED);
  ListView_SetItemState(Control("lvDevices"), 4, LVIS_SELECTED, LVIS_SELECTED);
  dialogs_.nextText = L"7000";
  Click("btnSetPort");
  ASSERT_FALSE(dialogs_.shown.empty());
  EXPECT_EQ(dialogs_.shown.back().text, std::string(ui::kDeviceListedTwice) + "127.0.0.1:7000");
  EXPECT_EQ(Cell(4, 1), "6259");
}

TEST_F(Win32BatchWindowTest, SeveralAddressesInTheMainWindowOpenTheBatchWindowFilled) {
  // A range in the IP field and 升级: the batch window with those devices and the form's
  // values, nothing started. A wrong range is said in a box and opens nothing.
  auto form = OpenMain();
  ASSERT_NE(form, nullptr);
  const TempFile file(Pattern(1000));
  const auto set = [&](const char* name, const std::string& text) {
    ::SetWindowTextW(form->Control(name), Widen(text).c_str());
  };
  set("edtImagePath", PathText(file.Path()));
  set("edtPort", "7001");
  set("edtUsr", "root");
  ::SendMessageW(form->Control("rbDSP"), BM_CLICK, 0, 0);
  set("edtIP", "127.0.0.300-301");
  ::SendMessageW(form->Control("btnUpgrade"), BM_CLICK, 0, 0);
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].text, std::string(ui::kAddressInvalid) +
                                        "不是地址，也不是 127.0.0.10-20 或 "
                                        "127.0.0.10-127.0.0.20 这样的范围：127.0.0.300-301");
  EXPECT_EQ(form->batch(), nullptr);

  set("edtIP", "127.0.0.10-12, 127.0.0.20");
  ::SendMessageW(form->Control("btnUpgrade"), BM_CLICK, 0, 0);
  ASSERT_NE(form->batch(), nullptr);
  BatchWindow& batch = *form->batch();
  EXPECT_EQ(Text(batch.Control("edtImagePath")), PathText(file.Path()));
  EXPECT_EQ(Text(batch.Control("edtPort")), "7001");
  EXPECT_EQ(Text(batch.Control("edtUsr")), "root");
  EXPECT_EQ(::SendMessageW(batch.Control("rbDSP"), BM_GETCHECK, 0, 0), BST_CHECKED);
  const std::vector<ui::BatchRow>& rows = batch.host()->Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].device.address, "127.0.0.10");
  EXPECT_EQ(rows[3].device.address, "127.0.0.20");
  EXPECT_FALSE(batch.host()->Running());
  // Enter starts it: Start is the default button, and it has the focus.
  const LRESULT answer = ::SendMessageW(batch.Handle(), DM_GETDEFID, 0, 0);
  EXPECT_EQ(::GetDlgItem(batch.Handle(), LOWORD(answer)), batch.Control("btnStart"));
  // The main window's own run is untouched.
  EXPECT_TRUE(::IsWindowEnabled(form->Control("btnUpgrade")));
}

TEST_F(Win32BatchWindowTest, AWholeBatchThenRetryTheFailedAndExport) {
  // Four devices, the third refuses every login. Start: three upgraded, one failed with the
  // login step's message, and the totals say so; then retry runs only the failed one, and the
  // report goes out as CSV for spreadsheets.
  std::vector<sim::Script> scripts(4);
  scripts[2].faults[sim::Step::kLogin] = sim::Fault::Refuse(0x4001, 0);
  ASSERT_NO_FATAL_FAILURE(StartFleet(std::move(scripts)));
  const TempFile file(Pattern(3 * 32768 + 17), u8"批量固件.bin");
  ASSERT_NO_FATAL_FAILURE(Open({.imagePath = PathText(file.Path()), .port = fleet_->PortText()}));

  // A bad device list adds nothing and names its line; a good one adds its devices.
  const TempFile bad(Bytes("address\n127.0.0.1\n127.0.0.999\n"), u8"坏.csv");
  dialogs_.nextFile = Widen(PathText(bad.Path()));
  Click("btnImport");
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_NE(dialogs_.shown[0].text.find(" 第 3 行："), std::string::npos) << dialogs_.shown[0].text;
  EXPECT_EQ(Rows(), 0);
  const TempFile list(Bytes("address\n127.0.0.1\n127.0.0.2\n"), u8"设备.csv");
  dialogs_.nextFile = Widen(PathText(list.Path()));
  Click("btnImport");
  ::SetWindowTextW(Control("edtAddress"), L"127.0.0.3-4");
  Click("btnAdd");
  ASSERT_EQ(Rows(), 4);
  EXPECT_EQ(Text(Control("edtAddress")), "");
  // A device listed twice is refused.
  ::SetWindowTextW(Control("edtAddress"), L"127.0.0.2");
  Click("btnAdd");
  EXPECT_EQ(dialogs_.shown.back().text,
            std::string(ui::kDeviceListedTwice) + "127.0.0.2:" + fleet_->PortText());
  EXPECT_EQ(Rows(), 4);
  // The file's size and SHA-256 arrive from their worker.
  EXPECT_EQ(Text(Control("lblImageInfo")), "正在计算大小和SHA-256…");
  ASSERT_TRUE(PumpUntil([&] { return window_->host()->Image().info.has_value(); }));
  EXPECT_EQ(Text(Control("lblImageInfo")).rfind("0.1 MiB（98,321 字节）", 0), 0u)
      << Text(Control("lblImageInfo"));

  dialogs_.shown.clear();
  Click("btnStart");
  EXPECT_EQ(Text(Control("btnStart")), "停止");
  EXPECT_FALSE(Enabled("btnAdd"));
  EXPECT_FALSE(Enabled("edtImagePath"));
  ASSERT_TRUE(PumpUntil([&] { return !window_->host()->Running(); }));
  EXPECT_EQ(Text(Control("btnStart")), "开始");
  EXPECT_EQ(States(), (std::vector<std::string>{"已升级", "已升级", "失败", "已升级"}));
  // The login step's own message, then where and what happened.
  EXPECT_EQ(Cell(2, static_cast<int>(ui::BatchColumn::kMessage)).rfind(upgrade::kLoginFailed, 0),
            0u);
  EXPECT_EQ(Cell(0, static_cast<int>(ui::BatchColumn::kProgress)), "100%");
  EXPECT_EQ(Text(Control("lblTotals")).rfind("完成：已升级 3，失败 1，用时 ", 0), 0u)
      << Text(Control("lblTotals"));
  EXPECT_TRUE(dialogs_.shown.empty());
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(fleet_->Device(i).Upload().size(), i == 2 ? 0u : 3u * 32768 + 17) << i;
  EXPECT_TRUE(Enabled("btnRetryFailed"));
  EXPECT_TRUE(Enabled("btnExport"));

  const int before = fleet_->Device(0).ConnectionsOpened();
  Click("btnRetryFailed");
  ASSERT_TRUE(PumpUntil([&] { return !window_->host()->Running(); }));
  EXPECT_EQ(States(), (std::vector<std::string>{"已升级", "已升级", "失败", "已升级"}));
  EXPECT_EQ(fleet_->Device(0).ConnectionsOpened(), before);
  EXPECT_EQ(fleet_->Device(2).ConnectionsOpened(), 2);

  const std::filesystem::path report = file.Path().parent_path() / u8"报告.csv";
  dialogs_.nextSave = ui::win32::Dialogs::Chosen{Widen(PathText(report)), 0};
  Click("btnExport");
  // Offered as the image's name and the day, CSV.
  EXPECT_EQ(Narrow(dialogs_.lastSeen.back()), window_->host()->ExportName());
  EXPECT_NE(Text(Control("lblTotals")).find(ui::ExportedText(PathText(report))), std::string::npos)
      << Text(Control("lblTotals"));
  const std::string csv = ReadFile(report);
  // A file that is there is replaced only when the window's own question says so (the save
  // dialog asks nothing): 取消 leaves it as it was.
  WriteFile(report, "kept");
  dialogs_.shown.clear();
  dialogs_.answers.push_back(false);
  Click("btnExport");
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].text, ui::ReplaceQuestion(PathText(report)));
  EXPECT_EQ(dialogs_.shown[0].buttons, (std::vector<std::string>{std::string(ui::kReplaceButton),
                                                                 std::string(ui::kCancelButton)}));
  EXPECT_EQ(ReadFile(report), "kept");
  std::filesystem::remove(report);
  EXPECT_EQ(csv.rfind("\xEF\xBB\xBF", 0), 0u);  // a byte-order mark, so that Chinese shows
  // Each device's state from the history: the refused one failed in both batches.
  EXPECT_NE(csv.find("\r\n127.0.0.3," + fleet_->PortText() + ",ipc,failed,"), std::string::npos)
      << csv;

  // A refusal is said in a box, with why: here the history itself. It is the only box: no
  // question of replacing the history comes first.
  const std::string historyPath = PathText(history::DefaultFile());
  dialogs_.shown.clear();
  dialogs_.nextSave = ui::win32::Dialogs::Chosen{Widen(historyPath), 0};
  Click("btnExport");
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].text,
            std::string(ui::kReportNotWritable) + historyPath + "（是升级记录本身）");
}

TEST_F(Win32BatchWindowTest, StopAndCloseDuringABatchAndTheProgramEndsWithZero) {
  // Slow devices keep the uploads going. Stop ends them as interrupted; then, in the program
  // opened for a batch (as --devices FILE --report FILE IMAGE opens it), closing while devices
  // are in work asks first, naming them; Cancel keeps the window, OK writes the report from
  // what is known, and the program ends with 0.
  std::vector<sim::Script> scripts(3);
  for (sim::Script& script : scripts) script.rate_bytes_per_s = 64 * 1024;
  ASSERT_NO_FATAL_FAILURE(StartFleet(std::move(scripts)));
  const TempFile file(Pattern(4 * 1024 * 1024));
  const std::string port = fleet_->PortText();
  const TempFile list(Bytes("address,port\n127.0.0.1," + port + "\n127.0.0.2," + port +
                            "\n127.0.0.3," + port + "\n"),
                      "devices.csv");
  const std::filesystem::path report = file.Path().parent_path() / "report.json";

  ASSERT_NO_FATAL_FAILURE(
      Open({.imagePath = PathText(file.Path()), .devicesFile = PathText(list.Path())}));
  ASSERT_EQ(Rows(), 3);
  Click("btnStart");
  ASSERT_TRUE(PumpUntil([&] { return window_->host()->InWork() == 3; }));
  Click("btnStart");  // 停止
  EXPECT_FALSE(Enabled("btnStart"));
  ASSERT_TRUE(PumpUntil([&] { return !window_->host()->Running(); }));
  EXPECT_EQ(States(), (std::vector<std::string>{"已中断", "已中断", "已中断"}));
  EXPECT_TRUE(Enabled("btnStart"));
  window_.reset();

  bool askedFirst = false;
  const int code = ui::win32::RunBatchProgram(
      ::GetModuleHandleW(nullptr), {.dialogs = &dialogs_, .show = false},
      {.imagePath = PathText(file.Path()),
       .devicesFile = PathText(list.Path()),
       .reportFile = PathText(report)},
      [&](BatchWindow& window) {
        Limit(*window.host());
        ::SendMessageW(window.Control("btnStart"), BM_CLICK, 0, 0);
        ASSERT_TRUE(PumpUntil([&] { return window.host()->InWork() == 3; }));
        dialogs_.shown.clear();
        dialogs_.answers = {false, true};
        ::SendMessageW(window.Handle(), WM_CLOSE, 0, 0);
        askedFirst = ::IsWindow(window.Handle()) != FALSE;
        ::PostMessageW(window.Handle(), WM_CLOSE, 0, 0);
      });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(askedFirst);
  ASSERT_EQ(dialogs_.shown.size(), 2u);
  EXPECT_EQ(dialogs_.shown[0].text, ui::CloseQuestion(3));
  EXPECT_EQ(dialogs_.shown[0].kind, ui::win32::Dialogs::Kind::kQuestion);
  const std::string json = ReadFile(report);
  std::filesystem::remove(report);
  EXPECT_NE(json.find("\"interrupted\""), std::string::npos) << json;
  for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
    EXPECT_NE(json.find(address), std::string::npos) << address;
}

TEST_F(Win32BatchWindowTest, TheRolloutsFieldsReachTheHostAndTheCanaryAsksWithItsButtons) {
  std::vector<sim::Script> scripts(3);
  scripts[2].faults[sim::Step::kLogin] = sim::Fault::Refuse(0x4001, 0);
  ASSERT_NO_FATAL_FAILURE(StartFleet(std::move(scripts)));
  const TempFile file(Pattern(40000));
  ASSERT_NO_FATAL_FAILURE(Open({.imagePath = PathText(file.Path()),
                                .port = fleet_->PortText(),
                                .addresses = {"127.0.0.1-3"}}));
  // A value the core cannot take is refused at the start, naming its field.
  ::SetWindowTextW(Control("edtWindowStart"), L"22:00");
  Click("btnStart");
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].text, ui::kWindowHalf);
  EXPECT_FALSE(window_->host()->Running());
  ::SetWindowTextW(Control("edtWindowStart"), L"");

  // A canary of one and a limit of one failure: the question, with the canary's row on
  // screen, 继续 the default; then the third device fails and the halt is said once.
  ::SetWindowTextW(Control("edtCanary"), L"1");
  ::SetWindowTextW(Control("edtHaltCount"), L"1");
  ::SetWindowTextW(Control("edtMaxRate"), L"100");
  dialogs_.shown.clear();
  std::vector<std::string> statesAtQuestion;
  dialogs_.whileOpen = [&] {
    if (dialogs_.shown.back().buttons.size() == 2) statesAtQuestion = States();
  };
  Click("btnStart");
  ASSERT_TRUE(PumpUntil([&] { return !window_->host()->Running(); }));
  ASSERT_EQ(dialogs_.shown.size(), 2u);
  EXPECT_EQ(dialogs_.shown[0].text, ui::CanaryQuestion(1, 2));
  EXPECT_EQ(dialogs_.shown[0].buttons, (std::vector<std::string>{"继续", "停止"}));
  EXPECT_EQ(statesAtQuestion, (std::vector<std::string>{"已升级", "等待", "等待"}));
  EXPECT_EQ(dialogs_.shown[1].text, "已停止：3 台中 1 台失败，达到上限 1");
  EXPECT_EQ(States(), (std::vector<std::string>{"已升级", "已升级", "失败"}));
  EXPECT_NE(Text(Control("lblTotals")).find(dialogs_.shown[1].text), std::string::npos);
}

TEST_F(Win32BatchWindowTest, ClosingDuringTheCanarysQuestionEndsTheBatchAndTheWindow) {
  ASSERT_NO_FATAL_FAILURE(StartFleet(std::vector<sim::Script>(3)));
  const TempFile file(Pattern(40000));
  const std::filesystem::path report = file.Path().parent_path() / "canary-report.json";
  ASSERT_NO_FATAL_FAILURE(Open({.imagePath = PathText(file.Path()),
                                .port = fleet_->PortText(),
                                .addresses = {"127.0.0.1-3"},
                                .reportFile = PathText(report)}));
  ::SetWindowTextW(Control("edtCanary"), L"1");
  HWND window = window_->Handle();
  bool closing = false;
  // While the question is open the window is closed: the second interrupt at once, with no
  // question of its own (no device is in work then).
  dialogs_.whileOpen = [&] {
    if (closing) return;
    closing = true;
    ::SendMessageW(window, WM_CLOSE, 0, 0);
  };
  dialogs_.answers = {true};
  Click("btnStart");
  ASSERT_TRUE(PumpUntil([&] { return window_->Handle() == nullptr; }));
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].text, ui::CanaryQuestion(1, 2));
  const std::string json = ReadFile(report);
  std::filesystem::remove(report);
  EXPECT_NE(json.find("\"not-started\""), std::string::npos) << json;
  // No device may be started after the window closed: a worker that took the close for a yes
  // would connect to the next device at once, on loopback. 300 ms of watching covers that
  // many times over, under Wine as well.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fleet_->Device(1).ConnectionsOpened(), 0);
  EXPECT_EQ(fleet_->Device(2).ConnectionsOpened(), 0);
}

TEST_F(Win32BatchWindowTest, RestartTheseDevicesTheDefaultAfterFailuresAndTheKeyboard) {
  // The second device refuses the login. A batch without restarts leaves two upgraded and not
  // restarted; Enter then retries the failed one, and pressing 重试失败的设备 from the keyboard
  // leaves the focus on 停止, where Tab still works; 重启这些设备 restarts exactly the two.
  std::vector<sim::Script> scripts(3);
  scripts[1].faults[sim::Step::kLogin] = sim::Fault::Refuse(0x4001, 0);
  ASSERT_NO_FATAL_FAILURE(StartFleet(std::move(scripts)));
  const TempFile file(Pattern(40000));
  ASSERT_NO_FATAL_FAILURE(Open({.imagePath = PathText(file.Path()),
                                .port = fleet_->PortText(),
                                .addresses = {"127.0.0.1-3"}}));
  HWND window = window_->Handle();
  ::ShowWindow(window, SW_SHOW);
  ::SetForegroundWindow(window);
  EXPECT_FALSE(Enabled("btnRestartRows"));
  ::SetFocus(Control("btnStart"));
  Click("btnStart");
  ASSERT_TRUE(PumpUntil([&] { return !window_->host()->Running(); }));
  EXPECT_EQ(States(), (std::vector<std::string>{"已升级", "失败", "已升级"}));
  EXPECT_NE(Text(Control("lblTotals")).find(ui::NotRestartedText(2)), std::string::npos)
      << Text(Control("lblTotals"));
  EXPECT_EQ(::GetFocus(), Control("btnRetryFailed"));
  // The failed row is drawn on its own colour; the others as the table draws them.
  for (const DWORD_PTR row : {0, 1}) {
    NMLVCUSTOMDRAW draw{};
    draw.nmcd.hdr = {Control("lvDevices"),
                     static_cast<UINT_PTR>(::GetDlgCtrlID(Control("lvDevices"))),
                     static_cast<UINT>(NM_CUSTOMDRAW)};
    draw.nmcd.dwDrawStage = CDDS_ITEMPREPAINT;
    draw.nmcd.dwItemSpec = row;
    const LRESULT drawn =
        ::SendMessageW(window, WM_NOTIFY, draw.nmcd.hdr.idFrom, reinterpret_cast<LPARAM>(&draw));
    EXPECT_EQ(drawn, row == 1 ? CDRF_NEWFONT : CDRF_DODEFAULT) << row;
    if (row == 1) {
      EXPECT_EQ(draw.clrTextBk, RGB(ui::kFailedRowBackground.red, ui::kFailedRowBackground.green,
                                    ui::kFailedRowBackground.blue));
    }
  }
  ::SetFocus(Control("lvDevices"));
  const LRESULT answer = ::SendMessageW(window, DM_GETDEFID, 0, 0);
  EXPECT_EQ(::GetDlgItem(window, LOWORD(answer)), Control("btnRetryFailed"));

  // 重试失败的设备 pressed with the focus on it: the focus goes to 停止, not nowhere.
  ::SetFocus(Control("btnRetryFailed"));
  Click("btnRetryFailed");
  EXPECT_TRUE(window_->host()->Running());
  EXPECT_EQ(::GetFocus(), Control("btnStart"));
  EXPECT_NE(::GetNextDlgTabItem(window, ::GetFocus(), FALSE), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return !window_->host()->Running(); }));
  EXPECT_EQ(::GetFocus(), Control("btnRetryFailed"));

  ASSERT_TRUE(Enabled("btnRestartRows"));
  ASSERT_TRUE(Enabled("chkVerifyReturn"));
  Click("chkVerifyReturn");  // the simulated device does not go away
  const int refused = fleet_->Device(1).ConnectionsOpened();
  Click("btnRestartRows");
  ASSERT_TRUE(PumpUntil([&] { return !window_->host()->Running(); }));
  EXPECT_EQ(States(), (std::vector<std::string>{"已重启", "失败", "已重启"}));
  EXPECT_EQ(fleet_->Device(1).ConnectionsOpened(), refused);
  for (const std::size_t i : {0u, 2u}) {
    const std::vector<std::uint32_t> codes = fleet_->Device(i).Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), protocol::CMD_REBOOT), 1) << i;
  }
  EXPECT_FALSE(Enabled("btnRestartRows"));
  EXPECT_TRUE(dialogs_.shown.empty());
}

TEST_F(Win32BatchWindowTest, EscapeDuringABatchAsksAsClosingDoes) {
  std::vector<sim::Script> scripts(2);
  for (sim::Script& script : scripts) script.rate_bytes_per_s = 64 * 1024;
  ASSERT_NO_FATAL_FAILURE(StartFleet(std::move(scripts)));
  const TempFile file(Pattern(4 * 1024 * 1024));
  ASSERT_NO_FATAL_FAILURE(Open({.imagePath = PathText(file.Path()),
                                .port = fleet_->PortText(),
                                .addresses = {"127.0.0.1-2"}}));
  HWND window = window_->Handle();
  ::ShowWindow(window, SW_SHOW);
  const auto escape = [&] {
    MSG key{::GetFocus(), WM_KEYDOWN, VK_ESCAPE, 0, 0, {}};
    return ui::win32::IsDialogKey(key, {window});
  };
  // Between batches Escape does nothing.
  ::SetFocus(Control("lvDevices"));
  EXPECT_TRUE(escape());
  EXPECT_TRUE(dialogs_.shown.empty());
  EXPECT_TRUE(::IsWindow(window));

  Click("btnStart");
  ASSERT_TRUE(PumpUntil([&] { return window_->host()->InWork() == 2; }));
  ::SetFocus(Control("lvDevices"));
  dialogs_.answers = {false};
  EXPECT_TRUE(escape());
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].text, ui::CloseQuestion(2));
  EXPECT_TRUE(window_->host()->Running());
  dialogs_.answers = {true};
  EXPECT_TRUE(escape());
  EXPECT_EQ(window_->Handle(), nullptr);
}

}  // namespace
