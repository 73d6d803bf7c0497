#include "ui/qt/batch_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <string_view>
#include <utility>

#include "net/sha256.h"
#include "ui/common/form_definition.h"
#include "ui/common/history_host.h"
#include "ui/qt/application.h"
#include "ui/qt/dialogs.h"
#include "ui/qt/record_table.h"
#include "ui/qt/window_geometry.h"
#include "upgrade/upgrade_defaults.h"

namespace ui::qt {
namespace {

// The file's size and SHA-256 are computed once the typing has paused this long.
constexpr int kImageDelayMs = 400;
constexpr std::string_view kImagePending = "正在计算大小和SHA-256…";
// The design's client area: the smallest the window allows, and a little larger to open with,
// so that the table shows a good number of rows (the Win32 window's sizes).
constexpr Size kMinimumClient{640, 440};
constexpr Size kOpeningClient{760, 520};
// The table's columns at the design's scale, in ui::BatchColumn's order; the last one takes
// what the table has beyond the others.
constexpr int kColumnWidths[kBatchColumnCount] = {100, 48, 44, 170, 48, 72, 40, 170};

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

bool RightAligned(BatchColumn column) {
  return column == BatchColumn::kPort || column == BatchColumn::kProgress ||
         column == BatchColumn::kSpeed || column == BatchColumn::kAttempts;
}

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

}  // namespace

BatchTableModel::BatchTableModel(const ui::BatchHost& host, QObject* parent)
    : QAbstractTableModel(parent), host_(host) {}

int BatchTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(host_.Rows().size());
}

int BatchTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kBatchColumnCount;
}

QVariant BatchTableModel::data(const QModelIndex& index, int role) const {
  const auto row = static_cast<std::size_t>(index.row());
  if (!index.isValid() || row >= host_.Rows().size()) return {};
  const auto column = static_cast<BatchColumn>(index.column());
  if (role == Qt::DisplayRole) return FromUtf8(CellText(host_.Rows()[row], column));
  // A failure's whole message, where the column is too narrow for it.
  if (role == Qt::ToolTipRole && column == BatchColumn::kMessage) {
    const std::string text = CellText(host_.Rows()[row], column);
    return text.empty() ? QVariant() : QVariant(FromUtf8(text));
  }
  if (role == Qt::TextAlignmentRole)
    return QVariant::fromValue(Qt::AlignVCenter |
                               (RightAligned(column) ? Qt::AlignRight : Qt::AlignLeft));
  // A failed row stands out; its state column says the same in words, for a screen reader.
  if (role == Qt::BackgroundRole && IsFailure(host_.Rows()[row].state)) {
    return QColor(kFailedRowBackground.red, kFailedRowBackground.green, kFailedRowBackground.blue);
  }
  if (role == Qt::ForegroundRole && IsFailure(host_.Rows()[row].state)) return QColor(Qt::black);
  return {};
}

QVariant BatchTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= kBatchColumnCount) return {};
  if (role == Qt::DisplayRole) return FromUtf8(ColumnTitle(static_cast<BatchColumn>(section)));
  if (role == Qt::TextAlignmentRole)
    return QVariant::fromValue(
        Qt::AlignVCenter |
        (RightAligned(static_cast<BatchColumn>(section)) ? Qt::AlignRight : Qt::AlignLeft));
  return {};
}

void BatchTableModel::Reset() {
  beginResetModel();
  endResetModel();
}

void BatchTableModel::RowsChanged(std::vector<std::size_t> rows) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  const std::size_t count = host_.Rows().size();
  for (std::size_t i = 0; i < rows.size();) {
    if (rows[i] >= count) break;
    std::size_t last = i;
    while (last + 1 < rows.size() && rows[last + 1] == rows[last] + 1 && rows[last + 1] < count)
      ++last;
    emit dataChanged(index(static_cast<int>(rows[i]), 0),
                     index(static_cast<int>(rows[last]), kBatchColumnCount - 1),
                     {Qt::DisplayRole, Qt::BackgroundRole});
    i = last + 1;
  }
}

