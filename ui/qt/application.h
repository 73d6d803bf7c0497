// The application object and the program's start-up, in the library so that a test can run the
// very start-up the program runs.
#pragma once

#include <QApplication>
#include <QString>
#include <QTranslator>
#include <functional>
#include <string>
#include <vector>

#include "ui/common/batch_host.h"

class TfmUpgrade;

namespace ui {

// Shows an exception that escaped an event handler and lets the event loop go on, instead of
// letting it unwind through Qt and end the program.
// SIGTERM, SIGHUP (the terminal or session that started it went away) and SIGINT end the
// program as closing its windows does, without the question: the event loop ends, and the
// windows' hosts then record every device in work as it stands and write the report.
class Application : public QApplication {
  Q_OBJECT

 public:
  Application(int& argc, char** argv);
  ~Application() override;
  bool notify(QObject* receiver, QEvent* event) override;

 private:
  class SignalWatch;
  SignalWatch* signals_ = nullptr;
  QTranslator qtWords_;
};

// The application's display of an exception: a message box over the window when there is one.
void ShowException(const QString& message);

// Runs `handler`; an exception that escapes it is shown with ShowException and goes no further.
// Our handlers run inside Qt's own code (a button's click, a queued call), and Qt is built without
// exception support: an exception unwinding through it would skip its clean-ups. So they stop
// their exceptions here, and notify() only catches what nothing else did.
void ShowingExceptions(const std::function<void()>& handler);

// The program: creates the application and the window, runs the loop until the window is
// closed, and returns 0, also when an exception escaped start-up (it is shown first).
// `program` is argv[0]; Qt is given no other argument. `started` runs once the window is shown,
// before the loop (tests drive the window from there).
int RunApplication(const char* program, const std::function<void(TfmUpgrade&)>& started = {});

namespace qt {
class BatchWindow;
class HistoryWindow;
}  // namespace qt

// The program opened for a batch (`--batch`, `--devices`): the batch window alone, filled from
// the command line and not started, until it is closed; then 0. `started` as above.
int RunBatchApplication(const char* program, const WindowCommandLine& line,
                        const std::function<void(qt::BatchWindow&)>& started = {});

// The program opened for its history (`--history-window`): the history window, and the batch
// window its selected devices open, until the last of them is closed; then 0. `started` as
// above.
int RunHistoryApplication(const char* program,
                          const std::function<void(qt::HistoryWindow&)>& started = {});

// The program as its command line asks (`args` are the arguments after the program's name):
// the help or a usage error on the terminal (exit codes 0 and 2), the batch window with
// --batch or --devices, the history window with --history-window, the main window otherwise,
// with IMAGE as its file.
int RunWindowProgram(const char* program, const std::vector<std::string>& args);

}  // namespace ui
