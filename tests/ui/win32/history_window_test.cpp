// The Win32 history window, created hidden on Wine's desktop and driven through its own
// messages: the main window's system menu and the batch window's button that open it, its
// layout within the work area, the keys, the filters and the rows they pick, Ctrl+C, the
// export, and the selected devices handed to the batch window, which upgrades them against
// simulated devices on 127.0.0.x; and the program opened with --history-window.
#include <windows.h>
// After windows.h.
#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/history_cli.h"
#include "history/history.h"
#include "sim/fleet.h"
#include "tests/support/files.h"
#include "tests/support/sample_history.h"
#include "tests/support/sim_fixture.h"
#include "tests/ui/win32/win32_test_support.h"
#include "ui/common/history_host.h"
#include "ui/win32/MainForm.h"
#include "ui/win32/batch_window.h"
#include "ui/win32/history_window.h"
#include "ui/win32/win32_layout.h"
#include "ui/win32/win32_text.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Attempt;
using testing_support::FourAttempts;
using testing_support::kShaA;
using testing_support::kShaB;
using testing_support::PathText;
using testing_support::PumpUntil;
using testing_support::ReadFile;
using testing_support::ScriptedDialogs;
using testing_support::TempFile;
using testing_support::TempFolder;
using testing_support::Text;
using testing_support::WriteHistory;
using ui::HistoryColumn;
using ui::win32::HistoryWindow;
using ui::win32::Narrow;
using ui::win32::Widen;

ui::Rect RectIn(HWND hwnd, HWND parent) {
  RECT rect;
  ::GetWindowRect(hwnd, &rect);
  ::MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rect), 2);
  return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}

class Win32HistoryWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::win32::InitCommonControls();
    file_ = folder_.Path() / "history.sqlite3";
  }

  void Write(const std::vector<history::Record>& records) {
    ASSERT_EQ(WriteHistory(file_, records), "");
  }
  // The window over the test's history, hidden, its first reading done.
  void Open() {
    window_ = HistoryWindow::Create(::GetModuleHandleW(nullptr),
                                    {.dialogs = &dialogs_, .show = false, .historyFile = file_});
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(Settled(*window_));
  }
  static bool Settled(HistoryWindow& window) {
    return PumpUntil([&] { return !window.host()->Reading() && !window.host()->Exporting(); });
  }
  // The main window, hidden, answering from the same script.
  std::unique_ptr<ui::win32::TfmUpgrade> OpenMain() {
    return ui::win32::TfmUpgrade::Create(
        ::GetModuleHandleW(nullptr), {.dialogs = &dialogs_, .quitOnDestroy = false, .show = false});
  }
  HWND Control(const char* name) const { return window_->Control(name); }
  void Click(const char* name) { ::SendMessageW(Control(name), BM_CLICK, 0, 0); }
  void Type(const char* name, const std::string& text) {
    ::SetWindowTextW(Control(name), Widen(text).c_str());
  }
  void Choose(ui::OutcomeChoice choice) {
    HWND outcome = Control("cmbOutcome");
    ::SendMessageW(outcome, CB_SETCURSEL, static_cast<WPARAM>(choice), 0);
    // What the list sends its parent when the user picks an item.
    ::SendMessageW(window_->Handle(), WM_COMMAND,
                   MAKEWPARAM(::GetDlgCtrlID(outcome), CBN_SELCHANGE),
                   reinterpret_cast<LPARAM>(outcome));
  }
  int Rows() const {
    return static_cast<int>(::SendMessageW(Control("lvRecords"), LVM_GETITEMCOUNT, 0, 0));
  }
  std::string Cell(int row, HistoryColumn column) const {
    wchar_t text[512] = {};
    LVITEMW item{};
    item.iSubItem = static_cast<int>(column);
    item.pszText = text;
    item.cchTextMax = 512;
    ::SendMessageW(Control("lvRecords"), LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                   reinterpret_cast<LPARAM>(&item));
    return Narrow(text);
  }
  // Each row as "DEVICE OUTCOME".
  std::vector<std::string> Shown() const {
    std::vector<std::string> rows;
    for (int row = 0; row < Rows(); ++row)
      rows.push_back(Cell(row, HistoryColumn::kDevice) + " " + Cell(row, HistoryColumn::kOutcome));
    return rows;
  }
  // A key pressed in the list view with Ctrl held.
  void CtrlKeyInList(WPARAM key) {
    BYTE keys[256] = {};
    ::GetKeyboardState(keys);
    keys[VK_CONTROL] = 0x80;
    ::SetKeyboardState(keys);
    ::SendMessageW(Control("lvRecords"), WM_KEYDOWN, key, 0);
    keys[VK_CONTROL] = 0;
    ::SetKeyboardState(keys);
  }
  static std::string Clipboard() {
    std::string text;
    if (!::OpenClipboard(nullptr)) return text;
    if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
      if (const auto* wide = static_cast<const wchar_t*>(::GlobalLock(data))) {
        text = Narrow(wide);
        ::GlobalUnlock(data);
      }
    }
    ::CloseClipboard();
    return text;
  }

  TempFolder folder_;
  std::filesystem::path file_;
  ScriptedDialogs dialogs_;
  std::unique_ptr<HistoryWindow> window_;
};

