// The part every window shares, without a window: the form's arithmetic, the checks before a
// run, the login texts as they go on the wire, and the hosting of a run against the simulated
// device, with this test's thread standing in for the user-interface thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "history/history.h"
#include "net/login_text.h"
#include "sim/device_simulator.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/waits.h"
#include "ui/common/form_definition.h"
#include "ui/common/run_host.h"
#include "upgrade/return_watch.h"
#include "upgrade/upgrade_run.h"

namespace {

using namespace std::chrono_literals;
using testing_support::PathText;
using testing_support::Pattern;
using testing_support::TempFile;

bool Received(const std::vector<sim::Event>& events, std::uint32_t code) {
  for (const sim::Event& event : events)
    if (event.kind == sim::Event::Kind::kMessage && event.header.Code == code) return true;
  return false;
}

// --- The form ------------------------------------------------------------------------------

TEST(FormDefinition, TabVisitsTheFormThenTheGroupWhereItStands) {
  const std::vector<std::string_view> expected = {"edtImagePath", "btnPath", "edtIP",
                                                  "edtPort",      "edtUsr",  "edtPwd",
                                                  "rbIPC",        "rbDSP",   "btnUpgrade"};
  EXPECT_EQ(ui::TabSequence(), expected);
  // Every control inside the group is placed inside it.
  const ui::Rect group = ui::FindControl("GroupBox1").rect;
  for (const ui::Control& control : ui::FormDefinition()) {
    if (control.parent != "GroupBox1") continue;
    SCOPED_TRACE(std::string(control.name));
    EXPECT_LE(control.rect.left + control.rect.width, group.width);
    EXPECT_LE(control.rect.top + control.rect.height, group.height);
  }
  EXPECT_THROW(ui::FindControl("Label9"), std::out_of_range);
}

TEST(FormGeometry, ScaleFactorIsTheTextHeightOver13) {
  EXPECT_EQ(ui::ScaleFactor(13), 1.0);
  EXPECT_EQ(ui::ScaleFactor(26), 2.0);
  EXPECT_EQ(ui::ScaleFactor(19), 19.0 / 13.0);
  EXPECT_EQ(ui::ScaleFactor(11), 11.0 / 13.0);
  // A height that cannot be measured leaves the design as it is.
  EXPECT_EQ(ui::ScaleFactor(0), 1.0);
  EXPECT_EQ(ui::ScaleFactor(-4), 1.0);

  EXPECT_EQ(ui::Scaled(ui::Rect{16, 16, 57, 13}, 1.0), (ui::Rect{16, 16, 57, 13}));
  EXPECT_EQ(ui::Scaled(ui::Rect{80, 12, 329, 21}, 2.0), (ui::Rect{160, 24, 658, 42}));
  EXPECT_EQ(ui::Scaled(ui::kClientSize, 19.0 / 13.0), (ui::Size{704, 354}));
}

TEST(FormGeometry, ScaledNeighboursStillTouch) {
  // pbUpload's right edge and btnUpgrade's left edge would drift apart if sizes were scaled on
  // their own; edges scaled keep controls that touch touching at every factor.
  const ui::Rect left{80, 182, 305, 17};
  const ui::Rect right{385, 182, 15, 17};
  for (int textHeight = 10; textHeight <= 40; ++textHeight) {
    SCOPED_TRACE(textHeight);
    const double factor = ui::ScaleFactor(textHeight);
    const ui::Rect a = ui::Scaled(left, factor);
    const ui::Rect b = ui::Scaled(right, factor);
    EXPECT_EQ(a.left + a.width, b.left);
  }
}

TEST(FormGeometry, CentringTruncatesTowardZeroAndMayGoNegative) {
  struct Case {
    ui::Rect screen;
    ui::Size window;
    ui::Point topLeft;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, {488, 271}, {716, 404}},
      {{0, 0, 1921, 1081}, {488, 271}, {716, 405}},  // 1433 / 2 and 810 / 2, truncated
      {{0, 0, 1024, 768}, {1024, 768}, {0, 0}},
      // Narrower than the window: -219 / 2 is -109 (toward zero), not -110.
      {{0, 0, 269, 300}, {488, 271}, {-109, 14}},
      {{0, 0, 300, 200}, {488, 271}, {-94, -35}},
      {{1920, 0, 1280, 1024}, {488, 271}, {1920 + 396, 376}},  // a screen not at the origin
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.screen.width << "x" << c.screen.height);
    EXPECT_EQ(ui::CentredTopLeft(c.screen, c.window), c.topLeft);
  }
}

