// The Qt batch window, driven the way a user drives it: filled from the command line or from
// the main window, Enter, whole batches against simulated devices on 127.0.0.x (sim::Fleet),
// Stop, closing during a batch, retrying the failed devices and exporting the report.
#include <QAction>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QtTest>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "history/history.h"
#include "net/sha256.h"
#include "sim/fleet.h"
#include "tests/support/files.h"
#include "tests/support/sample_history.h"
#include "tests/support/sim_fixture.h"
#include "ui/common/batch_host.h"
#include "ui/common/export_file.h"
#include "ui/qt/MainForm.h"
#include "ui/qt/application.h"
#include "ui/qt/batch_window.h"
#include "ui/qt/dialogs.h"
#include "ui/qt/window_geometry.h"
#include "upgrade/upgrade_run.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Bytes;
using testing_support::PathText;
using testing_support::Pattern;
using testing_support::ReadFile;
using testing_support::TempFile;
using testing_support::WriteFile;
using ui::MessageBox;
using ui::qt::BatchWindow;
using Answer = ui::MessageBox::Answer;

// Generous: a sanitizer build on a busy machine is slow, and a pass never waits this long.
constexpr int kWaitMs = 30000;

QString Utf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

class TestBatchWindow : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void layoutFollowsTheWindowsSize();
  void modelSignalsOnlyTheRowsThatChanged();
  void theMainWindowOpensItFilledFromARangeAndFromItsMenu();
  void filledFromTheCommandLineEnterRunsTheBatchAndWritesTheReport();
  void listEditingImportAndTheKeysOfTheTable();
  void retryRunsOnlyTheFailedAndExportWritesJsonOrCsv();
  void stopThenCloseDuringABatchAsksAndWritesTheReport();
  void firstSizeFitsTheScreenAndTabReachesEveryControl();
  void theRolloutsFieldsReachTheHostAndItsBoxesAreAsked();
  void restartTheseDevicesRestartsExactlyTheRowsNotRestarted();
  void closingDuringTheCanarysQuestionIsTheSecondInterrupt();
  void thePlanIsShownBeforeTheStartAndFollowsTheSkipBox();

 private:
  void Open(const ui::qt::BatchStart& start) {
    window_ = std::make_unique<BatchWindow>(start);
    Limit(window_->host());
  }
  static void Limit(ui::BatchHost& host) {
    host.setClientLimits(testing_support::kTestLimits);
    host.setBackOff(10ms);
  }
  void StartFleet(std::vector<sim::Script> scripts) {
    fleet_ = std::make_unique<sim::Fleet>(std::move(scripts));
    QVERIFY(fleet_->Listening());
  }
  // A CSV list of the fleet's first `count` devices.
  std::string FleetCsv(int count) const {
    std::string csv = "address,port\n";
    for (int i = 0; i < count; ++i)
      csv += sim::Fleet::AddressText(static_cast<std::size_t>(i)) + "," + fleet_->PortText() + "\n";
    return csv;
  }
  template <typename T>
  T* Find(const char* name) const {
    return window_->findChild<T*>(name);
  }
  void Click(const char* name) { QTest::mouseClick(Find<QPushButton>(name), Qt::LeftButton); }
  QString Cell(int row, ui::BatchColumn column) const {
    const QAbstractItemModel* model = Find<QTableView>("tblDevices")->model();
    return model->data(model->index(row, static_cast<int>(column))).toString();
  }
  QStringList States() const {
    QStringList states;
    const int rows = Find<QTableView>("tblDevices")->model()->rowCount();
    for (int row = 0; row < rows; ++row) states << Cell(row, ui::BatchColumn::kState);
    return states;
  }
  void AnswerNext(Answer answer) {
    MessageBox::setNextAnswer(answer, [this](const QString& text, MessageBox::Kind kind) {
      shown_.push_back(text);
      kinds_.push_back(kind);
    });
  }

  std::unique_ptr<sim::Fleet> fleet_;
  std::unique_ptr<BatchWindow> window_;
  QStringList shown_;
  std::vector<MessageBox::Kind> kinds_;
};

void TestBatchWindow::init() {
  shown_.clear();
  kinds_.clear();
}

void TestBatchWindow::cleanup() {
  window_.reset();
  fleet_.reset();
  // A box a test expected and that never came is a failure of that test.
  QCOMPARE(MessageBox::discardAnswers(), 0);
}

