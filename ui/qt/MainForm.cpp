#include "ui/qt/MainForm.h"

#include <QAction>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "net/socket.h"
#include "ui/common/batch_host.h"
#include "ui/common/form_definition.h"
#include "ui/qt/application.h"
#include "ui/qt/dialogs.h"
#include "ui/qt/window_geometry.h"
#include "upgrade/upgrade_run.h"

TfmUpgrade* fmUpgrade = nullptr;

// The icon lives in a static library's resources, which the linker would drop unless something
// refers to them. Q_INIT_RESOURCE declares a global function, so this cannot be in a namespace.
static void InitResources() { Q_INIT_RESOURCE(resources); }

namespace {

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString Name(std::string_view name) { return FromUtf8(name); }

}  // namespace

TfmUpgrade::NetworkStarter TfmUpgrade::SystemNetworking() { return net::StartNetworking; }

TfmUpgrade::TfmUpgrade(QWidget* parent, NetworkStarter startNetworking, ThreadStarter startThread)
    : QWidget(parent), startThread_(startThread) {
  InitResources();
  // Posting is all a worker does: the events wait in the host until this thread takes them.
  // The host goes first when the window goes, and a call still queued for a destroyed window is
  // dropped by Qt.
  host_ = std::make_unique<ui::RunHost>(
      static_cast<ui::RunView&>(*this),
      [this] {
        QMetaObject::invokeMethod(
            this, [this] { ui::ShowingExceptions([this] { host_->Deliver(); }); },
            Qt::QueuedConnection);
      },
      std::move(startThread));

  setObjectName(QStringLiteral("TfmUpgrade"));
  setWindowTitle(FromUtf8(upgrade::kCaption));
  setWindowIcon(QIcon(QStringLiteral(":/icons/remote-upgrade.png")));
  // The form's font as designed; where the system has no such face, Qt picks a substitute and
  // the layout follows its text height.
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setPointSize(8);
  setFont(font);
  BuildControls();
  // A fixed frame with a system menu, minimise and close, and no maximise.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setBackgroundRole(QPalette::Button);
  setFixedSize(ui::kClientSize.width, ui::kClientSize.height);

  // No filter, no title of our own, no initial folder. AnyFile, so that a typed name that does
  // not exist is accepted; the Upgrade button says so later.
  odImgSel = new QFileDialog(this);
  odImgSel->setObjectName(QStringLiteral("odImgSel"));
  odImgSel->setFileMode(QFileDialog::AnyFile);
  odImgSel->setAcceptMode(QFileDialog::AcceptOpen);

  ApplyScale(ui::ScaleFactor(QFontMetrics(this->font()).height()));

  // The batch window and the history are more commands, in the window's context menu: the form
  // keeps its layout.
  auto* openBatch = new QAction(FromUtf8(ui::kBatchMenuItem), this);
  openBatch->setObjectName(QStringLiteral("actBatch"));
  connect(openBatch, &QAction::triggered, this,
          [this] { ui::ShowingExceptions([this] { OpenBatch(nullptr); }); });
  addAction(openBatch);
  auto* openHistory = new QAction(FromUtf8(ui::kHistoryMenuItem), this);
  openHistory->setObjectName(QStringLiteral("actHistory"));
  connect(openHistory, &QAction::triggered, this,
          [this] { ui::ShowingExceptions([this] { OpenHistory(); }); });
  addAction(openHistory);
  // Off by default, so that the window's flow and its boxes stay as they were; on, a device whose
  // restart it confirmed must go away and come back, or the run ends with a box saying so.
  auto* verifyReturn = new QAction(FromUtf8(ui::kVerifyReturn), this);
  verifyReturn->setObjectName(QStringLiteral("actVerifyReturn"));
  verifyReturn->setCheckable(true);
  connect(verifyReturn, &QAction::toggled, this, [this](bool on) {
    host_->setVerifyReturn(on ? std::optional(ui::kReturnWatch) : std::nullopt);
  });
  addAction(verifyReturn);
  setContextMenuPolicy(Qt::ActionsContextMenu);

  if (!startNetworking()) {
    // Posted rather than called: quit() does nothing before the loop runs. Whatever is already
    // queued is handled first, then the loop ends.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  }
  CentreOnScreen();
}

TfmUpgrade::~TfmUpgrade() {
  host_.reset();
  delete batch_.data();
  delete history_.data();
}

void TfmUpgrade::BuildControls() {
  // Parents before their children: the definition lists the group box before its controls.
  std::map<std::string_view, QWidget*> parents{{ui::kFormName, this}};
  for (const ui::Control& control : ui::FormDefinition()) {
    QWidget* parent = parents.at(control.parent);
    const QString text = FromUtf8(control.text);
    QWidget* widget = nullptr;
    switch (control.kind) {
      case ui::ControlKind::kLabel: {
        auto* label = new QLabel(text, parent);
        label->setTextFormat(Qt::PlainText);
        widget = label;
        break;
      }
      case ui::ControlKind::kEdit:
        widget = new QLineEdit(text, parent);
        break;
      case ui::ControlKind::kButton:
        widget = new QPushButton(text, parent);
        break;
      case ui::ControlKind::kGroupBox:
        widget = new QGroupBox(text, parent);
        break;
      case ui::ControlKind::kRadioButton:
        widget = new QRadioButton(text, parent);
        break;
      case ui::ControlKind::kProgressBar: {
        auto* bar = new QProgressBar(parent);
        bar->setRange(ui::kProgressMin, ui::kProgressMax);
        bar->setValue(0);
        bar->setTextVisible(false);
        widget = bar;
        break;
      }
    }
    widget->setObjectName(Name(control.name));
    widget->setGeometry(ui::ToQt(control.rect));
    parents[control.name] = widget;
  }

  edtImagePath = findChild<QLineEdit*>(QStringLiteral("edtImagePath"));
  btnPath = findChild<QPushButton*>(QStringLiteral("btnPath"));
  GroupBox1 = findChild<QGroupBox*>(QStringLiteral("GroupBox1"));
  edtIP = findChild<QLineEdit*>(QStringLiteral("edtIP"));
  edtPort = findChild<QLineEdit*>(QStringLiteral("edtPort"));
  edtUsr = findChild<QLineEdit*>(QStringLiteral("edtUsr"));
  edtPwd = findChild<QLineEdit*>(QStringLiteral("edtPwd"));
  rbIPC = findChild<QRadioButton*>(QStringLiteral("rbIPC"));
  rbDSP = findChild<QRadioButton*>(QStringLiteral("rbDSP"));
  pbUpload = findChild<QProgressBar*>(QStringLiteral("pbUpload"));
  btnUpgrade = findChild<QPushButton*>(QStringLiteral("btnUpgrade"));
  pbUpgrade = findChild<QProgressBar*>(QStringLiteral("pbUpgrade"));

  edtPwd->setEchoMode(QLineEdit::Password);
  edtPwd->setStyleSheet(
      QStringLiteral("lineedit-password-character: %1;").arg(static_cast<int>(ui::kPasswordChar)));
  rbIPC->setChecked(true);  // one group: the two share their parent, and Qt makes them exclusive

  // Tab: the form's controls by their tab order, the group's own where the group stands.
  const std::vector<std::string_view> chain = ui::TabSequence();
  for (std::size_t i = 1; i < chain.size(); ++i)
    setTabOrder(parents.at(chain[i - 1]), parents.at(chain[i]));

  connect(btnPath, &QPushButton::clicked, this, &TfmUpgrade::btnPathClick);
  connect(btnUpgrade, &QPushButton::clicked, this, &TfmUpgrade::btnUpgradeClick);
}

void TfmUpgrade::ApplyScale(double factor) {
  scale_ = factor;
  if (factor == 1.0) return;
  for (const ui::Control& control : ui::FormDefinition()) {
    if (auto* widget = findChild<QWidget*>(Name(control.name)))
      widget->setGeometry(ui::ToQt(ui::Scaled(control.rect, factor)));
  }
  setFixedSize(ui::Scaled(QSize(ui::kClientSize.width, ui::kClientSize.height), factor));
}

void TfmUpgrade::CentreOnScreen() {
  // The outer size includes the frame, which the platform tells only once the native window
  // exists; where it tells it later (X11 with a window manager), the client size is used.
  create();
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  move(ui::CentredTopLeft(screen->geometry(), frameGeometry().size()));
}

void TfmUpgrade::btnPathClick() {
  ui::ShowingExceptions([this] {
    if (const std::optional<QString> name = ui::FileDialog::Open(*odImgSel)) {
      edtImagePath->setText(*name);
    }
  });
}

void TfmUpgrade::btnUpgradeClick() {
  ui::ShowingExceptions([this] {
    ui::FormValues values{
        .imagePath = edtImagePath->text().toStdString(),
        .ip = edtIP->text().toStdString(),
        .port = edtPort->text().toStdString(),
        .user = edtUsr->text().toStdString(),
        .password = edtPwd->text().toStdString(),
        .dsp = rbDSP->isChecked(),
    };
    // More than one device in the address field: the batch window, filled, not started.
    const ui::AddressField field = ui::ReadAddressField(values.ip);
    if (field.batch) {
      if (!field.error.empty()) {
        Inform(field.error);
        return;
      }
      const ui::qt::BatchStart start{.imagePath = values.imagePath,
                                     .port = values.port,
                                     .user = values.user,
                                     .password = values.password,
                                     .dsp = values.dsp,
                                     .addresses = field.addresses};
      OpenBatch(&start);
      return;
    }
    // One address, as it parsed (spaces around it are no part of it); one that does not parse is
    // refused by the run's checks, with what is wrong.
    if (field.addresses.size() == 1) values.ip = field.addresses.front();
    host_->UpgradeClicked(values);
  });
}

void TfmUpgrade::OpenBatch(const ui::qt::BatchStart* start) {
  if (batch_) {
    batch_->Show(start);
    return;
  }
  batch_ = new ui::qt::BatchWindow(start != nullptr ? *start : ui::qt::BatchStart{}, startThread_);
  batch_->setAttribute(Qt::WA_DeleteOnClose);
  connect(batch_, &ui::qt::BatchWindow::historyRequested, this,
          [this] { ui::ShowingExceptions([this] { OpenHistory(); }); });
  batch_->Show(nullptr);
}

void TfmUpgrade::OpenHistory() {
  if (!history_) {
    // A window of its own too. Its selected devices go to the batch window, opened for them
    // when it is not open.
    history_ = new ui::qt::HistoryWindow(startThread_);
    history_->setAttribute(Qt::WA_DeleteOnClose);
    history_->setReupgrade([this](const ui::HistoryHost::Reupgrade& reupgrade) {
      OpenBatch(nullptr);
      ui::qt::OpenInBatch(*batch_, reupgrade);
    });
  }
  history_->Show();
}

void TfmUpgrade::closeEvent(QCloseEvent* event) {
  // A batch in progress is not abandoned without a question; a single run is, as always. The
  // batch and history windows go with the main window, so that the program ends.
  bool close = true;
  ui::ShowingExceptions([&] {
    if (batch_) close = batch_->QueryClose();
    if (close && batch_) delete batch_.data();
    if (close && history_) delete history_.data();
  });
  if (close)
    event->accept();
  else
    event->ignore();
}

void TfmUpgrade::SetUploadPosition(int percent) { pbUpload->setValue(percent); }

void TfmUpgrade::SetUpgradePosition(int percent) { pbUpgrade->setValue(percent); }

void TfmUpgrade::SetUpgradeEnabled(bool enabled) { btnUpgrade->setEnabled(enabled); }

void TfmUpgrade::Inform(const std::string& text) { ui::MessageBox::Inform(this, FromUtf8(text)); }

bool TfmUpgrade::Confirm(const std::string& text) {
  return ui::MessageBox::Confirm(this, FromUtf8(text));
}