void BatchTableModel::AllChanged() {
  if (host_.Rows().empty()) return;
  emit dataChanged(index(0, 0), index(rowCount() - 1, kBatchColumnCount - 1),
                   {Qt::DisplayRole, Qt::BackgroundRole});
}

BatchWindow::BatchWindow(const BatchStart& start, ThreadStarter startThread) {
  // Posting is all the workers' side does. The host goes first when the window goes, and a
  // call still queued for a destroyed window is dropped by Qt.
  host_ = std::make_unique<ui::BatchHost>(
      [this] {
        QMetaObject::invokeMethod(
            this, [this] { ui::ShowingExceptions([this] { Delivered(); }); }, Qt::QueuedConnection);
      },
      std::move(startThread));
  setObjectName(QStringLiteral("TfmBatch"));
  setWindowTitle(FromUtf8(kBatchCaption));
  setWindowIcon(QIcon(QStringLiteral(":/icons/remote-upgrade.png")));
  // The main window's font, and its scaling by the running text height.
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setPointSize(8);
  setFont(font);
  setBackgroundRole(QPalette::Button);
  scale_ = ui::ScaleFactor(QFontMetrics(this->font()).height());
  BuildControls();

  const QSize minimum = Scaled(QSize(kMinimumClient.width, kMinimumClient.height), scale_)
                            .expandedTo(layout()->minimumSize());
  setMinimumSize(minimum);
  resize(Scaled(QSize(kOpeningClient.width, kOpeningClient.height), scale_));
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // The first size fits the screen less its panels, frame and title bar included (where the
    // window manager has told their size by now); the table gives up what the screen lacks.
    create();
    const QSize frame = frameGeometry().size() - size();
    const Placement placed =
        PlaceInWorkArea({width(), height()}, {minimum.width(), minimum.height()},
                        {frame.width(), frame.height()}, FromQt(screen->availableGeometry()));
    resize(placed.client.width, placed.client.height);
    move(placed.topLeft.x, placed.topLeft.y);
  }
  Fill(start);
}

BatchWindow::~BatchWindow() {
  // The view lets go of the rows first; then, before the widgets go, the host, after which the
  // workers post nothing.
  tblDevices->setModel(nullptr);
  host_.reset();
}

