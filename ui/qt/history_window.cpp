#include "ui/qt/history_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <string_view>
#include <utility>

#include "ui/common/form_definition.h"
#include "ui/qt/application.h"
#include "ui/qt/batch_window.h"
#include "ui/qt/dialogs.h"
#include "ui/qt/record_table.h"
#include "ui/qt/window_geometry.h"

namespace ui::qt {
namespace {

// The design's client area: the smallest the window allows, and the size it opens with where
// the screen has room for it (a wide table shows its columns whole).
constexpr Size kMinimumClient{640, 360};
constexpr Size kOpeningClient{1000, 520};
// Room for a frame the platform has not told yet (an X11 window manager tells it only once the
// window is shown): a title bar and borders, at the design's scale.
constexpr Size kFrameAllowance{16, 40};

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

QLabel* Label(std::string_view text, QWidget* parent) {
  auto* label = new QLabel(FromUtf8(text), parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

template <typename Widget, typename... Args>
Widget* Named(const char* name, Args&&... args) {
  auto* widget = new Widget(std::forward<Args>(args)...);
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// A push button that Enter presses while it has the focus, as in a dialog.
QPushButton* Button(const char* name, std::string_view text, QWidget* parent) {
  auto* button = Named<QPushButton>(name, FromUtf8(text), parent);
  button->setAutoDefault(true);
  return button;
}

bool RightAligned(int column) { return column == static_cast<int>(HistoryColumn::kAttempts); }

// The columns whose text is often longer than the column: the whole of it as a tooltip.
bool Long(int column) {
  return column == static_cast<int>(HistoryColumn::kImage) ||
         column == static_cast<int>(HistoryColumn::kMessage) ||
         column == static_cast<int>(HistoryColumn::kDetail);
}

}  // namespace

HistoryTableModel::HistoryTableModel(const ui::HistoryHost& host, QObject* parent)
    : QAbstractTableModel(parent), host_(host) {}

int HistoryTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : shown_;
}

int HistoryTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kHistoryColumnCount;
}

QVariant HistoryTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= shown_) return {};
  const auto row = static_cast<std::size_t>(index.row());
  const auto column = static_cast<HistoryColumn>(index.column());
  if (role == Qt::DisplayRole) return FromUtf8(host_.Cell(row, column));
  if (role == Qt::ToolTipRole && Long(index.column())) {
    const std::string text = host_.Tip(row, column);
    return text.empty() ? QVariant() : QVariant(FromUtf8(text));
  }
  if (role == Qt::TextAlignmentRole)
    return QVariant::fromValue(Qt::AlignVCenter |
                               (RightAligned(index.column()) ? Qt::AlignRight : Qt::AlignLeft));
  return {};
}

QVariant HistoryTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= kHistoryColumnCount) return {};
  if (role == Qt::DisplayRole)
    return FromUtf8(HistoryColumnTitle(static_cast<HistoryColumn>(section)));
  if (role == Qt::TextAlignmentRole)
    return QVariant::fromValue(Qt::AlignVCenter |
                               (RightAligned(section) ? Qt::AlignRight : Qt::AlignLeft));
  return {};
}

void HistoryTableModel::Apply(const ui::HistoryHost::Update& update) {
  const int rows = static_cast<int>(host_.RowCount());
  if (update.reset) {
    beginResetModel();
    shown_ = rows;
    endResetModel();
  } else if (rows > shown_) {
    // Added at the end: the view only moves its scroll bar, whatever it shows stays.
    beginInsertRows({}, shown_, rows - 1);
    shown_ = rows;
    endInsertRows();
  }
}

HistoryWindow::HistoryWindow(ThreadStarter startThread) {
  // Posting is all the workers' side does. The host goes first when the window goes, and a call
  // still queued for a destroyed window is dropped by Qt.
  host_ = std::make_unique<ui::HistoryHost>(
      [this] {
        QMetaObject::invokeMethod(
            this, [this] { ui::ShowingExceptions([this] { Delivered(); }); }, Qt::QueuedConnection);
      },
      std::move(startThread));
  setObjectName(QStringLiteral("TfmHistory"));
  setWindowTitle(FromUtf8(kHistoryCaption));
  setWindowIcon(QIcon(QStringLiteral(":/icons/remote-upgrade.png")));
  // The main window's font, and its scaling by the running text height.
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setPointSize(8);
  setFont(font);
  setBackgroundRole(QPalette::Button);
  scale_ = ui::ScaleFactor(QFontMetrics(this->font()).height());
  BuildControls();
  PlaceOnScreen();
}

