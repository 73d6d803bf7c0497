#include "ui/win32/history_window.h"

#include <commctrl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "ui/win32/batch_layout.h"
#include "ui/win32/batch_window.h"
#include "ui/win32/win32_layout.h"
#include "ui/win32/win32_text.h"

namespace ui::win32 {
namespace {

constexpr wchar_t kClassName[] = L"RemoteUpgradeHistory";
constexpr int kFirstControlId = 100;
// The outcome list's height when it drops down, at the design's scale: every choice in view.
constexpr int kDroppedHeight = 200;

std::vector<HistoryControl> MakeLayout() {
  using K = HistoryKind;
  constexpr int w = kHistoryClientSize.width;
  constexpr int h = kHistoryClientSize.height;
  return {
      {"lblDevice", K::kLabel, {12, 16, 30, 13}, "设备"},
      {"edtDevice", K::kEdit, {44, 12, 170, 21}, ""},
      {"lblImage", K::kLabel, {226, 16, 30, 13}, "镜像"},
      {"edtImage", K::kEdit, {258, 12, w - 258 - 12 - 41 - 8, 21}, "", kStretchX},
      {"btnImage", K::kButton, {w - 12 - 41, 10, 41, 25}, "...", kRight},
      {"lblOutcome", K::kLabel, {12, 48, 30, 13}, "结果"},
      {"cmbOutcome", K::kComboBox, {44, 44, 110, kDroppedHeight}, ""},
      {"lblFrom", K::kLabel, {166, 48, 16, 13}, "从"},
      {"edtFrom", K::kEdit, {184, 44, 84, 21}, ""},
      {"lblTo", K::kLabel, {276, 48, 16, 13}, "到"},
      {"edtTo", K::kEdit, {294, 44, 84, 21}, ""},
      {"chkLatest", K::kCheckBox, {392, 46, 150, 17}, std::string(kLatestOnly)},
      {"btnQuery", K::kDefaultButton, {w - 12 - 75, 42, 75, 25}, std::string(kQueryButton), kRight},
      {"lvRecords", K::kListView, {12, 76, w - 24, h - 62 - 76}, "", kStretchX | kStretchY},
      {"lblStatus", K::kLabel, {12, h - 56, w - 24, 13}, "", kStretchX | kBottom},
      {"btnReupgrade", K::kButton, {12, h - 36, 130, 25}, std::string(kReupgradeButton), kBottom},
      {"btnRestart",
       K::kButton,
       {150, h - 36, 110, 25},
       std::string(kRestartSelectedButton),
       kBottom},
      {"btnExport", K::kButton, {268, h - 36, 80, 25}, std::string(kExportCsvButton), kBottom},
  };
}

struct ControlClass {
  const wchar_t* className;
  DWORD style;
  DWORD exStyle;
};

ControlClass ClassOf(HistoryKind kind) {
  constexpr DWORD child = WS_CHILD | WS_VISIBLE | WS_GROUP;
  switch (kind) {
    case HistoryKind::kLabel:
      return {L"STATIC", child | SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, 0};
    case HistoryKind::kEdit:
      return {L"EDIT", child | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE};
    case HistoryKind::kButton:
      return {L"BUTTON", child | WS_TABSTOP | BS_PUSHBUTTON, 0};
    case HistoryKind::kDefaultButton:
      return {L"BUTTON", child | WS_TABSTOP | BS_DEFPUSHBUTTON, 0};
    case HistoryKind::kCheckBox:
      return {L"BUTTON", child | WS_TABSTOP | BS_AUTOCHECKBOX, 0};
    case HistoryKind::kComboBox:
      return {WC_COMBOBOXW, child | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 0};
    case HistoryKind::kListView:
      return {WC_LISTVIEWW, child | WS_TABSTOP | LVS_REPORT | LVS_OWNERDATA | LVS_SHOWSELALWAYS,
              WS_EX_CLIENTEDGE};
  }
  throw std::logic_error("unknown control kind");
}

int ScaledWidth(int width, double scale) { return Scaled(Rect{0, 0, width, 0}, scale).width; }

// Holds the clipboard open for as long as it lives.
class ClipboardHold {
 public:
  explicit ClipboardHold(HWND owner) : open_(::OpenClipboard(owner) != FALSE) {}
  ~ClipboardHold() {
    if (open_) ::CloseClipboard();
  }
  ClipboardHold(const ClipboardHold&) = delete;
  ClipboardHold& operator=(const ClipboardHold&) = delete;
  bool IsOpen() const { return open_; }

