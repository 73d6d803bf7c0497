// The main window, driven the way a user drives it. Runs go to the device simulator on
// 127.0.0.1, and every test that presses Upgrade sets edtIP to 127.0.0.1 first.
#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStyleOptionFrame>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "sim/device_simulator.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"
#include "ui/qt/MainForm.h"
#include "ui/qt/application.h"
#include "ui/qt/dialogs.h"
#include "ui/qt/window_geometry.h"
#include "upgrade/upgrade_defaults.h"
#include "upgrade/upgrade_run.h"

namespace {

using ui::MessageBox;
using Kind = ui::MessageBox::Kind;
using Answer = ui::MessageBox::Answer;

// Generous: a sanitizer build on a busy machine is slow, and a pass never waits this long.
constexpr int kWaitMs = 30000;

QString Utf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString PathText(const std::filesystem::path& path) {
  return QString::fromStdU16String(path.u16string());
}

// One row of the form definition, at the design's scale.
struct Control {
  const char* name;
  const char* kind;
  const char* parent;
  QRect geometry;
  QString text;  // caption, title or initial text; empty where the control has none
  int tabOrder;  // among the controls of the same parent; -1 for none
};

std::vector<Control> FormDefinition() {
  return {
      {"Label1", "QLabel", "TfmUpgrade", {16, 16, 57, 13}, "升级文件", -1},
      {"Label7", "QLabel", "TfmUpgrade", {16, 184, 57, 13}, "上传文件", -1},
      {"Label8", "QLabel", "TfmUpgrade", {16, 216, 57, 13}, "升级程序", -1},
      {"edtImagePath", "QLineEdit", "TfmUpgrade", {80, 12, 329, 21}, "", 0},
      {"btnPath", "QPushButton", "TfmUpgrade", {424, 10, 41, 25}, "...", 1},
      {"GroupBox1", "QGroupBox", "TfmUpgrade", {16, 40, 449, 129}, "设备信息", 2},
      {"Label2", "QLabel", "GroupBox1", {40, 32, 41, 13}, "IP地址", -1},
      {"Label3", "QLabel", "GroupBox1", {40, 64, 33, 13}, "端口", -1},
      {"Label4", "QLabel", "GroupBox1", {248, 32, 41, 13}, "用户名", -1},
      {"Label5", "QLabel", "GroupBox1", {248, 64, 33, 13}, "密码", -1},
      {"Label6", "QLabel", "GroupBox1", {40, 96, 57, 13}, "升级目标", -1},
      {"edtIP", "QLineEdit", "GroupBox1", {88, 28, 105, 21}, Utf8(upgrade::kFactoryAddress), 0},
      {"edtPort", "QLineEdit", "GroupBox1", {88, 60, 105, 21}, Utf8(upgrade::kDefaultPort), 1},
      {"edtUsr", "QLineEdit", "GroupBox1", {296, 28, 105, 21}, Utf8(upgrade::kDefaultUser), 2},
      {"edtPwd",
       "QLineEdit",
       "GroupBox1",
       {296, 60, 105, 21},
       QString::fromStdString(upgrade::DefaultPassword()),
       3},
      {"rbIPC", "QRadioButton", "GroupBox1", {112, 96, 49, 17}, "IPC", 4},
      {"rbDSP", "QRadioButton", "GroupBox1", {168, 96, 49, 17}, "DSP", 5},
      {"pbUpload", "QProgressBar", "TfmUpgrade", {80, 182, 305, 17}, "", 3},
      {"btnUpgrade", "QPushButton", "TfmUpgrade", {400, 194, 65, 25}, "升级", 4},
      {"pbUpgrade", "QProgressBar", "TfmUpgrade", {80, 214, 305, 17}, "", 5},
  };
}

QString TextOf(const QWidget* widget) {
  if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
  if (auto* edit = qobject_cast<const QLineEdit*>(widget)) return edit->text();
  if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
  if (auto* box = qobject_cast<const QGroupBox*>(widget)) return box->title();
  return {};
}

// The order Tab visits the controls in, as the definition's per-parent tab orders give it: the
// form's controls in order, a group box's controls where the group box stands.
QStringList ExpectedTabChain(const std::vector<Control>& controls, const char* parent,
                             const QWidget& form) {
  std::vector<const Control*> level;
  for (const Control& control : controls) {
    if (control.tabOrder >= 0 && QString(control.parent) == parent) level.push_back(&control);
  }
  std::sort(level.begin(), level.end(),
            [](const Control* a, const Control* b) { return a->tabOrder < b->tabOrder; });
  QStringList chain;
  for (const Control* control : level) {
    const auto* widget = form.findChild<QWidget*>(control->name);
    if (widget != nullptr && (widget->focusPolicy() & Qt::TabFocus)) chain << control->name;
    chain << ExpectedTabChain(controls, control->name, form);
  }
  return chain;
}

struct ShownBox {
  QString text;
  Kind kind;
};

}  // namespace

