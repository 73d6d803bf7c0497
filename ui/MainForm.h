// The tool's one window: the fields a run needs, the two progress bars, and the handlers that
// start a run and show what it reports. All of it runs on the user-interface thread; the run's
// worker reaches the window only through events posted to it.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string_view>

#include "protocol/device_client.h"
#include "ui_MainForm.h"

class QFileDialog;

namespace ui {

// Shown when Upgrade is pressed and no file exists at the chosen path (UTF-8).
inline constexpr std::string_view kFileMissing = "文件不存在";
// Shown when the system refuses to start the run's thread.
inline constexpr std::string_view kWorkerNotStarted = "无法启动升级线程";

}  // namespace ui

// The controls are members under their names in the form definition (MainForm.ui), as
// `edtImagePath`, `btnUpgrade` and so on; tests find them by object name.
class TfmUpgrade : public QWidget, private Ui::TfmUpgrade {
  Q_OBJECT

 public:
  // Starts the platform's socket library; false when it could not.
  using NetworkStarter = std::function<bool()>;
  // Runs `body` on a new thread that nobody joins. Throws when no thread can be started.
  using ThreadStarter = std::function<void(std::function<void()> body)>;

  static NetworkStarter SystemNetworking();
  static ThreadStarter DetachedThreads();

  // The two starters are there for tests; the program uses the defaults.
  explicit TfmUpgrade(QWidget* parent = nullptr,
                      NetworkStarter startNetworking = SystemNetworking(),
                      ThreadStarter startThread = DetachedThreads());
  ~TfmUpgrade() override;
  TfmUpgrade(const TfmUpgrade&) = delete;
  TfmUpgrade& operator=(const TfmUpgrade&) = delete;

  // The time limits of every run started from now on. The program keeps the protocol's
  // defaults; tests shorten them so that a silent device fails a test quickly.
  void setClientLimits(const protocol::ClientLimits& limits) { limits_ = limits; }

  // The factor the layout was scaled by for the running font (1 where it has the design's text
  // height).
  double scale() const { return scale_; }

 private slots:
  void btnPathClick();
  void btnUpgradeClick();

 private:
  class Link;
  class Events;

  void StartRun();
  void ApplyScale(double factor);
  void CentreOnScreen();

  // The run's events, on this thread, in the order the run raised them.
  void RunFailed(const QString& message);
  bool AskRestart();
  void RunEnded();

  QFileDialog* odImgSel = nullptr;
  std::shared_ptr<Link> link_;
  ThreadStarter startThread_;
  protocol::ClientLimits limits_ = protocol::kDefaultLimits;
  double scale_ = 1.0;
};

// The one window, while it exists.
extern TfmUpgrade* fmUpgrade;