 private:
  bool open_;
};

void CopyToClipboard(HWND owner, const std::wstring& text) {
  const ClipboardHold clipboard(owner);
  if (!clipboard.IsOpen() || !::EmptyClipboard()) return;
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (memory == nullptr) return;
  if (void* target = ::GlobalLock(memory)) {
    std::memcpy(target, text.c_str(), bytes);
    ::GlobalUnlock(memory);
    // The clipboard owns the memory once it has taken it.
    if (::SetClipboardData(CF_UNICODETEXT, memory) != nullptr) return;
  }
  ::GlobalFree(memory);
}

// The lines as the Windows clipboard expects them: CRLF.
std::wstring WindowsLines(std::string_view text) {
  std::wstring lines;
  for (const wchar_t c : Widen(text)) {
    if (c == L'\n') lines += L'\r';
    lines += c;
  }
  return lines;
}

}  // namespace

const std::vector<HistoryControl>& HistoryLayout() {
  static const std::vector<HistoryControl> layout = MakeLayout();
  return layout;
}

Rect PlaceHistoryControl(const HistoryControl& control, double scale, Size client) {
  Rect rect = Scaled(control.rect, scale);
  const Size design = Scaled(kHistoryClientSize, scale);
  // Never smaller than designed: the window's minimum size keeps it so, and a client area that
  // is momentarily smaller (while minimised) must not turn sizes negative.
  const int extraX = std::max(0, client.width - design.width);
  const int extraY = std::max(0, client.height - design.height);
  if (control.anchors & kStretchX) rect.width += extraX;
  if (control.anchors & kStretchY) rect.height += extraY;
  if (control.anchors & kRight) rect.left += extraX;
  if (control.anchors & kBottom) rect.top += extraY;
  return rect;
}

HistoryWindow::HistoryWindow(HistoryOptions options)
    : WindowFrame({.client = kHistoryClientSize, .resizable = true, .firstFocus = "edtDevice"}),
      options_(std::move(options)) {}

HistoryWindow::~HistoryWindow() {
  if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
}

std::unique_ptr<HistoryWindow> HistoryWindow::Create(HINSTANCE instance, HistoryOptions options) {
  std::unique_ptr<HistoryWindow> window(new HistoryWindow(std::move(options)));
  HWND hwnd = CreateResizable(instance, kClassName, WindowProcedure<HistoryWindow>, kHistoryCaption,
                              window->options_.owner, window.get());
  if (hwnd == nullptr) return nullptr;
  // Posting is all the workers' side does; the host is gone before the handle can be reused.
  window->host_ = std::make_unique<HistoryHost>(
      [hwnd] { ::PostMessageW(hwnd, WM_HISTORY_EVENTS, 0, 0); }, window->options_.startThread);
  if (window->options_.historyFile) window->host_->setHistoryFile(*window->options_.historyFile);
  window->CreateControls(instance);
  // As large as designed where the monitor's work area has room, smaller where it has not (a
  // laptop's 1366x768 at 144 dpi).
  window->OpenInWorkArea(window->options_.owner, kHistoryOpeningSize);
  window->Query();
  if (window->options_.show) window->Show();
  return window;
}

void HistoryWindow::CreateControls(HINSTANCE instance) {
  int id = kFirstControlId;
  for (const HistoryControl& control : HistoryLayout()) {
    const ControlClass kind = ClassOf(control.kind);
    const std::wstring text = Widen(control.text);
    HWND hwnd =
        ::CreateWindowExW(kind.exStyle, kind.className, text.c_str(), kind.style, 0, 0, 0, 0, hwnd_,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(id++)), instance, nullptr);
    if (hwnd == nullptr)
      throw std::runtime_error("the control " + std::string(control.name) +
                               " could not be created");
    AddControl(control.name, hwnd);
  }
  HWND outcome = Control("cmbOutcome");
  for (int choice = 0; choice < kOutcomeChoiceCount; ++choice) {
    const std::wstring text = Widen(OutcomeChoiceText(static_cast<OutcomeChoice>(choice)));
    ::SendMessageW(outcome, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
  ::SendMessageW(outcome, CB_SETCURSEL, 0, 0);
  // What the fields take, shown while they are empty.
  const std::pair<const char*, const wchar_t*> cues[] = {{"edtDevice", L"192.168.1.10-20:6258"},
                                                         {"edtImage", L"文件名或 SHA-256"},
                                                         {"edtFrom", L"2026-01-05"},
                                                         {"edtTo", L"2026-01-05"}};
  for (const auto& [name, cue] : cues)
    ::SendMessageW(Control(name), EM_SETCUEBANNER, FALSE, reinterpret_cast<LPARAM>(cue));
  HWND list = Control("lvRecords");
  // The info tip names the row's image by its whole path, which its column cuts to the name.
  const DWORD extended =
      LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER | LVS_EX_LABELTIP | LVS_EX_INFOTIP;
  ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, extended, extended);
  for (int column = 0; column < kHistoryColumnCount; ++column) {
    std::wstring title = Widen(HistoryColumnTitle(static_cast<HistoryColumn>(column)));
    LVCOLUMNW item{};
    item.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
    item.fmt = column == static_cast<int>(HistoryColumn::kAttempts) ? LVCFMT_RIGHT : LVCFMT_LEFT;
    item.cx = HistoryColumnWidth(static_cast<HistoryColumn>(column));
    item.pszText = title.data();
    item.iSubItem = column;
    ::SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column),
                   reinterpret_cast<LPARAM>(&item));
  }
}