void TestBatchWindow::layoutFollowsTheWindowsSize() {
  Open({});
  QCOMPARE(window_->windowTitle(), Utf8("批量升级"));
  const double factor = ui::ScaleFactor(QFontMetrics(window_->font()).height());
  QCOMPARE(window_->scale(), factor);
  // Resizable, never below the design's size scaled.
  QVERIFY(window_->minimumSize().width() >= ui::Scaled(QSize(640, 440), factor).width());
  QVERIFY(window_->maximumSize().width() > window_->minimumSize().width());
  window_->show();
  QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  auto* table = Find<QTableView>("tblDevices");
  auto* start = Find<QPushButton>("btnStart");
  const int tableHeight = table->height();
  const int startRight = window_->width() - start->geometry().right();
  window_->resize(window_->width() + 300, window_->height() + 200);
  QTRY_COMPARE(table->height(), tableHeight + 200);
  // The table takes the room; Start keeps to the right edge.
  QCOMPARE(window_->width() - start->geometry().right(), startRight);
  QCOMPARE(start->text(), Utf8("开始"));
  QVERIFY(start->isDefault());
  QVERIFY(!Find<QPushButton>("btnRetryFailed")->isEnabled());
  QVERIFY(!Find<QPushButton>("btnExport")->isEnabled());
  QCOMPARE(Find<QSpinBox>("spnParallel")->value(), 8);
  QCOMPARE(Find<QSpinBox>("spnParallel")->minimum(), 1);
  QCOMPARE(Find<QSpinBox>("spnParallel")->maximum(), 256);
  QCOMPARE(Find<QSpinBox>("spnRetries")->maximum(), 10);
  QVERIFY(!Find<QCheckBox>("chkRestart")->isChecked());
  QVERIFY(Find<QCheckBox>("chkSkipUpgraded")->isChecked());
  QCOMPARE(Find<QLineEdit>("edtPwd")->echoMode(), QLineEdit::Password);
  QVERIFY(Find<QRadioButton>("rbIPC")->isChecked());
  QStringList titles;
  for (int column = 0; column < ui::kBatchColumnCount; ++column)
    titles << table->model()->headerData(column, Qt::Horizontal).toString();
  QCOMPARE(titles, QStringList({"地址", "端口", "目标", "状态", "进度", "速度", "尝试", "信息"}));
}