class TestMainForm : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void initialStateMatchesTheFormDefinition();
  void windowIsFixedCaptionedAndCentred();
  void scaleFactorIsTheTextHeightOver13();
  void scaledEdgesKeepNeighboursTouching();
  void centringTruncatesTowardZero_data();
  void centringTruncatesTowardZero();
  void messageBoxesHaveTheToolsCaptionAndButtons();
  void qtsOwnWordsAreChinese();
  void questionClosedAnyOtherWayIsCancel();

  void missingFileIsReportedAndNothingChanges_data();
  void missingFileIsReportedAndNothingChanges();
  void fileDialogCancelKeepsThePathAndATypedNameIsTaken();
  void wholeRunAgainstTheSimulator_data();
  void wholeRunAgainstTheSimulator();
  void failedRunEnablesUpgradeOnlyAfterItsBoxIsClosed();
  void workerThatCannotStartIsReported();
  void destroyedWindowHearsNothingFromItsRun_data();
  void destroyedWindowHearsNothingFromItsRun();
  void exceptionInAHandlerIsShownAndTheWindowGoesOn();
  void exceptionReachingTheLoopIsShownAndTheLoopGoesOn();

 private:
  template <typename T>
  T* Find(const char* name) const {
    return form_->findChild<T*>(name);
  }
  // Every test that presses Upgrade goes through here: the device is always ours, on loopback.
  void PointAt(const sim::DeviceSimulator& device) {
    Find<QLineEdit>("edtIP")->setText("127.0.0.1");
    Find<QLineEdit>("edtPort")->setText(QString::fromStdString(device.PortText()));
  }
  // For tests where no run may start: should one start all the same, it finds no device on
  // port 0 of loopback instead of reaching anything real.
  // A port where nothing listens on this machine: every connection is refused.
  void PointAtNoDevice() {
    Find<QLineEdit>("edtIP")->setText("127.0.0.1");
    Find<QLineEdit>("edtPort")->setText("1");
  }
  void ClickUpgrade() { QTest::mouseClick(Find<QPushButton>("btnUpgrade"), Qt::LeftButton); }
  // Answers the next box and records it, with whatever `also` wants to see while it is open.
  void AnswerNext(Answer answer, std::function<void()> also = {}) {
    MessageBox::setNextAnswer(answer, [this, also](const QString& text, Kind kind) {
      shown_.push_back({text, kind});
      if (also) also();
    });
  }

  std::unique_ptr<TfmUpgrade> form_;
  std::vector<ShownBox> shown_;
  bool failThreadStart_ = false;
  std::shared_ptr<std::atomic<int>> threadsStarted_;
  std::shared_ptr<std::atomic<int>> threadsFinished_;
};

void TestMainForm::init() {
  shown_.clear();
  failThreadStart_ = false;
  threadsStarted_ = std::make_shared<std::atomic<int>>(0);
  threadsFinished_ = std::make_shared<std::atomic<int>>(0);
  // Real detached threads, counted, so that a test can tell whether a run started and when its
  // thread is done.
  auto starter = [this, started = threadsStarted_,
                  finished = threadsFinished_](std::function<void()> body) {
    if (failThreadStart_)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    ++*started;
    TfmUpgrade::DetachedThreads()([body = std::move(body), finished] {
      body();
      ++*finished;
    });
  };
  form_ = std::make_unique<TfmUpgrade>(nullptr, TfmUpgrade::SystemNetworking(), starter);
  form_->setClientLimits(testing_support::kTestLimits);
}

