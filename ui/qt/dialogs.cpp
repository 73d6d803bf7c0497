/*
 * Opens the modal message boxes, file dialogs and text prompts, and lets a caller set their
 * answers beforehand so that nothing waits for a user. Message answers wait in a queue and are
 * used first in, first out by both Show and ChooseOf; a file name and a text have one slot each,
 * where a later value replaces an earlier one. A waiting answer is used up by the next dialog of
 * its sort, so it has to be set before the call that would open the dialog.
 */
#include "ui/qt/dialogs.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <deque>
#include <utility>

#include "ui/common/batch_texts.h"
#include "ui/common/export_file.h"
#include "upgrade/upgrade_run.h"

namespace ui {
namespace {

// One answer for one message box. Either observer may be empty; the one that is set runs before
// the answer is returned.
struct PendingAnswer {
  MessageBox::Answer answer;
  MessageBox::Observer whileOpen;
  MessageBox::BoxObserver boxOpen{};
};

// Only the user-interface thread opens dialogs, so these need no lock.
std::deque<PendingAnswer>& PendingAnswers() {
  static std::deque<PendingAnswer> answers;
  return answers;
}

// Outer empty: no answer set. Inner empty: the answer is Cancel.
std::optional<std::optional<QString>>& NextFileName() {
  static std::optional<std::optional<QString>> next;
  return next;
}

// Outer empty: no answer set. Inner empty: the box is cancelled.
std::optional<std::optional<QString>>& NextText() {
  static std::optional<std::optional<QString>> next;
  return next;
}

}  // namespace

// Builds the box without running it, so a real dialog and a preset answer's observer get the same
// buttons and defaults. A choice with fewer than two labels falls through to the single OK button.
std::unique_ptr<QMessageBox> MessageBox::Build(QWidget* parent, const QString& text, Kind kind,
                                               const QStringList& buttons) {
  auto box = std::make_unique<QMessageBox>(parent);
  box->setWindowTitle(QString::fromUtf8(upgrade::kCaption));
  box->setText(text);
  box->setTextFormat(Qt::PlainText);  // a message is never markup, whatever it contains
  box->setIcon(kind == Kind::kError ? QMessageBox::Critical : QMessageBox::NoIcon);
  if (kind == Kind::kChoice && buttons.size() >= 2) {
    QPushButton* first = box->addButton(buttons[0], QMessageBox::AcceptRole);
    // Only the labels between first and last: with three, just index 1; with two, the loop adds
    // nothing.
    for (qsizetype i = 1; i + 1 < buttons.size(); ++i)
      box->addButton(buttons[i], QMessageBox::ActionRole);
    QPushButton* last = box->addButton(buttons.back(), QMessageBox::RejectRole);
    box->setDefaultButton(first);
    // Escape and the close button both press the last, the one that does nothing further.
    box->setEscapeButton(last);
  } else if (kind == Kind::kQuestion) {
    box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box->setDefaultButton(QMessageBox::Ok);
    // Escape and the close button both press Cancel; without this Qt would pick one itself.
    box->setEscapeButton(QMessageBox::Cancel);
  } else {
    box->setStandardButtons(QMessageBox::Ok);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
  }
  return box;
}

// True for OK, or for the first button of a choice; Cancel, Escape and a box destroyed with its
// parent all give false.
bool MessageBox::Show(QWidget* parent, const QString& text, Kind kind, const QStringList& buttons) {
  auto& answers = PendingAnswers();
  if (!answers.empty()) {
    // Taken off the queue before the observers run, so a message box opened from an observer uses
    // the next answer, not this one again.
    PendingAnswer next = std::move(answers.front());
    answers.pop_front();
    if (next.whileOpen) next.whileOpen(text, kind);
    // This box is never run and is destroyed when the statement ends, so the observer must not
    // keep the reference.
    if (next.boxOpen) next.boxOpen(*Build(parent, text, kind, buttons));
    return next.answer == Answer::kOk;
  }
  // The box belongs to `parent`; should the parent go while the box is open, the box goes with
  // it, and the guard keeps us from deleting it a second time.
  QPointer<QMessageBox> box = Build(parent, text, kind, buttons).release();
  box->exec();
  if (box.isNull()) return false;
  const bool ok = kind == Kind::kChoice ? box->clickedButton() == box->defaultButton()
                                        : box->clickedButton() == box->button(QMessageBox::Ok);
  delete box.data();
  return ok;
}

void MessageBox::Inform(QWidget* parent, const QString& text) { Show(parent, text, Kind::kInform); }

bool MessageBox::Confirm(QWidget* parent, const QString& text) {
  return Show(parent, text, Kind::kQuestion);
}

void MessageBox::ShowError(QWidget* parent, const QString& text) {
  Show(parent, text, Kind::kError);
}

bool MessageBox::Choose(QWidget* parent, const QString& text, const QString& first,
                        const QString& second) {
  return Show(parent, text, Kind::kChoice, {first, second});
}

// Returns the index of the pressed button; anything unclear counts as the last one. With three
// labels a preset kOk gives 0, kMiddle 1 and any other answer 2.
int MessageBox::ChooseOf(QWidget* parent, const QString& text, const QStringList& buttons) {
  const int last = static_cast<int>(buttons.size()) - 1;
  auto& answers = PendingAnswers();
  if (!answers.empty()) {
    PendingAnswer next = std::move(answers.front());
    answers.pop_front();
    if (next.whileOpen) next.whileOpen(text, Kind::kChoice);
    if (next.boxOpen) next.boxOpen(*Build(parent, text, Kind::kChoice, buttons));
    return next.answer == Answer::kOk ? 0 : next.answer == Answer::kMiddle ? 1 : last;
  }
  QPointer<QMessageBox> box = Build(parent, text, Kind::kChoice, buttons).release();
  box->exec();
  if (box.isNull()) return last;
  const QAbstractButton* clicked = box->clickedButton();
  const int pressed =
      clicked == nullptr ? last : static_cast<int>(buttons.indexOf(clicked->text()));
  delete box.data();
  // indexOf gives -1 when the pressed button's text is not among the labels.
  return pressed < 0 ? last : pressed;
}

void MessageBox::setNextAnswer(Answer answer, Observer whileOpen) {
  PendingAnswers().push_back({answer, std::move(whileOpen)});
}

void MessageBox::setNextAnswer(Answer answer, BoxObserver whileOpen) {
  PendingAnswers().push_back({answer, {}, std::move(whileOpen)});
}

// The count covers message answers only; a waiting file name or text is dropped uncounted.
int MessageBox::discardAnswers() {
  const int count = static_cast<int>(PendingAnswers().size());
  PendingAnswers().clear();
  NextFileName().reset();
  NextText().reset();
  return count;
}

std::optional<QString> FileDialog::Open(QFileDialog& dialog) {
  std::optional<QString> chosen;
  if (auto& next = NextFileName()) {
    chosen = *next;
    next.reset();
  } else if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
    chosen = dialog.selectedFiles().constFirst();
  }
  // Done for a preset name too, so the dialog's selection matches what is returned; a cancel
  // leaves it alone.
  if (chosen) dialog.selectFile(*chosen);
  return chosen;
}

