// The program's batch window (ui::RunBatchApplication, as main.cpp runs it) sent SIGTERM while
// its devices apply the image: it ends as closing does, without the question, with the report
// written and every device contacted recorded as it stands, and exit code 0.
//
// Exit code 0 when all that held; 1 otherwise, saying what.
#include <QPushButton>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "history/history.h"
#include "sim/fleet.h"
#include "tests/support/files.h"
#include "ui/qt/application.h"
#include "ui/qt/batch_window.h"

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  return 1;
}

}  // namespace

int main(int /*argc*/, char** argv) {
  sim::Script slow;
  slow.progress_interval = std::chrono::milliseconds(300);
  sim::Fleet fleet(std::vector<sim::Script>(2, slow));
  if (!fleet.Listening()) return Fail("the devices do not listen");
  const testing_support::TempFile image(testing_support::Pattern(100000));
  const std::filesystem::path list = image.Folder() / "devices.csv";
  std::ofstream(list) << "address,port\n127.0.0.1," << fleet.Port() << "\n127.0.0.2,"
                      << fleet.Port() << "\n";
  const std::filesystem::path report = image.Folder() / "report.json";
  const std::filesystem::path history = image.Folder() / "history.sqlite3";
  ::setenv("REMOTE_UPGRADE_HISTORY", history.c_str(), 1);

  ui::WindowCommandLine line;
  line.devicesFile = list.string();
  line.reportFile = report.string();
  line.image = image.Path().string();
  line.batch = true;
  bool started = false;
  const int exitCode = ui::RunBatchApplication(argv[0], line, [&](ui::qt::BatchWindow& window) {
    window.findChild<QPushButton*>("btnStart")->click();
    started = true;
    // Terminated once both devices are applying the image.
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, [&fleet] {
      for (std::size_t i = 0; i < fleet.Size(); ++i) {
        const auto codes = fleet.Device(i).Codes();
        if (std::count(codes.begin(), codes.end(), protocol::CMD_UPGRADE_START) == 0) return;
      }
      std::raise(SIGTERM);
    });
    poll->start(20);
  });
  if (!started) return Fail("the batch never started");
  if (exitCode != 0) return Fail("the program did not end with 0");
  std::ifstream in(report);
  if (!in) return Fail("no report");
  const auto json = nlohmann::json::parse(in);
  if (json["interrupted"] != true) return Fail("the report does not say the batch was left");
  std::string error;
  const auto store = history::Store::OpenReadOnly(history, error);
  const auto records = store ? store->Query({}, error) : std::nullopt;
  if (!records || records->size() != 2) return Fail("not every device contacted is recorded");
  for (const history::Record& record : *records) {
    if (record.outcome != "unknown" && record.outcome != "upgraded")
      return Fail("a device applying the image is recorded as something it was not");
  }
  return 0;
}
