// The Qt history window, driven the way a user drives it: opened from the main window's menu and
// the batch window's button, the filters typed and chosen, Enter, the rows it shows, Ctrl+C, the
// export, and the selected devices handed to the batch window, which upgrades them against
// simulated devices on 127.0.0.x.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTableView>
#include <QtTest>
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/history_cli.h"
#include "history/history.h"
#include "sim/fleet.h"
#include "tests/support/files.h"
#include "tests/support/sample_history.h"
#include "tests/support/sim_fixture.h"
#include "ui/common/history_host.h"
#include "ui/qt/MainForm.h"
#include "ui/qt/application.h"
#include "ui/qt/batch_window.h"
#include "ui/qt/dialogs.h"
#include "ui/qt/history_window.h"
#include "ui/qt/window_geometry.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Attempt;
using testing_support::FourAttempts;
using testing_support::kShaA;
using testing_support::kShaB;
using testing_support::PathText;
using testing_support::ReadFile;
using testing_support::TempFile;
using testing_support::WriteHistory;
using ui::MessageBox;
using ui::qt::HistoryWindow;
using Answer = ui::MessageBox::Answer;

// Generous: a sanitizer build on a busy machine is slow, and a pass never waits this long.
constexpr int kWaitMs = 30000;

QString Utf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

class TestHistoryWindow : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void layoutFitsTheScreenAndTabReachesEveryControl();
  void theMainWindowsMenuAndTheBatchWindowsButtonOpenIt();
  void filtersTypedAndChosenPickTheRows();
  void ctrlCCopiesAndExportWritesTheCommandLinesCsv();
  void theSelectedDevicesOpenTheBatchWindowWhichUpgradesThem();
  void theSelectedDevicesWaitingForARestartAreRestartedByTheBatchWindow();
  void aHandOverToAListWithRowsAsksToReplaceOrAdd();

 private:
  // The history's file, written with `records`; a window over it, shown, its first reading done.
  void Open(const std::vector<history::Record>& records) {
    Write(records);
    window_ = std::make_unique<HistoryWindow>();
    Use(*window_);
  }
  void Write(const std::vector<history::Record>& records) {
    const std::string error = WriteHistory(file_, records);
    QVERIFY2(error.empty(), error.c_str());
  }
  void Use(HistoryWindow& window) {
    window.host().setHistoryFile(file_);
    window.host().setOffsetOf([](std::chrono::sys_seconds) { return std::chrono::seconds{8h}; });
    window.Show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Read again: a window opened by the main window read the history before it was given this
    // one.
    window.Query();
    QTRY_VERIFY_WITH_TIMEOUT(!window.host().Reading(), kWaitMs);
  }
  template <typename T>
  T* Find(const char* name) const {
    return window_->findChild<T*>(name);
  }
  QString Cell(int row, ui::HistoryColumn column) const {
    const QAbstractItemModel* model = Find<QTableView>("tblRecords")->model();
    return model->data(model->index(row, static_cast<int>(column))).toString();
  }
  // Each row as "DEVICE OUTCOME".
  QStringList Rows() const {
    QStringList rows;
    const int count = Find<QTableView>("tblRecords")->model()->rowCount();
    for (int row = 0; row < count; ++row)
      rows << Cell(row, ui::HistoryColumn::kDevice) + " " + Cell(row, ui::HistoryColumn::kOutcome);
    return rows;
  }
  // Types into a field as a user does and presses Enter there; the rows then read anew.
  void TypeAndEnter(const char* name, const QString& text) {
    auto* edit = Find<QLineEdit>(name);
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!window_->host().Reading(), kWaitMs);
  }
  void AnswerNext(Answer answer) {
    MessageBox::setNextAnswer(answer,
                              [this](const QString& text, MessageBox::Kind) { shown_ << text; });
  }

  std::unique_ptr<TempFile> folder_;
  std::filesystem::path file_;
  std::unique_ptr<HistoryWindow> window_;
  QStringList shown_;
};

void TestHistoryWindow::init() {
  folder_ = std::make_unique<TempFile>(std::vector<std::uint8_t>{}, "unused");
  file_ = folder_->Folder() / "history.sqlite3";
  shown_.clear();
}

void TestHistoryWindow::cleanup() {
  window_.reset();
  folder_.reset();
  // A box a test expected and that never came is a failure of that test.
  QCOMPARE(MessageBox::discardAnswers(), 0);
}