void BatchWindow::BuildControls() {
  auto* top = new QVBoxLayout(this);
  const auto spacing = [&](int pixels) { return Scaled(Rect{0, 0, pixels, 0}, scale_).width; };
  top->setContentsMargins(spacing(12), spacing(12), spacing(12), spacing(12));
  top->setSpacing(spacing(6));

  // Created in the order Tab visits them.
  // The file's size and SHA-256 under its name.
  auto* file = new QGridLayout;
  file->addWidget(Label("升级文件", this), 0, 0);
  edtImagePath = Named<QLineEdit>("edtImagePath", this);
  file->addWidget(edtImagePath, 0, 1);
  btnPath = Button("btnPath", "...", this);
  btnPath->setFixedWidth(spacing(41));
  file->addWidget(btnPath, 0, 2);
  lblImageInfo = Named<QLabel>("lblImageInfo", this);
  lblImageInfo->setTextFormat(Qt::PlainText);
  lblImageInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
  file->addWidget(lblImageInfo, 1, 1, 1, 2);
  file->setColumnStretch(1, 1);
  top->addLayout(file);

  auto* group = Named<QGroupBox>("grpDefaults", FromUtf8("默认值"), this);
  auto* defaults = new QHBoxLayout(group);
  defaults->addWidget(Label("端口", group));
  edtPort = Named<QLineEdit>("edtPort", FromUtf8(upgrade::kDefaultPort), group);
  edtPort->setFixedWidth(spacing(60));
  defaults->addWidget(edtPort);
  defaults->addSpacing(spacing(12));
  defaults->addWidget(Label("用户名", group));
  edtUsr = Named<QLineEdit>("edtUsr", FromUtf8(upgrade::kDefaultUser), group);
  edtUsr->setFixedWidth(spacing(96));
  defaults->addWidget(edtUsr);
  defaults->addSpacing(spacing(12));
  defaults->addWidget(Label("密码", group));
  edtPwd = Named<QLineEdit>("edtPwd", QString::fromStdString(upgrade::DefaultPassword()), group);
  edtPwd->setEchoMode(QLineEdit::Password);
  edtPwd->setStyleSheet(
      QStringLiteral("lineedit-password-character: %1;").arg(static_cast<int>(ui::kPasswordChar)));
  edtPwd->setFixedWidth(spacing(96));
  defaults->addWidget(edtPwd);
  defaults->addSpacing(spacing(12));
  defaults->addWidget(Label("升级目标", group));
  rbIPC = Named<QRadioButton>("rbIPC", QStringLiteral("IPC"), group);
  rbDSP = Named<QRadioButton>("rbDSP", QStringLiteral("DSP"), group);
  rbIPC->setChecked(true);
  defaults->addWidget(rbIPC);
  defaults->addWidget(rbDSP);
  defaults->addStretch(1);
  top->addWidget(group);

  auto* list = new QHBoxLayout;
  list->addWidget(Label("IP地址", this));
  edtAddress = Named<QLineEdit>("edtAddress", this);
  edtAddress->setFixedWidth(spacing(150));
  list->addWidget(edtAddress);
  btnAdd = Button("btnAdd", "添加", this);
  btnImport = Button("btnImport", "导入…", this);
  btnRemove = Button("btnRemove", "删除", this);
  for (QPushButton* button : {btnAdd, btnImport, btnRemove}) {
    button->setMinimumWidth(spacing(56));
    list->addWidget(button);
  }
  // The selected rows' own target and port: the defaults above reach only rows added later.
  list->addSpacing(spacing(6));
  btnSetIpc = Button("btnSetIpc", kSetIpcButton, this);
  btnSetDsp = Button("btnSetDsp", kSetDspButton, this);
  btnSetPort = Button("btnSetPort", kSetPortButton, this);
  for (QPushButton* button : {btnSetIpc, btnSetDsp, btnSetPort}) {
    button->setMinimumWidth(spacing(56));
    list->addWidget(button);
  }
  list->addStretch(1);
  top->addLayout(list);

  // The options, in three rows: how many at once and how often; the restarts and the rate; the
  // guards of a rollout, each a field between the words that say what it is.
  auto* options = new QHBoxLayout;
  options->addWidget(Label("并行", this));
  spnParallel = Named<QSpinBox>("spnParallel", this);
  spnParallel->setRange(upgrade::kParallel.min, upgrade::kParallel.max);
  spnParallel->setValue(upgrade::kParallel.initial);
  options->addWidget(spnParallel);
  options->addSpacing(spacing(12));
  options->addWidget(Label("重试", this));
  spnRetries = Named<QSpinBox>("spnRetries", this);
  spnRetries->setRange(upgrade::kRetries.min, upgrade::kRetries.max);
  spnRetries->setValue(upgrade::kRetries.initial);
  options->addWidget(spnRetries);
  options->addSpacing(spacing(12));
  chkSkipUpgraded = Named<QCheckBox>("chkSkipUpgraded", FromUtf8(kSkipUpgradedDevices), this);
  chkSkipUpgraded->setChecked(true);
  options->addWidget(chkSkipUpgraded);
  options->addStretch(1);
  top->addLayout(options);

  const auto field = [&](const char* name, int width, std::string_view hint = {}) {
    auto* edit = Named<QLineEdit>(name, this);
    edit->setFixedWidth(spacing(width));
    if (!hint.empty()) edit->setPlaceholderText(FromUtf8(hint));
    return edit;
  };
  auto* restarts = new QHBoxLayout;
  chkRestart = Named<QCheckBox>("chkRestart", FromUtf8(kRestartEachDevice), this);
  restarts->addWidget(chkRestart);
  restarts->addSpacing(spacing(8));
  chkVerifyReturn = Named<QCheckBox>("chkVerifyReturn", FromUtf8(kVerifyReturn), this);
  chkVerifyReturn->setChecked(true);
  restarts->addWidget(chkVerifyReturn);
  edtReturnWatch = field("edtReturnWatch", 44);
  edtReturnWatch->setText(QString::number(upgrade::kVerifyReturn.initial));
  restarts->addWidget(edtReturnWatch);
  restarts->addWidget(Label(kReturnWatchAfter, this));
  restarts->addSpacing(spacing(16));
  restarts->addWidget(Label(kRateBefore, this));
  edtMaxRate = field("edtMaxRate", 44);
  restarts->addWidget(edtMaxRate);
  restarts->addWidget(Label(kRateAfter, this));
  restarts->addStretch(1);
  top->addLayout(restarts);

  auto* guards = new QHBoxLayout;
  guards->addWidget(Label(kCanaryBefore, this));
  edtCanary = field("edtCanary", 32);
  guards->addWidget(edtCanary);
  guards->addWidget(Label(kCanaryAfter, this));
  guards->addSpacing(spacing(12));
  guards->addWidget(Label(kHaltBefore, this));
  edtHaltCount = field("edtHaltCount", 32);
  guards->addWidget(edtHaltCount);
  guards->addWidget(Label(kHaltBetween, this));
  edtHaltPercent = field("edtHaltPercent", 32);
  guards->addWidget(edtHaltPercent);
  guards->addWidget(Label(kHaltAfter, this));
  guards->addSpacing(spacing(12));
  guards->addWidget(Label(kWindowBefore, this));
  edtWindowStart = field("edtWindowStart", 52, kClockHint);
  guards->addWidget(edtWindowStart);
  guards->addWidget(Label(kWindowBetween, this));
  edtWindowEnd = field("edtWindowEnd", 52, kClockHint);
  guards->addWidget(edtWindowEnd);
  guards->addWidget(Label(kWindowAfter, this));
  guards->addStretch(1);
  top->addLayout(guards);

  tblDevices = Named<QTableView>("tblDevices", this);
  model_ = new BatchTableModel(*host_, this);
  tblDevices->setModel(model_);
  SetUpRecordTable(*tblDevices, QFontMetrics(font()).height() + spacing(4));
  QHeaderView* header = tblDevices->horizontalHeader();
  for (int column = 0; column < kBatchColumnCount; ++column)
    header->resizeSection(column, spacing(kColumnWidths[column]));
  top->addWidget(tblDevices, 1);
  // Delete removes the selected rows (see eventFilter); Ctrl+A is the view's own select-all.
  tblDevices->installEventFilter(this);

  lblTotals = Named<QLabel>("lblTotals", this);
  lblTotals->setTextFormat(Qt::PlainText);
  top->addWidget(lblTotals);

  auto* buttons = new QHBoxLayout;
  btnRetryFailed = Button("btnRetryFailed", kRetryFailedButton, this);
  btnRestartRows = Button("btnRestartRows", kRestartRowsButton, this);
  btnExport = Button("btnExport", kExportButton, this);
  btnStart = Button("btnStart", kStartButton, this);
  btnStart->setDefault(true);
  btnStart->setMinimumWidth(spacing(75));
  buttons->addWidget(btnRetryFailed);
  buttons->addWidget(btnRestartRows);
  buttons->addWidget(btnExport);
  buttons->addStretch(1);
  buttons->addWidget(btnStart);
  // Left of Start, which keeps its corner; Tab reaches it after Start.
  btnHistory = Button("btnHistory", kHistoryMenuItem, this);
  buttons->insertWidget(buttons->indexOf(btnStart), btnHistory);
  connect(btnHistory, &QPushButton::clicked, this, &BatchWindow::historyRequested);
  top->addLayout(buttons);

  odImage_ = new QFileDialog(this);
  odImage_->setFileMode(QFileDialog::AnyFile);
  odImage_->setAcceptMode(QFileDialog::AcceptOpen);
  odList_ = new QFileDialog(this);
  odList_->setFileMode(QFileDialog::ExistingFile);
  odList_->setAcceptMode(QFileDialog::AcceptOpen);
  odList_->setNameFilters({QStringLiteral("CSV (*.csv)"), QStringLiteral("* (*)")});
  sdReport_ = new QFileDialog(this);
  sdReport_->setFileMode(QFileDialog::AnyFile);
  sdReport_->setAcceptMode(QFileDialog::AcceptSave);
  // The window asks itself, after refusing the files the program keeps (see btnExportClick).
  sdReport_->setOption(QFileDialog::DontConfirmOverwrite);
  // CSV first: the report a customer is handed opens in any spreadsheet.
  sdReport_->setNameFilters({QStringLiteral("CSV (*.csv)"), QStringLiteral("JSON (*.json)")});
  // A name typed without an extension gets the chosen type's.
  sdReport_->setDefaultSuffix(QStringLiteral("csv"));
  connect(sdReport_, &QFileDialog::filterSelected, sdReport_, [this](const QString& filter) {
    sdReport_->setDefaultSuffix(filter.startsWith(QStringLiteral("CSV")) ? QStringLiteral("csv")
                                                                         : QStringLiteral("json"));
  });

  imageTimer_ = new QTimer(this);
  imageTimer_->setSingleShot(true);
  imageTimer_->setInterval(kImageDelayMs);

  const auto handle = [this](void (BatchWindow::*handler)()) {
    return [this, handler] { ShowingExceptions([this, handler] { (this->*handler)(); }); };
  };
  connect(imageTimer_, &QTimer::timeout, this, handle(&BatchWindow::InspectImage));
  connect(edtImagePath, &QLineEdit::textEdited, imageTimer_, qOverload<>(&QTimer::start));
  connect(btnPath, &QPushButton::clicked, this, handle(&BatchWindow::btnPathClick));
  connect(btnAdd, &QPushButton::clicked, this, handle(&BatchWindow::btnAddClick));
  connect(btnImport, &QPushButton::clicked, this, handle(&BatchWindow::btnImportClick));
  connect(btnRemove, &QPushButton::clicked, this, handle(&BatchWindow::RemoveSelected));
  connect(btnSetIpc, &QPushButton::clicked, this,
          [this] { ShowingExceptions([this] { SetTargetOfSelected(protocol::TARGET_IPC); }); });
  connect(btnSetDsp, &QPushButton::clicked, this,
          [this] { ShowingExceptions([this] { SetTargetOfSelected(protocol::TARGET_DSP); }); });
  connect(btnSetPort, &QPushButton::clicked, this, handle(&BatchWindow::btnSetPortClick));
  connect(btnStart, &QPushButton::clicked, this, handle(&BatchWindow::btnStartClick));
  connect(btnRetryFailed, &QPushButton::clicked, this, handle(&BatchWindow::btnRetryFailedClick));
  connect(btnRestartRows, &QPushButton::clicked, this, handle(&BatchWindow::btnRestartRowsClick));
  connect(btnExport, &QPushButton::clicked, this, handle(&BatchWindow::btnExportClick));
  connect(chkRestart, &QCheckBox::toggled, this, handle(&BatchWindow::UpdateButtons));
  // The rows' plans say which devices the box leaves out.
  host_->SetSkipUpgraded(chkSkipUpgraded->isChecked());
  connect(chkSkipUpgraded, &QCheckBox::toggled, this, [this](bool on) {
    ShowingExceptions([this, on] {
      host_->SetSkipUpgraded(on);
      model_->Reset();
    });
  });
}