void FileDialog::setNextFileName(const QString& name) { NextFileName().emplace(name); }

// Fills the slot with an empty inner value, which means Cancel; assigning nullopt would empty the
// slot itself and the real dialog would open.
void FileDialog::setNextCancel() { NextFileName().emplace(std::nullopt); }

// An accepted but empty text comes back as an empty string, distinct from nullopt for a cancel.
std::optional<QString> TextDialog::Ask(QWidget* parent, const QString& label,
                                       const QString& initial) {
  if (auto& next = NextText()) {
    std::optional<QString> text = *next;
    next.reset();
    return text;
  }
  QInputDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("dlgText"));
  dialog.setWindowTitle(QString::fromUtf8(upgrade::kCaption));
  dialog.setLabelText(label);
  dialog.setTextValue(initial);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.textValue();
}

void TextDialog::setNextText(std::optional<QString> text) { NextText().emplace(std::move(text)); }

// A refusal is shown and ends the matter. Otherwise an empty question means no need to ask, and
// only the replace button, being first, gives true.
bool MayExportTo(QWidget* parent, const std::string& refused, const std::string& pathUtf8) {
  if (!refused.empty()) {
    MessageBox::Inform(parent, QString::fromStdString(refused));
    return false;
  }
  const std::string question = ReplaceQuestion(pathUtf8);
  return question.empty() ||
         MessageBox::Choose(parent, QString::fromStdString(question),
                            QString::fromUtf8(kReplaceButton.data(), kReplaceButton.size()),
                            QString::fromUtf8(kCancelButton.data(), kCancelButton.size()));
}

}  // namespace ui
