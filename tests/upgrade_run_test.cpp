/*
 * Runs UpgradeThreadProc to its end against a simulated device on loopback and checks what the
 * user would be told and what the device received. A test scripts the device with Start, writes a
 * temporary image, makes the run, then reads one or both of two records: the lines kept by
 * RecordingEvents and the events kept by the simulator. Start has to come before the settings are
 * built, because the port is taken from the running device. Where a test loops over cases, events_
 * is reset before each run, and this also drops the hooks, so hooks are set after the reset. The
 * device notes closed connections in its own time, so tests wait for that before counting
 * connections.
 */
#include "upgrade/upgrade_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "sim/device_simulator.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"

namespace upgrade {
namespace {

using protocol::CMD_LOGIN;
using protocol::CMD_REBOOT;
using protocol::CMD_UPGRADE_DATA;
using protocol::CMD_UPGRADE_REQUEST;
using protocol::CMD_UPGRADE_SIZE;
using protocol::CMD_UPGRADE_START;
using protocol::UPGRADE_CHUNK_SIZE;
using sim::DeviceSimulator;
using sim::Fault;
using sim::Script;
using sim::Step;
using ::testing::ElementsAre;
using testing_support::kImpatientLimits;
using testing_support::kTestLimits;
using testing_support::Messages;
using testing_support::Pattern;
using testing_support::TempFile;

// Writes down every event as a line, answers the restart question as told, and lets a test
// act at a chosen moment of the run.
class RecordingEvents : public UpgradeEvents {
 public:
  // The line is written before the hook runs, and the run stays inside this call until the hook
  // returns. A test can therefore change the image file at a known point between two chunks.
  void UploadProgress(int percent) override {
    lines.push_back("upload " + std::to_string(percent));
    if (on_upload) on_upload(percent);
  }
  void UpgradeProgress(int percent) override {
    lines.push_back("upgrade " + std::to_string(percent));
  }
  // The detail goes into a list of its own, so that lines can be compared with the fixed messages
  // alone.
  void RunFailed(const RunFailure& failure) override {
    lines.push_back("failed " + failure.message);
    details.push_back(failure.detail);
    if (on_finish) on_finish();
  }
  // The hook runs before the answer is given back, so a test can stop the device after the upgrade
  // is complete but before the run acts on the answer.
  bool AskRestart() override {
    lines.push_back("ask");
    if (on_ask) on_ask();
    return restart;
  }
  void RunEnded() override {
    lines.push_back("ended");
    if (on_finish) on_finish();
  }

  std::vector<std::string> lines;
  std::vector<std::string> details;  // of each failure
  // False is the answer Cancel: unless a test sets it, a successful run ends without a restart.
  bool restart = false;
  std::function<void(int)> on_upload;
  std::function<void()> on_ask;
  // Called from both RunFailed and RunEnded, so it fires whichever way the run finishes.
  std::function<void()> on_finish;
};

std::string Failed(std::string_view message) { return "failed " + std::string(message); }

// The distinct upload percentages of a file of `chunks` whole chunks, in order.
std::vector<std::string> Percentages(int chunks) {
  std::vector<std::string> lines;
  for (int sent = 1; sent <= chunks; ++sent) {
    // Integer division rounds down. With 250 chunks, the first and second both give 0 (100/250 and
    // 200/250) and the third gives 1 (300/250), so the list starts at "upload 0" and holds 101
    // lines up to "upload 100".
    const std::string line = "upload " + std::to_string(sent * 100 / chunks);
    // Comparing with the last line alone is enough to drop repeats, because the percentage never
    // falls as sent grows.
    if (lines.empty() || lines.back() != line) lines.push_back(line);
  }
  return lines;
}

// Fixture that pairs the simulated device with one recorder. A run goes through Settings and Run;
// tests that need another target change the settings and call UpgradeThreadProc themselves.
class UpgradeRunTest : public testing_support::DeviceTest {
 protected:
  // Dereferences device_, so Start must have been called first.
  UpgradeSettings Settings(const std::filesystem::path& image) const {
    return {image, "127.0.0.1", device_->PortText(), "admin", "tovel", protocol::TARGET_IPC};
  }
  // Calls the procedure directly instead of starting a thread, so events_ is complete once this
  // returns. The result is 0 for a run that reached RunEnded and -1 for one that reported a
  // failure.
  int Run(const std::filesystem::path& image, const protocol::ClientLimits& limits = kTestLimits) {
    return UpgradeThreadProc(Settings(image), events_, limits);
  }