void BatchWindow::Show(const BatchStart* start) {
  if (start != nullptr) Fill(*start);
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
  if (focusOn_ != nullptr) focusOn_->setFocus(Qt::OtherFocusReason);
}

void BatchWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (focusOn_ != nullptr) focusOn_->setFocus(Qt::OtherFocusReason);
}

void BatchWindow::Fill(const BatchStart& start) {
  if (!start.imagePath.empty()) edtImagePath->setText(FromUtf8(start.imagePath));
  if (!start.port.empty()) edtPort->setText(FromUtf8(start.port));
  if (!start.user.empty()) edtUsr->setText(FromUtf8(start.user));
  if (!start.password.empty()) edtPwd->setText(FromUtf8(start.password));
  (start.dsp ? rbDSP : rbIPC)->setChecked(true);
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
  ListChanged();
  // With devices to restart, Enter restarts them; with devices and a file, it starts.
  focusOn_ = nullptr;
  if (start.restart && btnRestartRows->isEnabled())
    focusOn_ = btnRestartRows;
  else if (!start.restart && !host_->Rows().empty() && !edtImagePath->text().isEmpty())
    focusOn_ = btnStart;
  if (focusOn_ != nullptr) focusOn_->setFocus(Qt::OtherFocusReason);
}

void BatchWindow::ListChanged() {
  model_->Reset();
  ShowTotals();
  UpdateButtons();
}