void TestMainForm::cleanup() {
  form_.reset();
  // A box a test expected and that never came is a failure of that test.
  QCOMPARE(MessageBox::discardAnswers(), 0);
}

void TestMainForm::initialStateMatchesTheFormDefinition() {
  const double factor = ui::ScaleFactor(QFontMetrics(form_->font()).height());
  QCOMPARE(form_->scale(), factor);
  if (qEnvironmentVariableIsSet("UI_TEST_EXPECT_SCALED")) QVERIFY(factor > 1.0);

  const std::vector<Control> controls = FormDefinition();
  for (const Control& control : controls) {
    const QWidget* widget = Find<QWidget>(control.name);
    QVERIFY2(widget != nullptr, control.name);
    QCOMPARE(widget->metaObject()->className(), control.kind);
    QCOMPARE(widget->parentWidget()->objectName(), QString(control.parent));
    QCOMPARE(widget->geometry(), ui::Scaled(control.geometry, factor));
    QCOMPARE(TextOf(widget), control.text);
  }
  QCOMPARE(form_->size(), ui::Scaled(QSize(482, 242), factor));

  QStringList chain;
  QWidget* widget = Find<QWidget>("edtImagePath");
  do {
    const bool listed = std::any_of(controls.begin(), controls.end(), [&](const Control& c) {
      return widget->objectName() == c.name;
    });
    if (listed && (widget->focusPolicy() & Qt::TabFocus)) chain << widget->objectName();
    widget = widget->nextInFocusChain();
  } while (widget != Find<QWidget>("edtImagePath"));
  QCOMPARE(chain, ExpectedTabChain(controls, "TfmUpgrade", *form_));

  QVERIFY(Find<QRadioButton>("rbIPC")->isChecked());
  QVERIFY(!Find<QRadioButton>("rbDSP")->isChecked());
  for (const char* name : {"pbUpload", "pbUpgrade"}) {
    const auto* bar = Find<QProgressBar>(name);
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 0);
  }
  QVERIFY(Find<QPushButton>("btnUpgrade")->isEnabled());

  // Every character of the password shows as '*', whatever the style would draw by default.
  auto* password = Find<QLineEdit>("edtPwd");
  QCOMPARE(password->echoMode(), QLineEdit::Password);
  QCOMPARE(password->displayText(), QString(password->text().size(), u'*'));
  QStyleOptionFrame option;
  option.initFrom(password);
  QCOMPARE(password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, &option, password),
           int('*'));
}

void TestMainForm::windowIsFixedCaptionedAndCentred() {
  QCOMPARE(form_->windowTitle(), Utf8(upgrade::kCaption));
  QCOMPARE(form_->minimumSize(), form_->maximumSize());
  const Qt::WindowFlags flags = form_->windowFlags();
  QVERIFY(flags & Qt::WindowMinimizeButtonHint);
  QVERIFY(flags & Qt::WindowCloseButtonHint);
  QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));

  const QImage icon(":/icons/remote-upgrade.png");
  QCOMPARE(icon.size(), QSize(32, 32));
  QCOMPARE(icon.depth(), 32);
  QVERIFY(icon.hasAlphaChannel());
  QVERIFY(form_->windowIcon().availableSizes().contains(QSize(32, 32)));

  // Placed by the constructor, on the full primary screen, by the window's outer size. Checked
  // before showing: once shown, a platform may nudge a window back onto its screen (the
  // offscreen one moves a negative position by the frame's width), which is not ours to test.
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const QRect frame = form_->frameGeometry();
  QVERIFY(frame.size() != QSize(0, 0));
  QCOMPARE(frame.topLeft(), ui::CentredTopLeft(screen, frame.size()));
  if (qEnvironmentVariableIsSet("UI_TEST_EXPECT_NEGATIVE_LEFT")) {
    QVERIFY(screen.width() < frame.width());
    QVERIFY(frame.left() < 0);
  }
}