void TestHistoryWindow::layoutFitsTheScreenAndTabReachesEveryControl() {
  Open({});
  if (QTest::currentTestFailed()) return;
  QCOMPARE(window_->windowTitle(), Utf8("升级记录"));
  QCOMPARE(window_->scale(), ui::ScaleFactor(QFontMetrics(window_->font()).height()));
  // On the 144-dpi screen the layout grows by half again: the design's size would not fit.
  if (qEnvironmentVariableIsSet("UI_TEST_EXPECT_SCALED")) QVERIFY(window_->scale() >= 1.4);
  // Resizable; its first size inside the screen's work area, whatever the screen and its DPI.
  QVERIFY(window_->maximumSize().width() > window_->minimumSize().width());
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  QVERIFY2(area.contains(window_->frameGeometry()),
           qPrintable(QString("%1,%2 %3x%4 in %5x%6")
                          .arg(window_->frameGeometry().x())
                          .arg(window_->frameGeometry().y())
                          .arg(window_->frameGeometry().width())
                          .arg(window_->frameGeometry().height())
                          .arg(area.width())
                          .arg(area.height())));
  QVERIFY(window_->minimumSize().width() >= ui::Scaled(QSize(640, 360), window_->scale()).width());

  // Every control from the keyboard, in reading order.
  QStringList visited;
  QWidget* widget = Find<QLineEdit>("edtDevice");
  const QRegularExpression ours("^(edt|btn|cmb|chk|tbl)");
  for (int i = 0; i < 13; ++i) {
    visited << widget->objectName();
    do {
      widget = widget->nextInFocusChain();
    } while (!(widget->focusPolicy() & Qt::TabFocus) || !widget->isEnabled() ||
             !ours.match(widget->objectName()).hasMatch());
  }
  QCOMPARE(visited, QStringList({"edtDevice", "edtImage", "btnImage", "cmbOutcome", "edtFrom",
                                 "edtTo", "chkLatest", "btnQuery", "tblRecords", "btnReupgrade",
                                 "btnRestart", "btnExport", "edtDevice"}));
  QVERIFY(Find<QPushButton>("btnQuery")->isDefault());
  QStringList titles;
  auto* table = Find<QTableView>("tblRecords");
  for (int column = 0; column < ui::kHistoryColumnCount; ++column)
    titles << table->model()->headerData(column, Qt::Horizontal).toString();
  QCOMPARE(titles, QStringList({"开始时间", "设备", "目标", "结果", "尝试", "重启", "镜像", "信息",
                                "原因"}));
  QCOMPARE(Find<QComboBox>("cmbOutcome")->count(), ui::kOutcomeChoiceCount);
  QCOMPARE(Find<QLabel>("lblStatus")->text(), Utf8("共 0 条"));
}