  RecordingEvents events_;
};

TEST_F(UpgradeRunTest, WholeUpgradeSendsTheFileUnchangedInOrderAndEndsAfterTheQuestion) {
  Start();
  const auto bytes = Pattern(3 * UPGRADE_CHUNK_SIZE);
  TempFile image(bytes);
  UpgradeSettings settings = Settings(image.Path());
  // Settings picks the IPC target; choosing the other one here shows that the target in the
  // request payload comes from the settings.
  settings.Target = protocol::TARGET_DSP;

  EXPECT_EQ(UpgradeThreadProc(settings, events_, kTestLimits), 0);

  // Three equal chunks give 100/3, 200/3 and 300/3 rounded down: 33, 66 and 100. The upgrade
  // values are those the simulator reports when its script names none.
  EXPECT_THAT(events_.lines,
              ElementsAre("upload 33", "upload 66", "upload 100", "upgrade 0", "upgrade 20",
                          "upgrade 40", "upgrade 60", "upgrade 80", "upgrade 100", "ask", "ended"));
  EXPECT_EQ(device_->Upload(), bytes);
  EXPECT_THAT(device_->Codes(),
              ElementsAre(CMD_LOGIN, CMD_UPGRADE_REQUEST, CMD_UPGRADE_SIZE, CMD_UPGRADE_DATA,
                          CMD_UPGRADE_DATA, CMD_UPGRADE_DATA, CMD_UPGRADE_START));
  const auto messages = Messages(device_->Events());
  // The login travels alone on connection 1; the request and what follows it use connection 2.
  EXPECT_EQ(messages[0].connection, 1);
  EXPECT_EQ(messages[1].connection, 2);
  EXPECT_THAT(messages[1].payload, ElementsAre(0x4C, 1, 0, 0xA5, 1, 0, 0, 0));  // id, DSP
  EXPECT_THAT(messages[2].payload, ElementsAre(0x00, 0x80, 0x01, 0x00));        // 98304
  // Also needed for the order check below: the close of connection 1 must already be in the event
  // list when it is copied.
  ASSERT_TRUE(device_->WaitAllClosed());
  EXPECT_EQ(device_->ConnectionsOpened(), 2);  // Cancel: no third connection

  // Connection A stays open until the device has granted the upgrade on B.
  const auto events = device_->Events();
  // Gives the index of the first matching event, or the number of events when none matches.
  const auto at = [&](auto predicate) {
    return std::find_if(events.begin(), events.end(), predicate) - events.begin();
  };
  EXPECT_GT(at([](const sim::Event& e) {
              return e.kind == sim::Event::Kind::kClosedByPeer && e.connection == 1;
            }),
            at([](const sim::Event& e) { return e.header.Code == CMD_UPGRADE_REQUEST; }));
}

TEST_F(UpgradeRunTest, ChunksAndUploadPercentagesFollowTheFileSize) {
  struct Case {
    std::size_t size;
    std::vector<std::string> uploads;
    std::vector<std::int32_t> chunks;
  };
  // The percentage counts bytes, not chunks: for one byte more than a chunk, 32768 * 100 / 32769
  // rounds down to 99, where counting chunks would give 50. An empty file sends no data and shows
  // no upload progress, yet its size and the start command still go out.
  const Case cases[] = {
      {0, {}, {}},
      {1, {"upload 100"}, {1}},
      {UPGRADE_CHUNK_SIZE, {"upload 100"}, {UPGRADE_CHUNK_SIZE}},
      {UPGRADE_CHUNK_SIZE + 1, {"upload 99", "upload 100"}, {UPGRADE_CHUNK_SIZE, 1}},
      // 250 chunks, 100 positions of the bar: one event for each position reached, not a
      // repeat for every chunk.
      {250 * UPGRADE_CHUNK_SIZE, Percentages(250),
       std::vector<std::int32_t>(250, UPGRADE_CHUNK_SIZE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Each case needs a device without earlier events, since the checks below index messages from
    // the beginning of the record.
    Start();
    events_ = {};
    const auto bytes = Pattern(c.size);
    TempFile image(bytes);
    ASSERT_EQ(Run(image.Path()), 0);
    std::vector<std::string> uploads;
    for (const auto& line : events_.lines) {
      if (line.starts_with("upload")) uploads.push_back(line);
    }
    EXPECT_EQ(uploads, c.uploads);
    std::vector<std::int32_t> chunks;
    for (const auto& message : Messages(device_->Events())) {
      if (message.header.Code == CMD_UPGRADE_DATA) chunks.push_back(message.header.Length);
    }
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(device_->Upload(), bytes);
    // The size goes first and the start command follows the last chunk's reply directly.
    const auto messages = Messages(device_->Events());
    // Index 2 because the login and the upgrade request come first.
    EXPECT_EQ(messages[2].header.Code, CMD_UPGRADE_SIZE);
    EXPECT_EQ(protocol::GetLE32(messages[2].payload.data()), c.size);
    // Holds because the restart question is answered with Cancel; otherwise a login and a reboot
    // would follow.
    EXPECT_EQ(messages.back().header.Code, CMD_UPGRADE_START);
  }
}

TEST_F(UpgradeRunTest, ProgressValuesAreShownAsTheyComeUntilOneHundred) {
  Script script;
  // Unlike upload percentages, a repeated 10 and a fall to 5 are both passed on. The 100 is what
  // ends the wait and leads to the question.
  script.progress = sim::Reports({10, 10, 5, 100});
  Start(script);
  TempFile image(Pattern(10));
  ASSERT_EQ(Run(image.Path()), 0);
  EXPECT_THAT(events_.lines, ElementsAre("upload 100", "upgrade 10", "upgrade 10", "upgrade 5",
                                         "upgrade 100", "ask", "ended"));
}

TEST_F(UpgradeRunTest, RestartOnOkLogsInOnAThirdConnection) {
  // With credentials in the script, the restart's login must carry the same user name and password
  // as the first one.
  Start(Script{.credentials = std::pair<std::string, std::string>{"admin", "tovel"}});
  TempFile image(Pattern(10));
  events_.restart = true;
  ASSERT_EQ(Run(image.Path()), 0);
  EXPECT_EQ(events_.lines.back(), "ended");
  ASSERT_TRUE(device_->WaitAllClosed());
  EXPECT_EQ(device_->ConnectionsOpened(), 3);
  const auto messages = Messages(device_->Events());
  // Guards the index size() - 2 below, which would wrap around on a shorter list.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2].header.Code, CMD_LOGIN);
  EXPECT_EQ(messages.back().header.Code, CMD_REBOOT);
  EXPECT_EQ(messages.back().connection, 3);
}

TEST_F(UpgradeRunTest, RestartFailuresAreNotReported) {
  struct Case {
    const char* name;
    std::function<void(DeviceSimulator&)> before_answer;
    Script script;
  };
  // The login fault applies to the second login: the first must succeed, or the run would never
  // reach the question. Stopping the device from the ask hook makes the restart's connection
  // itself fail.
  Case cases[] = {
      {"device gone", [](DeviceSimulator& device) { device.Stop(); }, {}},
      {"restart refused", nullptr, Script{.faults = {{Step::kReboot, Fault::Refuse(5)}}}},
      {"login refused", nullptr, Script{.faults = {{Step::kLogin, Fault::Refuse(5, 2)}}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.script);
    events_ = {};
    events_.restart = true;
    if (c.before_answer) events_.on_ask = [&] { c.before_answer(*device_); };
    TempFile image(Pattern(10));
    EXPECT_EQ(Run(image.Path()), 0);
    EXPECT_EQ(events_.lines.back(), "ended");
    EXPECT_EQ(std::count_if(events_.lines.begin(), events_.lines.end(),
                            [](const std::string& l) { return l.starts_with("failed"); }),
              0);
  }
}

// Every step that can fail, with the fault that makes it fail and the message the user sees.
TEST_F(UpgradeRunTest, EachFailingStepEndsWithItsMessageAfterEverythingIsClosed) {
  struct Case {
    const char* name;
    Script script;
    std::string_view message;
  };
  // Builds a script whose earlier steps all succeed, so that only the progress reports, or the
  // hang-up after them, can end the run.
  const auto progress = [](std::vector<sim::Report> reports, bool hang_up = false) {
    Script script;
    script.progress = std::move(reports);
    script.close_after_progress = hang_up;
    return script;
  };
  // A trailing 2 in a fault picks the second occurrence of its step, so the first chunk still goes
  // through. An accept limit of 1 lets the login connection in and turns the upgrade connection
  // away. The values 101 and -5 lie just outside or below the range 0 to 100, and the report of
  // another kind carries a valid 50 under the wrong message code.
  Case cases[] = {
      {"login refused", {.faults = {{Step::kLogin, Fault::Refuse(3)}}}, kLoginFailed},
      {"login reply cut", {.faults = {{Step::kLogin, Fault::CloseAfter(5)}}}, kLoginFailed},
      {"login unanswered", {.faults = {{Step::kLogin, Fault::Silent()}}}, kLoginFailed},
      {"second connection refused", {.accept_limit = 1}, kUpgradeConnectFailed},
      {"request refused", {.faults = {{Step::kUpgradeRequest, Fault::Refuse(2)}}}, kRequestFailed},
      {"request reply cut",
       {.faults = {{Step::kUpgradeRequest, Fault::CloseAfter(5)}}},
       kRequestFailed},
      {"request unanswered",
       {.faults = {{Step::kUpgradeRequest, Fault::Silent()}}},
       kRequestFailed},
      {"size refused", {.faults = {{Step::kUpgradeSize, Fault::Refuse(4)}}}, kSizeFailed},
      {"size reply cut", {.faults = {{Step::kUpgradeSize, Fault::CloseAfter(11)}}}, kSizeFailed},
      {"size unanswered", {.faults = {{Step::kUpgradeSize, Fault::Silent()}}}, kSizeFailed},
      {"second chunk refused",
       {.faults = {{Step::kUpgradeData, Fault::Refuse(7, 2)}}},
       kSendFileFailed},
      {"second chunk reply cut",
       {.faults = {{Step::kUpgradeData, Fault::CloseAfter(5, 2)}}},
       kSendFileFailed},
      {"second chunk unanswered",
       {.faults = {{Step::kUpgradeData, Fault::Silent(2)}}},
       kSendFileFailed},
      {"start refused", {.faults = {{Step::kUpgradeStart, Fault::Refuse(1)}}}, kStartFailed},
      {"start reply cut", {.faults = {{Step::kUpgradeStart, Fault::CloseAfter(5)}}}, kStartFailed},
      {"start unanswered", {.faults = {{Step::kUpgradeStart, Fault::Silent()}}}, kStartFailed},
      {"progress 101", progress(sim::Reports({40, 101})), kUpgradeFailed},
      {"progress -5", progress(sim::Reports({-5})), kUpgradeFailed},
      {"report of another kind", progress({{40}, {50, protocol::CMD_UPGRADE_START, 4}}),
       kUpgradeFailed},
      {"device silent before 100", progress(sim::Reports({40})), kUpgradeFailed},
      {"device hangs up before 100", progress(sim::Reports({40}), true), kUpgradeFailed},
  };
  // Two whole chunks and 100 bytes make three chunks, so a fault on the second falls in the middle
  // of the file.
  const auto bytes = Pattern(2 * UPGRADE_CHUNK_SIZE + 100);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.script);
    TempFile image(bytes);
    events_ = {};
    // Counted after the device and the image exist, so that the later count differs only by what
    // the run left open or the device closed.
    const int descriptors = net::OpenDescriptorCount();
    bool closed_before_message = false;
    // Blocking here holds the run inside RunFailed: the device can see every connection
    // closed only if the run closed them before reporting.
    events_.on_finish = [&] {
      // The wait is bounded: a connection still open gives false after five seconds instead of
      // hanging the test.
      closed_before_message = device_->WaitAllClosed(std::chrono::seconds(5));
    };

    // The short limits matter for the silent cases, which end only when the run stops waiting.
    EXPECT_EQ(Run(image.Path(), kImpatientLimits), -1);

    ASSERT_FALSE(events_.lines.empty());
    EXPECT_EQ(events_.lines.back(), Failed(c.message));
    EXPECT_EQ(std::count_if(events_.lines.begin(), events_.lines.end(),
                            [](const std::string& l) { return l.starts_with("failed"); }),
              1);
    EXPECT_EQ(std::count(events_.lines.begin(), events_.lines.end(), "ask"), 0);
    EXPECT_TRUE(closed_before_message);
    // The device's listening socket is gone too when it stopped taking connections.
    EXPECT_EQ(net::OpenDescriptorCount(), descriptors - (c.script.accept_limit ? 1 : 0));
  }
}

TEST_F(UpgradeRunTest, ARejectedProgressValueLeavesTheLastGoodOneShown) {
  Script script;
  script.progress = sim::Reports({30, 101});
  Start(script);
  TempFile image(Pattern(10));
  // The 101 ends the run without reaching UpgradeProgress, so 30 remains the last value shown.
  ASSERT_EQ(Run(image.Path(), kImpatientLimits), -1);
  EXPECT_THAT(events_.lines, ElementsAre("upload 100", "upgrade 30", Failed(kUpgradeFailed)));
}

TEST_F(UpgradeRunTest, FileProblemsEndTheRunWithTheirMessage) {
  // A device that would accept the run is started on purpose: zero connections at the end then
  // shows that the file is checked before anything is sent.
  Start();
  TempFile folder(Pattern(1));
  struct Case {
    const char* name;
    std::filesystem::path path;
  };
  const Case cases[] = {
      {"missing", folder.Folder() / "nothing-here.bin"},
      {"empty path", ""},
      {"a folder", folder.Folder()},
#ifndef _WIN32
      // Not regular files: a FIFO would hold the run in open() for ever, and /dev/zero and
      // /dev/null would go out as empty images.
      {"a FIFO", folder.Folder() / "fifo"},
      {"/dev/zero", "/dev/zero"},
      {"/dev/null", "/dev/null"},
#endif
  };
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((folder.Folder() / "fifo").c_str(), 0600), 0);
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_ = {};
    EXPECT_EQ(Run(c.path), -1);
    EXPECT_THAT(events_.lines, ElementsAre(Failed(kOpenFileFailed)));
  }
  EXPECT_EQ(device_->ConnectionsOpened(), 0);
}

// The file is cut after the first chunk was acknowledged. The second was read while the
// device took the first, so the third is the read that comes up short; it is reported only
// after the second chunk's reply, and a refusal in that reply is what the run reports.
TEST_F(UpgradeRunTest, AFileThatShrinksWhileBeingSentFailsTheReadAfterTheChunkBeforeIt) {
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"second chunk acknowledged", {}, {"upload 33", "upload 66", Failed(kReadFileFailed)}},
      {"second chunk refused",
       {.faults = {{Step::kUpgradeData, Fault::Refuse(7, 2)}}},
       {"upload 33", Failed(kSendFileFailed)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.script);
    events_ = {};
    TempFile image(Pattern(3 * UPGRADE_CHUNK_SIZE));
    // 40000 lies inside the second chunk (32768 to 65536). Had that chunk been read after the cut,
    // only 7232 bytes would be left for it; being read already, it goes out whole. The hook runs
    // again after the second chunk, when the resize changes nothing.
    events_.on_upload = [&](int) { std::filesystem::resize_file(image.Path(), 40000); };
    ASSERT_EQ(Run(image.Path()), -1);
    EXPECT_EQ(events_.lines, c.lines);
    // Two data messages in both cases: a refused chunk was still sent, and the short third one
    // never is.
    EXPECT_THAT(device_->Codes(), ::testing::Contains(CMD_UPGRADE_DATA).Times(2));
    EXPECT_THAT(device_->Codes(), ::testing::Not(::testing::Contains(CMD_UPGRADE_START)));
    ASSERT_TRUE(device_->WaitAllClosed());
  }
}

