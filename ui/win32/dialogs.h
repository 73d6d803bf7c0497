// Every modal dialog the Win32 window opens goes through a Dialogs object. The program uses the
// system's; tests hand the window one that answers from a script, so that no nested loop has to
// find and click a box.
#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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
  // A question with two buttons of their own words, `first` the default: true only when
  // `first` was pressed (`second`, Escape or closing it: false).
  virtual bool Choose(HWND owner, const std::wstring& text, const std::wstring& first,
                      const std::wstring& second) = 0;
  // The same with two or three buttons, the first the default and the last what Escape and
  // closing the box answer: the index of the button pressed.
  virtual std::size_t ChooseOf(HWND owner, const std::wstring& text,
                               const std::vector<std::wstring>& buttons) = 0;
  // The common open-file dialog at `last` (the file chosen last time, or empty): the name the
  // user confirmed, or nothing when the dialog was cancelled.
  virtual std::optional<std::wstring> OpenFile(HWND owner, const std::wstring& last) = 0;

  // A kind of file the open and save dialogs offer: L"CSV", L"*.csv", L"csv".
  struct FileType {
    std::wstring name;
    std::wstring pattern;
    std::wstring extension;
  };
  struct Chosen {
    std::wstring path;
    std::size_t type = 0;  // the index in the types offered
  };
  // The open-file dialog, offering `types` and then every file; the file must exist.
  virtual std::optional<std::wstring> OpenFileOfType(HWND owner, const std::wstring& last,
                                                     const std::vector<FileType>& types) = 0;
  // The save-file dialog offering `types`. It asks nothing before a file is replaced: that
  // question comes after the program's own refusals (MayExportTo). A name typed without an
  // extension gets the chosen type's.
  virtual std::optional<Chosen> SaveFile(HWND owner, const std::wstring& last,
                                         const std::vector<FileType>& types) = 0;
  // A box asking one line of text under `label`, filled with `initial`, with OK and Cancel: what
  // OK confirmed, or nothing.
  virtual std::optional<std::wstring> AskText(HWND owner, const std::wstring& label,
                                              const std::wstring& initial) = 0;
};

// MessageBoxW, TaskDialogIndirect (for a choice), GetOpenFileNameW and GetSaveFileNameW, and a
// dialog of its own for a line of text.
Dialogs& SystemDialogs();

// Before an export writes to `pathUtf8`: `refused` (why the window's host will not write there)
// said in a box, or, for a file that is there, the question whether to replace it (替换 or 取消).
// True when the export may go on: a file the program keeps is refused, never first offered to
// be replaced.
bool MayExportTo(Dialogs& dialogs, HWND owner, const std::string& refused,
                 const std::string& pathUtf8);

}  // namespace ui::win32
