// What the Win32 windows' tests share: the modal dialogs answered from a script, so that no
// nested loop has to find and click a box (what they were shown is recorded), and this thread's
// message loop run until something has happened.
#pragma once

#include <windows.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/win32/dialogs.h"
#include "ui/win32/win32_layout.h"
#include "ui/win32/win32_text.h"

namespace testing_support {

struct ShownBox {
  std::string text;
  ui::win32::Dialogs::Kind kind;
  HWND owner;
  std::vector<std::string> buttons{};  // a choice's, the default first
};

// Answers every box from a queue; with nothing queued, OK. Records what it was shown.
class ScriptedDialogs final : public ui::win32::Dialogs {
 public:
  bool Message(HWND owner, const std::wstring& text, Kind kind) override {
    shown.push_back({ui::win32::Narrow(text), kind, owner});
    return Answer();
  }
  // Answered from the same queue: OK is the first button.
  bool Choose(HWND owner, const std::wstring& text, const std::wstring& first,
              const std::wstring& second) override {
    shown.push_back({ui::win32::Narrow(text),
                     Kind::kQuestion,
                     owner,
                     {ui::win32::Narrow(first), ui::win32::Narrow(second)}});
    return Answer();
  }
  // Answered from `choices` (the first button when none is queued).
  std::size_t ChooseOf(HWND owner, const std::wstring& text,
                       const std::vector<std::wstring>& buttons) override {
    ShownBox box{ui::win32::Narrow(text), Kind::kQuestion, owner};
    for (const std::wstring& button : buttons) box.buttons.push_back(ui::win32::Narrow(button));
    shown.push_back(std::move(box));
    std::size_t chosen = 0;
    if (!choices.empty()) {
      chosen = choices.front();
      choices.pop_front();
    }
    if (whileOpen) whileOpen();
    return chosen;
  }
  std::optional<std::wstring> OpenFile(HWND, const std::wstring& last) override {
    lastSeen.push_back(last);
    std::optional<std::wstring> next = nextFile;
    return next;
  }

  std::optional<std::wstring> OpenFileOfType(HWND owner, const std::wstring& last,
                                             const std::vector<FileType>&) override {
    return OpenFile(owner, last);
  }
  std::optional<Chosen> SaveFile(HWND, const std::wstring& last,
                                 const std::vector<FileType>&) override {
    lastSeen.push_back(last);
    return nextSave;
  }
  // The text typed, once; asked for nothing more, it is cancelled.
  std::optional<std::wstring> AskText(HWND, const std::wstring& label,
                                      const std::wstring& initial) override {
    asked.push_back({ui::win32::Narrow(label), ui::win32::Narrow(initial)});
    std::optional<std::wstring> text = std::move(nextText);
    nextText.reset();
    return text;
  }

  std::vector<ShownBox> shown;
  std::deque<bool> answers;
  std::deque<std::size_t> choices;
  std::function<void()> whileOpen;
  std::optional<std::wstring> nextFile;
  std::optional<Chosen> nextSave;
  std::optional<std::wstring> nextText;
  std::vector<std::pair<std::string, std::string>> asked;  // label and initial text
  std::vector<std::wstring> lastSeen;

 private:
  // The next answer queued, OK when none is, given once whileOpen has acted on the open box.
  bool Answer() {
    bool ok = true;
    if (!answers.empty()) {
      ok = answers.front();
      answers.pop_front();
    }
    if (whileOpen) whileOpen();
    return ok;
  }
};

// This thread's message loop, until `done` or the limit.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

// A window's text, as UTF-8.
inline std::string Text(HWND hwnd) { return ui::win32::Narrow(ui::win32::WindowText(hwnd)); }

}  // namespace testing_support
