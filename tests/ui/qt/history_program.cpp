// The program opened for its history (ui::RunHistoryApplication, as `remote-upgrade
// --history-window` runs it): the history window alone, reading the history that
// REMOTE_UPGRADE_HISTORY names; its selected device opens the batch window; closing the history
// window leaves the program running for the batch window, and closing that ends it with 0.
// Exit code 0 when all that held, 1 otherwise.
#include <QApplication>
#include <QCoreApplication>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <stdlib.h>

#include "history/history.h"
#include "tests/support/files.h"
#include "tests/support/sample_history.h"
#include "ui/qt/MainForm.h"
#include "ui/qt/application.h"
#include "ui/qt/batch_window.h"
#include "ui/qt/history_window.h"

namespace {

bool ok = true;

void Check(bool held, const char* what) {
  if (held) return;
  std::fprintf(stderr, "%s\n", what);
  ok = false;
}

ui::qt::BatchWindow* OpenBatchWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* batch = qobject_cast<ui::qt::BatchWindow*>(widget); batch && batch->isVisible())
      return batch;
  return nullptr;
}

}  // namespace

int main(int /*argc*/, char** argv) {
  const testing_support::TempFolder folder;
  const std::filesystem::path file = folder.Path() / "history.sqlite3";
  const std::string error = testing_support::WriteHistory(
      file, {testing_support::Attempt("2026-01-05T09:14:03.120Z", "127.0.0.7", 6300, "dsp",
                                      "fw.bin", testing_support::kShaA, "failed")});
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Every front end reads the history this names.
  ::setenv("REMOTE_UPGRADE_HISTORY", file.c_str(), 1);

  bool batchOutlivedTheHistory = false;
  const int exitCode = ui::RunHistoryApplication(argv[0], [&](ui::qt::HistoryWindow& window) {
    Check(fmUpgrade == nullptr, "the main window was opened too");
    Check(window.isVisible(), "the history window is not shown");
    Check(window.host().historyFile() == file, "the history window reads another history");
    Check(QTest::qWaitFor([&] { return !window.host().Reading(); }, 30000), "no rows came");
    auto* table = window.findChild<QTableView*>("tblRecords");
    Check(table->model()->rowCount() == 1, "the history's one record is not shown");
    table->selectAll();
    window.findChild<QPushButton*>("btnReupgrade")->click();
    ui::qt::BatchWindow* batch = OpenBatchWindow();
    Check(batch != nullptr, "the selected device opened no batch window");
    if (batch == nullptr) {
      window.close();
      return;
    }
    Check(batch->host().Rows().size() == 1 && batch->host().Rows()[0].device.address == "127.0.0.7",
          "the batch window does not hold the selected device");
    Check(!batch->host().Running(), "the batch started by itself");
    // The history closed first: the batch window keeps the program going, until it is closed.
    window.close();
    QTimer::singleShot(200, batch, [&, batch] {
      batchOutlivedTheHistory = batch->isVisible();
      batch->close();
    });
  });
  Check(batchOutlivedTheHistory, "closing the history window ended the program");
  Check(exitCode == 0, "the exit code is not 0");
  return ok ? 0 : 1;
}
