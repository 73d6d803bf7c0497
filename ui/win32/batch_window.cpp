#include "ui/win32/batch_window.h"

#include <commctrl.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "net/sha256.h"
#include "ui/win32/batch_layout.h"
#include "ui/win32/win32_layout.h"
#include "ui/win32/win32_text.h"
#include "upgrade/upgrade_defaults.h"
#include "upgrade/upgrade_run.h"

namespace ui::win32 {
namespace {

constexpr wchar_t kClassName[] = L"RemoteUpgradeBatch";
constexpr int kFirstControlId = 100;
// The file's size and SHA-256 are computed once the typing has paused this long.
constexpr UINT_PTR kImageTimer = 1;
constexpr UINT kImageDelayMs = 400;
constexpr std::string_view kImagePending = "正在计算大小和SHA-256…";

struct ControlClass {
  const wchar_t* className;
  DWORD style;
  DWORD exStyle;
};

ControlClass ClassOf(BatchKind kind) {
  // Every control but the second radio button starts a group, so that the arrow keys move
  // only inside the radio group.
  constexpr DWORD child = WS_CHILD | WS_VISIBLE | WS_GROUP;
  constexpr DWORD edit = child | WS_TABSTOP | ES_AUTOHSCROLL;
  switch (kind) {
    case BatchKind::kLabel:
      return {L"STATIC", child | SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, 0};
    case BatchKind::kEdit:
      return {L"EDIT", edit, WS_EX_CLIENTEDGE};
    case BatchKind::kPasswordEdit:
      return {L"EDIT", edit | ES_PASSWORD, WS_EX_CLIENTEDGE};
    case BatchKind::kNumberEdit:
      return {L"EDIT", edit | ES_NUMBER, WS_EX_CLIENTEDGE};
    case BatchKind::kUpDown:
      return {UPDOWN_CLASSW, child | UDS_SETBUDDYINT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 0};
    case BatchKind::kButton:
      return {L"BUTTON", child | WS_TABSTOP | BS_PUSHBUTTON, 0};
    case BatchKind::kDefaultButton:
      return {L"BUTTON", child | WS_TABSTOP | BS_DEFPUSHBUTTON, 0};
    case BatchKind::kCheckBox:
      return {L"BUTTON", child | WS_TABSTOP | BS_AUTOCHECKBOX, 0};
    case BatchKind::kFirstRadio:
      return {L"BUTTON", child | WS_TABSTOP | BS_AUTORADIOBUTTON, 0};
    case BatchKind::kRadio:
      return {L"BUTTON", WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON, 0};
    case BatchKind::kGroupBox:
      // A real parent of its controls: Tab and the dialog keys go into it.
      return {L"BUTTON", child | BS_GROUPBOX | WS_CLIPCHILDREN, WS_EX_CONTROLPARENT};
    case BatchKind::kListView:
      return {WC_LISTVIEWW, child | WS_TABSTOP | LVS_REPORT | LVS_OWNERDATA | LVS_SHOWSELALWAYS,
              WS_EX_CLIENTEDGE};
  }
  throw std::logic_error("unknown control kind");
}

}  // namespace

BatchWindow::BatchWindow(BatchOptions options)
    : WindowFrame({.client = kBatchClientSize, .resizable = true, .firstFocus = "edtImagePath"}),
      options_(std::move(options)) {}

BatchWindow::~BatchWindow() {
  if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
}

std::unique_ptr<BatchWindow> BatchWindow::Create(HINSTANCE instance, BatchOptions options,
                                                 const BatchStart& start) {
  std::unique_ptr<BatchWindow> window(new BatchWindow(std::move(options)));
  HWND hwnd = CreateResizable(instance, kClassName, WindowProcedure<BatchWindow>, kBatchCaption,
                              window->options_.owner, window.get());
  if (hwnd == nullptr) return nullptr;
  // Posting is all the workers' side does; the host is gone before the handle can be reused.
  window->host_ = std::make_unique<BatchHost>(
      [hwnd] { ::PostMessageW(hwnd, WM_BATCH_EVENTS, 0, 0); }, window->options_.startThread);
  window->CreateControls(instance);
  // A little larger than the smallest, so that the table shows a good number of rows, but no
  // larger than the work area of the monitor it is on (the screen less the taskbar), frame and
  // title bar included: the table gives up what the screen lacks.
  window->OpenInWorkArea(window->options_.owner, Size{760, 520});
  window->Fill(start);
  if (window->options_.show) window->Show(nullptr);
  return window;
}

void BatchWindow::CreateControls(HINSTANCE instance) {
  int id = kFirstControlId;
  for (const BatchControl& control : BatchLayout()) {
    const ControlClass kind = ClassOf(control.kind);
    const std::wstring text = Widen(control.text);
    HWND parent = control.parent.empty() ? hwnd_ : Control(control.parent);
    HWND hwnd = ::CreateWindowExW(kind.exStyle, kind.className, text.c_str(), kind.style, 0, 0, 0,
                                  0, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id++)),
                                  instance, nullptr);
    if (hwnd == nullptr)
      throw std::runtime_error("the control " + std::string(control.name) +
                               " could not be created");
    AddControl(control.name, hwnd);
    if (control.kind == BatchKind::kGroupBox) MakeControlParent(hwnd);
  }
  ::SendMessageW(Control("edtPwd"), EM_SETPASSWORDCHAR, static_cast<WPARAM>(kPasswordChar), 0);
  ::SendMessageW(Control("rbIPC"), BM_SETCHECK, BST_CHECKED, 0);
  ::SendMessageW(Control("chkSkipUpgraded"), BM_SETCHECK, BST_CHECKED, 0);
  host_->SetSkipUpgraded(true);
  ::SendMessageW(Control("chkVerifyReturn"), BM_SETCHECK, BST_CHECKED, 0);
  const std::wstring hint = Widen(kClockHint);
  for (const char* clock : {"edtWindowStart", "edtWindowEnd"})
    ::SendMessageW(Control(clock), EM_SETCUEBANNER, FALSE, reinterpret_cast<LPARAM>(hint.c_str()));
  const struct {
    const char* upDown;
    const char* edit;
    int low, high, value;
  } numbers[] = {{"udParallel", "edtParallel", upgrade::kParallel.min, upgrade::kParallel.max,
                  upgrade::kParallel.initial},
                 {"udRetries", "edtRetries", upgrade::kRetries.min, upgrade::kRetries.max,
                  upgrade::kRetries.initial}};
  for (const auto& number : numbers) {
    HWND upDown = Control(number.upDown);
    ::SendMessageW(upDown, UDM_SETBUDDY, reinterpret_cast<WPARAM>(Control(number.edit)), 0);
    ::SendMessageW(upDown, UDM_SETRANGE32, static_cast<WPARAM>(number.low), number.high);
    ::SendMessageW(upDown, UDM_SETPOS32, 0, number.value);
    ::SendMessageW(Control(number.edit), EM_SETLIMITTEXT, 3, 0);
  }
  HWND list = Control("lvDevices");
  const DWORD extended = LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER | LVS_EX_LABELTIP;
  ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, extended, extended);
  CreateColumns();
}