void TestMainForm::scaleFactorIsTheTextHeightOver13() {
  QCOMPARE(ui::ScaleFactor(13), 1.0);
  QCOMPARE(ui::ScaleFactor(26), 2.0);
  QCOMPARE(ui::ScaleFactor(19), 19.0 / 13.0);
  QCOMPARE(ui::ScaleFactor(11), 11.0 / 13.0);
  // A font that cannot be measured leaves the design alone rather than collapsing the window.
  QCOMPARE(ui::ScaleFactor(0), 1.0);
  QCOMPARE(ui::ScaleFactor(-4), 1.0);

  QCOMPARE(ui::Scaled(QRect(16, 16, 57, 13), 1.0), QRect(16, 16, 57, 13));
  QCOMPARE(ui::Scaled(QRect(80, 12, 329, 21), 2.0), QRect(160, 24, 658, 42));
  QCOMPARE(ui::Scaled(QSize(482, 242), 19.0 / 13.0), QSize(704, 354));
}

void TestMainForm::scaledEdgesKeepNeighboursTouching() {
  // Two controls side by side stay side by side at any scale, where scaling sizes would leave
  // gaps or overlaps of a pixel.
  const QRect left(16, 40, 57, 13);
  const QRect right(73, 40, 41, 13);
  for (int textHeight = 10; textHeight <= 40; ++textHeight) {
    const double factor = ui::ScaleFactor(textHeight);
    QCOMPARE(ui::Scaled(left, factor).right() + 1, ui::Scaled(right, factor).left());
  }
}

void TestMainForm::centringTruncatesTowardZero_data() {
  QTest::addColumn<QRect>("screen");
  QTest::addColumn<QSize>("window");
  QTest::addColumn<QPoint>("topLeft");
  QTest::newRow("wide screen") << QRect(0, 0, 800, 600) << QSize(486, 246) << QPoint(157, 177);
  QTest::newRow("odd difference") << QRect(0, 0, 1024, 768) << QSize(487, 247) << QPoint(268, 260);
  QTest::newRow("narrow screen") << QRect(0, 0, 400, 300) << QSize(486, 246) << QPoint(-43, 27);
  // -219 / 2: toward zero gives -109, where rounding down would give -110.
  QTest::newRow("narrow, odd") << QRect(0, 0, 267, 200) << QSize(486, 247) << QPoint(-109, -23);
  QTest::newRow("primary screen not at the origin")
      << QRect(1920, 0, 1280, 1024) << QSize(482, 242) << QPoint(1920 + 399, 391);
}

void TestMainForm::centringTruncatesTowardZero() {
  QFETCH(QRect, screen);
  QFETCH(QSize, window);
  QFETCH(QPoint, topLeft);
  QCOMPARE(ui::CentredTopLeft(screen, window), topLeft);
}

// Qt's own buttons and menus speak the windows' language, from the system's translations.
void TestMainForm::qtsOwnWordsAreChinese() {
  QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QCOMPARE(box.button(QDialogButtonBox::Cancel)->text(), Utf8("取消"));
  QLineEdit field;
  std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
  QStringList words;
  for (const QAction* action : menu->actions()) words << action->text();
  QVERIFY2(words.join(' ').contains(Utf8("复制")), qPrintable(words.join(' ')));
}

void TestMainForm::messageBoxesHaveTheToolsCaptionAndButtons() {
  struct Case {
    Kind kind;
    QMessageBox::StandardButtons buttons;
    QMessageBox::Icon icon;
  };
  for (const Case& c :
       {Case{Kind::kInform, QMessageBox::Ok, QMessageBox::NoIcon},
        Case{Kind::kQuestion, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::NoIcon},
        Case{Kind::kError, QMessageBox::Ok, QMessageBox::Critical}}) {
    const auto box = MessageBox::Build(form_.get(), "文本", c.kind);
    QCOMPARE(box->windowTitle(), Utf8(upgrade::kCaption));
    QCOMPARE(box->text(), QString("文本"));
    QCOMPARE(box->standardButtons(), c.buttons);
    QCOMPARE(box->icon(), c.icon);
    QCOMPARE(box->defaultButton(), box->button(QMessageBox::Ok));
    QCOMPARE(box->parentWidget(), form_.get());
  }
}