void TestBatchWindow::modelSignalsOnlyTheRowsThatChanged() {
  Open({.addresses = {"127.0.0.1-8"}});
  ui::qt::BatchTableModel& model = window_->model();
  QCOMPARE(model.rowCount(), 8);
  QSignalSpy spy(&model, &QAbstractItemModel::dataChanged);
  // Neighbours go together; each run of rows is signalled once, whatever the order.
  model.RowsChanged({5, 1, 2, 3, 7, 2});
  QCOMPARE(spy.count(), 3);
  const std::vector<std::pair<int, int>> runs{{1, 3}, {5, 5}, {7, 7}};
  for (int i = 0; i < 3; ++i) {
    QCOMPARE(spy[i][0].toModelIndex().row(), runs[static_cast<std::size_t>(i)].first);
    QCOMPARE(spy[i][1].toModelIndex().row(), runs[static_cast<std::size_t>(i)].second);
  }
  // The defaults reach only rows added after them: the listed rows keep their own.
  spy.clear();
  Find<QLineEdit>("edtPort")->setText("7001");
  Find<QRadioButton>("rbDSP")->setChecked(true);
  QCOMPARE(spy.count(), 0);
  QCOMPARE(Cell(0, ui::BatchColumn::kPort), Utf8("6258"));
  QCOMPARE(Cell(7, ui::BatchColumn::kTarget), Utf8("IPC"));
  Find<QLineEdit>("edtAddress")->setText("127.0.0.9");
  Click("btnAdd");
  QCOMPARE(Cell(8, ui::BatchColumn::kPort), Utf8("7001"));
  QCOMPARE(Cell(8, ui::BatchColumn::kTarget), Utf8("DSP"));
  QCOMPARE(Find<QLabel>("lblTotals")->text(), Utf8("共 9 台（IPC 8，DSP 1）"));

  // 设为 DSP and 端口… change the selected rows: here the first two.
  auto* table = Find<QTableView>("tblDevices");
  table->selectionModel()->select(
      QItemSelection(model.index(0, 0), model.index(1, ui::kBatchColumnCount - 1)),
      QItemSelectionModel::Select | QItemSelectionModel::Rows);
  Click("btnSetDsp");
  ui::TextDialog::setNextText(QStringLiteral("7002"));
  Click("btnSetPort");
  QCOMPARE(Cell(1, ui::BatchColumn::kTarget), Utf8("DSP"));
  QCOMPARE(Cell(1, ui::BatchColumn::kPort), Utf8("7002"));
  QCOMPARE(Cell(2, ui::BatchColumn::kTarget), Utf8("IPC"));
  QCOMPARE(Cell(2, ui::BatchColumn::kPort), Utf8("6258"));
  QCOMPARE(Find<QLabel>("lblTotals")->text(), Utf8("共 9 台（IPC 6，DSP 3）"));
  // A port that would list a device twice is refused in a box, naming it.
  table->clearSelection();
  table->selectionModel()->select(model.index(8, 0),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
  ui::TextDialog::setNextText(QStringLiteral("7002"));
  Click("btnSetPort");  // no other row is 127.0.0.9
  QCOMPARE(Cell(8, ui::BatchColumn::kPort), Utf8("7002"));
  Find<QLineEdit>("edtAddress")->setText("127.0.0.1");
  Click("btnAdd");  // 127.0.0.1:7001, beside 127.0.0.1:7002
  table->clearSelection();
  table->selectionModel()->select(model.index(0, 0),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
  ui::TextDialog::setNextText(QStringLiteral("7001"));
  AnswerNext(Answer::kOk);
  Click("btnSetPort");
  QCOMPARE(shown_.last(), Utf8(std::string(ui::kDeviceListedTwice) + "127.0.0.1:7001"));
  QCOMPARE(Cell(0, ui::BatchColumn::kPort), Utf8("7002"));
}

void TestBatchWindow::theMainWindowOpensItFilledFromARangeAndFromItsMenu() {
  TfmUpgrade form;
  const TempFile file(Pattern(1000));
  form.findChild<QLineEdit*>("edtImagePath")->setText(Utf8(PathText(file.Path())));
  form.findChild<QLineEdit*>("edtPort")->setText("7001");
  form.findChild<QLineEdit*>("edtUsr")->setText("root");
  form.findChild<QRadioButton*>("rbDSP")->setChecked(true);
  auto* upgrade = form.findChild<QPushButton*>("btnUpgrade");
  // A wrong range is said in a box and opens nothing.
  form.findChild<QLineEdit*>("edtIP")->setText("127.0.0.300-301");
  AnswerNext(Answer::kOk);
  QTest::mouseClick(upgrade, Qt::LeftButton);
  QCOMPARE(shown_, QStringList{Utf8(std::string(ui::kAddressInvalid) +
                                    "不是地址，也不是 127.0.0.10-20 或 "
                                    "127.0.0.10-127.0.0.20 这样的范围：127.0.0.300-301")});
  QVERIFY(form.batch() == nullptr);

  form.findChild<QLineEdit*>("edtIP")->setText("127.0.0.10-12, 127.0.0.20");
  QTest::mouseClick(upgrade, Qt::LeftButton);
  BatchWindow* batch = form.batch();
  QVERIFY(batch != nullptr);
  QVERIFY(batch->isVisible());
  QCOMPARE(batch->findChild<QLineEdit*>("edtImagePath")->text(), Utf8(PathText(file.Path())));
  QCOMPARE(batch->findChild<QLineEdit*>("edtPort")->text(), Utf8("7001"));
  QCOMPARE(batch->findChild<QLineEdit*>("edtUsr")->text(), Utf8("root"));
  QVERIFY(batch->findChild<QRadioButton*>("rbDSP")->isChecked());
  const std::vector<ui::BatchRow>& rows = batch->host().Rows();
  QCOMPARE(rows.size(), 4u);
  QCOMPARE(rows[0].device.address, std::string("127.0.0.10"));
  QCOMPARE(rows[3].device.address, std::string("127.0.0.20"));
  QVERIFY(!batch->host().Running());
  QVERIFY(upgrade->isEnabled());  // the main window's own run is untouched
  // With devices and a file, Start has the focus: Enter starts.
  QVERIFY(QTest::qWaitForWindowActive(batch));
  QCOMPARE(QApplication::focusWidget(), batch->findChild<QPushButton*>("btnStart"));

  // The context menu's command brings the same window back; closed, it is gone and the main
  // window stays.
  const QList<QAction*> actions = form.actions();
  QCOMPARE(form.contextMenuPolicy(), Qt::ActionsContextMenu);
  QCOMPARE(actions.size(), 3);  // the second opens the history
  QCOMPARE(actions[0]->text(), Utf8("批量升级…"));
  // The main window's own run: its return watched only when asked for.
  QCOMPARE(actions[2]->text(), Utf8("重启后确认设备恢复"));
  QVERIFY(actions[2]->isCheckable());
  QVERIFY(!actions[2]->isChecked());
  actions[0]->trigger();
  QCOMPARE(form.batch(), batch);
  batch->close();
  QTRY_VERIFY(form.batch() == nullptr);
  actions[0]->trigger();
  QVERIFY(form.batch() != nullptr);
  QCOMPARE(form.batch()->host().Rows().size(), 0u);
}

void TestBatchWindow::filledFromTheCommandLineEnterRunsTheBatchAndWritesTheReport() {
  // Three devices, the second refuses every login: Enter, then two upgraded and one failed
  // with the login step's message, in the table, the totals and the report.
  std::vector<sim::Script> scripts(3);
  scripts[1].faults[sim::Step::kLogin] = sim::Fault::Refuse(0x4001, 0);
  StartFleet(std::move(scripts));
  const TempFile file(Pattern(3 * 32768 + 17), u8"批量固件.bin");
  const TempFile list(Bytes(FleetCsv(3)), u8"设备.csv");
  const std::filesystem::path report = file.Folder() / u8"报告.json";
  const ui::WindowCommandLine line = ui::ParseWindowCommandLine(
      {"--devices", PathText(list.Path()), "--report", PathText(report), PathText(file.Path())});
  QVERIFY(line.error.empty());
  QVERIFY(line.batch);
  Open({.imagePath = line.image, .devicesFile = line.devicesFile, .reportFile = line.reportFile});
  QCOMPARE(States(), QStringList({"未开始", "未开始", "未开始"}));
  QCOMPARE(Cell(0, ui::BatchColumn::kAddress), Utf8("127.0.0.1"));
  // The file's size and SHA-256 arrive from their worker.
  auto* info = Find<QLabel>("lblImageInfo");
  QTRY_VERIFY_WITH_TIMEOUT(info->text().startsWith(Utf8("0.1 MiB（98,321 字节）")), kWaitMs);
  QVERIFY(info->text().contains("SHA-256"));

  window_->Show(nullptr);
  QVERIFY(QTest::qWaitForWindowActive(window_.get()));
  auto* start = Find<QPushButton>("btnStart");
  QCOMPARE(QApplication::focusWidget(), start);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  QVERIFY(window_->host().Running());
  QCOMPARE(start->text(), Utf8("停止"));
  QVERIFY(!Find<QPushButton>("btnAdd")->isEnabled());
  QVERIFY(!Find<QLineEdit>("edtImagePath")->isEnabled());
  QTRY_VERIFY_WITH_TIMEOUT(!window_->host().Running(), kWaitMs);
  QCOMPARE(start->text(), Utf8("开始"));
  QCOMPARE(States(), QStringList({"已升级", "失败", "已升级"}));
  QVERIFY(Cell(1, ui::BatchColumn::kMessage).startsWith(Utf8(upgrade::kLoginFailed)));
  QCOMPARE(Cell(0, ui::BatchColumn::kProgress), Utf8("100%"));
  QVERIFY2(Find<QLabel>("lblTotals")->text().startsWith(Utf8("完成：已升级 2，失败 1，用时 ")),
           qPrintable(Find<QLabel>("lblTotals")->text()));
  QVERIFY(shown_.isEmpty());
  for (std::size_t i = 0; i < 3; ++i)
    QCOMPARE(fleet_->Device(i).Upload().size(), i == 1 ? 0u : std::size_t{3 * 32768 + 17});

  const std::string json = ReadFile(report);
  QVERIFY2(json.find("\"127.0.0.2\"") != std::string::npos, json.c_str());
  const auto count = [&](const QString& pattern) {
    return QString::fromStdString(json).count(QRegularExpression(pattern));
  };
  QCOMPARE(count("\"outcome\": ?\"upgraded\""), 2);
  QCOMPARE(count("\"outcome\": ?\"failed\""), 1);
}

void TestBatchWindow::listEditingImportAndTheKeysOfTheTable() {
  Open({});
  window_->show();
  QVERIFY(QTest::qWaitForWindowActive(window_.get()));
  // Enter in the address field adds what was typed.
  auto* address = Find<QLineEdit>("edtAddress");
  address->setFocus();
  QTest::keyClicks(address, "127.0.0.1-3");
  QTest::keyClick(address, Qt::Key_Return);
  QCOMPARE(window_->host().Rows().size(), 3u);
  QVERIFY(address->text().isEmpty());
  QVERIFY(!window_->host().Running());
  // A device listed twice is refused, and nothing is added.
  address->setText("127.0.0.4, 127.0.0.2");
  AnswerNext(Answer::kOk);
  Click("btnAdd");
  QCOMPARE(shown_.last(), Utf8(std::string(ui::kDeviceListedTwice) + "127.0.0.2:6258"));
  QCOMPARE(window_->host().Rows().size(), 3u);

  // A bad list adds nothing and names its line; a good one adds its devices.
  const TempFile bad(Bytes("address\n127.0.0.7\n127.0.0.999\n"), u8"坏.csv");
  ui::FileDialog::setNextFileName(Utf8(PathText(bad.Path())));
  AnswerNext(Answer::kOk);
  Click("btnImport");
  QVERIFY2(shown_.last().contains(Utf8("坏.csv 第 3 行")), qPrintable(shown_.last()));
  QCOMPARE(window_->host().Rows().size(), 3u);
  const TempFile good(Bytes("address,port\n127.0.0.8,7002\n"), "good.csv");
  ui::FileDialog::setNextFileName(Utf8(PathText(good.Path())));
  Click("btnImport");
  QCOMPARE(window_->host().Rows().size(), 4u);
  QCOMPARE(Cell(3, ui::BatchColumn::kPort), Utf8("7002"));

  // Delete removes the selected rows; Ctrl+A selects them all.
  auto* table = Find<QTableView>("tblDevices");
  table->setFocus();
  table->selectRow(1);
  QTest::keyClick(table, Qt::Key_Delete);
  QCOMPARE(window_->model().rowCount(), 3);
  QCOMPARE(Cell(1, ui::BatchColumn::kAddress), Utf8("127.0.0.3"));
  QTest::keyClick(table, Qt::Key_A, Qt::ControlModifier);
  QCOMPARE(table->selectionModel()->selectedRows().size(), 3);
  QTest::keyClick(table, Qt::Key_Delete);
  QCOMPARE(window_->model().rowCount(), 0);

  // Without a file, Start says so and starts nothing.
  address->setText("127.0.0.1");
  Click("btnAdd");
  AnswerNext(Answer::kOk);
  QTest::keyClick(table, Qt::Key_Return);
  QCOMPARE(shown_.last(), Utf8(ui::kFileMissing));
  QVERIFY(!window_->host().Running());
}

void TestBatchWindow::retryRunsOnlyTheFailedAndExportWritesJsonOrCsv() {
  // The third device refuses its first login only: the batch fails it, retry upgrades it and
  // touches no other device.
  std::vector<sim::Script> scripts(3);
  scripts[2].faults[sim::Step::kLogin] = sim::Fault::Refuse(0x4001, 1);
  StartFleet(std::move(scripts));
  const TempFile file(Pattern(40000));
  Open({.imagePath = PathText(file.Path()),
        .port = fleet_->PortText(),
        .addresses = {"127.0.0.1-3"}});
  Click("btnStart");
  QTRY_VERIFY_WITH_TIMEOUT(!window_->host().Running(), kWaitMs);
  QCOMPARE(States(), QStringList({"已升级", "已升级", "失败"}));
  QVERIFY(Find<QPushButton>("btnRetryFailed")->isEnabled());
  QVERIFY(Find<QPushButton>("btnExport")->isEnabled());

  const int before = fleet_->Device(0).ConnectionsOpened();
  Click("btnRetryFailed");
  QVERIFY(window_->host().Running());
  QTRY_VERIFY_WITH_TIMEOUT(!window_->host().Running(), kWaitMs);
  QCOMPARE(States(), QStringList({"已升级", "已升级", "已升级"}));
  QCOMPARE(fleet_->Device(0).ConnectionsOpened(), before);
  QVERIFY(fleet_->Device(2).ConnectionsOpened() > 1);
  // Nothing left to retry.
  AnswerNext(Answer::kOk);
  Click("btnRetryFailed");
  QCOMPARE(shown_.last(), Utf8(ui::kNoFailedDevices));

  // The name's extension says the format: CSV with a byte-order mark, or JSON; either is each
  // device's state across both batches, from the history.
  const std::filesystem::path csvPath = file.Folder() / u8"报告.csv";
  ui::FileDialog::setNextFileName(Utf8(PathText(csvPath)));
  Click("btnExport");
  const std::string csv = ReadFile(csvPath);
  QVERIFY(csv.rfind("\xEF\xBB\xBF", 0) == 0);
  QVERIFY2(csv.find("\r\n127.0.0.3," + fleet_->PortText() + ",ipc,awaiting-restart,") !=
               std::string::npos,
           csv.c_str());
  const std::filesystem::path jsonPath = file.Folder() / "report.json";
  ui::FileDialog::setNextFileName(Utf8(PathText(jsonPath)));
  Click("btnExport");
  const std::string json = ReadFile(jsonPath);
  QVERIFY2(json.rfind("{", 0) == 0, json.c_str());
  QVERIFY(json.find("\"127.0.0.3\"") != std::string::npos);
  // A file that is there is replaced only when the window's own question says so (the save
  // dialog asks nothing): 取消 leaves it as it was, 替换 replaces it.
  shown_.clear();
  ui::FileDialog::setNextFileName(Utf8(PathText(jsonPath)));
  AnswerNext(Answer::kCancel);
  Click("btnExport");
  QCOMPARE(shown_, QStringList({Utf8(ui::ReplaceQuestion(PathText(jsonPath)))}));
  QCOMPARE(ReadFile(jsonPath), json);
  std::filesystem::remove(csvPath);
  WriteFile(csvPath, "old");
  ui::FileDialog::setNextFileName(Utf8(PathText(csvPath)));
  AnswerNext(Answer::kOk);
  Click("btnExport");
  QVERIFY(ReadFile(csvPath).rfind("\xEF\xBB\xBF", 0) == 0);

  // A refusal is said in a box, with why: here the history itself. It is the only box: no
  // question of replacing the history comes first.
  const std::string historyPath = PathText(history::DefaultFile());
  ui::FileDialog::setNextFileName(Utf8(historyPath));
  AnswerNext(Answer::kOk);
  shown_.clear();
  Click("btnExport");
  QCOMPARE(shown_, QStringList({Utf8(std::string(ui::kReportNotWritable) + historyPath +
                                     "（是升级记录本身）")}));
}

void TestBatchWindow::stopThenCloseDuringABatchAsksAndWritesTheReport() {
  // Slow devices keep the uploads going. Stop ends them as interrupted. Started again, closing
  // the window asks first, naming the devices in work; Cancel keeps it, OK writes the report
  // from what is known and the window goes.
  std::vector<sim::Script> scripts(3);
  for (sim::Script& script : scripts) script.rate_bytes_per_s = 64 * 1024;
  StartFleet(std::move(scripts));
  const TempFile file(Pattern(4 * 1024 * 1024));
  const TempFile list(Bytes(FleetCsv(3)), "devices.csv");
  const std::filesystem::path report = file.Folder() / "report.json";
  Open({.imagePath = PathText(file.Path()),
        .devicesFile = PathText(list.Path()),
        .reportFile = PathText(report)});
  window_->show();
  auto* start = Find<QPushButton>("btnStart");
  Click("btnStart");
  QTRY_VERIFY_WITH_TIMEOUT(window_->host().InWork() == 3, kWaitMs);
  QTRY_VERIFY_WITH_TIMEOUT(States() == QStringList({"上传中", "上传中", "上传中"}), kWaitMs);
  QVERIFY(Cell(0, ui::BatchColumn::kSpeed).contains("/s"));
  Click("btnStart");  // 停止
  QVERIFY(!start->isEnabled());
  QTRY_VERIFY_WITH_TIMEOUT(!window_->host().Running(), kWaitMs);
  QCOMPARE(States(), QStringList({"已中断", "已中断", "已中断"}));
  QVERIFY(start->isEnabled());
  QCOMPARE(start->text(), Utf8("开始"));

  Click("btnStart");
  QTRY_VERIFY_WITH_TIMEOUT(window_->host().InWork() == 3, kWaitMs);
  AnswerNext(Answer::kCancel);
  QVERIFY(!window_->close());
  QVERIFY(window_->isVisible());
  QVERIFY(window_->host().Running());
  QCOMPARE(shown_, QStringList{Utf8(ui::CloseQuestion(3))});
  QCOMPARE(kinds_.back(), MessageBox::Kind::kQuestion);
  AnswerNext(Answer::kOk);
  QVERIFY(window_->close());
  QVERIFY(!window_->isVisible());
  QVERIFY(!window_->host().Running());
  const std::string json = ReadFile(report);
  QVERIFY2(json.find("\"interrupted\"") != std::string::npos, json.c_str());
  for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
    QVERIFY2(json.find(address) != std::string::npos, address);
}

void TestBatchWindow::firstSizeFitsTheScreenAndTabReachesEveryControl() {
  // Run at 144 dpi on a 1366x768 screen too (ui_batch_window_laptop): the window that was 1140
  // by 780 there starts inside the screen's free area, and the table takes what is left.
  Open({.addresses = {"127.0.0.1-3"}});
  window_->show();
  QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  const QRect screen = window_->screen()->availableGeometry();
  QVERIFY2(screen.contains(window_->frameGeometry()),
           qPrintable(QStringLiteral("%1x%2%3%4 on %5x%6")
                          .arg(window_->frameGeometry().width())
                          .arg(window_->frameGeometry().height())
                          .arg(window_->frameGeometry().x())
                          .arg(window_->frameGeometry().y())
                          .arg(screen.width())
                          .arg(screen.height())));
  if (qEnvironmentVariableIsSet("UI_TEST_EXPECT_SCALED")) QVERIFY(window_->scale() > 1.0);
  QVERIFY(window_->minimumSize().height() <= screen.height());
  auto* table = Find<QTableView>("tblDevices");
  QVERIFY(table->height() >= 3 * table->verticalHeader()->defaultSectionSize());
  auto* start = Find<QPushButton>("btnStart");
  QVERIFY(window_->rect().contains(start->geometry()));
  QVERIFY(QTest::qWaitForWindowActive(window_.get()));

  // Tab visits every field, the new ones in their rows, and comes back round.
  QStringList visited;
  Find<QLineEdit>("edtImagePath")->setFocus();
  for (int i = 0; i < 30 && (visited.isEmpty() ||
                             QApplication::focusWidget()->objectName() != visited.first());
       ++i) {
    visited << QApplication::focusWidget()->objectName();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  QCOMPARE(visited,
           QStringList({"edtImagePath",   "btnPath",        "edtPort",      "edtUsr",
                        "edtPwd",         "rbIPC",          "edtAddress",   "btnAdd",
                        "btnImport",      "btnRemove",      "btnSetIpc",    "btnSetDsp",
                        "btnSetPort",     "spnParallel",    "spnRetries",   "chkSkipUpgraded",
                        "chkRestart",     "edtMaxRate",     "edtCanary",    "edtHaltCount",
                        "edtHaltPercent", "edtWindowStart", "edtWindowEnd", "tblDevices",
                        "btnStart",       "btnHistory"}));
  // The return check waits for restarts to be asked for; then Tab reaches it too.
  auto* verify = Find<QCheckBox>("chkVerifyReturn");
  QVERIFY(verify->isChecked());
  QVERIFY(!verify->isEnabled());
  Find<QCheckBox>("chkRestart")->setChecked(true);
  QVERIFY(verify->isEnabled());
  QCOMPARE(Find<QLabel>("lblTotals")->text(), Utf8("共 3 台（IPC 3）"));
}

void TestBatchWindow::theRolloutsFieldsReachTheHostAndItsBoxesAreAsked() {
  std::vector<sim::Script> scripts(3);
  scripts[2].faults[sim::Step::kLogin] = sim::Fault::Refuse(0x4001, 0);
  StartFleet(std::move(scripts));
  const TempFile file(Pattern(40000));
  Open({.imagePath = PathText(file.Path()),
        .port = fleet_->PortText(),
        .addresses = {"127.0.0.1-3"}});
  // A value the core cannot take is refused at the start, naming its field.
  Find<QLineEdit>("edtMaxRate")->setText("fast");
  AnswerNext(Answer::kOk);
  Click("btnStart");
  QCOMPARE(shown_.last(), Utf8(std::string(ui::kRateInvalid) + "fast"));
  QVERIFY(!window_->host().Running());
  Find<QLineEdit>("edtMaxRate")->setText("100");

  // A canary of one, then the question with the canary's row on screen: 继续 the default.
  Find<QLineEdit>("edtCanary")->setText("1");
  Find<QLineEdit>("edtHaltCount")->setText("1");
  QStringList buttons;
  QString defaultButton;
  QString escapeButton;
  QString question;
  QStringList statesAtQuestion;
  MessageBox::setNextAnswer(Answer::kOk, [&](QMessageBox& box) {
    question = box.text();
    for (QAbstractButton* button : box.buttons()) buttons << button->text();
    defaultButton = box.defaultButton()->text();
    escapeButton = box.escapeButton()->text();
    statesAtQuestion = States();
  });
  // The third device fails: the limit of one halts the batch, said once in a box.
  AnswerNext(Answer::kOk);
  Click("btnStart");
  QTRY_VERIFY_WITH_TIMEOUT(!window_->host().Running(), kWaitMs);
  QCOMPARE(question, Utf8(ui::CanaryQuestion(1, 2)));
  QCOMPARE(buttons, QStringList({"继续", "停止"}));
  QCOMPARE(defaultButton, Utf8("继续"));
  QCOMPARE(escapeButton, Utf8("停止"));
  QCOMPARE(statesAtQuestion, QStringList({"已升级", "等待", "等待"}));
  const QString halted = Utf8("已停止：3 台中 1 台失败，达到上限 1");
  QCOMPARE(shown_.count(halted), 1);
  QCOMPARE(States(), QStringList({"已升级", "已升级", "失败"}));
  QVERIFY2(Find<QLabel>("lblTotals")->text().contains(halted),
           qPrintable(Find<QLabel>("lblTotals")->text()));
}

void TestBatchWindow::restartTheseDevicesRestartsExactlyTheRowsNotRestarted() {
  // The second device refuses the login. A batch without restarts leaves two upgraded and not
  // restarted: the totals say so, the failed row is marked, Enter would retry it; 重启这些设备
  // restarts exactly the two.
  std::vector<sim::Script> scripts(3);
  scripts[1].faults[sim::Step::kLogin] = sim::Fault::Refuse(0x4001, 0);
  StartFleet(std::move(scripts));
  const TempFile file(Pattern(40000));
  Open({.imagePath = PathText(file.Path()),
        .port = fleet_->PortText(),
        .addresses = {"127.0.0.1-3"}});
  window_->show();
  QVERIFY(QTest::qWaitForWindowActive(window_.get()));
  auto* restartRows = Find<QPushButton>("btnRestartRows");
  QVERIFY(!restartRows->isEnabled());
  QTest::keyClick(Find<QPushButton>("btnStart"), Qt::Key_Return);
  QTRY_VERIFY_WITH_TIMEOUT(!window_->host().Running(), kWaitMs);
  QCOMPARE(States(), QStringList({"已升级", "失败", "已升级"}));
  QVERIFY2(Find<QLabel>("lblTotals")->text().contains(Utf8(ui::NotRestartedText(2))),
           qPrintable(Find<QLabel>("lblTotals")->text()));
  const QAbstractItemModel* model = Find<QTableView>("tblDevices")->model();
  QVERIFY(model->data(model->index(1, 0), Qt::BackgroundRole).isValid());
  QVERIFY(!model->data(model->index(0, 0), Qt::BackgroundRole).isValid());
  auto* retry = Find<QPushButton>("btnRetryFailed");
  QVERIFY(retry->isDefault());
  QCOMPARE(QApplication::focusWidget(), retry);

  QVERIFY(restartRows->isEnabled());
  auto* verify = Find<QCheckBox>("chkVerifyReturn");
  QVERIFY(verify->isEnabled());
  verify->setChecked(false);  // the simulated device does not go away
  const int refused = fleet_->Device(1).ConnectionsOpened();
  Click("btnRestartRows");
  QTRY_VERIFY_WITH_TIMEOUT(!window_->host().Running(), kWaitMs);
  QCOMPARE(States(), QStringList({"已重启", "失败", "已重启"}));
  QCOMPARE(fleet_->Device(1).ConnectionsOpened(), refused);
  for (const std::size_t i : {0u, 2u}) {
    const std::vector<std::uint32_t> codes = fleet_->Device(i).Codes();
    QCOMPARE(std::count(codes.begin(), codes.end(), protocol::CMD_REBOOT), 1);
  }
  QVERIFY(!restartRows->isEnabled());
  QVERIFY(shown_.isEmpty());
}

// The canary's question open, the window is closed: the second interrupt at once, with no
// question of its own (no device is in work then), the batch ended and its report written.
void TestBatchWindow::closingDuringTheCanarysQuestionIsTheSecondInterrupt() {
  StartFleet(std::vector<sim::Script>(3));
  const TempFile file(Pattern(40000));
  const std::filesystem::path report = file.Path().parent_path() / "canary-close.json";
  Open({.imagePath = PathText(file.Path()),
        .port = fleet_->PortText(),
        .addresses = {"127.0.0.1-3"},
        .reportFile = PathText(report)});
  window_->show();
  Find<QLineEdit>("edtCanary")->setText("1");
  bool closed = false;
  MessageBox::setNextAnswer(Answer::kOk, [&](const QString& text, MessageBox::Kind) {
    shown_.push_back(text);
    closed = window_->close();
  });
  Click("btnStart");
  QTRY_VERIFY_WITH_TIMEOUT(closed, kWaitMs);
  QCOMPARE(shown_, QStringList({Utf8(ui::CanaryQuestion(1, 2))}));
  QVERIFY(!window_->isVisible());
  QVERIFY(!window_->host().Running());
  const std::string json = ReadFile(report);
  std::filesystem::remove(report);
  QVERIFY2(json.find("\"not-started\"") != std::string::npos, json.c_str());
  QCOMPARE(fleet_->Device(1).ConnectionsOpened(), 0);
}

// Opened with a file and a list, the rows say what 开始 will do by the history, and
// 跳过已升级的设备 says at once which of them it leaves out.
void TestBatchWindow::thePlanIsShownBeforeTheStartAndFollowsTheSkipBox() {
  const TempFile file(Pattern(1000));
  const std::filesystem::path history = file.Folder() / "history.sqlite3";
  const std::string sha = net::ToHex(*net::Sha256OfFile(file.Path()));
  const std::string error = testing_support::WriteHistory(
      history, {testing_support::Attempt("2026-01-05T09:00:00.000Z", "127.0.0.1", 6258, "ipc",
                                         "fw.bin", sha, "upgraded")});
  QVERIFY2(error.empty(), error.c_str());
  const QByteArray before = qgetenv("REMOTE_UPGRADE_HISTORY");
  qputenv("REMOTE_UPGRADE_HISTORY", QByteArray::fromStdString(PathText(history)));
  Open({.imagePath = PathText(file.Path()), .port = "6258", .addresses = {"127.0.0.1-2"}});
  qputenv("REMOTE_UPGRADE_HISTORY", before);
  QTRY_COMPARE_WITH_TIMEOUT(Cell(0, ui::BatchColumn::kState), Utf8("将跳过：待重启（2026-01-05）"),
                            10000);
  QCOMPARE(Cell(1, ui::BatchColumn::kState), Utf8("未升级"));
  Find<QCheckBox>("chkSkipUpgraded")->click();
  QCOMPARE(Cell(0, ui::BatchColumn::kState), Utf8("待重启（2026-01-05）"));
}

int main(int argc, char** argv) {
  ui::Application application(argc, argv);
  TestBatchWindow test;
  return QTest::qExec(&test, argc, argv);
}

#include "batch_window_test.moc"
