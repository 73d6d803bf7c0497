#include "ui/win32/dialogs.h"

#include <commctrl.h>
#include <commdlg.h>

#include <optional>
#include <vector>

#include "ui/common/batch_texts.h"
#include "ui/common/export_file.h"
#include "ui/win32/win32_text.h"
#include "upgrade/upgrade_run.h"

namespace ui::win32 {
namespace {

// A dialog template built in memory (no resource file holds the program's dialogs): the
// words of a DLGTEMPLATE and its DLGITEMTEMPLATEs, each item on a DWORD boundary.
class DialogTemplate {
 public:
  DialogTemplate(const std::wstring& title, short width, short height, WORD items) {
    Long(DS_MODALFRAME | DS_SHELLFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
    Long(0);
    words_.push_back(items);
    for (const short value : {short{0}, short{0}, width, height})
      words_.push_back(static_cast<WORD>(value));
    words_.push_back(0);  // no menu
    words_.push_back(0);  // the dialog class
    Text(title);
    words_.push_back(9);  // points
    Text(L"MS Shell Dlg 2");
  }
  // `kind`: the predefined class's atom (0x80 button, 0x81 edit, 0x82 static).
  void Item(WORD kind, WORD id, DWORD style, short x, short y, short width, short height,
            const std::wstring& text) {
    if (words_.size() % 2 != 0) words_.push_back(0);
    Long(WS_CHILD | WS_VISIBLE | style);
    Long(0);
    for (const short value : {x, y, width, height}) words_.push_back(static_cast<WORD>(value));
    words_.push_back(id);
    words_.push_back(0xFFFF);
    words_.push_back(kind);
    Text(text);
    words_.push_back(0);  // no creation data
  }
  const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  void Long(DWORD value) {
    words_.push_back(LOWORD(value));
    words_.push_back(HIWORD(value));
  }
  void Text(const std::wstring& text) {
    words_.insert(words_.end(), text.begin(), text.end());
    words_.push_back(0);
  }
  std::vector<WORD> words_;
};

constexpr WORD kTextField = 100;

struct TextAsked {
  std::wstring initial;
  std::optional<std::wstring> answer;
};

INT_PTR CALLBACK TextProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    ::SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    const auto* asked = reinterpret_cast<const TextAsked*>(lParam);
    ::SetDlgItemTextW(dialog, kTextField, asked->initial.c_str());
    ::SendDlgItemMessageW(dialog, kTextField, EM_SETSEL, 0, -1);
    return TRUE;  // the focus on the first field
  }
  if (message != WM_COMMAND) return FALSE;
  auto* asked = reinterpret_cast<TextAsked*>(::GetWindowLongPtrW(dialog, DWLP_USER));
  const WORD id = LOWORD(wParam);
  if (id == IDOK) {
    HWND field = ::GetDlgItem(dialog, kTextField);
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(field)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextW(field, text.data(), static_cast<int>(text.size()))));
    asked->answer = std::move(text);
  }
  if (id == IDOK || id == IDCANCEL) {
    ::EndDialog(dialog, id);
    return TRUE;
  }
  return FALSE;
}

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

  bool Choose(HWND owner, const std::wstring& text, const std::wstring& first,
              const std::wstring& second) override {
    return ChooseOf(owner, text, {first, second}) == 0;
  }

  std::size_t ChooseOf(HWND owner, const std::wstring& text,
                       const std::vector<std::wstring>& words) override {
    const std::size_t last = words.empty() ? 0 : words.size() - 1;
    const std::wstring caption = Widen(upgrade::kCaption);
    // The task dialog came with common controls 6, which the manifest asks for; looked up at
    // run time, so that without it the program still starts and asks with OK and Cancel.
    using TaskDialogFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
    HMODULE controls = ::GetModuleHandleW(L"comctl32.dll");
    const auto taskDialog = controls == nullptr
                                ? nullptr
                                : reinterpret_cast<TaskDialogFunction>(reinterpret_cast<void (*)()>(
                                      ::GetProcAddress(controls, "TaskDialogIndirect")));
    constexpr int kFirst = 100;
    if (taskDialog != nullptr) {
      std::vector<TASKDIALOG_BUTTON> buttons;
      for (std::size_t i = 0; i < words.size(); ++i)
        buttons.push_back({kFirst + static_cast<int>(i), words[i].c_str()});
      TASKDIALOGCONFIG config{};
      config.cbSize = sizeof config;
      config.hwndParent = owner;
      // Escape and the close button answer as the last button does.
      config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
      config.pszWindowTitle = caption.c_str();
      config.pszContent = text.c_str();
      config.cButtons = static_cast<UINT>(buttons.size());
      config.pButtons = buttons.data();
      config.nDefaultButton = kFirst;
      int pressed = 0;
      if (SUCCEEDED(taskDialog(&config, &pressed, nullptr, nullptr)))
        return pressed >= kFirst && pressed <= kFirst + static_cast<int>(last)
                   ? static_cast<std::size_t>(pressed - kFirst)
                   : last;
    }
    // The system's box, its buttons named in the text: 确定/取消, or 是/否/取消 for three.
    const bool three = words.size() == 3;
    std::wstring asked = text + L"\n\n";
    const char* names[] = {three ? "是：" : "确定：", three ? "否：" : "取消：", "取消："};
    for (std::size_t i = 0; i < words.size() && i < 3; ++i)
      asked += (i > 0 ? L"    " : L"") + Widen(names[i]) + words[i];
    const int pressed = ::MessageBoxW(owner, asked.c_str(), caption.c_str(),
                                      (three ? MB_YESNOCANCEL : MB_OKCANCEL) | MB_DEFBUTTON1);
    if (pressed == IDOK || pressed == IDYES) return 0;
    if (pressed == IDNO) return 1;
    return last;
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

  std::optional<std::wstring> OpenFileOfType(HWND owner, const std::wstring& last,
                                             const std::vector<FileType>& types) override {
    std::vector<wchar_t> name = NameBuffer(last);
    const std::wstring filter = Filter(types, true);
    OPENFILENAMEW dialog = Dialog(owner, name, filter);
    dialog.Flags |= OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    if (!::GetOpenFileNameW(&dialog)) return std::nullopt;
    return std::wstring(name.data());
  }

  std::optional<Chosen> SaveFile(HWND owner, const std::wstring& last,
                                 const std::vector<FileType>& types) override {
    std::vector<wchar_t> name = NameBuffer(last);
    const std::wstring filter = Filter(types, false);
    OPENFILENAMEW dialog = Dialog(owner, name, filter);
    dialog.Flags |= OFN_PATHMUSTEXIST;
    // The dialog then appends the extension of whichever type is chosen.
    if (!types.empty()) dialog.lpstrDefExt = types.front().extension.c_str();
    if (!::GetSaveFileNameW(&dialog)) return std::nullopt;
    const std::size_t type = dialog.nFilterIndex > 0 ? dialog.nFilterIndex - 1 : 0;
    return Chosen{std::wstring(name.data()), type < types.size() ? type : 0};
  }

 private:
  std::optional<std::wstring> AskText(HWND owner, const std::wstring& label,
                                      const std::wstring& initial) override {
    DialogTemplate dialog(Widen(upgrade::kCaption), 200, 64, 4);
    dialog.Item(0x82, 0xFFFF, SS_LEFT | SS_NOPREFIX, 7, 7, 186, 10, label);
    dialog.Item(0x81, kTextField, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 7, 20, 186, 13, L"");
    dialog.Item(0x80, IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 89, 43, 50, 14, L"OK");
    dialog.Item(0x80, IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 143, 43, 50, 14, Widen("取消"));
    TextAsked asked{initial, std::nullopt};
    ::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr), dialog.Get(), owner, TextProcedure,
                              reinterpret_cast<LPARAM>(&asked));
    return asked.answer;
  }

  // Long enough for any path Windows accepts.
  static std::vector<wchar_t> NameBuffer(const std::wstring& last) {
    std::vector<wchar_t> name(32768, L'\0');
    last.copy(name.data(), name.size() - 1);
    return name;
  }

  // "CSV (*.csv)\0*.csv\0...\0\0", with every file last when asked.
  static std::wstring Filter(const std::vector<FileType>& types, bool everyFile) {
    std::wstring filter;
    for (const FileType& type : types) {
      filter += type.name + L" (" + type.pattern + L")";
      filter += L'\0';
      filter += type.pattern;
      filter += L'\0';
    }
    if (everyFile) {
      filter += L"*.*";
      filter += L'\0';
      filter += L"*.*";
      filter += L'\0';
    }
    return filter;
  }

  static OPENFILENAMEW Dialog(HWND owner, std::vector<wchar_t>& name, const std::wstring& filter) {
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    dialog.lpstrFile = name.data();
    dialog.nMaxFile = static_cast<DWORD>(name.size());
    dialog.lpstrFilter = filter.empty() ? nullptr : filter.c_str();
    dialog.nFilterIndex = 1;
    dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR;
    return dialog;
  }
};

}  // namespace

Dialogs& SystemDialogs() {
  static SystemDialogsImpl dialogs;
  return dialogs;
}

bool MayExportTo(Dialogs& dialogs, HWND owner, const std::string& refused,
                 const std::string& pathUtf8) {
  if (!refused.empty()) {
    dialogs.Message(owner, Widen(refused), Dialogs::Kind::kInform);
    return false;
  }
  const std::string question = ReplaceQuestion(pathUtf8);
  return question.empty() ||
         dialogs.Choose(owner, Widen(question), Widen(kReplaceButton), Widen(kCancelButton));
}

}  // namespace ui::win32