TEST_F(UpgradeRunTest, FilesOfTwoGibibytesOrMoreAreRefusedBeforeAnySizeIsAnnounced) {
  // 2^32 + 5000 would pass as 5000 if the size were ever cut to 32 bits.
  for (const std::uintmax_t size : {std::uintmax_t{1} << 31, (std::uintmax_t{1} << 32) + 5000}) {
    SCOPED_TRACE(size);
    Start();
    events_ = {};
    TempFile image({});
    std::filesystem::resize_file(image.Path(), size);  // sparse: no disk space is used
    // 2^31 is one more than the largest signed 32-bit value, so it is the smallest size that must
    // be refused.
    ASSERT_EQ(Run(image.Path()), -1);
    EXPECT_THAT(events_.lines, ElementsAre(Failed(kSizeFailed)));
    // The size is judged only after the device has granted the request, so the login and the
    // request are on record but no size message is.
    EXPECT_THAT(device_->Codes(), ElementsAre(CMD_LOGIN, CMD_UPGRADE_REQUEST));
    ASSERT_TRUE(device_->WaitAllClosed());
  }
}

TEST_F(UpgradeRunTest, NonAsciiFileNamesOpen) {
  Start();
  const auto bytes = Pattern(5000);
  // The name mixes Chinese characters with a German umlaut, which a single Windows ANSI code page
  // seldom holds together, so the path has to stay a std::filesystem::path all the way to the
  // open.
  TempFile image(bytes, u8"升级文件-ä.bin");
  ASSERT_EQ(Run(image.Path()), 0);
  EXPECT_EQ(device_->Upload(), bytes);
}

}  // namespace
}  // namespace upgrade