TEST_F(Win32HistoryWindowTest, TheMainWindowsSystemMenuAndTheBatchWindowsButtonOpenIt) {
  auto form = OpenMain();
  ASSERT_NE(form, nullptr);
  HMENU menu = ::GetSystemMenu(form->Handle(), FALSE);
  wchar_t item[64] = {};
  ASSERT_GT(::GetMenuStringW(menu, ui::win32::kHistoryCommand, item, 64, MF_BYCOMMAND), 0);
  EXPECT_EQ(Narrow(item), "升级记录…");
  EXPECT_EQ(form->history(), nullptr);

  ::SendMessageW(form->Handle(), WM_SYSCOMMAND, ui::win32::kHistoryCommand, 0);
  ASSERT_NE(form->history(), nullptr);
  HWND history = form->history()->Handle();
  EXPECT_EQ(Text(history), "升级记录");
  // Again: the same window to the front.
  ::SendMessageW(form->Handle(), WM_SYSCOMMAND, ui::win32::kHistoryCommand, 0);
  EXPECT_EQ(form->history()->Handle(), history);

  // The batch window's button, left of Start, shows the same one.
  form->OpenBatch(nullptr);
  ASSERT_NE(form->batch(), nullptr);
  HWND button = form->batch()->Control("btnHistory");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(Text(button), "升级记录…");
  const ui::Rect history_button = RectIn(button, form->batch()->Handle());
  EXPECT_LT(history_button.left + history_button.width,
            RectIn(form->batch()->Control("btnStart"), form->batch()->Handle()).left);
  ::SendMessageW(history, WM_CLOSE, 0, 0);
  EXPECT_FALSE(::IsWindow(history));
  ASSERT_TRUE(PumpUntil([&] { return form->history() == nullptr; }, 10s));
  ::SendMessageW(button, BM_CLICK, 0, 0);
  ASSERT_NE(form->history(), nullptr);
  EXPECT_NE(form->history()->Handle(), nullptr);
  EXPECT_TRUE(::IsWindow(form->Handle()));
}