void BatchWindow::CreateColumns() {
  HWND list = Control("lvDevices");
  int index = 0;
  for (const ColumnLayout& column : BatchColumns()) {
    std::wstring title = Widen(ColumnTitle(static_cast<BatchColumn>(index)));
    LVCOLUMNW item{};
    item.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
    item.fmt = column.rightAligned ? LVCFMT_RIGHT : LVCFMT_LEFT;
    item.cx = column.width;
    item.pszText = title.data();
    item.iSubItem = index;
    ::SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index),
                   reinterpret_cast<LPARAM>(&item));
    ++index;
  }
}

void BatchWindow::Rescale() {
  HWND list = Control("lvDevices");
  int index = 0;
  for (const ColumnLayout& column : BatchColumns()) {
    ::SendMessageW(list, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(index++),
                   Scaled(Rect{0, 0, column.width, 0}, scale_).width);
  }
}

void BatchWindow::Arrange() {
  RECT area;
  ::GetClientRect(hwnd_, &area);
  const Size client{area.right, area.bottom};
  std::vector<std::pair<std::string_view, Rect>> places;
  for (const BatchControl& control : BatchLayout()) {
    Rect rect = PlaceInClient(control, scale_, client);
    if (!control.parent.empty()) {
      // Inside its group box: relative to the box's own place.
      const Rect box = PlaceInClient(FindBatchControl(control.parent), scale_, client);
      rect.left -= box.left;
      rect.top -= box.top;
    }
    places.emplace_back(control.name, rect);
  }
  MoveControls(places);
  // The message column takes what the table has beyond the other columns.
  StretchLastColumn(Control("lvDevices"),
                    Scaled(Rect{0, 0, BatchColumns().back().width, 0}, scale_).width);
}