void HistoryWindow::Rescale() {
  // The design's widths, and wide enough for a time or an address in the running font.
  HWND list = Control("lvRecords");
  for (int column = 0; column < kHistoryColumnCount; ++column) {
    const auto which = static_cast<HistoryColumn>(column);
    int width = ScaledWidth(HistoryColumnWidth(which), scale_);
    if (const std::string_view sample = HistoryColumnSample(which); !sample.empty()) {
      const std::wstring text = Widen(sample);
      const auto measured = static_cast<int>(
          ::SendMessageW(list, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(text.c_str())));
      width = std::max(width, measured + ScaledWidth(16, scale_));
    }
    ::SendMessageW(list, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(column), width);
  }
}

void HistoryWindow::Arrange() {
  RECT area;
  ::GetClientRect(hwnd_, &area);
  const Size client{area.right, area.bottom};
  std::vector<std::pair<std::string_view, Rect>> places;
  for (const HistoryControl& control : HistoryLayout())
    places.emplace_back(control.name, PlaceHistoryControl(control, scale_, client));
  MoveControls(places);
  // The detail, last, takes what the table has beyond the other columns.
  StretchLastColumn(Control("lvRecords"),
                    ScaledWidth(HistoryColumnWidth(HistoryColumn::kDetail), scale_));
}

std::string HistoryWindow::TextOf(std::string_view name) const {
  return Narrow(WindowText(Control(name)));
}

void HistoryWindow::Show() { ShowInFront(); }

void HistoryWindow::Query() {
  const auto outcome = static_cast<int>(::SendMessageW(Control("cmbOutcome"), CB_GETCURSEL, 0, 0));
  const HistoryFilter filter{
      .device = TextOf("edtDevice"),
      .image = TextOf("edtImage"),
      .imageIsFile = imageIsFile_,
      .outcome = static_cast<OutcomeChoice>(std::max(0, outcome)),
      .from = TextOf("edtFrom"),
      .to = TextOf("edtTo"),
      .latest = ::SendMessageW(Control("chkLatest"), BM_GETCHECK, 0, 0) == BST_CHECKED,
  };
  if (std::string problem = host_->Query(filter); !problem.empty()) {
    Inform(problem);
    return;
  }
  ShowStatus();
}

void HistoryWindow::btnImageClick() {
  if (std::optional<std::wstring> name = options_.dialogs->OpenFile(hwnd_, lastImage_)) {
    lastImage_ = *name;
    ::SetWindowTextW(Control("edtImage"), name->c_str());
    // After the text: its change notice forgets a chosen file.
    imageIsFile_ = true;
    Query();
  }
}

void HistoryWindow::HandOver(const HistoryHost::Reupgrade& chosen) {
  const std::string leftOut = HistoryHost::LeftOutText(chosen);
  if (chosen.devices.empty()) {
    Inform(leftOut.empty() ? std::string(kNothingSelected) : leftOut);
    return;
  }
  if (options_.reupgrade) options_.reupgrade(chosen);
  if (!leftOut.empty()) Inform(leftOut);
}

