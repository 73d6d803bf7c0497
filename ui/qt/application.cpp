#include "ui/qt/application.h"

#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "net/socket.h"
#include "ui/qt/MainForm.h"
#include "ui/qt/batch_window.h"
#include "ui/qt/dialogs.h"
#include "ui/qt/history_window.h"

namespace ui {

namespace {

int g_signalWrite = -1;  // the watch's end of its pipe, for the handler

extern "C" void TellTheLoop(int signal) {
  const char byte = static_cast<char>(signal);
  // Nothing else is safe in a handler; a full pipe already says it.
  [[maybe_unused]] const auto written = ::write(g_signalWrite, &byte, 1);
}

}  // namespace

// A signal becomes an event of the loop's own thread through a pipe, where it can end the loop.
class Application::SignalWatch {
 public:
  SignalWatch() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_ = ends[0];
    g_signalWrite = ends[1];
    notifier_ = new QSocketNotifier(read_, QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, [this] {
      char bytes[16];
      while (::read(read_, bytes, sizeof bytes) > 0) {
      }
      QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = TellTheLoop;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &action, &previous_[i]);
  }
  ~SignalWatch() {
    if (read_ < 0) return;
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &previous_[i], nullptr);
    delete notifier_;
    ::close(g_signalWrite);
    g_signalWrite = -1;
    ::close(read_);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  static constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
  int read_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  struct sigaction previous_[std::size(kSignals)]{};
};

Application::Application(int& argc, char** argv)
    : QApplication(argc, argv), signals_(new SignalWatch) {
  // The windows speak Chinese: so do Qt's own words in them (file dialogs, OK and Cancel, the
  // fields' context menus), from the translations the system ships, when it has them.
  const QLocale chinese(QLocale::Chinese, QLocale::China);
  QLocale::setDefault(chinese);
  if (qtWords_.load(chinese, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    installTranslator(&qtWords_);
}

Application::~Application() { delete signals_; }

bool Application::notify(QObject* receiver, QEvent* event) {
  bool handled = false;
  ShowingExceptions([&] { handled = QApplication::notify(receiver, event); });
  return handled;
}

void ShowingExceptions(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowException(QString::fromLocal8Bit(error.what()));
  } catch (...) {
    // Not an exception of the standard family: shown the same way, without a message.
    ShowException(QString());
  }
}

void ShowException(const QString& message) {
  if (QApplication::instance() == nullptr) {
    // Before the application exists there is nothing to show a box with.
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    return;
  }
  MessageBox::ShowError(fmUpgrade, message);
}

int RunApplication(const char* program, const std::function<void(TfmUpgrade&)>& started) {
  // Qt reads options such as -platform from the command line; the tool takes none, so Qt is
  // given the program's name alone.
  static int argc = 1;
  static char* argv[] = {const_cast<char*>(program), nullptr};
  Application application(argc, argv);
  ShowingExceptions([&] {
    TfmUpgrade form;
    fmUpgrade = &form;
    struct Forget {
      ~Forget() { fmUpgrade = nullptr; }
    } forget;
    form.show();
    if (started) started(form);
    QApplication::exec();
  });
  // A run still in progress is abandoned: its thread was never joined and ends with the
  // process. It holds nothing of the window's (see TfmUpgrade::Link), so ending here is safe.
  return 0;
}

}  // namespace ui

namespace ui {

int RunBatchApplication(const char* program, const WindowCommandLine& line,
                        const std::function<void(qt::BatchWindow&)>& started) {
  static int argc = 1;
  static char* argv[] = {const_cast<char*>(program), nullptr};
  Application application(argc, argv);
  ShowingExceptions([&] {
    if (!net::StartNetworking()) throw std::runtime_error("the socket library did not start");
    // Closing it ends the loop, unless the history it opened is still open.
    qt::BatchWindow window(
        {.imagePath = line.image, .devicesFile = line.devicesFile, .reportFile = line.reportFile});
    QPointer<qt::HistoryWindow> history;
    QObject::connect(&window, &qt::BatchWindow::historyRequested, &window, [&] {
      ShowingExceptions([&] {
        if (!history) {
          history = new qt::HistoryWindow;
          history->setAttribute(Qt::WA_DeleteOnClose);
          history->setReupgrade([&window](const HistoryHost::Reupgrade& reupgrade) {
            qt::OpenInBatch(window, reupgrade);
          });
        }
        history->Show();
      });
    });
    window.Show(nullptr);
    if (started) started(window);
    QApplication::exec();
    delete history.data();
  });
  // Devices still applying the image when the window was closed are left to finish on their
  // own; the batch's threads hold nothing of the window's and end with the process.
  return 0;
}

int RunHistoryApplication(const char* program,
                          const std::function<void(qt::HistoryWindow&)>& started) {
  static int argc = 1;
  static char* argv[] = {const_cast<char*>(program), nullptr};
  Application application(argc, argv);
  ShowingExceptions([&] {
    // The batch window its selected devices open upgrades over the network.
    if (!net::StartNetworking()) throw std::runtime_error("the socket library did not start");
    // The loop ends once this and the batch window it opened are both closed.
    qt::HistoryWindow window;
    QPointer<qt::BatchWindow> batch;
    window.setReupgrade([&](const HistoryHost::Reupgrade& reupgrade) {
      if (!batch) {
        batch = new qt::BatchWindow({});
        batch->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(batch, &qt::BatchWindow::historyRequested, &window,
                         [&window] { window.Show(); });
      }
      qt::OpenInBatch(*batch, reupgrade);
    });
    window.Show();
    if (started) started(window);
    QApplication::exec();
    // Ended by a signal with the batch window open: its batch is abandoned as closing would.
    delete batch.data();
  });
  return 0;
}

int RunWindowProgram(const char* program, const std::vector<std::string>& args) {
  const WindowCommandLine line = ParseWindowCommandLine(args);
  if (line.help) {
    std::fputs(line.error.c_str(), stdout);
    return 0;
  }
  if (!line.error.empty()) {
    std::fprintf(stderr, "%s\n", line.error.c_str());
    return 2;
  }
  if (line.batch) return RunBatchApplication(program, line);
  if (line.history) return RunHistoryApplication(program);
  return RunApplication(program, [&](TfmUpgrade& form) {
    if (!line.image.empty())
      form.findChild<QLineEdit*>(QStringLiteral("edtImagePath"))
          ->setText(QString::fromStdString(line.image));
  });
}

}  // namespace ui