TEST_F(Win32HistoryWindowTest, LayoutFitsTheWorkAreaAndFollowsTheWindowsSize) {
  ASSERT_NO_FATAL_FAILURE(Open());
  HWND window = window_->Handle();
  EXPECT_TRUE(::GetWindowLongW(window, GWL_STYLE) & WS_THICKFRAME);
  EXPECT_EQ(window_->scale(), ui::ScaleFactor(window_->textHeight()));
  EXPECT_EQ(::GetWindowLongW(Control("lvRecords"), GWL_STYLE) & LVS_OWNERDATA, LVS_OWNERDATA);

  // Its first size within the work area of its monitor.
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
  RECT outer;
  ::GetWindowRect(window, &outer);
  EXPECT_GE(outer.left, monitor.rcWork.left);
  EXPECT_GE(outer.top, monitor.rcWork.top);
  EXPECT_LE(outer.right, monitor.rcWork.right);
  EXPECT_LE(outer.bottom, monitor.rcWork.bottom);

  MINMAXINFO limits{};
  ::SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  const ui::Size minimum = ui::Scaled(ui::win32::kHistoryClientSize, window_->scale());
  const ui::Size least = ui::win32::OuterSize(window, minimum, ui::win32::WindowDpi(window));
  EXPECT_EQ(limits.ptMinTrackSize.x, least.width);
  EXPECT_EQ(limits.ptMinTrackSize.y, least.height);
  for (const ui::Size client : {minimum, ui::Size{minimum.width + 300, minimum.height + 200}}) {
    ui::win32::PlaceWindow(window, {0, 0}, client, ui::win32::WindowDpi(window));
    for (const ui::win32::HistoryControl& control : ui::win32::HistoryLayout()) {
      SCOPED_TRACE(std::string(control.name));
      HWND hwnd = Control(std::string(control.name).c_str());
      ASSERT_NE(hwnd, nullptr);
      const ui::Rect placed = ui::win32::PlaceHistoryControl(control, window_->scale(), client);
      if (control.kind == ui::win32::HistoryKind::kComboBox) {
        // A drop-down list is as high as its font makes it; its place is the table's.
        EXPECT_EQ(RectIn(hwnd, window).left, placed.left);
        EXPECT_EQ(RectIn(hwnd, window).top, placed.top);
      } else {
        EXPECT_EQ(RectIn(hwnd, window), placed);
      }
      EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageW(hwnd, WM_GETFONT, 0, 0)), window_->font());
    }
  }
  // The detail, last, takes what the table has beyond the other columns: no gap on the right.
  HWND list = Control("lvRecords");
  RECT inside;
  ::GetClientRect(list, &inside);
  int total = 0;
  for (int column = 0; column < ui::kHistoryColumnCount; ++column)
    total += static_cast<int>(::SendMessageW(list, LVM_GETCOLUMNWIDTH, column, 0));
  EXPECT_GE(total, inside.right);
  EXPECT_GE(::SendMessageW(list, LVM_GETCOLUMNWIDTH, ui::kHistoryColumnCount - 1, 0),
            ui::Scaled(ui::Rect{0, 0, 200, 0}, window_->scale()).width);
}

TEST_F(Win32HistoryWindowTest, TabVisitsEveryControlAndEnterQueries) {
  ASSERT_NO_FATAL_FAILURE(Open());
  HWND window = window_->Handle();
  std::vector<std::string> visited;
  HWND focus = Control("edtDevice");
  for (int i = 0; i < 13; ++i) {
    for (const auto& control : ui::win32::HistoryLayout())
      if (Control(std::string(control.name).c_str()) == focus) visited.emplace_back(control.name);
    focus = ::GetNextDlgTabItem(window, focus, FALSE);
  }
  EXPECT_EQ(visited,
            (std::vector<std::string>{"edtDevice", "edtImage", "btnImage", "cmbOutcome", "edtFrom",
                                      "edtTo", "chkLatest", "btnQuery", "lvRecords", "btnReupgrade",
                                      "btnRestart", "btnExport", "edtDevice"}));
  ::ShowWindow(window, SW_SHOW);
  const auto defaultButton = [&](const char* focused) {
    ::SetFocus(Control(focused));
    const LRESULT answer = ::SendMessageW(window, DM_GETDEFID, 0, 0);
    EXPECT_EQ(HIWORD(answer), DC_HASDEFID);
    return ::GetDlgItem(window, LOWORD(answer));
  };
  EXPECT_EQ(defaultButton("edtDevice"), Control("btnQuery"));
  EXPECT_EQ(defaultButton("lvRecords"), Control("btnQuery"));
  EXPECT_EQ(defaultButton("btnExport"), Control("btnExport"));
}