// A resizable window's first place: the 144-dpi batch windows on a 1366x768 screen whose
// taskbar takes 40 pixels were taller than the work area; they are cut to it, never below their
// least size, and never above or left of it.
TEST(FormGeometry, AResizableWindowFirstFitsTheWorkArea) {
  struct Case {
    const char* what;
    ui::Rect work;
    ui::Size wished;
    ui::Size least;
    ui::Rect place;  // the outer window's
  };
  const Case cases[] = {
      {"fits: centred", {0, 0, 1920, 1040}, {1156, 818}, {976, 698}, {382, 111, 1156, 818}},
      {"too tall: cut to the work area",
       {0, 0, 1366, 728},
       {1156, 818},
       {976, 698},
       {105, 0, 1156, 728}},
      {"a taskbar at the top", {0, 40, 1366, 728}, {1156, 818}, {976, 698}, {105, 40, 1156, 728}},
      {"too narrow and too short", {0, 0, 1024, 600}, {1156, 818}, {976, 560}, {0, 0, 1024, 600}},
      // Larger than the work area even at its least: at the corner, the title bar in reach.
      {"the least does not fit", {100, 50, 800, 600}, {1156, 818}, {976, 698}, {100, 50, 976, 698}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Frameless here: the frame is added to both sizes and taken off the client's alike.
    EXPECT_EQ(ui::PlaceInWorkArea(c.wished, c.least, {0, 0}, c.work),
              (ui::Placement{{c.place.left, c.place.top}, {c.place.width, c.place.height}}));
  }
}

// --- The login texts -----------------------------------------------------------------------

TEST(LoginText, TheLimitIsOnTheBytesThatGoOnTheWire) {
  EXPECT_EQ(net::EncodeLoginText("admin").bytes, "admin");
  EXPECT_EQ(net::EncodeLoginText("").error, net::LoginTextError::kNone);
  EXPECT_EQ(net::EncodeLoginText(std::string(15, 'a')).bytes, std::string(15, 'a'));
  EXPECT_EQ(net::EncodeLoginText(std::string(16, 'a')).error, net::LoginTextError::kTooLong);
  // Six Chinese characters: 18 bytes in UTF-8, 12 in code page 936. Which one the wire gets
  // decides whether the name fits; the check agrees with the conversion either way.
  const net::LoginText chinese = net::EncodeLoginText("管理员用户名");
  const net::LoginText converted = net::ToSystemCodePage("管理员用户名");
  if (converted.error == net::LoginTextError::kNone && converted.bytes.size() <= 15) {
    EXPECT_EQ(chinese.bytes, converted.bytes);
  } else {
    EXPECT_NE(chinese.error, net::LoginTextError::kNone);
  }
}

#ifdef _WIN32
TEST(LoginText, WindowsConvertsToTheCodePageAndRefusesWhatItCannotHold) {
  // 管理员 in GBK.
  const net::LoginText gbk = net::ToCodePage("管理员", 936);
  EXPECT_EQ(gbk.error, net::LoginTextError::kNone);
  EXPECT_EQ(gbk.bytes, "\xB9\xDC\xC0\xED\xD4\xB1");
  EXPECT_EQ(net::ToCodePage("管理员用户名", 936).bytes.size(), 12u);
  // Western European: é has its byte, a Chinese character has none and must not become "?",
  // and no best fit: ā is not quietly sent as "a".
  EXPECT_EQ(net::ToCodePage("café", 1252).bytes, "caf\xE9");
  EXPECT_EQ(net::ToCodePage("用户", 1252).error, net::LoginTextError::kNotRepresentable);
  EXPECT_EQ(net::ToCodePage("\xC4\x81", 1252).error, net::LoginTextError::kNotRepresentable);
  EXPECT_EQ(net::ToCodePage("\xFF\xFE", 936).error, net::LoginTextError::kNotUtf8);
  // A system whose ANSI code page is UTF-8 takes the text as it is.
  EXPECT_EQ(net::ToCodePage("用户", 65001).bytes, "用户");
}
#endif

// --- The checks before a run ---------------------------------------------------------------

TEST(CheckBeforeRun, AMissingFileStopsTheRun) {
  const TempFile file(Pattern(10));
  const std::string cases[] = {"", PathText(file.Path().parent_path() / "missing.bin"),
                               PathText(file.Path().parent_path())};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    const ui::RunCheck check = ui::CheckBeforeRun({.imagePath = path, .user = "admin"});
    EXPECT_FALSE(check.settings);
    EXPECT_EQ(check.message, ui::kFileMissing);
  }
}