void TestMainForm::questionClosedAnyOtherWayIsCancel() {
  // Shown with open(), which returns at once, so the test can close it without a nested loop.
  const auto escape = MessageBox::Build(form_.get(), "?", Kind::kQuestion);
  escape->open();
  QTest::keyClick(escape.get(), Qt::Key_Escape);
  QCOMPARE(escape->clickedButton(), escape->button(QMessageBox::Cancel));

  const auto closed = MessageBox::Build(form_.get(), "?", Kind::kQuestion);
  closed->open();
  QVERIFY(closed->close());
  QCOMPARE(closed->clickedButton(), closed->button(QMessageBox::Cancel));

  const auto enter = MessageBox::Build(form_.get(), "?", Kind::kQuestion);
  enter->open();
  QTest::keyClick(enter.get(), Qt::Key_Return);
  QCOMPARE(enter->clickedButton(), enter->button(QMessageBox::Ok));
}

void TestMainForm::missingFileIsReportedAndNothingChanges_data() {
  QTest::addColumn<QString>("path");
  static const testing_support::TempFile existing({1, 2, 3});
  QTest::newRow("empty path") << QString();
  QTest::newRow("no such file") << PathText(existing.Folder() / "missing.bin");
  QTest::newRow("a folder") << PathText(existing.Folder());
}

void TestMainForm::missingFileIsReportedAndNothingChanges() {
  QFETCH(QString, path);
  Find<QLineEdit>("edtImagePath")->setText(path);
  PointAtNoDevice();
  // Where an earlier run left the bars.
  Find<QProgressBar>("pbUpload")->setValue(30);
  Find<QProgressBar>("pbUpgrade")->setValue(70);

  AnswerNext(Answer::kOk);
  ClickUpgrade();

  QCOMPARE(shown_.size(), std::size_t(1));
  // The message, and on a second line the file and what is wrong with it.
  QCOMPARE(shown_[0].text.section('\n', 0, 0), Utf8(ui::kFileMissing));
  // The system's own reason for a missing file stays as the system says it.
  const QString second = shown_[0].text.section('\n', 1);
  QVERIFY(path.isEmpty() ? second == Utf8("没有选择文件")
                         : second.startsWith(path + ": ") || second.startsWith(path + Utf8("：")));
  QCOMPARE(shown_[0].kind, Kind::kInform);
  QCOMPARE(Find<QProgressBar>("pbUpload")->value(), 30);
  QCOMPARE(Find<QProgressBar>("pbUpgrade")->value(), 70);
  QVERIFY(Find<QPushButton>("btnUpgrade")->isEnabled());
  QCOMPARE(threadsStarted_->load(), 0);
}

void TestMainForm::fileDialogCancelKeepsThePathAndATypedNameIsTaken() {
  auto* path = Find<QLineEdit>("edtImagePath");
  auto* browse = Find<QPushButton>("btnPath");
  path->setText("typed by hand");

  ui::FileDialog::setNextCancel();
  QTest::mouseClick(browse, Qt::LeftButton);
  QCOMPARE(path->text(), QString("typed by hand"));

  const testing_support::TempFolder folder;
  const QString missing = PathText(folder.Path() / "不存在.bin");
  ui::FileDialog::setNextFileName(missing);
  QTest::mouseClick(browse, Qt::LeftButton);
  QCOMPARE(path->text(), missing);
  // The dialog opens at the file last chosen in it next time, not at the edit's text.
  auto* dialog = form_->findChild<QFileDialog*>("odImgSel");
  QVERIFY(dialog != nullptr);
  QCOMPARE(dialog->fileMode(), QFileDialog::AnyFile);
  QCOMPARE(dialog->selectedFiles(), QStringList{missing});

  PointAtNoDevice();
  AnswerNext(Answer::kOk);
  ClickUpgrade();
  QCOMPARE(shown_.size(), std::size_t(1));
  // The message, and the file it could not find on a line of its own.
  QCOMPARE(shown_[0].text.section('\n', 0, 0), Utf8(ui::kFileMissing));
  QVERIFY(shown_[0].text.section('\n', 1).startsWith(missing + ": "));
  QCOMPARE(threadsStarted_->load(), 0);
}