void TestHistoryWindow::theMainWindowsMenuAndTheBatchWindowsButtonOpenIt() {
  TfmUpgrade form;
  QAction* action = nullptr;
  for (QAction* each : form.actions())
    if (each->objectName() == "actHistory") action = each;
  QVERIFY(action != nullptr);
  QCOMPARE(action->text(), Utf8("升级记录…"));
  QCOMPARE(form.contextMenuPolicy(), Qt::ActionsContextMenu);
  action->trigger();
  HistoryWindow* history = form.history();
  QVERIFY(history != nullptr);
  QVERIFY(history->isVisible());
  QCOMPARE(history->windowTitle(), Utf8("升级记录"));
  // Again: the same window to the front.
  action->trigger();
  QCOMPARE(form.history(), history);

  // The batch window's button, left of Start, shows the same one too.
  form.OpenBatch(nullptr);
  QVERIFY(QTest::qWaitForWindowExposed(form.batch()));
  auto* button = form.batch()->findChild<QPushButton*>("btnHistory");
  QVERIFY(button != nullptr);
  QCOMPARE(button->text(), Utf8("升级记录…"));
  QVERIFY(button->geometry().right() < form.batch()->findChild<QPushButton*>("btnStart")->x());
  history->close();
  QTRY_VERIFY(form.history() == nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
  QVERIFY(form.history() != nullptr);
  QVERIFY(form.history()->isVisible());
  // Closing the main window takes both with it.
  QVERIFY(form.close());
  QTRY_VERIFY(form.history() == nullptr && form.batch() == nullptr);
}

void TestHistoryWindow::filtersTypedAndChosenPickTheRows() {
  std::vector<history::Record> records = FourAttempts();
  records[1].detail = "127.0.0.2:6258: refused by the device with code 0x4001\x1b[2J";
  records[2].restart_requested = records[2].restarted = true;
  records[2].returned = true;
  Open(records);
  if (QTest::currentTestFailed()) return;
  // Each upgrade's record in the state it left the device in.
  QCOMPARE(Rows(), QStringList({"127.0.0.3:7000 已中断", "127.0.0.2:6258 已升级并已恢复",
                                "127.0.0.2:6258 失败", "127.0.0.1:6258 未重启"}));
  QCOMPARE(Find<QLabel>("lblStatus")->text(), Utf8("共 4 条"));
  QCOMPARE(Cell(1, ui::HistoryColumn::kStarted), Utf8("2026-01-05 17:14 +08:00"));
  QCOMPARE(Cell(1, ui::HistoryColumn::kRestart), Utf8("已重启，已恢复"));
  QCOMPARE(Cell(2, ui::HistoryColumn::kMessage), Utf8("登录失败"));
  QCOMPARE(Cell(2, ui::HistoryColumn::kDetail),
           Utf8("127.0.0.2:6258: refused by the device with code 0x4001\\x1b[2J"));
  QCOMPARE(Cell(0, ui::HistoryColumn::kTarget), Utf8("DSP"));

  // A device typed and Enter; then the outcome chosen from the keyboard.
  TypeAndEnter("edtDevice", "127.0.0.2");
  QCOMPARE(Rows(), QStringList({"127.0.0.2:6258 已升级并已恢复", "127.0.0.2:6258 失败"}));
  // Each device's latest only: the failure was not its last.
  QTest::mouseClick(Find<QCheckBox>("chkLatest"), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!window_->host().Reading(), kWaitMs);
  QCOMPARE(Rows(), QStringList({"127.0.0.2:6258 已升级并已恢复"}));
  QCOMPARE(Find<QLabel>("lblStatus")->text(), Utf8("共 1 条"));
  // A state chosen from the keyboard: the device, by its latest record, is not 已重启.
  auto* outcome = Find<QComboBox>("cmbOutcome");
  outcome->setFocus();
  QTest::keyClick(outcome, Qt::Key_Down);  // 已升级并已恢复
  QTest::keyClick(outcome, Qt::Key_Down);  // 已重启
  QTRY_VERIFY_WITH_TIMEOUT(!window_->host().Reading(), kWaitMs);
  QCOMPARE(outcome->currentText(), Utf8("已重启"));
  QCOMPARE(Rows(), QStringList());
  QCOMPARE(Find<QLabel>("lblStatus")->text(), Utf8("共 0 条"));

  // Local dates, a range of devices, and an image by name.
  outcome->setCurrentIndex(0);
  Find<QCheckBox>("chkLatest")->setChecked(false);
  Find<QLineEdit>("edtDevice")->setText("127.0.0.1-3");
  TypeAndEnter("edtFrom", "2026-01-05");
  QCOMPARE(Rows(), QStringList({"127.0.0.3:7000 已中断", "127.0.0.2:6258 已升级并已恢复",
                                "127.0.0.2:6258 失败"}));
  TypeAndEnter("edtImage", "fw-a.bin");
  QCOMPARE(Rows(), QStringList({"127.0.0.2:6258 失败"}));

  // The devices not running an image: each one's latest record held against it.
  Find<QLineEdit>("edtFrom")->clear();
  Find<QLineEdit>("edtImage")->setText(Utf8(kShaB));
  outcome->setCurrentIndex(static_cast<int>(ui::OutcomeChoice::kNotRunningImage));
  QTest::mouseClick(Find<QPushButton>("btnQuery"), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!window_->host().Reading(), kWaitMs);
  QCOMPARE(Rows(), QStringList({"127.0.0.3:7000 已中断", "127.0.0.1:6258 其他镜像"}));
  // The devices still to restart: against the image each was last tried with.
  Find<QLineEdit>("edtImage")->clear();
  outcome->setCurrentIndex(static_cast<int>(ui::OutcomeChoice::kAwaitingRestart));
  QCOMPARE(outcome->currentText(), Utf8("未重启"));
  QTest::mouseClick(Find<QPushButton>("btnQuery"), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!window_->host().Reading(), kWaitMs);
  QCOMPARE(Rows(), QStringList({"127.0.0.1:6258 未重启"}));

  // A wrong date is said, and the rows stay.
  AnswerNext(Answer::kOk);
  TypeAndEnter("edtTo", "2026-02-30");
  QCOMPARE(shown_, QStringList{Utf8(std::string(ui::kDateInvalid) + "2026-02-30")});
  QCOMPARE(Rows().size(), 1);
}

void TestHistoryWindow::ctrlCCopiesAndExportWritesTheCommandLinesCsv() {
  std::vector<history::Record> records;
  for (int i = 0; i < 30; ++i) {
    records.push_back(Attempt("2026-01-05T09:" + std::to_string(10 + i) + ":00.000Z",
                              "127.0.0." + std::to_string(1 + i % 3), 6258, "ipc", "=fw,1.bin",
                              kShaA, i % 4 == 0 ? "failed" : "upgraded"));
  }
  Open(records);
  if (QTest::currentTestFailed()) return;
  TypeAndEnter("edtDevice", "127.0.0.2");
  QCOMPARE(Rows().size(), 10);

  auto* table = Find<QTableView>("tblRecords");
  table->setFocus();
  QTest::keyClick(table, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(table, Qt::Key_C, Qt::ControlModifier);
  const QStringList lines = QApplication::clipboard()->text().split('\n', Qt::SkipEmptyParts);
  QCOMPARE(lines.size(), 10);
  QCOMPARE(lines[0].split('\t').size(), ui::kHistoryColumnCount);
  QVERIFY2(lines[0].startsWith(Utf8("2026-01-05 17:38 +08:00\t127.0.0.2:6258\tIPC\t")),
           qPrintable(lines[0]));

  // The records the window shows, as `history --device 127.0.0.2 --csv` prints them.
  const std::filesystem::path csv = folder_->Folder() / u8"记录.csv";
  ui::FileDialog::setNextFileName(Utf8(PathText(csv)));
  QTest::mouseClick(Find<QPushButton>("btnExport"), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!window_->host().Exporting(), kWaitMs);
  std::string error;
  const auto store = history::Store::OpenReadOnly(file_, error);
  QVERIFY(store != nullptr);
  history::Filter filter;
  filter.address = "127.0.0.2";
  const std::optional<std::vector<history::Record>> picked = store->Query(filter, error);
  QVERIFY(picked && picked->size() == 10u);
  QCOMPARE(ReadFile(csv), cli::HistoryCsv(*picked));
  QVERIFY(Find<QLabel>("lblStatus")->text().contains(Utf8("已导出 10 条")));
}

void TestHistoryWindow::theSelectedDevicesOpenTheBatchWindowWhichUpgradesThem() {
  // Two simulated devices that failed before, on 127.0.0.1 and 127.0.0.2, the second one's DSP;
  // the main window's batch window takes them with their own port and target.
  auto fleet = std::make_unique<sim::Fleet>(std::vector<sim::Script>(2));
  QVERIFY(fleet->Listening());
  const int port = std::stoi(fleet->PortText());
  const TempFile image(testing_support::Pattern(40000), u8"固件.bin");
  Write({Attempt("2026-01-05T09:00:00.000Z", "127.0.0.1", port, "ipc", "fw.bin", kShaA, "failed"),
         Attempt("2026-01-05T09:01:00.000Z", "127.0.0.2", port, "dsp", "fw.bin", kShaA, "failed"),
         Attempt("2026-01-05T09:02:00.000Z", "127.0.0.1", port, "ipc", "fw.bin", kShaA, "failed")});
  TfmUpgrade form;
  form.OpenHistory();
  HistoryWindow* history = form.history();
  QVERIFY(history != nullptr);
  Use(*history);
  if (QTest::currentTestFailed()) return;
  auto* table = history->findChild<QTableView*>("tblRecords");
  QCOMPARE(table->model()->rowCount(), 3);

  // Nothing selected: said, nothing opened.
  AnswerNext(Answer::kOk);
  QTest::mouseClick(history->findChild<QPushButton*>("btnReupgrade"), Qt::LeftButton);
  QCOMPARE(shown_, QStringList{Utf8(ui::kNothingSelected)});
  QVERIFY(form.batch() == nullptr);

  table->selectAll();
  QTest::mouseClick(history->findChild<QPushButton*>("btnReupgrade"), Qt::LeftButton);
  ui::qt::BatchWindow* batch = form.batch();
  QVERIFY(batch != nullptr);
  QVERIFY(batch->isVisible());
  const std::vector<ui::BatchRow>& rows = batch->host().Rows();
  QCOMPARE(rows.size(), 2u);
  QCOMPARE(rows[0].device.address, std::string("127.0.0.1"));
  QCOMPARE(rows[0].device.target, std::optional<std::uint32_t>(protocol::TARGET_IPC));
  QCOMPARE(rows[1].device.address, std::string("127.0.0.2"));
  QCOMPARE(rows[1].device.port, std::optional<std::string>(fleet->PortText()));
  QCOMPARE(rows[1].device.target, std::optional<std::uint32_t>(protocol::TARGET_DSP));
  QVERIFY(!batch->host().Running());

  // The batch window's own fields do the rest: the image, Start. It records in the test's
  // history.
  batch->host().setClientLimits(testing_support::kTestLimits);
  batch->host().setHistoryFile(file_);
  batch->findChild<QLineEdit*>("edtImagePath")->setText(Utf8(PathText(image.Path())));
  QTest::mouseClick(batch->findChild<QPushButton*>("btnStart"), Qt::LeftButton);
  QVERIFY(batch->host().Running());
  QTRY_VERIFY_WITH_TIMEOUT(!batch->host().Running(), kWaitMs);
  QCOMPARE(batch->host().Rows()[0].state, ui::RowState::kUpgraded);
  QCOMPARE(batch->host().Rows()[1].state, ui::RowState::kUpgraded);
  QCOMPARE(fleet->Device(1).Upload().size(), 40000u);
  QCOMPARE(shown_.size(), 1);  // no box but the one for nothing selected
}

void TestHistoryWindow::theSelectedDevicesWaitingForARestartAreRestartedByTheBatchWindow() {
  // On 127.0.0.1 an image applied and never restarted; on 127.0.0.2 a failed upgrade.
  auto fleet = std::make_unique<sim::Fleet>(std::vector<sim::Script>(2));
  QVERIFY(fleet->Listening());
  const int port = std::stoi(fleet->PortText());
  Write({Attempt("2026-01-05T09:00:00.000Z", "127.0.0.1", port, "ipc", "/srv/fw/fw.bin", kShaA,
                 "upgraded"),
         Attempt("2026-01-05T09:01:00.000Z", "127.0.0.2", port, "ipc", "fw.bin", kShaA, "failed")});
  TfmUpgrade form;
  form.OpenHistory();
  HistoryWindow* history = form.history();
  QVERIFY(history != nullptr);
  Use(*history);
  if (QTest::currentTestFailed()) return;
  // The image column names the file; the tooltip has its whole path.
  const QAbstractItemModel* records = history->findChild<QTableView*>("tblRecords")->model();
  const QModelIndex image = records->index(1, static_cast<int>(ui::HistoryColumn::kImage));
  QCOMPARE(records->data(image).toString(), QStringLiteral("fw.bin"));
  QCOMPARE(records->data(image, Qt::ToolTipRole).toString(), QStringLiteral("/srv/fw/fw.bin"));
  history->findChild<QTableView*>("tblRecords")->selectAll();
  auto* restart = history->findChild<QPushButton*>("btnRestart");
  QCOMPARE(restart->text(), Utf8(ui::kRestartSelectedButton));
  // The failed one is left out, and said so.
  AnswerNext(Answer::kOk);
  QTest::mouseClick(restart, Qt::LeftButton);
  QCOMPARE(shown_.size(), 1);
  QVERIFY2(shown_[0].startsWith(Utf8("1 台设备无需重启")), qPrintable(shown_[0]));

  ui::qt::BatchWindow* batch = form.batch();
  QVERIFY(batch != nullptr);
  QCOMPARE(batch->host().Rows().size(), 1u);
  QCOMPARE(batch->host().Rows()[0].device.address, std::string("127.0.0.1"));
  QCOMPARE(batch->host().NotRestartedRows(), std::vector<std::size_t>{0});
  auto* restartRows = batch->findChild<QPushButton*>("btnRestartRows");
  QVERIFY(restartRows->isEnabled());
  QCOMPARE(batch->focusWidget(), restartRows);
  QVERIFY(!batch->host().Running());

  batch->host().setClientLimits(testing_support::kTestLimits);
  batch->host().setHistoryFile(file_);
  batch->findChild<QCheckBox*>("chkVerifyReturn")->setChecked(false);  // the sim never goes away
  QTest::keyClick(restartRows, Qt::Key_Return);
  QTRY_VERIFY_WITH_TIMEOUT(!batch->host().Running(), kWaitMs);
  QCOMPARE(batch->host().Rows()[0].state, ui::RowState::kRestarted);
  const std::vector<std::uint32_t> codes = fleet->Device(0).Codes();
  QCOMPARE(std::count(codes.begin(), codes.end(), protocol::CMD_REBOOT), 1);
  QCOMPARE(fleet->Device(1).ConnectionsOpened(), 0);

  // Nothing waits any more.
  history->findChild<QComboBox*>("cmbOutcome")
      ->setCurrentIndex(static_cast<int>(ui::OutcomeChoice::kAwaitingRestart));
  history->Query();
  QTRY_VERIFY_WITH_TIMEOUT(!history->host().Reading(), kWaitMs);
  QCOMPARE(history->host().RowCount(), 0u);
  QCOMPARE(shown_.size(), 1);
}

// To a batch window whose list has rows, 重新升级选中的设备 asks first: 取消 leaves the list,
// 添加到列表 adds the devices not listed yet, 替换 replaces it.
void TestHistoryWindow::aHandOverToAListWithRowsAsksToReplaceOrAdd() {
  Write({Attempt("2026-01-05T09:00:00.000Z", "127.0.0.1", 6258, "ipc", "fw.bin", kShaA, "failed"),
         Attempt("2026-01-05T09:01:00.000Z", "127.0.0.2", 6258, "ipc", "fw.bin", kShaA, "failed")});
  TfmUpgrade form;
  form.OpenHistory();
  HistoryWindow* history = form.history();
  QVERIFY(history != nullptr);
  Use(*history);
  if (QTest::currentTestFailed()) return;
  auto* table = history->findChild<QTableView*>("tblRecords");
  auto* reupgrade = history->findChild<QPushButton*>("btnReupgrade");
  const auto select = [&](std::initializer_list<int> rows) {
    table->clearSelection();
    for (const int row : rows)
      table->selectionModel()->select(table->model()->index(row, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
  };
  const auto addresses = [&] {
    QStringList listed;
    for (const ui::BatchRow& row : form.batch()->host().Rows())
      listed << QString::fromStdString(row.device.address);
    return listed;
  };
  select({0});  // the newest: 127.0.0.2, to an empty list without a question
  QTest::mouseClick(reupgrade, Qt::LeftButton);
  QVERIFY(form.batch() != nullptr);
  QCOMPARE(addresses(), QStringList{"127.0.0.2"});
  QVERIFY(shown_.isEmpty());

  select({0, 1});
  QStringList buttons;
  MessageBox::setNextAnswer(Answer::kCancel, [&](QMessageBox& box) {
    shown_ << box.text();
    for (QAbstractButton* button : box.buttons()) buttons << button->text();
  });
  QTest::mouseClick(reupgrade, Qt::LeftButton);
  QCOMPARE(shown_, QStringList{Utf8(ui::HandOverQuestion(1, 2))});
  buttons.sort();
  QStringList words{Utf8(ui::kReplaceButton), Utf8(ui::kAddToListButton), Utf8(ui::kCancelButton)};
  words.sort();
  QCOMPARE(buttons, words);
  QCOMPARE(addresses(), QStringList{"127.0.0.2"});
  AnswerNext(Answer::kMiddle);  // 添加到列表
  QTest::mouseClick(reupgrade, Qt::LeftButton);
  QCOMPARE(addresses(), (QStringList{"127.0.0.2", "127.0.0.1"}));

  select({1});
  AnswerNext(Answer::kOk);  // 替换
  QTest::mouseClick(reupgrade, Qt::LeftButton);
  QCOMPARE(shown_.size(), 3);
  QCOMPARE(addresses(), QStringList{"127.0.0.1"});
}

int main(int argc, char** argv) {
  ui::Application application(argc, argv);
  TestHistoryWindow test;
  return QTest::qExec(&test, argc, argv);
}

#include "history_window_test.moc"
