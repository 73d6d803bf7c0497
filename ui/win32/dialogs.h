// Every modal dialog the Win32 window opens goes through a Dialogs object. The program uses the
// system's; tests hand the window one that answers from a script, so that no nested loop has to
// find and click a box.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace ui::win32 {

class Dialogs {
 public:
  enum class Kind {
    kInform,    // a message with OK alone
    kQuestion,  // OK and Cancel, OK the default; closing it any other way is Cancel
    kError,     // an exception that reached the message loop or start-up
  };

  virtual ~Dialogs() = default;
  // A modal box owned by `owner` with the tool's caption; true only when OK closed it.
  virtual bool Message(HWND owner, const std::wstring& text, Kind kind) = 0;
  // The common open-file dialog at `last` (the file chosen last time, or empty): the name the
  // user confirmed, or nothing when the dialog was cancelled.
  virtual std::optional<std::wstring> OpenFile(HWND owner, const std::wstring& last) = 0;
};

// MessageBoxW and GetOpenFileNameW.
Dialogs& SystemDialogs();

}  // namespace ui::win32
