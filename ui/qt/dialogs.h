// Every modal dialog the window opens goes through here. Tests answer the next dialog in advance
// (setNextAnswer, setNextFileName) instead of spinning a nested event loop to find and click it.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QFileDialog;
class QMessageBox;
class QWidget;

namespace ui {

class MessageBox {
 public:
  enum class Kind {
    kInform,    // a message with OK alone
    kQuestion,  // OK and Cancel, OK the default; closing it any other way is Cancel
    kError,     // an exception that reached the event loop or start-up
    kChoice,    // two buttons of their own words, the first the default; closing it is the second
  };
  // For a choice of three, kMiddle is its second button and kCancel its last.
  enum class Answer { kOk, kCancel, kMiddle };

  // Each returns once the user has closed the box. The caption is the tool's name and, but for
  // errors, there is no icon: the texts say everything.
  static void Inform(QWidget* parent, const QString& text);
  static bool Confirm(QWidget* parent, const QString& text);  // true only for OK
  static void ShowError(QWidget* parent, const QString& text);
  // True only for `first` (the default button), false for `second`, Escape or the close button.
  static bool Choose(QWidget* parent, const QString& text, const QString& first,
                     const QString& second);
  // Two or three buttons: the index of the one pressed, the first the default; Escape and the
  // close button press the last.
  static int ChooseOf(QWidget* parent, const QString& text, const QStringList& buttons);

  // The box the functions above show, not yet shown; a choice has the buttons' words.
  static std::unique_ptr<QMessageBox> Build(QWidget* parent, const QString& text, Kind kind,
                                            const QStringList& buttons = {});

  // For tests: the next box is not shown; it is answered with `answer`, after `whileOpen` has
  // run at the moment the user would be reading it. Answers queue up in order.
  using Observer = std::function<void(const QString& text, Kind kind)>;
  static void setNextAnswer(Answer answer, Observer whileOpen = {});
  // The same, for a test that looks at the box itself (its buttons): built as it would be
  // shown, and handed over while "open". kOk is a choice's first button, kCancel its second.
  using BoxObserver = std::function<void(QMessageBox& box)>;
  static void setNextAnswer(Answer answer, BoxObserver whileOpen);
  // Drops the answers set and not used, returning how many there were, so that one test's
  // leftovers (and what they refer to) never reach the next test's boxes.
  static int discardAnswers();

 private:
  static bool Show(QWidget* parent, const QString& text, Kind kind,
                   const QStringList& buttons = {});
};

class FileDialog {
 public:
  // Shows `dialog`; the file name the user confirmed, or nothing when the dialog was cancelled.
  // The dialog is left at the chosen file, so that it opens there the next time.
  static std::optional<QString> Open(QFileDialog& dialog);

  // For tests: the next Open returns at once, as if the user had typed `name` and confirmed it.
  static void setNextFileName(const QString& name);
  // For tests: the next Open returns at once, as if the user had cancelled.
  static void setNextCancel();
};

// A box asking one line of text (a port, say), with OK and Cancel.
class TextDialog {
 public:
  // What the user typed and confirmed, or nothing when the box was cancelled.
  static std::optional<QString> Ask(QWidget* parent, const QString& label, const QString& initial);

  // For tests: the next Ask returns at once with `text` (nothing: cancelled).
  static void setNextText(std::optional<QString> text);
};

// Before an export writes to `pathUtf8`: `refused` (why the window's host will not write there)
// said in a box, or, for a file that is there, the question whether to replace it (替换 or 取消).
// True when the export may go on. The save dialogs ask nothing themselves, so that a file the
// program keeps is refused, never first offered to be replaced.
bool MayExportTo(QWidget* parent, const std::string& refused, const std::string& pathUtf8);

}  // namespace ui
