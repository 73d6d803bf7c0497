// The history window on Linux: the upgrade history, newest first, with the command line's
// filters, in Qt widgets in layouts that follow the window's size. The records are the shared
// history host's, read on its worker; this window only draws them and passes on what the user
// did. All of it runs on the user-interface thread.
#pragma once

#include <QAbstractTableModel>
#include <QWidget>
#include <functional>
#include <memory>

#include "ui/common/history_host.h"

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace ui::qt {

class BatchWindow;

// The host's rows as a table. It keeps no copy of them, only how many the view has been told
// of: every cell is the host's text, asked for only when the view draws it.
class HistoryTableModel final : public QAbstractTableModel {
  Q_OBJECT

 public:
  HistoryTableModel(const ui::HistoryHost& host, QObject* parent);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // What the host's Deliver() handed over: the rows replaced, or rows added at the end.
  void Apply(const ui::HistoryHost::Update& update);

 private:
  const ui::HistoryHost& host_;
  int shown_ = 0;
};

class HistoryWindow final : public QWidget {
  Q_OBJECT

 public:
  using ThreadStarter = ui::HistoryHost::ThreadStarter;
  // 重新升级选中的设备 and 重启选中的设备: the devices for the batch window, which opens with
  // them, not started.
  using Reupgrade = std::function<void(const ui::HistoryHost::Reupgrade&)>;

  explicit HistoryWindow(ThreadStarter startThread = ui::RunHost::DetachedThreads());
  ~HistoryWindow() override;
  HistoryWindow(const HistoryWindow&) = delete;
  HistoryWindow& operator=(const HistoryWindow&) = delete;

  ui::HistoryHost& host() { return *host_; }
  HistoryTableModel& model() { return *model_; }
  double scale() const { return scale_; }
  void setReupgrade(Reupgrade reupgrade) { reupgrade_ = std::move(reupgrade); }

  // Brings the window to the front; the first time, the whole history is read.
  void Show();
  // 查询: the records the filter fields pick, read anew.
  void Query();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildControls();
  void PlaceOnScreen();
  void btnImageClick();
  void btnReupgradeClick();
  void btnRestartClick();
  void HandOver(const ui::HistoryHost::Reupgrade& chosen);
  void btnExportClick();
  void CopySelected();
  std::vector<std::size_t> SelectedRows() const;
  void Delivered();
  void ShowStatus();
  void Inform(const std::string& text);

  std::unique_ptr<ui::HistoryHost> host_;
  HistoryTableModel* model_ = nullptr;
  Reupgrade reupgrade_;
  double scale_ = 1.0;
  bool queried_ = false;
  // The image field holds a file chosen with the dialog (hashed), until it is edited.
  bool imageIsFile_ = false;

  QLineEdit* edtDevice = nullptr;
  QLineEdit* edtImage = nullptr;
  QPushButton* btnImage = nullptr;
  QComboBox* cmbOutcome = nullptr;
  QLineEdit* edtFrom = nullptr;
  QLineEdit* edtTo = nullptr;
  QCheckBox* chkLatest = nullptr;
  QPushButton* btnQuery = nullptr;
  QTableView* tblRecords = nullptr;
  QLabel* lblStatus = nullptr;
  QPushButton* btnReupgrade = nullptr;
  QPushButton* btnRestart = nullptr;
  QPushButton* btnExport = nullptr;
  QFileDialog* odImage_ = nullptr;
  QFileDialog* sdExport_ = nullptr;
};

// The devices of `reupgrade` into `batch`, in place of its list, not started (a batch running
// keeps its list, and says so); the chosen image, if any, as its file; for a restart, every one
// waiting for 重启这些设备. Then the batch window is brought to the front.
void OpenInBatch(BatchWindow& batch, const ui::HistoryHost::Reupgrade& reupgrade);

}  // namespace ui::qt