TEST_F(Win32HistoryWindowTest, FiltersPickTheRowsNewestFirst) {
  ASSERT_NO_FATAL_FAILURE(Write(FourAttempts()));
  ASSERT_NO_FATAL_FAILURE(Open());
  // Each upgrade's record in the state it left the device in: applied, never restarted.
  EXPECT_EQ(Shown(), (std::vector<std::string>{"127.0.0.3:7000 已中断", "127.0.0.2:6258 未重启",
                                               "127.0.0.2:6258 失败", "127.0.0.1:6258 未重启"}));
  EXPECT_EQ(Text(Control("lblStatus")), "共 4 条");
  EXPECT_EQ(Cell(2, HistoryColumn::kDetail), "127.0.0.2:6258: refused\\x1b[2J");
  EXPECT_EQ(Cell(0, HistoryColumn::kTarget), "DSP");
  // The start in the computer's zone, with its offset.
  EXPECT_EQ(Cell(1, HistoryColumn::kStarted).size(), std::string("2026-01-05 17:14 +08:00").size())
      << Cell(1, HistoryColumn::kStarted);

  Type("edtDevice", "127.0.0.2");
  Click("btnQuery");
  ASSERT_TRUE(Settled(*window_));
  EXPECT_EQ(Shown(), (std::vector<std::string>{"127.0.0.2:6258 未重启", "127.0.0.2:6258 失败"}));
  // Each device's latest only: the failure was not its last.
  Click("chkLatest");
  ASSERT_TRUE(Settled(*window_));
  EXPECT_EQ(Shown(), (std::vector<std::string>{"127.0.0.2:6258 未重启"}));
  EXPECT_EQ(Text(Control("lblStatus")), "共 1 条");
  // By state, against the image of its latest record, or against the image given.
  Choose(ui::OutcomeChoice::kFailed);
  ASSERT_TRUE(Settled(*window_));
  EXPECT_EQ(Rows(), 0);
  Type("edtImage", kShaA);
  Choose(ui::OutcomeChoice::kOtherImage);
  ASSERT_TRUE(Settled(*window_));
  EXPECT_EQ(Shown(), (std::vector<std::string>{"127.0.0.2:6258 其他镜像"}));

  // The devices of a range that do not run an image.
  ::SendMessageW(Control("chkLatest"), BM_SETCHECK, BST_UNCHECKED, 0);
  Type("edtDevice", "127.0.0.1-3");
  Type("edtImage", kShaB);
  Choose(ui::OutcomeChoice::kNotRunningImage);
  ASSERT_TRUE(Settled(*window_));
  // 127.0.0.2 has the image but was never restarted: it awaits its restart and does not run it.
  EXPECT_EQ(Shown(), (std::vector<std::string>{"127.0.0.3:7000 已中断", "127.0.0.2:6258 未重启",
                                               "127.0.0.1:6258 其他镜像"}));

  // A wrong date is said, and the rows stay.
  Type("edtFrom", "2026-02-30");
  Click("btnQuery");
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].text, std::string(ui::kDateInvalid) + "2026-02-30");
  EXPECT_EQ(Rows(), 3);
}

TEST_F(Win32HistoryWindowTest, CtrlCCopiesAndExportWritesTheCommandLinesCsv) {
  std::vector<history::Record> records = FourAttempts();
  records[0].image = "=fw,1.bin";
  ASSERT_NO_FATAL_FAILURE(Write(records));
  ASSERT_NO_FATAL_FAILURE(Open());
  CtrlKeyInList('A');
  CtrlKeyInList('C');
  const std::string copied = Clipboard();
  EXPECT_EQ(std::count(copied.begin(), copied.end(), '\n'), 4) << copied;
  EXPECT_NE(copied.find("\t127.0.0.3:7000\tDSP\t已中断\t1\t\tfw-b.bin\t\t\r\n"), std::string::npos)
      << copied;

  const std::filesystem::path csv = folder_.Path() / u8"记录.csv";
  dialogs_.nextSave = ui::win32::Dialogs::Chosen{Widen(PathText(csv)), 0};
  Click("btnExport");
  ASSERT_TRUE(Settled(*window_));
  std::string error;
  const auto store = history::Store::OpenReadOnly(file_, error);
  ASSERT_NE(store, nullptr) << error;
  const std::optional<std::vector<history::Record>> every = store->Query({}, error);
  ASSERT_TRUE(every.has_value());
  EXPECT_EQ(ReadFile(csv), cli::HistoryCsv(*every));
  EXPECT_NE(Text(Control("lblStatus")).find("已导出 4 条"), std::string::npos);
}