HistoryWindow::~HistoryWindow() {
  // The view lets go of the rows first; then, before the widgets go, the host, after which the
  // workers post nothing.
  tblRecords->setModel(nullptr);
  host_.reset();
}

void HistoryWindow::BuildControls() {
  auto* top = new QVBoxLayout(this);
  const auto spacing = [&](int pixels) { return Scaled(Rect{0, 0, pixels, 0}, scale_).width; };
  top->setContentsMargins(spacing(12), spacing(12), spacing(12), spacing(12));
  top->setSpacing(spacing(6));

  // Created in the order Tab visits them.
  auto* which = new QHBoxLayout;
  which->addWidget(Label("设备", this));
  edtDevice = Named<QLineEdit>("edtDevice", this);
  edtDevice->setPlaceholderText(QStringLiteral("192.168.1.10-20:6258"));
  edtDevice->setFixedWidth(spacing(170));
  which->addWidget(edtDevice);
  which->addSpacing(spacing(12));
  which->addWidget(Label("镜像", this));
  edtImage = Named<QLineEdit>("edtImage", this);
  edtImage->setPlaceholderText(FromUtf8("文件名或 SHA-256"));
  which->addWidget(edtImage, 1);
  btnImage = Button("btnImage", "...", this);
  btnImage->setFixedWidth(spacing(41));
  which->addWidget(btnImage);
  top->addLayout(which);

  auto* what = new QHBoxLayout;
  what->addWidget(Label("结果", this));
  cmbOutcome = Named<QComboBox>("cmbOutcome", this);
  for (int choice = 0; choice < kOutcomeChoiceCount; ++choice)
    cmbOutcome->addItem(FromUtf8(OutcomeChoiceText(static_cast<OutcomeChoice>(choice))));
  what->addWidget(cmbOutcome);
  what->addSpacing(spacing(12));
  what->addWidget(Label("从", this));
  edtFrom = Named<QLineEdit>("edtFrom", this);
  what->addWidget(edtFrom);
  what->addWidget(Label("到", this));
  edtTo = Named<QLineEdit>("edtTo", this);
  what->addWidget(edtTo);
  for (QLineEdit* date : {edtFrom, edtTo}) {
    date->setPlaceholderText(QStringLiteral("2026-01-05"));
    date->setFixedWidth(spacing(84));
  }
  what->addSpacing(spacing(12));
  chkLatest = Named<QCheckBox>("chkLatest", FromUtf8(kLatestOnly), this);
  what->addWidget(chkLatest);
  what->addStretch(1);
  btnQuery = Button("btnQuery", kQueryButton, this);
  btnQuery->setDefault(true);
  btnQuery->setMinimumWidth(spacing(75));
  what->addWidget(btnQuery);
  top->addLayout(what);

  tblRecords = Named<QTableView>("tblRecords", this);
  model_ = new HistoryTableModel(*host_, this);
  tblRecords->setModel(model_);
  SetUpRecordTable(*tblRecords, QFontMetrics(font()).height() + spacing(4));
  QHeaderView* header = tblRecords->horizontalHeader();
  // The design's widths, and wide enough for a time or an address in whatever font stands in
  // for the design's.
  const QFontMetrics metrics(tblRecords->font());
  for (int column = 0; column < kHistoryColumnCount; ++column) {
    const auto which = static_cast<HistoryColumn>(column);
    int width = spacing(HistoryColumnWidth(which));
    if (const std::string_view sample = HistoryColumnSample(which); !sample.empty())
      width = std::max(width, metrics.horizontalAdvance(FromUtf8(sample)) + spacing(12));
    header->resizeSection(column, width);
  }
  top->addWidget(tblRecords, 1);
  // Ctrl+C copies the selected rows (see eventFilter); Ctrl+A is the view's own select-all.
  tblRecords->installEventFilter(this);

  lblStatus = Named<QLabel>("lblStatus", this);
  lblStatus->setTextFormat(Qt::PlainText);
  top->addWidget(lblStatus);

  auto* buttons = new QHBoxLayout;
  btnReupgrade = Button("btnReupgrade", kReupgradeButton, this);
  btnRestart = Button("btnRestart", kRestartSelectedButton, this);
  btnExport = Button("btnExport", kExportCsvButton, this);
  buttons->addWidget(btnReupgrade);
  buttons->addWidget(btnRestart);
  buttons->addWidget(btnExport);
  buttons->addStretch(1);
  top->addLayout(buttons);

  odImage_ = new QFileDialog(this);
  odImage_->setFileMode(QFileDialog::ExistingFile);
  odImage_->setAcceptMode(QFileDialog::AcceptOpen);
  sdExport_ = new QFileDialog(this);
  sdExport_->setFileMode(QFileDialog::AnyFile);
  sdExport_->setAcceptMode(QFileDialog::AcceptSave);
  // The window asks itself, after refusing the history's own files (see btnExportClick).
  sdExport_->setOption(QFileDialog::DontConfirmOverwrite);
  sdExport_->setNameFilters({QStringLiteral("CSV (*.csv)")});
  sdExport_->setDefaultSuffix(QStringLiteral("csv"));

  const auto handle = [this](void (HistoryWindow::*handler)()) {
    return [this, handler] { ShowingExceptions([this, handler] { (this->*handler)(); }); };
  };
  connect(btnQuery, &QPushButton::clicked, this, handle(&HistoryWindow::Query));
  connect(btnImage, &QPushButton::clicked, this, handle(&HistoryWindow::btnImageClick));
  connect(btnReupgrade, &QPushButton::clicked, this, handle(&HistoryWindow::btnReupgradeClick));
  connect(btnRestart, &QPushButton::clicked, this, handle(&HistoryWindow::btnRestartClick));
  connect(btnExport, &QPushButton::clicked, this, handle(&HistoryWindow::btnExportClick));
  // A choice made is a query; what is typed waits for Enter or 查询.
  connect(cmbOutcome, &QComboBox::activated, this, handle(&HistoryWindow::Query));
  connect(chkLatest, &QCheckBox::clicked, this, handle(&HistoryWindow::Query));
  connect(edtImage, &QLineEdit::textEdited, this, [this] { imageIsFile_ = false; });
}

