#include "ui/MainForm.h"

#include <QFileDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QScreen>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "net/socket.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/window_geometry.h"
#include "upgrade/upgrade_defaults.h"
#include "upgrade/upgrade_run.h"

TfmUpgrade* fmUpgrade = nullptr;

// The icon lives in a static library's resources, which the linker would drop unless something
// refers to them. Q_INIT_RESOURCE declares a global function, so this cannot be in a namespace.
static void InitResources() { Q_INIT_RESOURCE(resources); }

namespace {

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Through std::filesystem, not QFileInfo, so the path is the very one the run will open.
std::filesystem::path ToPath(const QString& text) {
  return std::filesystem::path(text.toStdU16String());
}

// An empty path, a folder and anything else that is not a file all count as missing.
bool FileExists(const std::filesystem::path& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

}  // namespace

// What the window and the workers it started share. The window clears it, under the lock, when
// it goes; a worker therefore either posts to a window that still exists or posts nothing. What
// was posted and not yet delivered goes with the window (QObject drops its posted events).
class TfmUpgrade::Link {
 public:
  explicit Link(TfmUpgrade* form) : form_(form) {}

  void Detach() {
    std::scoped_lock lock(mutex_);
    form_ = nullptr;
  }

  // Queues `handler(form)` on the window's thread, behind everything posted before it.
  template <typename Handler>
  void Post(Handler handler) {
    std::scoped_lock lock(mutex_);
    if (form_ == nullptr) return;
    TfmUpgrade* form = form_;
    QMetaObject::invokeMethod(
        form,
        [form, handler = std::move(handler)]() mutable {
          ui::ShowingExceptions([&] { handler(*form); });
        },
        Qt::QueuedConnection);
  }

 private:
  std::mutex mutex_;
  TfmUpgrade* form_;
};

// The run's side: called on the worker, touches nothing of Qt but the post itself, and nothing
// at all once the window is gone.
class TfmUpgrade::Events final : public upgrade::UpgradeEvents {
 public:
  explicit Events(std::shared_ptr<Link> link) : link_(std::move(link)) {}

  void UploadProgress(int percent) override {
    link_->Post([percent](TfmUpgrade& form) { form.pbUpload->setValue(percent); });
  }
  void UpgradeProgress(int percent) override {
    link_->Post([percent](TfmUpgrade& form) { form.pbUpgrade->setValue(percent); });
  }
  void RunFailed(const std::string& message) override {
    ended_ = true;
    link_->Post([message](TfmUpgrade& form) { form.RunFailed(FromUtf8(message)); });
  }
  bool AskRestart() override {
    // Only the posted handler holds the promise. If the window goes before answering, the
    // handler is dropped with it, the promise breaks, and the run takes that as Cancel instead
    // of waiting for ever.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> future = answer->get_future();
    link_->Post(
        [answer = std::move(answer)](TfmUpgrade& form) { answer->set_value(form.AskRestart()); });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return false;
    }
  }
  void RunEnded() override {
    ended_ = true;
    link_->Post([](TfmUpgrade& form) { form.RunEnded(); });
  }

  // The run broke off with an exception (out of memory, say) instead of ending: report it as a
  // failed upgrade, so that the Upgrade button comes back.
  void Abandoned() {
    if (!ended_) RunFailed(std::string(upgrade::kUpgradeFailed));
  }

 private:
  std::shared_ptr<Link> link_;
  bool ended_ = false;  // only the worker's thread touches it
};

TfmUpgrade::NetworkStarter TfmUpgrade::SystemNetworking() { return net::StartNetworking; }

TfmUpgrade::ThreadStarter TfmUpgrade::DetachedThreads() {
  return [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
}

TfmUpgrade::TfmUpgrade(QWidget* parent, NetworkStarter startNetworking, ThreadStarter startThread)
    : QWidget(parent), link_(std::make_shared<Link>(this)), startThread_(std::move(startThread)) {
  InitResources();
  setupUi(this);
  // A fixed frame with a system menu, minimise and close, and no maximise.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setBackgroundRole(QPalette::Button);

  // The same defaults as the command-line front end; the password is a build setting.
  edtIP->setText(FromUtf8(upgrade::kFactoryAddress));
  edtPwd->setText(QString::fromStdString(upgrade::DefaultPassword()));

  // No filter, no title of our own, no initial folder. AnyFile, so that a typed name that does
  // not exist is accepted; the Upgrade button says so later.
  odImgSel = new QFileDialog(this);
  odImgSel->setObjectName(QStringLiteral("odImgSel"));
  odImgSel->setFileMode(QFileDialog::AnyFile);
  odImgSel->setAcceptMode(QFileDialog::AcceptOpen);

  ApplyScale(ui::ScaleFactor(QFontMetrics(font()).height()));

  if (!startNetworking()) {
    // Posted rather than called: quit() does nothing before the loop runs. Whatever is already
    // queued is handled first, then the loop ends.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  }
  CentreOnScreen();
}

TfmUpgrade::~TfmUpgrade() { link_->Detach(); }

void TfmUpgrade::ApplyScale(double factor) {
  scale_ = factor;
  if (factor == 1.0) return;
  for (QWidget* control : findChildren<QWidget*>()) {
    // The controls of the form definition, not dialogs or the parts a control is built of.
    if (control->isWindow()) continue;
    if (control->parentWidget() != this && control->parentWidget() != GroupBox1) continue;
    control->setGeometry(ui::Scaled(control->geometry(), factor));
  }
  setFixedSize(ui::Scaled(size(), factor));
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
  ui::ShowingExceptions([this] { StartRun(); });
}

void TfmUpgrade::StartRun() {
  std::filesystem::path image = ToPath(edtImagePath->text());
  if (!FileExists(image)) {
    ui::MessageBox::Inform(this, FromUtf8(ui::kFileMissing));
    return;
  }
  pbUpload->setValue(0);
  pbUpgrade->setValue(0);
  btnUpgrade->setEnabled(false);

  upgrade::UpgradeSettings settings{
      .ImagePath = std::move(image),
      .DeviceAddress = edtIP->text().toStdString(),
      .DevicePort = edtPort->text().toStdString(),
      // The device compares the bytes, which on the device's own system are its code page.
      .UserName = edtUsr->text().toLocal8Bit().toStdString(),
      .Password = edtPwd->text().toLocal8Bit().toStdString(),
      .Target = rbDSP->isChecked() ? protocol::TARGET_DSP : protocol::TARGET_IPC,
  };
  // The worker owns its events object: it may outlive this window when the program ends
  // during a run.
  auto events = std::make_shared<Events>(link_);
  try {
    startThread_([settings = std::move(settings), events, limits = limits_]() mutable {
      try {
        upgrade::UpgradeThreadProc(std::move(settings), *events, limits);
      } catch (...) {
        events->Abandoned();
      }
    });
  } catch (...) {
    ui::MessageBox::Inform(this, FromUtf8(ui::kWorkerNotStarted));
    btnUpgrade->setEnabled(true);
  }
}

void TfmUpgrade::RunFailed(const QString& message) {
  QPointer<TfmUpgrade> self(this);
  ui::MessageBox::Inform(this, message);
  // Only now: a new run must not start while the old one's message is still open.
  if (self) btnUpgrade->setEnabled(true);
}

bool TfmUpgrade::AskRestart() {
  return ui::MessageBox::Confirm(this, FromUtf8(upgrade::kRestartQuestion));
}

void TfmUpgrade::RunEnded() { btnUpgrade->setEnabled(true); }