void BatchWindow::Inform(const std::string& text) { ui::MessageBox::Inform(this, FromUtf8(text)); }

void BatchWindow::btnPathClick() {
  if (const std::optional<QString> name = ui::FileDialog::Open(*odImage_)) {
    edtImagePath->setText(*name);
    InspectImage();
  }
}

void BatchWindow::InspectImage() {
  imageTimer_->stop();
  const std::string path = Utf8(edtImagePath->text());
  if (path.empty()) {
    lblImageInfo->clear();
    return;
  }
  host_->InspectImage(path);
  ShowImage();
}

void BatchWindow::ShowImage() {
  const ui::BatchHost::ImageSummary& image = host_->Image();
  if (image.path.empty() || image.path != Utf8(edtImagePath->text())) return;
  std::string text;
  if (image.pending) {
    text = std::string(kImagePending);
  } else if (image.info) {
    text = ImageText(*image.info);
  } else {
    text = std::string(kFileMissing);
  }
  lblImageInfo->setText(FromUtf8(text));
}

ui::BatchDefaults BatchWindow::Defaults() const {
  return {Utf8(edtPort->text()), Utf8(edtUsr->text()), Utf8(edtPwd->text()), rbDSP->isChecked()};
}

ui::BatchSettings BatchWindow::Settings() const {
  return {
      .imagePath = Utf8(edtImagePath->text()),
      .defaults = Defaults(),
      .parallel = spnParallel->value(),
      .retries = spnRetries->value(),
      .restart = chkRestart->isChecked(),
      .reportPath = reportFile_,
      .skipUpgraded = chkSkipUpgraded->isChecked(),
      .inputs = {devicesFile_},
      .verifyReturn = chkVerifyReturn->isChecked(),
      .returnWatch = Utf8(edtReturnWatch->text()),
      .canary = Utf8(edtCanary->text()),
      .haltCount = Utf8(edtHaltCount->text()),
      .haltPercent = Utf8(edtHaltPercent->text()),
      .windowStart = Utf8(edtWindowStart->text()),
      .windowEnd = Utf8(edtWindowEnd->text()),
      .maxRate = Utf8(edtMaxRate->text()),
  };
}