TEST(CheckBeforeRun, TheFieldsBecomeTheSettings) {
  const TempFile file(Pattern(10), u8"升级文件.bin");
  const std::string path = PathText(file.Path());
  const ui::RunCheck check = ui::CheckBeforeRun({.imagePath = path,
                                                 .ip = "127.0.0.1",
                                                 .port = "6258",
                                                 .user = "admin",
                                                 .password = "tovel",
                                                 .dsp = true});
  ASSERT_TRUE(check.settings) << check.message;
  EXPECT_EQ(check.settings->ImagePath, file.Path());
  EXPECT_EQ(check.settings->DeviceAddress, "127.0.0.1");
  EXPECT_EQ(check.settings->DevicePort, "6258");
  EXPECT_EQ(check.settings->UserName, "admin");
  EXPECT_EQ(check.settings->Password, "tovel");
  EXPECT_EQ(check.settings->Target, protocol::TARGET_DSP);
  EXPECT_EQ(ui::CheckBeforeRun({.imagePath = path}).settings->Target, protocol::TARGET_IPC);
}

TEST(CheckBeforeRun, LoginTextsThatDoNotFitAreRefusedByName) {
  const TempFile file(Pattern(10));
  const std::string path = PathText(file.Path());
  EXPECT_EQ(ui::CheckBeforeRun({.imagePath = path, .user = std::string(16, 'u')}).message,
            ui::kUserNameTooLong);
  EXPECT_EQ(ui::CheckBeforeRun({.imagePath = path, .password = std::string(16, 'p')}).message,
            ui::kPasswordTooLong);
  // The missing file is reported first, as the form always did.
  EXPECT_EQ(ui::CheckBeforeRun({.imagePath = "", .user = std::string(16, 'u')}).message,
            ui::kFileMissing);
}

// --- Hosting a run ---------------------------------------------------------------------------

// A window without a toolkit: records what it is told, answers boxes from a script, and wakes
// the test's thread, which plays the user-interface thread.
class FakeView : public ui::RunView {
 public:
  void SetUploadPosition(int percent) override {
    log.push_back("upload " + std::to_string(percent));
    upload = percent;
  }
  void SetUpgradePosition(int percent) override {
    log.push_back("upgrade " + std::to_string(percent));
    upgrade = percent;
  }
  void SetUpgradeEnabled(bool value) override {
    log.push_back(value ? "enabled" : "disabled");
    enabled = value;
  }
  void Inform(const std::string& text) override {
    log.push_back("inform " + text);
    if (whileOpen) whileOpen();
  }
  bool Confirm(const std::string& text) override {
    log.push_back("confirm " + text);
    if (whileOpen) whileOpen();
    return answerOk;
  }

  std::vector<std::string> log;
  int upload = -1;
  int upgrade = -1;
  bool enabled = true;
  bool answerOk = true;
  std::function<void()> whileOpen;
};

class RunHostTest : public testing_support::DeviceTest {
 protected:
  // Every run waits to its end before the test does: a detached run still releasing its file or
  // its digest when the process exits would look like a leak.
  void TearDown() override { WaitForWorkers(); }