void HistoryWindow::btnExportClick() {
  const std::vector<Dialogs::FileType> types{{L"CSV", L"*.csv", L"csv"}};
  std::optional<Dialogs::Chosen> chosen = options_.dialogs->SaveFile(hwnd_, lastExport_, types);
  if (!chosen) return;
  lastExport_ = chosen->path;
  const std::string path = Narrow(chosen->path);
  if (!MayExportTo(*options_.dialogs, hwnd_, host_->RefuseExport(path), path)) return;
  if (std::string problem = host_->ExportCsv(path); !problem.empty()) {
    Inform(problem);
    return;
  }
  ShowStatus();
}

void HistoryWindow::SelectAll() {
  LVITEMW item{};
  item.stateMask = LVIS_SELECTED;
  item.state = LVIS_SELECTED;
  ::SendMessageW(Control("lvRecords"), LVM_SETITEMSTATE, static_cast<WPARAM>(-1),
                 reinterpret_cast<LPARAM>(&item));
}

std::vector<std::size_t> HistoryWindow::SelectedRows() const {
  std::vector<std::size_t> rows;
  HWND list = Control("lvRecords");
  int next = -1;
  while ((next = static_cast<int>(::SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(next),
                                                 LVNI_SELECTED))) >= 0)
    rows.push_back(static_cast<std::size_t>(next));
  return rows;
}

void HistoryWindow::CopySelected() {
  const std::string text = host_->CopyText(SelectedRows());
  if (!text.empty()) CopyToClipboard(hwnd_, WindowsLines(text));
}

HWND HistoryWindow::DefaultButton() const {
  // Where the focus is on no button, Enter queries what the fields say.
  return Control("btnQuery");
}

LRESULT HistoryWindow::Notify(const NMHDR& header) {
  if (header.hwndFrom != Control("lvRecords") || !host_) return 0;
  switch (header.code) {
    case LVN_GETDISPINFOW: {
      // The table asks only for the cells it draws: a hundred thousand rows cost the visible
      // ones.
      auto& item = reinterpret_cast<NMLVDISPINFOW&>(const_cast<NMHDR&>(header)).item;
      if ((item.mask & LVIF_TEXT) != 0 && item.pszText != nullptr && item.cchTextMax > 0 &&
          item.iItem >= 0 && item.iSubItem >= 0 && item.iSubItem < kHistoryColumnCount) {
        const std::wstring text = Widen(host_->Cell(static_cast<std::size_t>(item.iItem),
                                                    static_cast<HistoryColumn>(item.iSubItem)));
        const std::size_t length =
            std::min(text.size(), static_cast<std::size_t>(item.cchTextMax - 1));
        text.copy(item.pszText, length);
        item.pszText[length] = L'\0';
      }
      return 0;
    }
    case LVN_GETINFOTIPW: {
      auto& tip = reinterpret_cast<NMLVGETINFOTIPW&>(const_cast<NMHDR&>(header));
      if (tip.pszText == nullptr || tip.cchTextMax <= 0 || tip.iItem < 0) return 0;
      const std::string image =
          host_->Tip(static_cast<std::size_t>(tip.iItem), HistoryColumn::kImage);
      if (image.empty()) return 0;
      const std::wstring text =
          Widen(std::string(HistoryColumnTitle(HistoryColumn::kImage)) + "：" + image);
      const std::size_t length =
          std::min(text.size(), static_cast<std::size_t>(tip.cchTextMax - 1));
      text.copy(tip.pszText, length);
      tip.pszText[length] = L'\0';
      return 0;
    }
    case LVN_KEYDOWN: {
      const auto& key = reinterpret_cast<const NMLVKEYDOWN&>(header);
      const bool control = (::GetKeyState(VK_CONTROL) & 0x8000) != 0;
      if (control && key.wVKey == 'A') SelectAll();
      if (control && key.wVKey == 'C') CopySelected();
      return 0;
    }
    default:
      return 0;
  }
}

void HistoryWindow::Command(HWND from, int code) {
  if (code == EN_CHANGE) {
    // A name typed over a chosen file is a name again.
    if (from == Control("edtImage")) imageIsFile_ = false;
    return;
  }
  // A choice made is a query; what is typed waits for Enter or 查询.
  if (code == CBN_SELCHANGE && from == Control("cmbOutcome")) {
    Query();
    return;
  }
  if (code != BN_CLICKED) return;
  if (from == Control("btnQuery") || from == Control("chkLatest")) Query();
  if (from == Control("btnImage")) btnImageClick();
  if (from == Control("btnReupgrade")) HandOver(host_->ReupgradeDevices(SelectedRows()));
  if (from == Control("btnRestart")) HandOver(host_->RestartDevices(SelectedRows()));
  if (from == Control("btnExport")) btnExportClick();
}