void BatchWindow::btnAddClick() {
  if (std::string problem = host_->AddAddresses(Utf8(edtAddress->text()), Defaults());
      !problem.empty()) {
    Inform(problem);
    return;
  }
  ListChanged();
  edtAddress->clear();
  // The new rows in view.
  tblDevices->scrollToBottom();
}

void BatchWindow::btnImportClick() {
  const std::optional<QString> name = ui::FileDialog::Open(*odList_);
  if (!name) return;
  if (std::string problem = host_->ImportCsv(Utf8(*name), Defaults()); !problem.empty()) {
    Inform(problem);
    return;
  }
  ListChanged();
}

std::vector<std::size_t> BatchWindow::SelectedRows() const {
  std::vector<std::size_t> rows;
  for (const QModelIndex& index : tblDevices->selectionModel()->selectedRows())
    rows.push_back(static_cast<std::size_t>(index.row()));
  return rows;
}

void BatchWindow::SetTargetOfSelected(std::uint32_t target) {
  if (std::string problem = host_->SetTarget(SelectedRows(), target); !problem.empty()) {
    Inform(problem);
    return;
  }
  // The selection stays: 端口… may follow for the same rows.
  model_->AllChanged();
  ShowTotals();
  UpdateButtons();
}

void BatchWindow::btnSetPortClick() {
  const std::vector<std::size_t> rows = SelectedRows();
  if (rows.empty()) {
    Inform(std::string(kNoRowsSelected));
    return;
  }
  const std::optional<QString> port = ui::TextDialog::Ask(
      this, FromUtf8(PortQuestion(rows.size())), FromUtf8(host_->Rows()[rows.front()].device.port));
  if (!port) return;
  if (std::string problem = host_->SetPort(rows, Utf8(*port)); !problem.empty()) {
    Inform(problem);
    return;
  }
  model_->AllChanged();
  ShowTotals();
  UpdateButtons();
}