  bool WaitForWorkers() {
    std::unique_lock lock(workers_mutex_);
    return workers_done_.wait_for(lock, 30s, [this] { return workers_ == 0; });
  }

  // Detached, as the window's own, but counted.
  ui::RunHost::ThreadStarter CountedThreads() {
    return [this](std::function<void()> body) {
      std::scoped_lock lock(workers_mutex_);
      std::thread([this, body = std::move(body)]() mutable {
        body();
        // What the work holds (the job, and its recorder that writes the last records as it
        // ends) ends on this thread before the work counts as done.
        body = nullptr;
        std::scoped_lock done(workers_mutex_);
        --workers_;
        workers_done_.notify_all();
      }).detach();
      ++workers_;
    };
  }

  void MakeHost(ui::RunHost::ThreadStarter starter = {}) {
    if (!starter) starter = CountedThreads();
    host_ = std::make_unique<ui::RunHost>(
        view_, [this] { wake_.Wake(); }, std::move(starter));
    host_->setClientLimits(testing_support::kTestLimits);
    host_->setHistoryFile({});
  }

  ui::FormValues Values(const TempFile& file) const {
    return {.imagePath = PathText(file.Path()),
            .ip = "127.0.0.1",
            .port = device_->PortText(),
            .user = "admin",
            .password = "tovel"};
  }

  // The user-interface thread's loop: delivers on every wake until `done`, or gives up.
  bool LoopUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (!wake_.Take(deadline)) return false;
      if (host_) host_->Deliver();
    }
    return true;
  }

  FakeView view_;
  std::unique_ptr<ui::RunHost> host_;
  testing_support::WakeSignal wake_;
  std::mutex workers_mutex_;
  std::condition_variable workers_done_;
  int workers_ = 0;
};

// The window's run checks, as the batch does, that what it uploaded is the file it was given:
// a file changed on disk during the upload is never applied.
TEST_F(RunHostTest, AFileChangedDuringTheUploadIsNeverApplied) {
  Start({.rate_bytes_per_s = 512 * 1024});
  MakeHost();
  const auto bytes = Pattern(1 << 20);
  const TempFile file(bytes);
  host_->UpgradeClicked(Values(file));
  ASSERT_TRUE(LoopUntil([&] { return view_.upload > 0; }));
  auto changed = bytes;
  changed.back() ^= 0xFF;  // same size; the last chunk is still to come
  std::ofstream(file.Path(), std::ios::binary | std::ios::in)
      .write(reinterpret_cast<const char*>(changed.data()),
             static_cast<std::streamsize>(changed.size()));
  ASSERT_TRUE(LoopUntil([&] { return view_.enabled; }));
  EXPECT_EQ(view_.log[view_.log.size() - 2].substr(0, view_.log[view_.log.size() - 2].find('\n')),
            "inform " + std::string(upgrade::kImageChangedFailed));
  const std::vector<std::uint32_t> codes = device_->Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), protocol::CMD_UPGRADE_START), 0);
}

TEST_F(RunHostTest, WholeRunsAnsweredOkAndCancel) {
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "OK" : "Cancel");
    Start();
    MakeHost();
    view_ = FakeView{};
    view_.answerOk = ok;
    const TempFile file(Pattern(3 * 32768));
    host_->UpgradeClicked(Values(file));
    ASSERT_TRUE(LoopUntil([&] { return view_.enabled; }));

    // The upload's positions in between may be coalesced when this thread is slower than the
    // upload; everything else arrives one by one, in order.
    std::vector<std::string> log;
    for (const std::string& entry : view_.log)
      if (entry != "upload 33" && entry != "upload 66") log.push_back(entry);
    const std::string question = "confirm " + std::string(upgrade::kRestartQuestion);
    const std::vector<std::string> expected = {
        "upload 0",   "upgrade 0",  "disabled",   "upload 100",  "upgrade 0", "upgrade 20",
        "upgrade 40", "upgrade 60", "upgrade 80", "upgrade 100", question,    "enabled"};
    EXPECT_EQ(log, expected);
    // OK restarts the device on a connection of its own; Cancel sends nothing more.
    const std::vector<std::uint32_t> codes = device_->Codes();
    EXPECT_EQ(codes.back() == protocol::CMD_REBOOT, ok);
    ASSERT_TRUE(device_->WaitAllClosed());
    host_.reset();
  }
}