void HistoryWindow::PlaceOnScreen() {
  const QSize minimum = Scaled(QSize(kMinimumClient.width, kMinimumClient.height), scale_)
                            .expandedTo(layout()->minimumSize());
  setMinimumSize(minimum);
  QSize client = Scaled(QSize(kOpeningClient.width, kOpeningClient.height), scale_);
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    resize(client);
    return;
  }
  // Within the work area, whatever the screen and its DPI: smaller than designed where the
  // screen is small, never below the minimum.
  create();
  const QRect area = screen->availableGeometry();
  QSize frame = frameGeometry().size() - size();
  if (frame.width() <= 0 || frame.height() <= 0)
    frame = Scaled(QSize(kFrameAllowance.width, kFrameAllowance.height), scale_);
  const Placement placed =
      PlaceInWorkArea({client.width(), client.height()}, {minimum.width(), minimum.height()},
                      {frame.width(), frame.height()}, FromQt(area));
  resize(placed.client.width, placed.client.height);
  move(placed.topLeft.x, placed.topLeft.y);
}

void HistoryWindow::Show() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void HistoryWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (queried_) return;
  ShowingExceptions([this] { Query(); });
}

void HistoryWindow::Query() {
  const ui::HistoryFilter filter{
      .device = Utf8(edtDevice->text()),
      .image = Utf8(edtImage->text()),
      .imageIsFile = imageIsFile_,
      .outcome = static_cast<OutcomeChoice>(std::max(0, cmbOutcome->currentIndex())),
      .from = Utf8(edtFrom->text()),
      .to = Utf8(edtTo->text()),
      .latest = chkLatest->isChecked(),
  };
  queried_ = true;
  if (std::string problem = host_->Query(filter); !problem.empty()) {
    Inform(problem);
    return;
  }
  ShowStatus();
}

void HistoryWindow::btnImageClick() {
  if (const std::optional<QString> name = ui::FileDialog::Open(*odImage_)) {
    edtImage->setText(*name);
    imageIsFile_ = true;
    Query();
  }
}