TEST_F(Win32HistoryWindowTest, TheSelectedDevicesOpenTheBatchWindowWhichUpgradesThem) {
  // Two simulated devices that failed before, the second one's DSP: the main window's batch
  // window takes them with their own port and target, and upgrades them.
  sim::Fleet fleet(std::vector<sim::Script>(2));
  ASSERT_TRUE(fleet.Listening());
  const int port = std::stoi(fleet.PortText());
  const TempFile image(testing_support::Pattern(40000), u8"固件.bin");
  ASSERT_NO_FATAL_FAILURE(Write(
      {Attempt("2026-01-05T09:00:00.000Z", "127.0.0.1", port, "ipc", "fw.bin", kShaA, "failed"),
       Attempt("2026-01-05T09:01:00.000Z", "127.0.0.2", port, "dsp", "fw.bin", kShaA, "failed")}));
  auto form = OpenMain();
  ASSERT_NE(form, nullptr);
  form->OpenHistory();
  HistoryWindow& history = *form->history();
  history.host()->setHistoryFile(file_);
  history.Query();
  ASSERT_TRUE(Settled(history));
  HWND list = history.Control("lvRecords");
  ASSERT_EQ(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 2);

  // Nothing selected: said, nothing opened.
  ::SendMessageW(history.Control("btnReupgrade"), BM_CLICK, 0, 0);
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].text, ui::kNothingSelected);
  EXPECT_EQ(form->batch(), nullptr);

  ListView_SetItemState(list, -1, LVIS_SELECTED, LVIS_SELECTED);
  ::SendMessageW(history.Control("btnReupgrade"), BM_CLICK, 0, 0);
  ASSERT_NE(form->batch(), nullptr);
  ui::win32::BatchWindow& batch = *form->batch();
  const std::vector<ui::BatchRow>& rows = batch.host()->Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].device.address, "127.0.0.2");
  EXPECT_EQ(rows[0].device.port, fleet.PortText());
  EXPECT_EQ(rows[0].device.target, protocol::TARGET_DSP);
  EXPECT_EQ(rows[1].device.address, "127.0.0.1");
  EXPECT_EQ(rows[1].device.target, protocol::TARGET_IPC);
  EXPECT_FALSE(batch.host()->Running());

  // The batch window's own fields do the rest: the image, Start. It records in the test's
  // history.
  batch.host()->setClientLimits(testing_support::kTestLimits);
  batch.host()->setHistoryFile(file_);
  ::SetWindowTextW(batch.Control("edtImagePath"), Widen(PathText(image.Path())).c_str());
  ::SendMessageW(batch.Control("btnStart"), BM_CLICK, 0, 0);
  EXPECT_TRUE(batch.host()->Running());
  ASSERT_TRUE(PumpUntil([&] { return !batch.host()->Running(); }));
  EXPECT_EQ(batch.host()->Rows()[0].state, ui::RowState::kUpgraded);
  EXPECT_EQ(batch.host()->Rows()[1].state, ui::RowState::kUpgraded);
  EXPECT_EQ(fleet.Device(1).Upload().size(), 40000u);
  EXPECT_EQ(dialogs_.shown.size(), 1u);
}