std::string BatchWindow::TextOf(std::string_view name) const {
  return Narrow(WindowText(Control(name)));
}

void BatchWindow::SetTextOf(std::string_view name, std::string_view text) {
  ::SetWindowTextW(Control(name), Widen(text).c_str());
}

void BatchWindow::Show(const BatchStart* start) {
  if (start != nullptr) Fill(*start);
  ShowInFront();
}

void BatchWindow::SelectAll() {
  LVITEMW item{};
  item.stateMask = LVIS_SELECTED;
  item.state = LVIS_SELECTED;
  ::SendMessageW(Control("lvDevices"), LVM_SETITEMSTATE, static_cast<WPARAM>(-1),
                 reinterpret_cast<LPARAM>(&item));
}

std::vector<std::size_t> BatchWindow::SelectedRows() const {
  std::vector<std::size_t> rows;
  HWND list = Control("lvDevices");
  int next = -1;
  while ((next = static_cast<int>(::SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(next),
                                                 LVNI_SELECTED))) >= 0)
    rows.push_back(static_cast<std::size_t>(next));
  return rows;
}

HWND BatchWindow::DefaultButton() const {
  // Where the focus is on no button: in the address field Enter adds what was typed; anywhere
  // else it starts (or stops) the batch, or after a batch with failures, retries them.
  if (::GetFocus() == Control("edtAddress")) return Control("btnAdd");
  return Control(host_ && RetryByDefault() ? "btnRetryFailed" : "btnStart");
}