std::vector<std::size_t> HistoryWindow::SelectedRows() const {
  std::vector<std::size_t> rows;
  for (const QModelIndex& index : tblRecords->selectionModel()->selectedRows())
    rows.push_back(static_cast<std::size_t>(index.row()));
  std::sort(rows.begin(), rows.end());
  return rows;
}

void HistoryWindow::btnReupgradeClick() { HandOver(host_->ReupgradeDevices(SelectedRows())); }

void HistoryWindow::btnRestartClick() { HandOver(host_->RestartDevices(SelectedRows())); }

void HistoryWindow::HandOver(const ui::HistoryHost::Reupgrade& chosen) {
  const std::string leftOut = ui::HistoryHost::LeftOutText(chosen);
  if (chosen.devices.empty()) {
    Inform(leftOut.empty() ? std::string(kNothingSelected) : leftOut);
    return;
  }
  if (reupgrade_) reupgrade_(chosen);
  if (!leftOut.empty()) Inform(leftOut);
}

void HistoryWindow::btnExportClick() {
  const std::optional<QString> name = ui::FileDialog::Open(*sdExport_);
  if (!name) return;
  if (!ui::MayExportTo(this, host_->RefuseExport(Utf8(*name)), Utf8(*name))) return;
  if (std::string problem = host_->ExportCsv(Utf8(*name)); !problem.empty()) {
    Inform(problem);
    return;
  }
  ShowStatus();
}

void HistoryWindow::CopySelected() {
  const std::string text = host_->CopyText(SelectedRows());
  if (!text.empty()) QGuiApplication::clipboard()->setText(FromUtf8(text));
}

void HistoryWindow::Delivered() {
  if (!host_) return;
  const ui::HistoryHost::Update update = host_->Deliver();
  model_->Apply(update);
  ShowStatus();
  if (!update.message.empty()) Inform(update.message);
}

void HistoryWindow::ShowStatus() {
  const QString text = FromUtf8(host_->StatusText());
  if (text != lblStatus->text()) lblStatus->setText(text);
}

void HistoryWindow::Inform(const std::string& text) {
  ui::MessageBox::Inform(this, FromUtf8(text));
}

void HistoryWindow::keyPressEvent(QKeyEvent* event) {
  // Enter reaches the window when the focused control did not take it (a focused button
  // presses itself): the filter as it stands is queried.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    ShowingExceptions([this] { Query(); });
    event->accept();
    return;
  }
  // Escape closes the window, as it closes a dialog.
  if (event->key() == Qt::Key_Escape) {
    close();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool HistoryWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tblRecords && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
    ShowingExceptions([this] { CopySelected(); });
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void OpenInBatch(BatchWindow& batch, const ui::HistoryHost::Reupgrade& reupgrade) {
  if (batch.host().Running()) {
    batch.Show(nullptr);
    ui::MessageBox::Inform(&batch, FromUtf8(kBatchRunning));
    return;
  }
  // A list with rows in it is replaced only when the user says so; devices to restart take its
  // place, as they always have.
  BatchHost& host = batch.host();
  BatchHost::HandOver answer = BatchHost::HandOver::kReplace;
  if (!reupgrade.restart && host.AsksBeforeHandOver()) {
    batch.Show(nullptr);
    QStringList buttons;
    for (const std::string_view button : BatchHost::kHandOverButtons) buttons << FromUtf8(button);
    const int pressed = ui::MessageBox::ChooseOf(
        &batch, FromUtf8(HandOverQuestion(host.Rows().size(), reupgrade.devices.size())), buttons);
    answer = BatchHost::HandOverAnswer(static_cast<std::size_t>(pressed));
    if (answer == BatchHost::HandOver::kCancel) return;
  }
  // The batch window takes a device list as the command line's --devices gives it, each device
  // with its own port and target; the file is gone again once it is read.
  const std::vector<BatchDevice> devices = host.HandOverTo(answer, reupgrade.devices);
  if (devices.empty()) {
    batch.Show(nullptr);
    return;
  }
  const ui::DeviceListFile list(devices);
  if (list.PathUtf8().empty()) {
    batch.Show(nullptr);
    ui::MessageBox::Inform(&batch, FromUtf8(kDeviceListNotWritten));
    return;
  }
  const BatchStart start{.imagePath = reupgrade.imagePath,
                         .devicesFile = list.PathUtf8(),
                         .restart = reupgrade.restart};
  batch.Show(&start);
}

}  // namespace ui::qt