TEST_F(RunHostTest, ARestartTheDeviceDoesNotConfirmIsSaidBeforeUpgradeComesBack) {
  Start({.faults = {{sim::Step::kReboot, sim::Fault::Refuse(9, 0)}},
         .progress = sim::Reports({100})});
  MakeHost();
  const TempFile file(Pattern(100));
  host_->UpgradeClicked(Values(file));
  ASSERT_TRUE(LoopUntil([&] { return view_.enabled; }));
  const std::vector<std::string> end(view_.log.end() - 3, view_.log.end());
  const std::vector<std::string> expected = {
      "confirm " + std::string(upgrade::kRestartQuestion),
      "inform " + std::string(upgrade::kRestartNotConfirmed) + "\n127.0.0.1:" + device_->PortText(),
      "enabled"};
  EXPECT_EQ(end, expected);
}

// The main window's 重启后确认设备恢复: on, a device that confirms the restart and never goes
// away ends the run with the message of any failure; off, the same device ends it as always.
TEST_F(RunHostTest, AWatchedRestartThatNeverHappensEndsInABox) {
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    Start({.progress = sim::Reports({100})});
    MakeHost();
    view_ = FakeView{};
    if (watched) host_->setVerifyReturn(1500ms);
    const TempFile file(Pattern(100));
    host_->UpgradeClicked(Values(file));
    ASSERT_TRUE(LoopUntil([&] { return view_.enabled && view_.log.size() > 3; }));
    const std::vector<std::uint32_t> codes = device_->Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), protocol::CMD_REBOOT), 1);
    const std::string question = "confirm " + std::string(upgrade::kRestartQuestion);
    std::vector<std::string> end(view_.log.end() - 2, view_.log.end());
    if (watched) {
      end.insert(end.begin(), *(view_.log.end() - 3));
      ASSERT_EQ(end.size(), 3u);
      EXPECT_EQ(end[0], question);
      // What was seen, in the window's language.
      EXPECT_EQ(end[1].rfind("inform " + std::string(upgrade::kNotRestarted) +
                                 "\n127.0.0.1:" + device_->PortText() + "：重启命令后",
                             0),
                0u)
          << end[1];
      EXPECT_EQ(end[2], "enabled");
    } else {
      EXPECT_EQ(end, (std::vector<std::string>{question, "enabled"}));
    }
    host_.reset();
  }
}

TEST_F(RunHostTest, AFailureEnablesUpgradeOnlyAfterItsBoxIsClosed) {
  Start({.faults = {{sim::Step::kUpgradeRequest, sim::Fault::Refuse(7)}}});
  MakeHost();
  const TempFile file(Pattern(1000));
  bool enabledWhileOpen = true;
  view_.whileOpen = [&] { enabledWhileOpen = view_.enabled; };
  host_->UpgradeClicked(Values(file));
  ASSERT_TRUE(LoopUntil([&] { return view_.enabled; }));
  EXPECT_FALSE(enabledWhileOpen);
  EXPECT_EQ(view_.log.back(), "enabled");
  // The message, and on its second line the device and what it said, in the window's language.
  EXPECT_EQ(view_.log[view_.log.size() - 2], "inform " + std::string(upgrade::kRequestFailed) +
                                                 "\n127.0.0.1:" + device_->PortText() +
                                                 "：设备拒绝，代码 0x7");
  // Both connections were closed before the message was shown.
  EXPECT_TRUE(device_->WaitAllClosed());
}