void TestMainForm::wholeRunAgainstTheSimulator_data() {
  QTest::addColumn<bool>("restart");
  QTest::addColumn<bool>("dsp");
  QTest::addColumn<QString>("user");
  QTest::addColumn<QString>("password");
  QTest::newRow("OK restarts the device") << true << false << "admin"
                                          << "tovel";
  QTest::newRow("Cancel sends nothing more") << false << true << "技术员"
                                             << "密码1";
}

void TestMainForm::wholeRunAgainstTheSimulator() {
  QFETCH(bool, restart);
  QFETCH(bool, dsp);
  QFETCH(QString, user);
  QFETCH(QString, password);

  // Three chunks, under a name beyond ASCII, typed by hand.
  const testing_support::TempFile image(testing_support::Pattern(3 * 32768), u8"升级包 v2.bin");
  sim::DeviceSimulator device(sim::Script{.progress = sim::Reports({0, 40, 20, 100})});
  QVERIFY(device.Listening());
  PointAt(device);
  Find<QLineEdit>("edtImagePath")->setText(PathText(image.Path()));
  Find<QLineEdit>("edtUsr")->setText(user);
  Find<QLineEdit>("edtPwd")->setText(password);
  if (dsp) Find<QRadioButton>("rbDSP")->click();

  auto* button = Find<QPushButton>("btnUpgrade");
  auto* upload = Find<QProgressBar>("pbUpload");
  auto* progress = Find<QProgressBar>("pbUpgrade");
  upload->setValue(55);
  progress->setValue(55);
  QSignalSpy uploadSpy(upload, &QProgressBar::valueChanged);
  QSignalSpy progressSpy(progress, &QProgressBar::valueChanged);

  bool enabledWhileAsked = true;
  int uploadWhileAsked = -1;
  int progressWhileAsked = -1;
  bool rebootBeforeAnswer = true;
  AnswerNext(restart ? Answer::kOk : Answer::kCancel, [&] {
    enabledWhileAsked = button->isEnabled();
    uploadWhileAsked = upload->value();
    progressWhileAsked = progress->value();
    const auto codes = device.Codes();
    rebootBeforeAnswer = std::count(codes.begin(), codes.end(), protocol::CMD_REBOOT) > 0;
  });
  ClickUpgrade();
  // At once, before any event of the run: bars reset, button off.
  QVERIFY(!button->isEnabled());
  QCOMPARE(upload->value(), 0);
  QCOMPARE(progress->value(), 0);

  QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), kWaitMs);
  QCOMPARE(shown_.size(), std::size_t(1));
  QCOMPARE(shown_[0].text, Utf8(upgrade::kRestartQuestion));
  QCOMPARE(shown_[0].kind, Kind::kQuestion);
  QVERIFY(!enabledWhileAsked);
  QCOMPARE(uploadWhileAsked, 100);
  QCOMPARE(progressWhileAsked, 100);
  QVERIFY(!rebootBeforeAnswer);

  // Every value, in the order raised, also the one that went down.
  auto values = [](const QSignalSpy& spy) {
    QList<int> list;
    for (const QList<QVariant>& call : spy) list << call.at(0).toInt();
    return list;
  };
  // The upload's positions may be coalesced when the window is slower than the upload: those
  // shown are in order and end at 100; the device's own progress is shown value by value.
  const QList<int> uploads = values(uploadSpy);
  QVERIFY(uploads.size() >= 2);
  QCOMPARE(uploads.front(), 0);
  QCOMPARE(uploads.back(), 100);
  QVERIFY(std::is_sorted(uploads.begin(), uploads.end()));
  for (const int value : uploads) QVERIFY(QList<int>({0, 33, 66, 100}).contains(value));
  QCOMPARE(values(progressSpy), (QList<int>{0, 40, 20, 100}));
  // The bars keep where the run left them.
  QCOMPARE(upload->value(), 100);
  QCOMPARE(progress->value(), 100);

  using namespace protocol;
  std::vector<std::uint32_t> expected = {CMD_LOGIN,        CMD_UPGRADE_REQUEST, CMD_UPGRADE_SIZE,
                                         CMD_UPGRADE_DATA, CMD_UPGRADE_DATA,    CMD_UPGRADE_DATA,
                                         CMD_UPGRADE_START};
  if (restart) expected.insert(expected.end(), {CMD_LOGIN, CMD_REBOOT});
  QCOMPARE(device.Codes(), expected);
  QCOMPARE(device.ConnectionsOpened(), restart ? 3 : 2);

  // The fields reached the device: user and password as the system's bytes, the target.
  const auto messages = testing_support::Messages(device.Events());
  const std::vector<std::uint8_t>& login = messages.at(0).payload;
  const QByteArray userBytes = user.toLocal8Bit();
  const QByteArray passwordBytes = password.toLocal8Bit();
  QCOMPARE(QByteArray(reinterpret_cast<const char*>(login.data()), userBytes.size()), userBytes);
  QCOMPARE(QByteArray(reinterpret_cast<const char*>(login.data()) + 16, passwordBytes.size()),
           passwordBytes);
  QCOMPARE(int(messages.at(1).payload.at(4)), dsp ? 1 : 0);
  QCOMPARE(device.Upload(), testing_support::Pattern(3 * 32768));
}