LRESULT BatchWindow::Notify(const NMHDR& header) {
  if (header.hwndFrom != Control("lvDevices") || !host_) return 0;
  switch (header.code) {
    case NM_CUSTOMDRAW: {
      // A failed row stands out; its state column says the same in words, for a screen reader.
      auto& draw = reinterpret_cast<NMLVCUSTOMDRAW&>(const_cast<NMHDR&>(header));
      if (draw.nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
      if (draw.nmcd.dwDrawStage != CDDS_ITEMPREPAINT) return CDRF_DODEFAULT;
      const auto row = static_cast<std::size_t>(draw.nmcd.dwItemSpec);
      if (row >= host_->Rows().size() || !IsFailure(host_->Rows()[row].state))
        return CDRF_DODEFAULT;
      draw.clrTextBk =
          RGB(kFailedRowBackground.red, kFailedRowBackground.green, kFailedRowBackground.blue);
      draw.clrText = RGB(0, 0, 0);
      return CDRF_NEWFONT;
    }
    case LVN_GETDISPINFOW: {
      // The table asks only for the cells it draws: a thousand rows cost the visible ones.
      auto& item = reinterpret_cast<NMLVDISPINFOW&>(const_cast<NMHDR&>(header)).item;
      const auto row = static_cast<std::size_t>(item.iItem);
      if ((item.mask & LVIF_TEXT) != 0 && item.pszText != nullptr && item.cchTextMax > 0 &&
          row < host_->Rows().size() && item.iSubItem >= 0 && item.iSubItem < kBatchColumnCount) {
        const std::wstring text =
            Widen(CellText(host_->Rows()[row], static_cast<BatchColumn>(item.iSubItem)));
        const std::size_t length =
            std::min(text.size(), static_cast<std::size_t>(item.cchTextMax - 1));
        text.copy(item.pszText, length);
        item.pszText[length] = L'\0';
      }
      return 0;
    }
    case LVN_KEYDOWN: {
      const auto& key = reinterpret_cast<const NMLVKEYDOWN&>(header);
      if (key.wVKey == VK_DELETE) RemoveSelected();
      if (key.wVKey == 'A' && (::GetKeyState(VK_CONTROL) & 0x8000) != 0) SelectAll();
      return 0;
    }
    default:
      return 0;
  }
}

void BatchWindow::Command(HWND from, int code) {
  if (code == EN_CHANGE) {
    // The file's size and SHA-256 once the typing pauses.
    if (from == Control("edtImagePath")) ::SetTimer(hwnd_, kImageTimer, kImageDelayMs, nullptr);
    return;
  }
  if (code != BN_CLICKED) return;
  if (from == Control("btnPath")) btnPathClick();
  if (from == Control("btnAdd")) btnAddClick();
  if (from == Control("btnImport")) btnImportClick();
  if (from == Control("btnRemove")) RemoveSelected();
  if (from == Control("btnSetIpc")) SetTargetOfSelected(protocol::TARGET_IPC);
  if (from == Control("btnSetDsp")) SetTargetOfSelected(protocol::TARGET_DSP);
  if (from == Control("btnSetPort")) btnSetPortClick();
  if (from == Control("btnStart")) btnStartClick();
  if (from == Control("btnRetryFailed")) btnRetryFailedClick();
  if (from == Control("btnRestartRows")) btnRestartRowsClick();
  if (from == Control("btnExport")) btnExportClick();
  // The rows' plans say which devices the box leaves out.
  if (from == Control("chkSkipUpgraded")) {
    host_->SetSkipUpgraded(Checked("chkSkipUpgraded"));
    ::InvalidateRect(Control("lvDevices"), nullptr, FALSE);
  }
  // The return check applies to restarts: it is offered while there are any to make.
  if (from == Control("chkRestart")) UpdateButtons();
  if (from == Control("btnHistory") && options_.openHistory) options_.openHistory();
}

void BatchWindow::SetTargetOfSelected(std::uint32_t target) {
  if (std::string problem = host_->SetTarget(SelectedRows(), target); !problem.empty()) {
    Inform(problem);
    return;
  }
  // The selection stays: 端口… may follow for the same rows.
  RowsChanged();
}

void BatchWindow::btnSetPortClick() {
  const std::vector<std::size_t> rows = SelectedRows();
  if (rows.empty()) {
    Inform(std::string(kNoRowsSelected));
    return;
  }
  const std::optional<std::wstring> port = options_.dialogs->AskText(
      hwnd_, Widen(PortQuestion(rows.size())), Widen(host_->Rows()[rows.front()].device.port));
  if (!port) return;
  if (std::string problem = host_->SetPort(rows, Narrow(*port)); !problem.empty()) {
    Inform(problem);
    return;
  }
  RowsChanged();
}

void BatchWindow::btnPathClick() {
  if (std::optional<std::wstring> name = options_.dialogs->OpenFile(hwnd_, lastImage_)) {
    lastImage_ = *name;
    ::SetWindowTextW(Control("edtImagePath"), name->c_str());
    InspectImage();
  }
}

void BatchWindow::InspectImage() {
  ::KillTimer(hwnd_, kImageTimer);
  const std::string path = TextOf("edtImagePath");
  if (path.empty()) {
    SetTextOf("lblImageInfo", "");
    return;
  }
  host_->InspectImage(path);
  ShowImage();
}

void BatchWindow::ShowImage() {
  const BatchHost::ImageSummary& image = host_->Image();
  if (image.path.empty() || image.path != TextOf("edtImagePath")) return;
  std::string text;
  if (image.pending) {
    text = std::string(kImagePending);
  } else if (image.info) {
    text = ImageText(*image.info);
  } else {
    text = std::string(kFileMissing);
  }
  SetTextOf("lblImageInfo", text);
}

BatchDefaults BatchWindow::Defaults() const {
  return {TextOf("edtPort"), TextOf("edtUsr"), TextOf("edtPwd"),
          ::SendMessageW(Control("rbDSP"), BM_GETCHECK, 0, 0) == BST_CHECKED};
}

BatchSettings BatchWindow::Settings() const {
  // A number field that is empty or out of range gives a value the host refuses with its
  // message.
  const auto number = [&](const char* name, int invalid) {
    const std::string text = TextOf(name);
    if (text.empty() || text.size() > 3) return invalid;
    return std::stoi(text);
  };
  return {
      .imagePath = TextOf("edtImagePath"),
      .defaults = Defaults(),
      .parallel = number("edtParallel", 0),
      .retries = number("edtRetries", -1),
      .restart = Checked("chkRestart"),
      .reportPath = reportFile_,
      .skipUpgraded = Checked("chkSkipUpgraded"),
      .inputs = {devicesFile_},
      .verifyReturn = Checked("chkVerifyReturn"),
      .returnWatch = TextOf("edtReturnWatch"),
      .canary = TextOf("edtCanary"),
      .haltCount = TextOf("edtHaltCount"),
      .haltPercent = TextOf("edtHaltPercent"),
      .windowStart = TextOf("edtWindowStart"),
      .windowEnd = TextOf("edtWindowEnd"),
      .maxRate = TextOf("edtMaxRate"),
  };
}

bool BatchWindow::Checked(std::string_view name) const {
  return ::SendMessageW(Control(name), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void BatchWindow::Fill(const BatchStart& start) {
  if (!start.imagePath.empty()) SetTextOf("edtImagePath", start.imagePath);
  if (!start.port.empty()) SetTextOf("edtPort", start.port);
  if (!start.user.empty()) SetTextOf("edtUsr", start.user);
  if (!start.password.empty()) SetTextOf("edtPwd", start.password);
  ::SendMessageW(Control("rbIPC"), BM_SETCHECK, start.dsp ? BST_UNCHECKED : BST_CHECKED, 0);
  ::SendMessageW(Control("rbDSP"), BM_SETCHECK, start.dsp ? BST_CHECKED : BST_UNCHECKED, 0);
  if (!start.reportFile.empty()) reportFile_ = start.reportFile;
  if (!start.devicesFile.empty()) devicesFile_ = start.devicesFile;
  if (!start.imagePath.empty()) InspectImage();
  if (!host_->Running()) {
    if (!start.addresses.empty()) {
      std::vector<std::size_t> every(host_->Rows().size());
      for (std::size_t row = 0; row < every.size(); ++row) every[row] = row;
      host_->Remove(std::move(every));
      std::string joined;
      for (const std::string& address : start.addresses) joined += address + " ";
      if (std::string problem = host_->AddAddresses(joined, Defaults()); !problem.empty())
        Inform(problem);
    }
    if (!start.devicesFile.empty()) {
      if (std::string problem = host_->ImportCsv(start.devicesFile, Defaults()); !problem.empty())
        Inform(problem);
      else if (start.restart)
        host_->AwaitRestart();
    }
  }
  RowsChanged();
  // With devices to restart, Enter restarts them; with devices and a file, it starts.
  HWND focus = nullptr;
  if (start.restart && ::IsWindowEnabled(Control("btnRestartRows")))
    focus = Control("btnRestartRows");
  else if (!start.restart && !host_->Rows().empty() && !TextOf("edtImagePath").empty())
    focus = Control("btnStart");
  if (focus != nullptr) {
    lastFocus_ = focus;
    ::SetFocus(lastFocus_);
  }
}

void BatchWindow::RowsChanged() {
  HWND list = Control("lvDevices");
  ::SendMessageW(list, LVM_SETITEMCOUNT, host_->Rows().size(), LVSICF_NOSCROLL);
  ::InvalidateRect(list, nullptr, FALSE);
  ShowTotals();
  UpdateButtons();
}

void BatchWindow::Inform(const std::string& text) {
  options_.dialogs->Message(hwnd_, Widen(text), Dialogs::Kind::kInform);
}

void BatchWindow::btnAddClick() {
  const std::string text = TextOf("edtAddress");
  if (std::string problem = host_->AddAddresses(text, Defaults()); !problem.empty()) {
    Inform(problem);
    return;
  }
  RowsChanged();
  SetTextOf("edtAddress", "");
  // The new rows in view.
  ::SendMessageW(Control("lvDevices"), LVM_ENSUREVISIBLE, host_->Rows().size() - 1, FALSE);
}

void BatchWindow::btnImportClick() {
  const std::vector<Dialogs::FileType> types{{L"CSV", L"*.csv", L"csv"}};
  std::optional<std::wstring> name = options_.dialogs->OpenFileOfType(hwnd_, lastList_, types);
  if (!name) return;
  lastList_ = *name;
  if (std::string problem = host_->ImportCsv(Narrow(*name), Defaults()); !problem.empty()) {
    Inform(problem);
    return;
  }
  RowsChanged();
}

void BatchWindow::RemoveSelected() {
  if (host_->Running()) return;
  host_->Remove(SelectedRows());
  ListView_SetItemState(Control("lvDevices"), -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
  RowsChanged();
}

void BatchWindow::btnStartClick() {
  if (host_->Running()) {
    // The first interrupt: the button waits for the batch's end, which the host reports. A
    // disabled button cannot keep the focus: the table takes it meanwhile.
    host_->Stop();
    HWND start = Control("btnStart");
    if (::GetFocus() == start) {
      parkedFocus_ = Control("lvDevices");
      ::SetFocus(parkedFocus_);
    }
    ::EnableWindow(start, FALSE);
    return;
  }
  Started(host_->Start(Settings()));
}

void BatchWindow::btnRetryFailedClick() { Started(host_->RetryFailed(Settings())); }

void BatchWindow::btnRestartRowsClick() { Started(host_->RestartNotRestarted(Settings())); }

void BatchWindow::Started(const std::string& problem) {
  if (!problem.empty()) {
    Inform(problem);
    return;
  }
  ::InvalidateRect(Control("lvDevices"), nullptr, FALSE);
  ShowTotals();
  UpdateButtons();
}

void BatchWindow::btnExportClick() {
  // CSV first: the report a customer is handed opens in any spreadsheet. Offered under the
  // image's name and the day, in the folder of the last export.
  const std::vector<Dialogs::FileType> types{{L"CSV", L"*.csv", L"csv"},
                                             {L"JSON", L"*.json", L"json"}};
  const std::filesystem::path offered =
      std::filesystem::path(lastReport_).parent_path() / Widen(host_->ExportName());
  std::optional<Dialogs::Chosen> chosen =
      options_.dialogs->SaveFile(hwnd_, offered.wstring(), types);
  if (!chosen) return;
  lastReport_ = chosen->path;
  const std::string path = Narrow(chosen->path);
  if (!MayExportTo(*options_.dialogs, hwnd_, host_->RefuseExport(path), path)) return;
  const ReportFormat format =
      ExportFormat(path, chosen->type == 0 ? ReportFormat::kCsv : ReportFormat::kJson);
  if (std::string problem = host_->ExportReport(path, format); !problem.empty()) Inform(problem);
  ShowTotals();
}

void BatchWindow::Delivered() {
  const BatchHost::Update update = host_->Deliver();
  HWND list = Control("lvDevices");
  if (!update.changed.empty()) {
    // Only the rows in view are drawn again; the others ask for their texts when scrolled to.
    const auto top = static_cast<std::size_t>(::SendMessageW(list, LVM_GETTOPINDEX, 0, 0));
    const auto page = static_cast<std::size_t>(::SendMessageW(list, LVM_GETCOUNTPERPAGE, 0, 0));
    for (const std::size_t row : update.changed) {
      if (row >= top && row <= top + page)
        ::SendMessageW(list, LVM_REDRAWITEMS, static_cast<WPARAM>(row), static_cast<LPARAM>(row));
    }
  }
  if (update.imageChanged) ShowImage();
  ShowTotals();
  if (update.ended) {
    UpdateButtons();
    DefaultAfterBatch();
    if (!update.message.empty()) Inform(update.message);
  }
  // A box's own loop may see the window destroyed (closed meanwhile): its host is gone then,
  // and nothing of the window is touched after it.
  if (!update.halted.empty()) {
    Inform(update.halted);
    if (!host_) return;
    // The batch may have ended while the box was open: the box then gave the focus back to the
    // control that had it before, 开始 again, and Enter there would start every row anew
    // instead of retrying the failed ones.
    if (!host_->Running() && host_->HasResults()) DefaultAfterBatch();
  }
  if (!update.question.empty()) {
    asking_ = true;
    const bool goOn = options_.dialogs->Choose(hwnd_, Widen(update.question),
                                               Widen(kContinueButton), Widen(kStopButton));
    if (!host_) return;
    asking_ = false;
    host_->AnswerCanary(goOn);
  }
}

bool BatchWindow::RetryByDefault() const {
  return !host_->Running() && host_->HasResults() && host_->Totals().failed > 0;
}

void BatchWindow::DefaultAfterBatch() {
  // With failures, Enter retries them (DM_GETDEFID names it); otherwise it starts again. The
  // focus left on Start goes to the default, where Enter presses it.
  HWND retry = Control("btnRetryFailed");
  HWND start = Control("btnStart");
  const bool byRetry = RetryByDefault();
  ::SendMessageW(retry, BM_SETSTYLE, byRetry ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
  ::SendMessageW(start, BM_SETSTYLE, byRetry ? BS_PUSHBUTTON : BS_DEFPUSHBUTTON, TRUE);
  HWND focus = ::GetFocus();
  if (focus == nullptr || focus == start || focus == retry || focus == parkedFocus_)
    ::SetFocus(byRetry ? retry : start);
  parkedFocus_ = nullptr;
}

void BatchWindow::ShowTotals() {
  const std::string text = host_->Rows().empty() && !host_->Running() && !host_->HasResults()
                               ? std::string()
                               : TotalsText(host_->Totals());
  // The same text again would only make the label flicker.
  if (text != TextOf("lblTotals")) SetTextOf("lblTotals", text);
}

void BatchWindow::UpdateButtons() {
  const bool running = host_->Running();
  HWND start = Control("btnStart");
  SetTextOf("btnStart", running ? kStopButton : kStartButton);
  ::EnableWindow(start, TRUE);
  if (running) {
    ::SendMessageW(Control("btnRetryFailed"), BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    ::SendMessageW(start, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
  }
  // What is shown is what is being done: the list and the settings wait for the batch's end.
  const bool results = !running && host_->HasResults();
  const bool toRestart = !running && !host_->NotRestartedRows().empty();
  std::vector<std::pair<HWND, bool>> states;
  for (const char* name :
       {"edtImagePath", "btnPath",    "edtPort",      "edtUsr",          "edtPwd",
        "rbIPC",        "rbDSP",      "edtAddress",   "btnAdd",          "btnImport",
        "btnRemove",    "btnSetIpc",  "btnSetDsp",    "btnSetPort",      "edtParallel",
        "udParallel",   "edtRetries", "udRetries",    "chkSkipUpgraded", "chkRestart",
        "edtMaxRate",   "edtCanary",  "edtHaltCount", "edtHaltPercent",  "edtWindowStart",
        "edtWindowEnd"})
    states.emplace_back(Control(name), !running);
  const bool restarts = !running && (Checked("chkRestart") || toRestart);
  states.emplace_back(Control("chkVerifyReturn"), restarts);
  states.emplace_back(Control("edtReturnWatch"), restarts);
  states.emplace_back(Control("btnRetryFailed"), results);
  states.emplace_back(Control("btnRestartRows"), toRestart);
  states.emplace_back(Control("btnExport"), results);
  // A control about to be disabled gives the focus away first, or nothing would have it and
  // Tab would do nothing: to Stop during a batch, to Start after it.
  HWND focus = ::GetFocus();
  for (const auto& [hwnd, enabled] : states) {
    if (!enabled && hwnd == focus) ::SetFocus(start);
  }
  for (const auto& [hwnd, enabled] : states) ::EnableWindow(hwnd, enabled ? TRUE : FALSE);
}

bool BatchWindow::QueryClose() {
  if (!host_ || !host_->Running()) return true;
  // While the canary's question is open no device is in work and none starts: closing is the
  // second interrupt at once (the question's box goes with the window that owns it).
  // Otherwise the box says what closing does to the devices in work.
  if (!asking_ && !options_.dialogs->Message(hwnd_, Widen(CloseQuestion(host_->InWork())),
                                             Dialogs::Kind::kQuestion))
    return false;
  // The second interrupt: the report written from what is known, and the window goes.
  if (!host_->Abandon() && !reportFile_.empty())
    Inform(std::string(kReportNotWritable) + reportFile_);
  return true;
}

void BatchWindow::ShowException(const std::string& text) {
  options_.dialogs->Message(hwnd_, Widen(text), Dialogs::Kind::kError);
}

LRESULT BatchWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  HWND hwnd = hwnd_;
  if (const std::optional<LRESULT> answer = HandleFrame(message, wParam, lParam)) return *answer;
  switch (message) {
    case WM_COMMAND:
      if (lParam != 0) {
        Command(reinterpret_cast<HWND>(lParam), HIWORD(wParam));
        return 0;
      }
      // Escape (the dialog keys' IDCANCEL) during a batch is closing the window: the question
      // first. Between batches it does nothing, so that a list is not lost to a stray key.
      if (LOWORD(wParam) == IDCANCEL) {
        if (host_ && host_->Running()) ::SendMessageW(hwnd, WM_CLOSE, 0, 0);
        return 0;
      }
      break;
    case WM_NOTIFY:
      return Notify(*reinterpret_cast<const NMHDR*>(lParam));
    case WM_BATCH_EVENTS:
      if (host_) Delivered();
      return 0;
    case WM_TIMER:
      if (wParam == kImageTimer && host_) InspectImage();
      return 0;
    case WM_CLOSE:
      if (QueryClose()) ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      ::KillTimer(hwnd, kImageTimer);
      // From here on the workers post nothing.
      host_.reset();
      if (options_.quitOnDestroy) ::PostQuitMessage(0);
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

}  // namespace ui::win32