void BatchWindow::RemoveSelected() {
  if (host_->Running()) return;
  std::vector<std::size_t> rows = SelectedRows();
  if (rows.empty()) return;
  host_->Remove(std::move(rows));
  tblDevices->clearSelection();
  ListChanged();
}

void BatchWindow::btnStartClick() {
  if (host_->Running()) {
    // The first interrupt: the button waits for the batch's end, which the host reports.
    host_->Stop();
    btnStart->setEnabled(false);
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
  model_->AllChanged();
  ShowTotals();
  UpdateButtons();
}

void BatchWindow::btnExportClick() {
  // Offered as CSV, named by the image and the day, in the folder of the last export.
  sdReport_->selectNameFilter(QStringLiteral("CSV (*.csv)"));
  sdReport_->setDefaultSuffix(QStringLiteral("csv"));
  sdReport_->selectFile(FromUtf8(host_->ExportName()));
  const std::optional<QString> name = ui::FileDialog::Open(*sdReport_);
  if (!name) return;
  const std::string path = Utf8(*name);
  if (!ui::MayExportTo(this, host_->RefuseExport(path), path)) return;
  const ReportFormat format =
      ExportFormat(path, sdReport_->selectedNameFilter().startsWith(QStringLiteral("CSV"))
                             ? ReportFormat::kCsv
                             : ReportFormat::kJson);
  if (std::string problem = host_->ExportReport(path, format); !problem.empty()) Inform(problem);
  ShowTotals();
}

void BatchWindow::Delivered() {
  if (!host_) return;
  ui::BatchHost::Update update = host_->Deliver();
  // Only the rows that changed since the last redraw; the view repaints those in sight.
  if (!update.changed.empty()) model_->RowsChanged(std::move(update.changed));
  if (update.imageChanged) ShowImage();
  ShowTotals();
  if (update.ended) {
    UpdateButtons();
    DefaultAfterBatch();
    if (!update.message.empty()) Inform(update.message);
  }
  // A box's own loop may bring the window's end: nothing of it is touched after that.
  const QPointer<BatchWindow> alive(this);
  if (!update.halted.empty()) {
    Inform(update.halted);
    if (alive.isNull() || !host_) return;
  }
  if (!update.question.empty()) {
    asking_ = true;
    const bool goOn = ui::MessageBox::Choose(this, FromUtf8(update.question),
                                             FromUtf8(kContinueButton), FromUtf8(kStopButton));
    if (alive.isNull() || !host_) return;
    asking_ = false;
    host_->AnswerCanary(goOn);
  }
}

void BatchWindow::DefaultAfterBatch() {
  // With failures, Enter retries them; otherwise it starts again.
  const bool retry = btnRetryFailed->isEnabled() && host_->Totals().failed > 0;
  QPushButton* next = retry ? btnRetryFailed : btnStart;
  btnStart->setDefault(!retry);
  btnRetryFailed->setDefault(retry);
  QWidget* focus = focusWidget();
  if (focus == nullptr || focus == btnStart || focus == btnRetryFailed)
    next->setFocus(Qt::OtherFocusReason);
}

void BatchWindow::ShowTotals() {
  const QString text = host_->Rows().empty() && !host_->Running() && !host_->HasResults()
                           ? QString()
                           : FromUtf8(TotalsText(host_->Totals()));
  if (text != lblTotals->text()) lblTotals->setText(text);
}

void BatchWindow::UpdateButtons() {
  const bool running = host_->Running();
  btnStart->setText(FromUtf8(running ? kStopButton : kStartButton));
  btnStart->setEnabled(true);
  if (running) {
    btnStart->setDefault(true);
    btnRetryFailed->setDefault(false);
  }
  // What is shown is what is being done: the list and the settings wait for the batch's end.
  const std::initializer_list<QWidget*> settings{
      edtImagePath, btnPath,         edtPort,        edtUsr,          edtPwd,
      rbIPC,        rbDSP,           edtAddress,     btnAdd,          btnImport,
      btnRemove,    btnSetIpc,       btnSetDsp,      btnSetPort,      spnParallel,
      spnRetries,   chkSkipUpgraded, chkRestart,     chkVerifyReturn, edtReturnWatch,
      edtMaxRate,   edtCanary,       edtHaltCount,   edtHaltPercent,  edtWindowStart,
      edtWindowEnd, btnRetryFailed,  btnRestartRows, btnExport};
  QWidget* focus = focusWidget();
  const bool results = !running && host_->HasResults();
  const bool toRestart = !running && !host_->NotRestartedRows().empty();
  for (QWidget* widget : settings) {
    bool enabled = !running;
    if (widget == btnRetryFailed || widget == btnExport) enabled = results;
    if (widget == btnRestartRows) enabled = toRestart;
    // The check applies to restarts: those after each upgrade, and those of 重启这些设备.
    if (widget == chkVerifyReturn || widget == edtReturnWatch)
      enabled = !running && (chkRestart->isChecked() || toRestart);
    // A control about to be disabled gives the focus to Start or Stop, where Enter goes then,
    // rather than to whatever follows it.
    if (!enabled && widget == focus) btnStart->setFocus(Qt::OtherFocusReason);
    widget->setEnabled(enabled);
  }
  if (focusWidget() == nullptr) btnStart->setFocus(Qt::OtherFocusReason);
}

void BatchWindow::keyPressEvent(QKeyEvent* event) {
  // Enter reaches the window when the focused control did not take it (a focused button
  // presses itself): in the address field it adds what was typed, anywhere else it presses the
  // default button: start or stop, or after a batch with failures, retry them.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    ShowingExceptions([this] {
      QPushButton* byDefault = btnRetryFailed->isDefault() ? btnRetryFailed : btnStart;
      if (focusWidget() == edtAddress)
        btnAdd->click();
      else if (byDefault->isEnabled())
        byDefault->click();
    });
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool BatchWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tblDevices && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
    ShowingExceptions([this] { RemoveSelected(); });
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

bool BatchWindow::QueryClose() {
  if (!host_ || !host_->Running()) return true;
  // While the canary's question is open no device is in work and none starts: closing is the
  // second interrupt at once (the question's box, which would answer for a window gone, is
  // closed with it). Otherwise the box says what closing does to the devices in work.
  if (asking_) {
    if (QWidget* box = QApplication::activeModalWidget(); box != nullptr && box != this)
      box->close();
  } else if (!ui::MessageBox::Confirm(this, FromUtf8(CloseQuestion(host_->InWork())))) {
    return false;
  }
  // The second interrupt: the report written from what is known, and the window goes.
  if (!host_->Abandon() && !reportFile_.empty())
    Inform(std::string(kReportNotWritable) + reportFile_);
  return true;
}

void BatchWindow::closeEvent(QCloseEvent* event) {
  bool close = true;
  ShowingExceptions([&] { close = QueryClose(); });
  if (close)
    event->accept();
  else
    event->ignore();
}

}  // namespace ui::qt
