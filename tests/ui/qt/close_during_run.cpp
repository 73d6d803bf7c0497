// The program's start-up and loop (ui::RunApplication, as main.cpp runs them), with the window
// closed while its run waits on a device that has stopped answering. The process must end at
// once with exit code 0: no crash, no waiting for the run, nothing touched after the window is
// gone (the sanitizer builds check that part).
//
// Exit code 0 when all that held; 1 when the window could not be closed during a run.
#include <QCoreApplication>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <cstdio>

#include "sim/device_simulator.h"
#include "tests/support/files.h"
#include "ui/qt/MainForm.h"
#include "ui/qt/application.h"

namespace {

// Never stopped: like a real device it is still there, still silent, when the program ends,
// and the run's thread is still blocked on it. Reachable from here, so not a leak.
sim::DeviceSimulator* silentDevice = nullptr;

}  // namespace

int main(int /*argc*/, char** argv) {
  silentDevice = new sim::DeviceSimulator(
      sim::Script{.faults = {{sim::Step::kUpgradeStart, sim::Fault::Silent()}}});
  if (!silentDevice->Listening()) return 1;
  const testing_support::TempFile image(testing_support::Pattern(100000));

  bool closedDuringRun = false;
  const int exitCode = ui::RunApplication(argv[0], [&](TfmUpgrade& form) {
    form.findChild<QLineEdit*>("edtIP")->setText("127.0.0.1");
    form.findChild<QLineEdit*>("edtPort")->setText(
        QString::fromStdString(silentDevice->PortText()));
    form.findChild<QLineEdit*>("edtImagePath")
        ->setText(QString::fromStdU16String(image.Path().u16string()));
    auto* button = form.findChild<QPushButton*>("btnUpgrade");
    button->click();

    // Closed from the loop once the device has the start command and the run waits for its
    // reply, which never comes.
    auto* upload = form.findChild<QProgressBar*>("pbUpload");
    QObject::connect(upload, &QProgressBar::valueChanged, &form, [&, button, upload](int value) {
      if (value != 100) return;
      silentDevice->WaitUntil([](const std::vector<sim::Event>& events) {
        for (const sim::Event& event : events) {
          if (event.kind == sim::Event::Kind::kMessage &&
              event.header.Code == protocol::CMD_UPGRADE_START)
            return true;
        }
        return false;
      });
      closedDuringRun = !button->isEnabled() && upload->value() == 100;
      form.close();
    });
  });
  if (!closedDuringRun) {
    std::fprintf(stderr, "the window was not closed during a run\n");
    return 1;
  }
  return exitCode;
}
