// The Win32 batch window, created hidden on Wine's desktop and driven through its own messages:
// the system menu's command that opens it, its layout at every size, the keys a technician
// uses, and whole batches against simulated devices on 127.0.0.x.
#include <windows.h>
// After windows.h.
#include <commctrl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/ui/win32/scripted_dialogs.h"
#include "ui/win32/MainForm.h"
#include "ui/win32/batch_layout.h"
#include "ui/win32/batch_window.h"
#include "ui/win32/win32_layout.h"
#include "ui/win32/win32_text.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScriptedDialogs;
using ui::win32::BatchWindow;
using ui::win32::Narrow;
using ui::win32::Widen;

std::string Text(HWND hwnd) { return Narrow(ui::win32::WindowText(hwnd)); }

ui::Rect RectIn(HWND hwnd, HWND parent) {
  RECT rect;
  ::GetWindowRect(hwnd, &rect);
  ::MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rect), 2);
  return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}

class Win32BatchWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::win32::InitCommonControls(); }

  void Open(const ui::win32::BatchStart& start = {}) {
    window_ = BatchWindow::Create(::GetModuleHandleW(nullptr),
                                  {.dialogs = &dialogs_, .show = false}, start);
    ASSERT_NE(window_, nullptr);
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
  ui::win32::WindowOptions options;
  options.dialogs = &dialogs_;
  options.quitOnDestroy = false;
  options.show = false;
  auto form = ui::win32::TfmUpgrade::Create(::GetModuleHandleW(nullptr), std::move(options));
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

TEST_F(Win32BatchWindowTest, TabVisitsTheFieldsInOrderAndEnterPressesTheRightButton) {
  ASSERT_NO_FATAL_FAILURE(Open());
  HWND window = window_->Handle();
  std::vector<std::string> visited;
  HWND focus = Control("edtImagePath");
  for (int i = 0; i < 17; ++i) {
    for (const auto& control : ui::win32::BatchLayout())
      if (Control(std::string(control.name).c_str()) == focus) visited.emplace_back(control.name);
    focus = ::GetNextDlgTabItem(window, focus, FALSE);
  }
  EXPECT_EQ(visited,
            (std::vector<std::string>{"edtImagePath", "btnPath", "edtPort", "edtUsr", "edtPwd",
                                      "rbIPC", "edtAddress", "btnAdd", "btnImport", "btnRemove",
                                      "edtParallel", "edtRetries", "chkRestart", "lvDevices",
                                      "btnRetryFailed", "btnExport", "btnStart"}));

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

}  // namespace
