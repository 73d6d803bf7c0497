#include "ui/qt/application.h"

#include <cstdio>
#include <exception>

#include "ui/qt/MainForm.h"
#include "ui/qt/dialogs.h"

namespace ui {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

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