// To a batch window whose list has rows, 重新升级选中的设备 asks first: 取消 leaves the list,
// 添加到列表 adds the devices not listed yet, 替换 replaces it.
TEST_F(Win32HistoryWindowTest, AHandOverToAListWithRowsAsksToReplaceOrAdd) {
  ASSERT_NO_FATAL_FAILURE(Write(
      {Attempt("2026-01-05T09:00:00.000Z", "127.0.0.1", 6258, "ipc", "fw.bin", kShaA, "failed"),
       Attempt("2026-01-05T09:01:00.000Z", "127.0.0.2", 6258, "ipc", "fw.bin", kShaA, "failed")}));
  auto form = OpenMain();
  ASSERT_NE(form, nullptr);
  form->OpenHistory();
  HistoryWindow& history = *form->history();
  history.host()->setHistoryFile(file_);
  history.Query();
  ASSERT_TRUE(Settled(history));
  HWND list = history.Control("lvRecords");
  const auto select = [&](std::vector<int> rows) {
    ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
    for (const int row : rows) ListView_SetItemState(list, row, LVIS_SELECTED, LVIS_SELECTED);
  };
  const auto addresses = [&] {
    std::vector<std::string> listed;
    for (const ui::BatchRow& row : form->batch()->host()->Rows())
      listed.push_back(row.device.address);
    return listed;
  };
  select({0});  // the newest: 127.0.0.2, to an empty list without a question
  ::SendMessageW(history.Control("btnReupgrade"), BM_CLICK, 0, 0);
  ASSERT_NE(form->batch(), nullptr);
  EXPECT_TRUE(dialogs_.shown.empty());
  EXPECT_EQ(addresses(), std::vector<std::string>{"127.0.0.2"});

  select({0, 1});
  dialogs_.choices = {2, 1};  // 取消, then 添加到列表
  ::SendMessageW(history.Control("btnReupgrade"), BM_CLICK, 0, 0);
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].text, ui::HandOverQuestion(1, 2));
  EXPECT_EQ(dialogs_.shown[0].buttons, (std::vector<std::string>{"替换", "添加到列表", "取消"}));
  EXPECT_EQ(addresses(), std::vector<std::string>{"127.0.0.2"});
  ::SendMessageW(history.Control("btnReupgrade"), BM_CLICK, 0, 0);
  EXPECT_EQ(addresses(), (std::vector<std::string>{"127.0.0.2", "127.0.0.1"}));

  select({1});
  dialogs_.choices = {0};  // 替换
  ::SendMessageW(history.Control("btnReupgrade"), BM_CLICK, 0, 0);
  EXPECT_EQ(dialogs_.shown.size(), 3u);
  EXPECT_EQ(addresses(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(Win32HistoryWindowTest, TheSelectedDevicesWaitingForARestartAreRestartedByTheBatchWindow) {
  // On 127.0.0.1 an image applied and never restarted; on 127.0.0.2 a failed upgrade.
  sim::Fleet fleet(std::vector<sim::Script>(2));
  ASSERT_TRUE(fleet.Listening());
  const int port = std::stoi(fleet.PortText());
  ASSERT_NO_FATAL_FAILURE(Write(
      {Attempt("2026-01-05T09:00:00.000Z", "127.0.0.1", port, "ipc", "fw.bin", kShaA, "upgraded"),
       Attempt("2026-01-05T09:01:00.000Z", "127.0.0.2", port, "ipc", "fw.bin", kShaA, "failed")}));
  auto form = OpenMain();
  ASSERT_NE(form, nullptr);
  form->OpenHistory();
  HistoryWindow& history = *form->history();
  history.host()->setHistoryFile(file_);
  history.Query();
  ASSERT_TRUE(Settled(history));
  HWND list = history.Control("lvRecords");
  ListView_SetItemState(list, -1, LVIS_SELECTED, LVIS_SELECTED);
  EXPECT_EQ(Text(history.Control("btnRestart")), ui::kRestartSelectedButton);
  ::SendMessageW(history.Control("btnRestart"), BM_CLICK, 0, 0);
  // The failed one is left out, and said so.
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].text.rfind("1 台设备无需重启", 0), 0u) << dialogs_.shown[0].text;

  ASSERT_NE(form->batch(), nullptr);
  ui::win32::BatchWindow& batch = *form->batch();
  ASSERT_EQ(batch.host()->Rows().size(), 1u);
  EXPECT_EQ(batch.host()->Rows()[0].device.address, "127.0.0.1");
  EXPECT_EQ(batch.host()->NotRestartedRows(), std::vector<std::size_t>{0});
  EXPECT_TRUE(::IsWindowEnabled(batch.Control("btnRestartRows")));
  EXPECT_FALSE(batch.host()->Running());

  batch.host()->setClientLimits(testing_support::kTestLimits);
  batch.host()->setHistoryFile(file_);
  // The simulated device never goes away: its return is not watched.
  ::SendMessageW(batch.Control("chkVerifyReturn"), BM_SETCHECK, BST_UNCHECKED, 0);
  ::SendMessageW(batch.Control("btnRestartRows"), BM_CLICK, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return !batch.host()->Running(); }));
  EXPECT_EQ(batch.host()->Rows()[0].state, ui::RowState::kRestarted);
  const std::vector<std::uint32_t> codes = fleet.Device(0).Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), protocol::CMD_REBOOT), 1);
  EXPECT_EQ(fleet.Device(1).ConnectionsOpened(), 0);
  EXPECT_EQ(dialogs_.shown.size(), 1u);
}

