// The windows' modal dialogs answered from a script, so that no nested loop has to find and
// click a box: what they were shown is recorded.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/win32/dialogs.h"
#include "ui/win32/win32_text.h"

namespace testing_support {

struct ShownBox {
  std::string text;
  ui::win32::Dialogs::Kind kind;
  HWND owner;
};

// Answers every box from a queue; with nothing queued, OK. Records what it was shown.
class ScriptedDialogs final : public ui::win32::Dialogs {
 public:
  bool Message(HWND owner, const std::wstring& text, Kind kind) override {
    shown.push_back({ui::win32::Narrow(text), kind, owner});
    bool ok = true;
    if (!answers.empty()) {
      ok = answers.front();
      answers.pop_front();
    }
    if (whileOpen) whileOpen();
    return ok;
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

  std::vector<ShownBox> shown;
  std::deque<bool> answers;
  std::function<void()> whileOpen;
  std::optional<std::wstring> nextFile;
  std::optional<Chosen> nextSave;
  std::vector<std::wstring> lastSeen;
};

}  // namespace testing_support
