// The program's start-up (ui::RunApplication, as main.cpp runs it) when an exception escapes it:
// it is shown with the application's exception display and the program still ends with 0.
// Exit code 0 when all that held, 1 otherwise.
#include <QString>
#include <cstdio>
#include <stdexcept>

#include "ui/qt/MainForm.h"
#include "ui/qt/application.h"
#include "ui/qt/dialogs.h"

int main(int /*argc*/, char** argv) {
  QString shown;
  bool shownAsError = false;
  ui::MessageBox::setNextAnswer(ui::MessageBox::Answer::kOk,
                                [&](const QString& text, ui::MessageBox::Kind kind) {
                                  shown = text;
                                  shownAsError = kind == ui::MessageBox::Kind::kError;
                                });
  const int exitCode = ui::RunApplication(
      argv[0], [](TfmUpgrade&) { throw std::runtime_error("start-up broke off"); });

  bool ok = true;
  if (shown != "start-up broke off" || !shownAsError) {
    std::fprintf(stderr, "the exception was not shown as an error: '%s'\n", qPrintable(shown));
    ok = false;
  }
  if (fmUpgrade != nullptr) {
    std::fprintf(stderr, "fmUpgrade still points at the window that is gone\n");
    ok = false;
  }
  if (exitCode != 0) {
    std::fprintf(stderr, "exit code %d\n", exitCode);
    ok = false;
  }
  return ok ? 0 : 1;
}