void HistoryWindow::Delivered() {
  const HistoryHost::Update update = host_->Deliver();
  HWND list = Control("lvRecords");
  const auto count = static_cast<WPARAM>(host_->RowCount());
  if (update.reset) {
    // Other rows: nothing selected of the old ones, and the newest in view.
    ListView_SetItemState(list, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
    ::SendMessageW(list, LVM_SETITEMCOUNT, count, 0);
    if (count > 0) ::SendMessageW(list, LVM_ENSUREVISIBLE, 0, FALSE);
    ::InvalidateRect(list, nullptr, FALSE);
  } else if (update.added > 0) {
    // Added at the end: the rows in view stay as they are.
    ::SendMessageW(list, LVM_SETITEMCOUNT, count, LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
  }
  ShowStatus();
  if (!update.message.empty()) Inform(update.message);
}

void HistoryWindow::ShowStatus() {
  const std::string text = host_->StatusText();
  // The same text again would only make the label flicker.
  if (text != TextOf("lblStatus")) ::SetWindowTextW(Control("lblStatus"), Widen(text).c_str());
}

void HistoryWindow::Inform(const std::string& text) {
  options_.dialogs->Message(hwnd_, Widen(text), Dialogs::Kind::kInform);
}

void HistoryWindow::ShowException(const std::string& text) {
  options_.dialogs->Message(hwnd_, Widen(text), Dialogs::Kind::kError);
}

LRESULT HistoryWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  HWND hwnd = hwnd_;
  if (const std::optional<LRESULT> answer = HandleFrame(message, wParam, lParam)) return *answer;
  switch (message) {
    case WM_COMMAND:
      if (lParam != 0) {
        Command(reinterpret_cast<HWND>(lParam), HIWORD(wParam));
        return 0;
      }
      // Escape, as the dialog keys give it: the window closes, as a dialog does.
      if (LOWORD(wParam) == IDCANCEL) {
        ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
        return 0;
      }
      break;
    case WM_NOTIFY:
      return Notify(*reinterpret_cast<const NMHDR*>(lParam));
    case WM_HISTORY_EVENTS:
      if (host_) Delivered();
      return 0;
    case WM_CLOSE:
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      // From here on the workers post nothing.
      host_.reset();
      return 0;
    case WM_NCDESTROY:
      // Last: whoever owns this object may only post from here, never destroy it now.
      if (options_.closed) options_.closed();
      break;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

void OpenInBatch(BatchWindow& batch, const HistoryHost::Reupgrade& reupgrade, Dialogs& dialogs) {
  BatchHost& host = *batch.host();
  if (host.Running()) {
    batch.Show(nullptr);
    dialogs.Message(batch.Handle(), Widen(kBatchRunning), Dialogs::Kind::kInform);
    return;
  }
  // A list with rows in it is replaced only when the user says so; devices to restart take its
  // place, as they always have.
  BatchHost::HandOver answer = BatchHost::HandOver::kReplace;
  if (!reupgrade.restart && host.AsksBeforeHandOver()) {
    batch.Show(nullptr);
    std::vector<std::wstring> buttons;
    for (const std::string_view button : BatchHost::kHandOverButtons)
      buttons.push_back(Widen(button));
    answer = BatchHost::HandOverAnswer(dialogs.ChooseOf(
        batch.Handle(), Widen(HandOverQuestion(host.Rows().size(), reupgrade.devices.size())),
        buttons));
    if (answer == BatchHost::HandOver::kCancel) return;
  }
  // The batch window takes a device list as the command line's --devices gives it, each device
  // with its own port and target; the file is gone again once it is read.
  const std::vector<BatchDevice> devices = host.HandOverTo(answer, reupgrade.devices);
  if (devices.empty()) {
    batch.Show(nullptr);
    return;
  }
  const DeviceListFile list(devices);
  if (list.PathUtf8().empty()) {
    batch.Show(nullptr);
    dialogs.Message(batch.Handle(), Widen(kDeviceListNotWritten), Dialogs::Kind::kInform);
    return;
  }
  const BatchStart start{.imagePath = reupgrade.imagePath,
                         .devicesFile = list.PathUtf8(),
                         .restart = reupgrade.restart};
  batch.Show(&start);
}

}  // namespace ui::win32