TEST_F(RunHostTest, NothingStartsWhenTheChecksFailOrNoThreadCanStart) {
  Start();
  int started = 0;
  bool failStart = false;
  MakeHost([&](std::function<void()> body) {
    if (failStart)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    ++started;
    std::thread(std::move(body)).detach();
  });
  view_.upload = 42;
  host_->UpgradeClicked({.imagePath = ""});
  EXPECT_EQ(view_.log,
            std::vector<std::string>{"inform " + std::string(ui::kFileMissing) + "\n没有选择文件"});
  EXPECT_EQ(view_.upload, 42);  // the bars stay as they were

  const TempFile file(Pattern(10));
  failStart = true;
  view_.log.clear();
  host_->UpgradeClicked(Values(file));
  const std::vector<std::string> expected = {"upload 0", "upgrade 0", "disabled",
                                             "inform " + std::string(ui::kWorkerNotStarted),
                                             "enabled"};
  EXPECT_EQ(view_.log, expected);
  EXPECT_EQ(started, 0);
  EXPECT_EQ(device_->ConnectionsOpened(), 0);
}

TEST_F(RunHostTest, AFastUploadIsCoalescedWhileTheWindowIsBusy) {
  // 64 MiB in 2048 chunks, with a window too busy to look until the run has ended: the queue
  // holds one upload position, not two thousand, and the window shows each new one once.
  Start({.keep_upload = false});
  MakeHost();
  view_.answerOk = false;
  const TempFile file(std::vector<std::uint8_t>(64u << 20));
  host_->UpgradeClicked(Values(file));
  ASSERT_TRUE(device_->WaitUntil(
      [](const std::vector<sim::Event>& events) {
        return Received(events, protocol::CMD_UPGRADE_START);
      },
      60s));
  ASSERT_TRUE(LoopUntil([&] { return view_.enabled; }));
  const ui::RunHost::Statistics statistics = host_->statistics();
  EXPECT_LE(statistics.uploadQueued, 101u);  // one per new percentage
  EXPECT_LE(statistics.uploadShown, 2u);     // the reset to 0 is the view's own
  EXPECT_EQ(view_.upload, 100);
}

TEST_F(RunHostTest, AWindowThatGoesDuringTheQuestionTouchesNothingAndTheRunGetsCancel) {
  Start();
  MakeHost();
  const TempFile file(Pattern(1000));
  // The window is destroyed while its question is open, as when the program closes under it.
  view_.whileOpen = [&] { host_.reset(); };
  view_.answerOk = true;
  host_->UpgradeClicked(Values(file));
  ASSERT_TRUE(LoopUntil([&] { return host_ == nullptr; }));
  // The answer still reached the run (OK here), and nothing was handed to the view after it.
  EXPECT_EQ(view_.log.back(), "confirm " + std::string(upgrade::kRestartQuestion));
  ASSERT_TRUE(device_->WaitAllClosed());
}

TEST_F(RunHostTest, AWindowThatGoesBeforeTheQuestionMakesTheRunCancel) {
  Start();
  MakeHost();
  const TempFile file(Pattern(1000));
  host_->UpgradeClicked(Values(file));
  // Gone before anything was delivered: the run's question is dropped with the queue, the run
  // takes that as Cancel and restarts nothing.
  ASSERT_TRUE(device_->WaitUntil([](const std::vector<sim::Event>& events) {
    return Received(events, protocol::CMD_UPGRADE_START);
  }));
  host_.reset();
  ASSERT_TRUE(device_->WaitAllClosed());
  // Nothing more may come: a run that took the lost question as OK would open the restart's
  // connection at once after the upgrade's closed, without a pause, on loopback. 200 ms of
  // watching is a hundred times what that takes, on a loaded machine as well.
  std::this_thread::sleep_for(200ms);
  const std::vector<std::uint32_t> codes = device_->Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), protocol::CMD_REBOOT), 0);
  EXPECT_EQ(view_.log, (std::vector<std::string>{"upload 0", "upgrade 0", "disabled"}));
}