void TestMainForm::failedRunEnablesUpgradeOnlyAfterItsBoxIsClosed() {
  const testing_support::TempFile image(testing_support::Pattern(1000));
  sim::DeviceSimulator device(
      sim::Script{.faults = {{sim::Step::kUpgradeRequest, sim::Fault::Refuse(0x42)}}});
  QVERIFY(device.Listening());
  PointAt(device);
  Find<QLineEdit>("edtImagePath")->setText(PathText(image.Path()));
  Find<QProgressBar>("pbUpload")->setValue(77);

  auto* button = Find<QPushButton>("btnUpgrade");
  bool enabledWhileOpen = true;
  AnswerNext(Answer::kOk, [&] { enabledWhileOpen = button->isEnabled(); });
  ClickUpgrade();
  QCOMPARE(Find<QProgressBar>("pbUpload")->value(), 0);

  QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), kWaitMs);
  QCOMPARE(shown_.size(), std::size_t(1));
  QCOMPARE(shown_[0].text.section('\n', 0, 0), Utf8(upgrade::kRequestFailed));
  QVERIFY(shown_[0].text.section('\n', 1).endsWith(Utf8("：设备拒绝，代码 0x42")));
  QCOMPARE(shown_[0].kind, Kind::kInform);
  QVERIFY(!enabledWhileOpen);
}

void TestMainForm::workerThatCannotStartIsReported() {
  const testing_support::TempFile image(testing_support::Pattern(10));
  PointAtNoDevice();
  Find<QLineEdit>("edtImagePath")->setText(PathText(image.Path()));
  failThreadStart_ = true;

  auto* button = Find<QPushButton>("btnUpgrade");
  bool enabledWhileOpen = true;
  AnswerNext(Answer::kOk, [&] { enabledWhileOpen = button->isEnabled(); });
  ClickUpgrade();

  QCOMPARE(shown_.size(), std::size_t(1));
  QCOMPARE(shown_[0].text, Utf8(ui::kWorkerNotStarted));
  QVERIFY(!enabledWhileOpen);
  QVERIFY(button->isEnabled());
}

void TestMainForm::destroyedWindowHearsNothingFromItsRun_data() {
  QTest::addColumn<bool>("atQuestion");
  // The worker is blocked on a device that does not answer; it wakes to a failure.
  QTest::newRow("while the device is silent") << false;
  // The worker is about to ask, or waits for the answer, when the window goes.
  QTest::newRow("when the restart question comes") << true;
}

