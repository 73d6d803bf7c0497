// The window's start-up: the socket library is started in the constructor, and when that fails
// the application is asked to quit once its loop runs, with the window created and placed all
// the same.
#include <QGuiApplication>
#include <QScreen>
#include <QtTest>

#include "ui/qt/MainForm.h"
#include "ui/qt/application.h"
#include "ui/qt/window_geometry.h"

namespace {

// Runs the application's own loop, as the program does, with a probe posted behind everything
// queued so far. True when a quit request reached the application before the probe; the probe
// ends the loop otherwise.
bool QuitRequestedFirst() {
  struct QuitWatch : QObject {
    bool seen = false;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) seen = true;
      return false;
    }
  } watch;
  QCoreApplication::instance()->installEventFilter(&watch);
  bool seenBeforeProbe = false;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [&] {
        seenBeforeProbe = watch.seen;
        if (!seenBeforeProbe) QCoreApplication::exit(7);
      },
      Qt::QueuedConnection);
  const int result = QCoreApplication::exec();
  QCoreApplication::instance()->removeEventFilter(&watch);
  return seenBeforeProbe && result == 0;
}

}  // namespace

class TestStartup : public QObject {
  Q_OBJECT

 private slots:
  void startedNetworkingLeavesTheLoopRunning() {
    int calls = 0;
    TfmUpgrade form(nullptr, [&] {
      ++calls;
      return true;
    });
    QCOMPARE(calls, 1);
    form.show();
    QVERIFY(!QuitRequestedFirst());
  }

  // Last: once the application's loop has been told to quit, later loops in this process end
  // as soon as they start.
  void failedNetworkingAsksTheLoopToEnd() {
    TfmUpgrade form(nullptr, [] { return false; });
    // Created and placed as always.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QCOMPARE(form.frameGeometry().topLeft(),
             ui::CentredTopLeft(screen, form.frameGeometry().size()));
    form.show();
    QVERIFY(QuitRequestedFirst());
  }
};

int main(int argc, char** argv) {
  ui::Application application(argc, argv);
  TestStartup test;
  return QTest::qExec(&test, argc, argv);
}

#include "startup_test.moc"