// The window closed while the device applies the image: its record says so at once (unknown),
// and becomes what the device then did while the program lives on.
TEST_F(RunHostTest, AWindowClosedWhileTheDeviceAppliesLeavesATrueRecord) {
  sim::Script slow;
  slow.progress_interval = std::chrono::milliseconds(300);
  Start(slow);
  MakeHost();
  const TempFile file(Pattern(1000));
  const std::filesystem::path historyFile = file.Folder() / "history.sqlite3";
  host_->setHistoryFile(historyFile);
  host_->UpgradeClicked(Values(file));
  ASSERT_TRUE(device_->WaitUntil([](const std::vector<sim::Event>& events) {
    return Received(events, protocol::CMD_UPGRADE_START);
  }));
  host_.reset();
  const auto outcome = [&] {
    std::string error;
    const auto store = history::Store::OpenReadOnly(historyFile, error);
    const auto records = store ? store->Query({}, error) : std::nullopt;
    return records && records->size() == 1 ? (*records)[0].outcome : "records: " + error;
  };
  EXPECT_EQ(outcome(), "unknown");
  ASSERT_TRUE(WaitForWorkers());
  EXPECT_EQ(outcome(), "upgraded");
}

}  // namespace

// Every run of the main window is in the history as it ended, a failed one with its step's
// message and detail. A history that cannot be written is said once, below the box that ends the
// run, and the upgrade goes on.
TEST_F(RunHostTest, RunsAreRecordedAndAnUnusableHistoryIsSaidOnceBelowABox) {
  const TempFile file(Pattern(3 * 32768));
  const std::filesystem::path historyFile = file.Folder() / "history.sqlite3";
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "upgraded");
    sim::Script script;
    if (refuse) script.faults[sim::Step::kLogin] = sim::Fault::Refuse(0x4001, 0);
    Start(script);
    MakeHost();
    host_->setHistoryFile(historyFile);
    view_ = FakeView{};
    host_->UpgradeClicked(Values(file));
    ASSERT_TRUE(LoopUntil([&] { return view_.enabled; }));
    ASSERT_TRUE(WaitForWorkers());
    host_.reset();
  }
  std::string error;
  const auto store = history::Store::Open(historyFile, error);
  ASSERT_TRUE(store) << error;
  const auto records = store->Query({}, error);
  ASSERT_TRUE(records) << error;
  ASSERT_EQ(records->size(), 2u);
  const history::Record& failed = (*records)[0];  // newest first
  const history::Record& upgraded = (*records)[1];
  EXPECT_EQ(upgraded.frontend, "window");
  EXPECT_EQ(upgraded.outcome, "upgraded");
  EXPECT_EQ(upgraded.address, "127.0.0.1");
  EXPECT_EQ(upgraded.image, PathText(file.Path()));
  EXPECT_EQ(upgraded.size, 3 * 32768);
  EXPECT_EQ(upgraded.sha256.size(), 64u);
  EXPECT_EQ(upgraded.attempts, 1);
  EXPECT_TRUE(upgraded.restart_requested);
  EXPECT_TRUE(upgraded.restarted);
  EXPECT_FALSE(upgraded.message);
  EXPECT_EQ(failed.outcome, "failed");
  EXPECT_EQ(failed.message, std::string(upgrade::kLoginFailed));
  ASSERT_TRUE(failed.detail);
  EXPECT_NE(failed.detail->find("0x4001"), std::string::npos);
  EXPECT_EQ(failed.sha256, upgraded.sha256);

  // A folder where the file should be: nothing can be written there.
  const std::filesystem::path unusable = file.Folder() / "not-a-file";
  std::filesystem::create_directory(unusable);
  Start();
  MakeHost();
  host_->setHistoryFile(unusable);
  const std::string note = std::string(ui::kHistoryUnavailable) + upgrade::PathText(unusable);
  int noted = 0;
  for (int run = 0; run < 3; ++run) {
    view_ = FakeView{};
    host_->UpgradeClicked(Values(file));
    ASSERT_TRUE(LoopUntil([&] { return view_.enabled; }));
    ASSERT_TRUE(WaitForWorkers());
    // The question, with the note below it when the history's failure was known by then.
    const std::string question = "confirm " + std::string(upgrade::kRestartQuestion);
    const auto asked = std::find_if(view_.log.begin(), view_.log.end(), [](const std::string& e) {
      return e.rfind("confirm ", 0) == 0;
    });
    ASSERT_NE(asked, view_.log.end());
    if (*asked == question + "\n" + note) {
      ++noted;
    } else {
      EXPECT_EQ(*asked, question);
    }
  }
  EXPECT_EQ(noted, 1);
}
