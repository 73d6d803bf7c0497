// The tool's window on Linux: Qt widgets laid out from the shared form definition
// (ui/common/form_definition.h), the buttons' handlers, and the run's events shown as the
// shared RunHost hands them over. All of it runs on the user-interface thread.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "protocol/device_client.h"
#include "ui/common/run_host.h"
#include "ui/qt/batch_window.h"
#include "ui/qt/history_window.h"

class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

// The controls carry their names from the form definition as object names (`edtImagePath`,
// `btnUpgrade` and so on); tests find them by those.
class TfmUpgrade : public QWidget, private ui::RunView {
  Q_OBJECT

 public:
  // Starts the platform's socket library; false when it could not.
  using NetworkStarter = std::function<bool()>;
  using ThreadStarter = ui::RunHost::ThreadStarter;

  static NetworkStarter SystemNetworking();
  static ThreadStarter DetachedThreads() { return ui::RunHost::DetachedThreads(); }

  // The two starters are there for tests; the program uses the defaults.
  explicit TfmUpgrade(QWidget* parent = nullptr,
                      NetworkStarter startNetworking = SystemNetworking(),
                      ThreadStarter startThread = DetachedThreads());
  ~TfmUpgrade() override;
  TfmUpgrade(const TfmUpgrade&) = delete;
  TfmUpgrade& operator=(const TfmUpgrade&) = delete;

  // The time limits of every run started from now on. The program keeps the protocol's
  // defaults; tests shorten them so that a silent device fails a test quickly.
  void setClientLimits(const protocol::ClientLimits& limits) { host_->setClientLimits(limits); }

  // The factor the layout was scaled by for the running font (1 where it has the design's text
  // height).
  double scale() const { return scale_; }

  // The batch window, once opened and until it is closed; null otherwise.
  ui::qt::BatchWindow* batch() const { return batch_.data(); }
  // Opens the batch window, or brings it to the front; filled from `start` when given.
  void OpenBatch(const ui::qt::BatchStart* start);

  // The history window, once opened and until it is closed; null otherwise.
  ui::qt::HistoryWindow* history() const { return history_.data(); }
  // Opens the history window, or brings it to the front.
  void OpenHistory();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private slots:
  void btnPathClick();
  void btnUpgradeClick();

 private:
  void BuildControls();
  void ApplyScale(double factor);
  void CentreOnScreen();

  // ui::RunView: the run's events, on this thread, in the order the run raised them.
  void SetUploadPosition(int percent) override;
  void SetUpgradePosition(int percent) override;
  void SetUpgradeEnabled(bool enabled) override;
  void Inform(const std::string& text) override;
  bool Confirm(const std::string& text) override;

  QLineEdit* edtImagePath = nullptr;
  QPushButton* btnPath = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QLineEdit* edtIP = nullptr;
  QLineEdit* edtPort = nullptr;
  QLineEdit* edtUsr = nullptr;
  QLineEdit* edtPwd = nullptr;
  QRadioButton* rbIPC = nullptr;
  QRadioButton* rbDSP = nullptr;
  QProgressBar* pbUpload = nullptr;
  QPushButton* btnUpgrade = nullptr;
  QProgressBar* pbUpgrade = nullptr;
  QFileDialog* odImgSel = nullptr;
  std::unique_ptr<ui::RunHost> host_;
  ThreadStarter startThread_;
  // A window of its own (deleted when closed), not a child: it comes and goes independently.
  QPointer<ui::qt::BatchWindow> batch_;
  QPointer<ui::qt::HistoryWindow> history_;
  double scale_ = 1.0;
};

// The one window, while it exists.
extern TfmUpgrade* fmUpgrade;