TEST_F(Win32HistoryWindowTest, TheProgramOpenedForItsHistoryEndsWithItsLastWindow) {
  ASSERT_NO_FATAL_FAILURE(Write(FourAttempts()));
  // Every front end reads the history this names.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"REMOTE_UPGRADE_HISTORY", Widen(PathText(file_)).c_str()));
  _wputenv((L"REMOTE_UPGRADE_HISTORY=" + Widen(PathText(file_))).c_str());
  bool batchOutlivedTheHistory = false;
  const ui::WindowCommandLine line = ui::ParseWindowCommandLine({"--history-window"});
  ASSERT_TRUE(line.history);
  const int code = ui::win32::RunHistoryProgram(
      ::GetModuleHandleW(nullptr), {.dialogs = &dialogs_, .show = false},
      [&](HistoryWindow& window) {
        const auto drive = [&] {
          EXPECT_EQ(window.host()->historyFile(), file_);
          ASSERT_TRUE(Settled(window));
          HWND list = window.Control("lvRecords");
          ASSERT_EQ(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 4);
          ListView_SetItemState(list, 0, LVIS_SELECTED, LVIS_SELECTED);
          ::SendMessageW(window.Control("btnReupgrade"), BM_CLICK, 0, 0);
          HWND batch = ::FindWindowW(L"RemoteUpgradeBatch", nullptr);
          ASSERT_NE(batch, nullptr);
          // The history closed first: the batch window keeps the program going until it closes.
          ::SendMessageW(window.Handle(), WM_CLOSE, 0, 0);
          MSG message;
          while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ASSERT_NE(message.message, static_cast<UINT>(WM_QUIT));
            ::DispatchMessageW(&message);
          }
          batchOutlivedTheHistory = ::IsWindow(batch) != FALSE;
        };
        drive();
        // Whatever became of the drive, the windows go, and the loop with them.
        for (HWND each : {::FindWindowW(L"RemoteUpgradeBatch", nullptr),
                          ::FindWindowW(L"RemoteUpgradeHistory", nullptr)})
          if (each != nullptr) ::PostMessageW(each, WM_CLOSE, 0, 0);
      });
  ::SetEnvironmentVariableW(L"REMOTE_UPGRADE_HISTORY", nullptr);
  _wputenv(L"REMOTE_UPGRADE_HISTORY=");
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(batchOutlivedTheHistory);
  EXPECT_TRUE(dialogs_.shown.empty());
}

}  // namespace
