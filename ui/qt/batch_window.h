// The batch window on Linux: many devices upgraded in one go, N at a time. Qt widgets in
// layouts that follow the window's size; the devices, their rows and the batch itself are the
// shared batch host's, which this window only draws. All of it runs on the user-interface thread.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "ui/common/batch_host.h"

class QCheckBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTableView;
class QTimer;

namespace ui::qt {

// What the window opens with: the main window's form, or the program's command line. Fields
// left empty keep what the window shows.
struct BatchStart {
  std::string imagePath{};
  std::string port{};
  std::string user{};
  std::string password{};
  bool dsp = false;
  std::vector<std::string> addresses{};  // replace the list when given
  std::string devicesFile{};             // a CSV device list to import (UTF-8)
  std::string reportFile{};              // where each batch's report is written when it ends
  // The devices of `devicesFile` wait for a restart: 重启这些设备 restarts them, and has the
  // focus (Enter restarts, never upgrades).
  bool restart = false;
};

// The host's rows as a table. It keeps no copy of its own: every cell is the host's text, asked
// for only when the view draws it.
class BatchTableModel final : public QAbstractTableModel {
  Q_OBJECT

 public:
  BatchTableModel(const ui::BatchHost& host, QObject* parent);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // The list itself changed (rows added or removed).
  void Reset();
  // These rows' values changed: one signal per run of neighbouring rows.
  void RowsChanged(std::vector<std::size_t> rows);
  // Every row's values may have changed.
  void AllChanged();

 private:
  const ui::BatchHost& host_;
};

class BatchWindow final : public QWidget {
  Q_OBJECT

 public:
  using ThreadStarter = ui::BatchHost::ThreadStarter;

  explicit BatchWindow(const BatchStart& start,
                       ThreadStarter startThread = ui::RunHost::DetachedThreads());
  ~BatchWindow() override;
  BatchWindow(const BatchWindow&) = delete;
  BatchWindow& operator=(const BatchWindow&) = delete;

  ui::BatchHost& host() { return *host_; }
  BatchTableModel& model() { return *model_; }
  double scale() const { return scale_; }

  // Brings the window to the front; with `start`, takes its values when no batch is running.
  void Show(const BatchStart* start);
  // Asks first when a batch runs; true when the window may go (the batch then abandoned).
  bool QueryClose();

 signals:
  // 升级记录…: whoever opened the window shows the upgrade history.
  void historyRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildControls();
  void Fill(const BatchStart& start);
  void btnPathClick();
  void btnAddClick();
  void btnImportClick();
  void RemoveSelected();
  std::vector<std::size_t> SelectedRows() const;
  void SetTargetOfSelected(std::uint32_t target);
  void btnSetPortClick();
  void btnStartClick();
  void btnRetryFailedClick();
  void btnRestartRowsClick();
  void btnExportClick();
  // At a batch's end: Enter retries the failed when there are any, else starts again.
  void DefaultAfterBatch();
  // After Start or Retry: the check's message, or the rows and buttons of a running batch.
  void Started(const std::string& problem);
  void ListChanged();
  void InspectImage();
  void Delivered();
  void UpdateButtons();
  void ShowImage();
  void ShowTotals();
  ui::BatchDefaults Defaults() const;
  ui::BatchSettings Settings() const;
  void Inform(const std::string& text);

  std::unique_ptr<ui::BatchHost> host_;
  BatchTableModel* model_ = nullptr;
  std::string reportFile_;
  std::string devicesFile_;  // the list the window was opened with: never a report's place
  double scale_ = 1.0;
  // Start takes the focus once the window is shown: it opened with devices and a file.
  // The button Enter presses when the window comes up filled: 开始, 重启这些设备, or none.
  QPushButton* focusOn_ = nullptr;
  // The canary's question is open: closing the window then is the second interrupt, asked
  // nothing more.
  bool asking_ = false;

  QLineEdit* edtImagePath = nullptr;
  QPushButton* btnPath = nullptr;
  QLabel* lblImageInfo = nullptr;
  QLineEdit* edtPort = nullptr;
  QLineEdit* edtUsr = nullptr;
  QLineEdit* edtPwd = nullptr;
  QRadioButton* rbIPC = nullptr;
  QRadioButton* rbDSP = nullptr;
  QLineEdit* edtAddress = nullptr;
  QPushButton* btnAdd = nullptr;
  QPushButton* btnImport = nullptr;
  QPushButton* btnRemove = nullptr;
  QPushButton* btnSetIpc = nullptr;
  QPushButton* btnSetDsp = nullptr;
  QPushButton* btnSetPort = nullptr;
  QSpinBox* spnParallel = nullptr;
  QSpinBox* spnRetries = nullptr;
  QCheckBox* chkRestart = nullptr;
  QCheckBox* chkVerifyReturn = nullptr;
  QLineEdit* edtReturnWatch = nullptr;
  QCheckBox* chkSkipUpgraded = nullptr;
  QLineEdit* edtMaxRate = nullptr;
  QLineEdit* edtCanary = nullptr;
  QLineEdit* edtHaltCount = nullptr;
  QLineEdit* edtHaltPercent = nullptr;
  QLineEdit* edtWindowStart = nullptr;
  QLineEdit* edtWindowEnd = nullptr;
  QTableView* tblDevices = nullptr;
  QLabel* lblTotals = nullptr;
  QPushButton* btnRetryFailed = nullptr;
  QPushButton* btnRestartRows = nullptr;
  QPushButton* btnExport = nullptr;
  QPushButton* btnStart = nullptr;
  QTimer* imageTimer_ = nullptr;
  QFileDialog* odImage_ = nullptr;
  QFileDialog* odList_ = nullptr;
  QFileDialog* sdReport_ = nullptr;
  QPushButton* btnHistory = nullptr;
};

}  // namespace ui::qt
