#include "ui/win32/dialogs.h"

#include <commdlg.h>

#include <vector>

#include "ui/win32/win32_text.h"
#include "upgrade/upgrade_run.h"

namespace ui::win32 {
namespace {

class SystemDialogsImpl final : public Dialogs {
 public:
  bool Message(HWND owner, const std::wstring& text, Kind kind) override {
    // No icon: the texts say everything. Only an error shows one.
    UINT style = MB_OK;
    if (kind == Kind::kQuestion) style = MB_OKCANCEL | MB_DEFBUTTON1;
    if (kind == Kind::kError) style = MB_OK | MB_ICONERROR;
    const std::wstring caption = Widen(upgrade::kCaption);
    return ::MessageBoxW(owner, text.c_str(), caption.c_str(), style) == IDOK;
  }

  std::optional<std::wstring> OpenFile(HWND owner, const std::wstring& last) override {
    // Long enough for any path Windows accepts.
    std::vector<wchar_t> name(32768, L'\0');
    last.copy(name.data(), name.size() - 1);
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    dialog.lpstrFile = name.data();
    dialog.nMaxFile = static_cast<DWORD>(name.size());
    // No filter, no title, no initial folder: the dialog's defaults. No OFN_FILEMUSTEXIST or
    // OFN_PATHMUSTEXIST: a typed name that does not exist is taken, and Upgrade says so.
    // OFN_NOCHANGEDIR: a relative path typed into the window keeps meaning the same file.
    dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR;
    if (!::GetOpenFileNameW(&dialog)) return std::nullopt;
    return std::wstring(name.data());
  }
};

}  // namespace

Dialogs& SystemDialogs() {
  static SystemDialogsImpl dialogs;
  return dialogs;
}

}  // namespace ui::win32
