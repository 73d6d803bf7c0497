// What the batch and the history window do alike as resizable windows (their shared frame),
// each window created hidden on Wine's desktop and driven through its own messages: a move to a
// monitor of 144 dpi, after which the smallest size is the new layout's, Enter on the default
// button and on a focused button, and the focus given back when the window is activated again.
#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/files.h"
#include "tests/ui/win32/win32_test_support.h"
#include "ui/win32/batch_layout.h"
#include "ui/win32/batch_window.h"
#include "ui/win32/history_window.h"
#include "ui/win32/win32_layout.h"
#include "ui/win32/win32_text.h"
#include "ui/win32/window_frame.h"

namespace {

using testing_support::ScriptedDialogs;
using testing_support::TempFolder;
using ui::win32::WindowFrame;

struct FramedWindow {
  const char* name;
  std::function<std::shared_ptr<WindowFrame>(ScriptedDialogs&, const std::filesystem::path&)> open;
  ui::Size design;         // the smallest client area, at the design's scale
  const char* firstFocus;  // focused when the window is first activated
  // Enter in `field` holding `text` presses the window's default button, whose refusal is a box.
  const char* field;
  const char* text;
  // Enter on this button presses it: it asks for a file.
  const char* fileButton;
};

std::ostream& operator<<(std::ostream& out, const FramedWindow& window) {
  return out << window.name;
}

const FramedWindow kWindows[] = {
    {"batch",
     [](ScriptedDialogs& dialogs, const std::filesystem::path&) -> std::shared_ptr<WindowFrame> {
       return ui::win32::BatchWindow::Create(::GetModuleHandleW(nullptr),
                                             {.dialogs = &dialogs, .show = false}, {});
     },
     ui::win32::kBatchClientSize, "edtImagePath",
     // 开始 without devices.
     "edtPort", "6258", "btnImport"},
    {"history",
     [](ScriptedDialogs& dialogs,
        const std::filesystem::path& history) -> std::shared_ptr<WindowFrame> {
       return ui::win32::HistoryWindow::Create(
           ::GetModuleHandleW(nullptr),
           {.dialogs = &dialogs, .show = false, .historyFile = history});
     },
     ui::win32::kHistoryClientSize, "edtDevice",
     // 查询 with a date that is none.
     "edtFrom", "2026-13-45", "btnExport"},
};

class Win32WindowFrameTest : public ::testing::TestWithParam<FramedWindow> {
 protected:
  void SetUp() override {
    ui::win32::InitCommonControls();
    window_ = GetParam().open(dialogs_, folder_.Path() / "history.sqlite3");
    ASSERT_NE(window_, nullptr);
  }
  HWND Window() const { return window_->Handle(); }
  HWND Control(const char* name) const { return window_->Control(name); }
  // Enter, as the program's message loop passes it to the window's dialog keys.
  bool Enter(HWND focus) {
    ::SetFocus(focus);
    MSG key{focus, WM_KEYDOWN, VK_RETURN, 0, 0, {}};
    return ui::win32::IsDialogKey(key, {Window()});
  }

  TempFolder folder_;
  ScriptedDialogs dialogs_;
  std::shared_ptr<WindowFrame> window_;
};

TEST_P(Win32WindowFrameTest, AtAnotherDpiTheFontTheLayoutAndTheSmallestSizeFollow) {
  const int before = window_->textHeight();
  HFONT oldFont = window_->font();
  // What Windows sends when the window is moved to a monitor at 144 dpi, with the place it
  // suggests there.
  RECT suggested{40, 30, 40 + 1100, 30 + 700};
  ::SendMessageW(Window(), WM_DPICHANGED, MAKEWPARAM(144, 144),
                 reinterpret_cast<LPARAM>(&suggested));
  EXPECT_GT(window_->textHeight(), before);
  EXPECT_NE(window_->font(), oldFont);
  EXPECT_EQ(window_->scale(), ui::ScaleFactor(window_->textHeight()));
  RECT place;
  ::GetWindowRect(Window(), &place);
  EXPECT_EQ(place.left, suggested.left);
  EXPECT_EQ(place.top, suggested.top);
  EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageW(Control(GetParam().field), WM_GETFONT, 0, 0)),
            window_->font());

  // The smallest size is now the design's at the new scale: asked for less, the window keeps it.
  const ui::Size least = ui::Scaled(GetParam().design, window_->scale());
  const ui::Size outer = ui::win32::OuterSize(Window(), least, ui::win32::WindowDpi(Window()));
  MINMAXINFO limits{};
  ::SendMessageW(Window(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  EXPECT_EQ(limits.ptMinTrackSize.x, outer.width);
  EXPECT_EQ(limits.ptMinTrackSize.y, outer.height);
  ::SetWindowPos(Window(), nullptr, 0, 0, 200, 150, SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_EQ(ui::win32::WindowSize(Window()), outer);
  RECT client;
  ::GetClientRect(Window(), &client);
  EXPECT_GE(client.right, least.width);
  EXPECT_GE(client.bottom, least.height);
}

TEST_P(Win32WindowFrameTest, EnterPressesTheDefaultButtonOrTheFocusedOne) {
  ::ShowWindow(Window(), SW_SHOW);
  ::SetWindowTextW(Control(GetParam().field), ui::win32::Widen(GetParam().text).c_str());
  ASSERT_TRUE(Enter(Control(GetParam().field)));
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown.front().owner, Window());

  ASSERT_TRUE(Enter(Control(GetParam().fileButton)));
  EXPECT_EQ(dialogs_.lastSeen.size(), 1u);
  EXPECT_EQ(dialogs_.shown.size(), 1u);
}

TEST_P(Win32WindowFrameTest, ActivatedAgainTheFocusReturnsWhereItWas) {
  ::ShowWindow(Window(), SW_SHOW);
  // First activated: the first field.
  ::SetFocus(nullptr);
  ::SendMessageW(Window(), WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_EQ(::GetFocus(), Control(GetParam().firstFocus));

  ::SetFocus(Control(GetParam().field));
  ::SendMessageW(Window(), WM_ACTIVATE, WA_INACTIVE, 0);
  ::SetFocus(nullptr);
  ::SendMessageW(Window(), WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_EQ(::GetFocus(), Control(GetParam().field));
}

TEST_P(Win32WindowFrameTest, DestroyedTheWindowLetsGoOfItsHandleAndControls) {
  HWND window = Window();
  ::DestroyWindow(window);
  EXPECT_FALSE(::IsWindow(window));
  EXPECT_EQ(window_->Handle(), nullptr);
  EXPECT_EQ(window_->Control(GetParam().field), nullptr);
}

INSTANTIATE_TEST_SUITE_P(ResizableWindows, Win32WindowFrameTest, ::testing::ValuesIn(kWindows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