void TestMainForm::destroyedWindowHearsNothingFromItsRun() {
  QFETCH(bool, atQuestion);
  const testing_support::TempFile image(testing_support::Pattern(40000));
  sim::Script script;
  if (!atQuestion) script.faults = {{sim::Step::kUpgradeStart, sim::Fault::Silent()}};
  sim::DeviceSimulator device(script);
  QVERIFY(device.Listening());
  PointAt(device);
  Find<QLineEdit>("edtImagePath")->setText(PathText(image.Path()));
  // Anything that reached a box after the window is gone would use this answer up.
  QStringList afterwards;
  MessageBox::setNextAnswer(Answer::kOk,
                            [&afterwards](const QString& text, Kind) { afterwards << text; });
  ClickUpgrade();

  // Waits without handling Qt's events, so nothing the run posted has been delivered yet.
  QVERIFY(device.WaitUntil([&](const std::vector<sim::Event>& events) {
    for (const sim::Event& event : events) {
      if (atQuestion && event.kind == sim::Event::Kind::kClosedByPeer && event.connection == 2)
        return true;
      if (!atQuestion && event.kind == sim::Event::Kind::kMessage &&
          event.header.Code == protocol::CMD_UPGRADE_START)
        return true;
    }
    return false;
  }));
  form_.reset();
  device.Stop();  // wakes a worker that still waits on the device

  QTRY_COMPARE_WITH_TIMEOUT(threadsFinished_->load(), 1, kWaitMs);
  QCoreApplication::processEvents();
  QCOMPARE(afterwards, QStringList{});
  const auto codes = device.Codes();
  QCOMPARE(std::count(codes.begin(), codes.end(), protocol::CMD_REBOOT), std::ptrdiff_t(0));
  // Uses the answer up, so that cleanup() finds none left over.
  MessageBox::Inform(nullptr, "end");
  QCOMPARE(afterwards, QStringList{"end"});
}

void TestMainForm::exceptionInAHandlerIsShownAndTheWindowGoesOn() {
  // The Upgrade handler breaks off with an exception while its box is open.
  Find<QLineEdit>("edtImagePath")->clear();
  PointAtNoDevice();
  Find<QProgressBar>("pbUpload")->setValue(30);
  AnswerNext(Answer::kOk, [] { throw std::runtime_error("handler broke"); });
  AnswerNext(Answer::kOk);
  ClickUpgrade();

  QCOMPARE(shown_.size(), std::size_t(2));
  QCOMPARE(shown_[0].text.section('\n', 0, 0), Utf8(ui::kFileMissing));
  QCOMPARE(shown_[1].kind, Kind::kError);
  QCOMPARE(shown_[1].text, QStringLiteral("handler broke"));
  QCOMPARE(Find<QProgressBar>("pbUpload")->value(), 30);
  QVERIFY(Find<QPushButton>("btnUpgrade")->isEnabled());
  QCOMPARE(threadsStarted_->load(), 0);

  // And the window still works.
  AnswerNext(Answer::kOk);
  ClickUpgrade();
  QCOMPARE(shown_.size(), std::size_t(3));
  QCOMPARE(shown_[2].text.section('\n', 0, 0), Utf8(ui::kFileMissing));
}

void TestMainForm::exceptionReachingTheLoopIsShownAndTheLoopGoesOn() {
  // What no handler of ours caught: the application object's notify() is the last stop.
  static const auto kThrowStandard = QEvent::Type(QEvent::registerEventType());
  static const auto kThrowOther = QEvent::Type(QEvent::registerEventType());
  struct Thrower : QObject {
    bool event(QEvent* event) override {
      if (event->type() == kThrowStandard) throw std::runtime_error("出错了");
      if (event->type() == kThrowOther) throw 42;
      return QObject::event(event);
    }
  } thrower;

  AnswerNext(Answer::kOk);
  AnswerNext(Answer::kOk);
  QCoreApplication::postEvent(&thrower, new QEvent(kThrowStandard));
  QCoreApplication::postEvent(&thrower, new QEvent(kThrowOther));
  bool delivered = false;
  QMetaObject::invokeMethod(
      &thrower, [&] { delivered = true; }, Qt::QueuedConnection);
  QTRY_VERIFY(delivered);

  QCOMPARE(shown_.size(), std::size_t(2));
  QCOMPARE(shown_[0].text, QString("出错了"));
  QCOMPARE(shown_[0].kind, Kind::kError);
  QCOMPARE(shown_[1].text, QString());  // not of the standard family: no message to show
  QCOMPARE(shown_[1].kind, Kind::kError);
}

int main(int argc, char** argv) {
  // The application class of the program, so that exceptions are handled as it handles them.
  ui::Application application(argc, argv);
  TestMainForm test;
  return QTest::qExec(&test, argc, argv);
}

#include "main_form_test.moc"
