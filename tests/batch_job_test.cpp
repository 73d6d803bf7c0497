// The batch job's rules, tested once here for every front end: what stops a plan, which devices
// are left out, what the history holds at every turn and however the job ends, the dry run, the
// image as it is when the batch starts, and the one warning.
#include "job/batch_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "history/device_state.h"
#include "history/history.h"
#include "job/skip.h"
#include "net/sha256.h"
#include "net/utf8_text.h"
#include "nlohmann/json.hpp"
#include "sim/fleet.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/time_zone.h"
#include "tests/support/waits.h"
#include "upgrade/fleet_report.h"
#include "upgrade/return_watch.h"
#include "upgrade/rollout.h"

namespace job {
namespace {

using sim::Fault;
using sim::Script;
using sim::Step;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::FleetDevices;
using testing_support::kTestLimits;
using testing_support::PathText;
using testing_support::Pattern;
using testing_support::PollUntil;
using testing_support::TempFile;
using testing_support::TempFolder;

std::string Sha(const std::filesystem::path& file) { return net::ToHex(*net::Sha256OfFile(file)); }

std::vector<history::Record> Records(const std::filesystem::path& file) {
  std::string error;
  const auto store = history::Store::Open(file, error);
  EXPECT_TRUE(store) << error;
  if (!store) return {};
  auto records = store->Query({}, error);
  EXPECT_TRUE(records) << error;
  return records.value_or(std::vector<history::Record>{});
}

// What the job told its front end, and a way to hold it at the restart question.
struct Listener : JobEvents {
  void Started(const JobStart& start) override {
    std::lock_guard lock(mutex);
    started = start;
  }
  void Planned(std::size_t device, const Verdict& verdict) override {
    std::lock_guard lock(mutex);
    planned.resize(std::max(planned.size(), device + 1));
    planned[device] = verdict;
  }
  void HistoryWarning(const std::string& line) override {
    std::lock_guard lock(mutex);
    warnings.push_back(line);
  }
  void UpgradeProgress(std::size_t device, int percent) override {
    if (on_upgrade) on_upgrade(device, percent);
  }
  void UploadProgress(std::size_t device, int percent) override {
    if (on_upload) on_upload(device, percent);
  }
  bool AskRestart(std::size_t device, bool reboot) override {
    return on_ask ? on_ask(device) : reboot;
  }
  void Finished(const upgrade::FleetReport& report, bool) override {
    std::lock_guard lock(mutex);
    finished = report;
  }

  std::mutex mutex;
  std::optional<JobStart> started;
  std::vector<Verdict> planned;
  std::vector<std::string> warnings;
  std::optional<upgrade::FleetReport> finished;
  std::function<void(std::size_t, int)> on_upgrade;
  std::function<void(std::size_t, int)> on_upload;
  std::function<bool(std::size_t)> on_ask;
};

class BatchJobTest : public testing_support::FleetTest {
 protected:
  Plan PlanFor(const std::filesystem::path& image, std::uint32_t target = protocol::TARGET_IPC) {
    Plan plan;
    plan.devices = FleetDevices(*fleet_, target);
    plan.image = PathText(image);
    plan.options.limits = kTestLimits;
    plan.options.back_off = std::chrono::milliseconds(1);
    plan.history = history_;
    plan.frontend = "cli";
    return plan;
  }

  JobResult RunPlan(Plan plan, Listener& listener) {
    BatchJob job(std::move(plan), listener);
    return job.Run();
  }
  JobResult RunPlan(Plan plan) {
    Listener listener;
    return RunPlan(std::move(plan), listener);
  }

  int Logins(std::size_t device) const { return Count(device, protocol::CMD_LOGIN); }
  int StartCommands(std::size_t device) const { return Count(device, protocol::CMD_UPGRADE_START); }
  int Count(std::size_t device, std::uint32_t code) const {
    const auto codes = fleet_->Device(device).Codes();
    return static_cast<int>(std::count(codes.begin(), codes.end(), code));
  }

  TempFolder folder_;
  std::filesystem::path history_ = folder_.Path() / "history.sqlite3";
};

TEST(CheckPlan, WhatStopsAPlanBeforeAnyDeviceIsContacted) {
  TempFile image(Pattern(10));
  TempFile list({'a'}, "devices.csv");
  const std::filesystem::path history = image.Folder() / "history.sqlite3";
  std::ofstream(history) << "";
  const std::filesystem::path wal = image.Folder() / "history.sqlite3-wal";
  std::ofstream(wal) << "";
  // The same file as the history's log, by another name: refused by what it is.
  const std::filesystem::path wal_link = image.Folder() / "log-link";
  std::error_code linked;
  std::filesystem::create_hard_link(wal, wal_link, linked);
  const std::filesystem::path other_name = image.Folder() / "." / "image.bin";
  using Kind = PlanProblem::Kind;
  struct Case {
    const char* what;
    std::function<void(Plan&)> change;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"good", [](Plan&) {}, Kind::kNone, ""},
      {"no devices", [](Plan& p) { p.devices.clear(); }, Kind::kNoDevices, "no device"},
      {"two addresses in one", [](Plan& p) { p.devices[0].address = "127.0.0.1;127.0.0.2"; },
       Kind::kAddress, "not a dotted IPv4 address: 127.0.0.1;127.0.0.2"},
      {"port 0", [](Plan& p) { p.devices[0].port = "0"; }, Kind::kPort,
       "not a port from 1 to 65535: 0"},
      {"twice",
       [](Plan& p) {
         p.devices.push_back(p.devices[0]);
         p.devices[1].port = "06258";
       },
       Kind::kTwice, "the device 127.0.0.1:6258 is listed twice"},
      {"parallel 257", [](Plan& p) { p.options.parallel = 257; }, Kind::kParallel,
       "--parallel: not from 1 to 256: 257"},
      {"retries 11", [](Plan& p) { p.options.retries = 11; }, Kind::kRetries,
       "--retries: not from 0 to 10: 11"},
      {"report is a folder", [&](Plan& p) { p.report = PathText(image.Folder()); }, Kind::kReport,
       PathText(image.Folder()) + " is a folder"},
      {"report is the image, by another name", [&](Plan& p) { p.report = PathText(other_name); },
       Kind::kReport, PathText(other_name) + " is the upgrade image itself"},
      {"report is the device list",
       [&](Plan& p) {
         p.inputs.push_back({"device list", list.Path()});
         p.report = PathText(list.Path());
       },
       Kind::kReport, PathText(list.Path()) + " is the device list itself"},
      {"report is the history", [&](Plan& p) { p.report = PathText(history); }, Kind::kReport,
       PathText(history) + " is the upgrade history itself"},
      {"report is the history's log", [&](Plan& p) { p.report = PathText(wal); }, Kind::kReport,
       PathText(wal) + " is one of the upgrade history's own files"},
      {"report is the history's log under another name",
       [&](Plan& p) { p.report = PathText(linked ? wal : wal_link); }, Kind::kReport,
       PathText(linked ? wal : wal_link) + " is one of the upgrade history's own files"},
      {"report is the history's journal, not made yet",
       [&](Plan& p) { p.report = PathText(image.Folder() / "history.sqlite3-journal"); },
       Kind::kReport,
       PathText(image.Folder() / "history.sqlite3-journal") +
           " is one of the upgrade history's own "
           "files"},
      {"report in no folder",
       [&](Plan& p) { p.report = PathText(image.Folder() / "no" / "r.json"); }, Kind::kReport,
       "cannot write " + PathText(image.Folder() / "no" / "r.json")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plan plan;
    plan.devices = {{"127.0.0.1", "6258", "admin", "tovel", protocol::TARGET_IPC}};
    plan.image = PathText(image.Path());
    plan.history = history;
    c.change(plan);
    const PlanProblem problem = CheckPlan(plan);
    EXPECT_EQ(problem.kind, c.kind);
    EXPECT_EQ(problem.text, c.text);
  }
  // The history's own file is never touched by a check.
  EXPECT_EQ(std::filesystem::file_size(history), 0u);
}

// A rollback after a bad release: upgraded with A, then B, then A again with the devices left
// out that run A. None runs A now, so every one is contacted. The target is part of the device:
// the IPC upgraded with B does not make the DSP done.
TEST_F(BatchJobTest, SkippingJudgesWhatTheDeviceRunsNotWhatItOnceHad) {
  StartFleet(std::vector<Script>(2));
  TempFile a(Pattern(100), "a.bin");
  TempFile b(Pattern(200), "b.bin");
  auto skipping = [&](const TempFile& image, std::uint32_t target = protocol::TARGET_IPC) {
    Plan plan = PlanFor(image.Path(), target);
    plan.skip_upgraded = true;
    return plan;
  };
  ASSERT_TRUE(RunPlan(skipping(a)).succeeded);
  ASSERT_TRUE(RunPlan(skipping(b)).succeeded);
  EXPECT_EQ(Logins(0), 2);

  struct Case {
    const char* what;
    const TempFile& image;
    std::uint32_t target;
    bool skipped;
  };
  const Case cases[] = {
      {"B again: done", b, protocol::TARGET_IPC, true},
      {"back to A", a, protocol::TARGET_IPC, false},
      {"A once more: done now", a, protocol::TARGET_IPC, true},
      {"the DSP never had it", a, protocol::TARGET_DSP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = Logins(0);
    Listener listener;
    const JobResult result = RunPlan(skipping(c.image, c.target), listener);
    EXPECT_TRUE(result.succeeded);
    ASSERT_TRUE(listener.started);
    EXPECT_EQ(listener.started->skipped, c.skipped ? 2u : 0u);
    EXPECT_EQ(Logins(0) - before, c.skipped ? 0 : 1);
    EXPECT_EQ(result.report.Counts().skipped, c.skipped ? 2 : 0);
  }
}

// The history has a true row for a device from its first contact on: interrupted while it is
// uploading, unknown once it is told to apply the image, and its outcome at the end, always one
// row. A tool that dies at any moment leaves what was true then.
TEST_F(BatchJobTest, ADeviceIsRecordedAtItsFirstContactAndKeptTrueToItsEnd) {
  Script slow;
  slow.rate_bytes_per_s = 256 * 1024;
  slow.progress_interval = std::chrono::milliseconds(150);
  StartFleet({slow});
  TempFile image(Pattern(8 * protocol::UPGRADE_CHUNK_SIZE));
  Listener listener;
  std::mutex mutex;
  std::vector<std::string> seen;  // the device's outcome in the history as the run goes
  auto outcome = [&] {
    const auto records = Records(history_);
    return records.size() == 1 ? records[0].outcome : std::to_string(records.size());
  };
  auto record = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    seen.push_back(what);
  };
  // The recorder writes on a thread of its own: a look waits (the device meanwhile held at
  // this point of its run) until the history holds something other than `before`, for 5 s at
  // most, and takes what is there then.
  auto look_past = [&](const std::string& before) {
    std::string now;
    PollUntil(
        [&] {
          now = outcome();
          return now != before;
        },
        std::chrono::seconds(5));
    record(now);
  };
  std::atomic<bool> looked_uploading{false};
  std::atomic<bool> looked_applying{false};
  listener.on_upload = [&](std::size_t, int percent) {
    if (percent >= 50 && !looked_uploading.exchange(true)) look_past("0");  // the first row
  };
  listener.on_upgrade = [&](std::size_t, int percent) {
    if (percent > 0 && !looked_applying.exchange(true)) look_past("interrupted");
  };
  const JobResult result = RunPlan(PlanFor(image.Path()), listener);
  ASSERT_TRUE(result.succeeded);
  record(outcome());  // the job's end waits for its records
  EXPECT_THAT(seen, ::testing::ElementsAre("interrupted", "unknown", "upgraded"));
  const auto records = Records(history_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].sha256, Sha(image.Path()));
  EXPECT_EQ(records[0].attempts, 1);
}

// Leaving at the restart question (a second interrupt, a window closed) after the device
// reported 100: it is upgraded, and no restart was asked for.
TEST_F(BatchJobTest, LeavingAtTheRestartQuestionKeepsACompletedUpgrade) {
  StartFleet(std::vector<Script>(1));
  TempFile image(Pattern(100));
  Listener listener;
  std::promise<void> asked;
  std::promise<bool> answer;
  std::shared_future<bool> answered = answer.get_future().share();
  listener.on_ask = [&](std::size_t) {
    asked.set_value();
    return answered.get();
  };
  BatchJob job(PlanFor(image.Path()), listener);
  std::thread runner([&] { job.Run(); });
  asked.get_future().wait();
  const JobResult left = job.Abandon();
  answer.set_value(false);
  runner.join();
  ASSERT_EQ(left.report.records.size(), 1u);
  EXPECT_EQ(left.report.records[0].outcome, upgrade::DeviceOutcome::kUpgraded);
  EXPECT_FALSE(left.report.records[0].restart_requested);
  const auto records = Records(history_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, "upgraded");
  EXPECT_FALSE(records[0].restart_requested);
}

// Leaving while devices are in work: the one applying the image is unknown, the one uploading
// interrupted, the one never started has no record; the report says the same.
TEST_F(BatchJobTest, LeavingMidBatchRecordsEachContactedDeviceAsItStands) {
  Script applying;
  applying.progress_interval = std::chrono::milliseconds(300);
  Script uploading;
  uploading.rate_bytes_per_s = 64 * 1024;
  StartFleet({applying, uploading, Script{}});
  TempFile image(Pattern(4 * protocol::UPGRADE_CHUNK_SIZE));
  Listener listener;
  std::promise<void> ready;
  std::atomic<int> signals{0};
  auto signal = [&] {
    if (++signals == 2) ready.set_value();
  };
  std::atomic<bool> applied{false};
  std::atomic<bool> uploaded{false};
  listener.on_upgrade = [&](std::size_t device, int percent) {
    if (device == 0 && percent > 0 && !applied.exchange(true)) signal();
  };
  listener.on_upload = [&](std::size_t device, int percent) {
    if (device == 1 && percent > 0 && !uploaded.exchange(true)) signal();
  };
  Plan plan = PlanFor(image.Path());
  plan.options.parallel = 2;
  plan.report = PathText(folder_.Path() / "report.json");
  BatchJob job(std::move(plan), listener);
  std::thread runner([&] { job.Run(); });
  ready.get_future().wait();
  const JobResult left = job.Abandon();
  EXPECT_TRUE(left.report_written);
  EXPECT_TRUE(left.report.interrupted);
  EXPECT_EQ(left.report.records[0].outcome, upgrade::DeviceOutcome::kUnknown);
  EXPECT_EQ(left.report.records[1].outcome, upgrade::DeviceOutcome::kInterrupted);
  EXPECT_EQ(left.report.records[2].outcome, upgrade::DeviceOutcome::kNotStarted);
  std::map<std::string, std::string> outcomes;
  for (const history::Record& record : Records(history_)) outcomes[record.address] = record.outcome;
  EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{"127.0.0.1", "unknown"},
                                                          {"127.0.0.2", "interrupted"}}));
  // Nothing more reaches the front end after it left; the job follows the applying device on.
  runner.join();
  EXPECT_FALSE(listener.finished);
  for (const history::Record& record : Records(history_)) outcomes[record.address] = record.outcome;
  EXPECT_EQ(outcomes["127.0.0.1"], "upgraded");
  EXPECT_EQ(Records(history_).size(), 2u);
}

TEST_F(BatchJobTest, ADryRunSaysWhatARunWouldDoAndContactsNoOne) {
  StartFleet(std::vector<Script>(3));
  TempFile image(Pattern(100));
  Plan first = PlanFor(image.Path());
  first.devices.pop_back();
  ASSERT_TRUE(RunPlan(std::move(first)).succeeded);
  fleet_->Device(1).SetScript({.faults = {{Step::kLogin, Fault::Refuse(0x4001, 0)}}});
  Plan again = PlanFor(image.Path());
  again.devices = {again.devices[1]};
  ASSERT_FALSE(RunPlan(std::move(again)).succeeded);
  const std::size_t records = Records(history_).size();
  const int logins = Logins(0) + Logins(1) + Logins(2);

  for (const bool by_digest : {false, true}) {
    SCOPED_TRACE(by_digest ? "by its digest alone" : "the file");
    Plan plan = PlanFor(by_digest ? folder_.Path() / "not-here.bin" : image.Path());
    plan.dry_run = true;
    plan.skip_upgraded = true;
    if (by_digest) plan.dry_run_sha256 = net::FromHex(Sha(image.Path()));
    Listener listener;
    const JobResult result = RunPlan(std::move(plan), listener);
    EXPECT_TRUE(result.succeeded);
    ASSERT_EQ(listener.planned.size(), 3u);
    // Upgraded without a restart: left out, and said to be waiting for it.
    EXPECT_TRUE(listener.planned[0].skip);
    EXPECT_EQ(listener.planned[0].state, history::State::kAwaitingRestart);
    EXPECT_THAT(listener.planned[0].reason, HasSubstr(kAwaitingRestart));
    EXPECT_FALSE(listener.planned[1].skip);
    EXPECT_THAT(listener.planned[1].reason, HasSubstr("failed"));
    EXPECT_FALSE(listener.planned[2].skip);
    EXPECT_EQ(listener.planned[2].reason, "no attempt with this image in the history");
    EXPECT_EQ(Logins(0) + Logins(1) + Logins(2), logins);
    EXPECT_EQ(Records(history_).size(), records);
  }
}

// The window measured the file when it was chosen; another file copied over it before Start is
// measured again, and the batch sends, shows and leaves out by what is there now.
TEST_F(BatchJobTest, AFileChangedSinceItWasMeasuredIsMeasuredAgain) {
  StartFleet(std::vector<Script>(1));
  TempFile image(Pattern(100));
  const auto earlier = upgrade::InspectImage(image.Path());
  ASSERT_TRUE(earlier);
  ASSERT_TRUE(RunPlan(PlanFor(image.Path())).succeeded);  // upgraded with the old file
  const std::vector<std::uint8_t> now = Pattern(300);
  {
    std::ofstream out(image.Path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(now.data()), static_cast<std::streamsize>(now.size()));
  }
  Plan plan = PlanFor(image.Path());
  plan.measured = earlier;
  plan.skip_upgraded = true;
  Listener listener;
  ASSERT_TRUE(RunPlan(std::move(plan), listener).succeeded);
  ASSERT_TRUE(listener.started);
  EXPECT_EQ(net::ToHex(listener.started->image.sha256), Sha(image.Path()));
  EXPECT_EQ(listener.started->skipped, 0u);
  const std::vector<std::uint8_t> uploaded = fleet_->Device(0).Upload();  // both runs' bytes
  ASSERT_GE(uploaded.size(), now.size());
  EXPECT_TRUE(
      std::equal(now.begin(), now.end(), uploaded.end() - static_cast<std::ptrdiff_t>(now.size())));
}

// A single device hears from the tool at once: the digest is worked out beside the upload, and
// the record still names the image by it.
TEST_F(BatchJobTest, WithoutAnEarlyNeedTheDigestIsWorkedOutBesideTheUpload) {
  StartFleet(std::vector<Script>(1));
  TempFile image(Pattern(64 * protocol::UPGRADE_CHUNK_SIZE));
  Listener listener;
  const JobResult result = RunPlan(PlanFor(image.Path()), listener);
  ASSERT_TRUE(result.succeeded);
  ASSERT_TRUE(listener.started);
  EXPECT_FALSE(listener.started->digest_known);
  EXPECT_EQ(net::ToHex(result.report.image.sha256), Sha(image.Path()));
  const auto records = Records(history_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].sha256, Sha(image.Path()));
}

// However a single device's run ends, the report and the device's latest record name the image
// by its digest: taken from the upload when one went through whole, else read from the file at
// the end.
TEST_F(BatchJobTest, ASingleDevicesRecordNamesTheImageHoweverItsRunEnds) {
  Script login_refused;
  login_refused.faults[Step::kLogin] = Fault::Refuse(0x4001, 0);
  Script refused_half_way;
  refused_half_way.faults[Step::kUpgradeData] = Fault::Refuse(7, 20);
  struct Case {
    const char* what;
    Script script;
    upgrade::DeviceOutcome outcome;
  };
  const Case cases[] = {
      {"upgraded", {}, upgrade::DeviceOutcome::kUpgraded},
      {"refused at the login", login_refused, upgrade::DeviceOutcome::kFailed},
      {"refused half-way through the upload", refused_half_way, upgrade::DeviceOutcome::kFailed},
  };
  TempFile image(Pattern(40 * protocol::UPGRADE_CHUNK_SIZE));
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartFleet({c.script});
    Plan plan = PlanFor(image.Path());
    plan.history = folder_.Path() / ("history-" + std::to_string(++run) + ".sqlite3");
    const JobResult result = RunPlan(plan);
    ASSERT_EQ(result.report.records.size(), 1u);
    EXPECT_EQ(result.report.records[0].outcome, c.outcome);
    EXPECT_EQ(net::ToHex(result.report.image.sha256), Sha(image.Path()));
    const auto records = Records(*plan.history);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().sha256, Sha(image.Path()));  // the latest written
    EXPECT_EQ(records.front().outcome, upgrade::OutcomeName(c.outcome));
  }
}

// A single device's upload takes the image's digest from the bytes it reads, which are the
// image only when the file has not been written since the batch measured it: a file written
// during the upload is never applied, whether the write fell in a part already sent or in one
// still to come.
TEST_F(BatchJobTest, ASingleDeviceIsNeverToldToApplyAFileWrittenDuringItsUpload) {
  const std::vector<std::uint8_t> bytes = Pattern(64 * protocol::UPGRADE_CHUNK_SIZE);
  struct Case {
    const char* what;
    std::size_t at;
  };
  const Case cases[] = {{"a part already sent", 100}, {"a part still to come", bytes.size() - 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartFleet(std::vector<Script>(1));
    TempFile image(bytes);
    // Made well before the upgrade, as images are: the write below gives it a new time.
    std::filesystem::last_write_time(
        image.Path(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    Listener listener;
    bool written = false;
    listener.on_upload = [&](std::size_t, int percent) {
      if (percent < 50 || written) return;
      written = true;
      std::fstream file(image.Path(), std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(static_cast<std::streamoff>(c.at));
      file.put(static_cast<char>(bytes[c.at] ^ 0xFF));
    };
    const JobResult result = RunPlan(PlanFor(image.Path()), listener);
    ASSERT_TRUE(written);
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.report.records[0].outcome, upgrade::DeviceOutcome::kFailed);
    EXPECT_EQ(result.report.records[0].message, upgrade::kImageChangedFailed);
    EXPECT_EQ(StartCommands(0), 0);
    EXPECT_EQ(fleet_->Device(0).Upload().size(), bytes.size());  // it went through whole
  }
}

// A history that cannot be read for leaving devices out is said once, completely, whatever
// fails after it (the recorder cannot open it either).
TEST_F(BatchJobTest, AnUnusableHistoryIsSaidOnceAndCompletely) {
  StartFleet(std::vector<Script>(2));
  TempFile image(Pattern(100));
  const std::filesystem::path folder = folder_.Path() / "a-folder";
  std::filesystem::create_directory(folder);
  for (int run = 0; run < 5; ++run) {
    Plan plan = PlanFor(image.Path());
    plan.history = folder;
    plan.skip_upgraded = true;
    Listener listener;
    EXPECT_TRUE(RunPlan(std::move(plan), listener).succeeded);
    ASSERT_EQ(listener.warnings.size(), 1u);
    EXPECT_THAT(listener.warnings[0], HasSubstr("no device is skipped, every one is upgraded"));
  }
}

// Devices settled by an earlier batch are not run, and stand in the report as they were.
TEST_F(BatchJobTest, SettledDevicesStandInTheReportAndAreNotRun) {
  StartFleet(std::vector<Script>(3));
  TempFile image(Pattern(100));
  Plan plan = PlanFor(image.Path());
  upgrade::DeviceRecord earlier;
  earlier.outcome = upgrade::DeviceOutcome::kUpgraded;
  earlier.attempts = 2;
  plan.settled = {earlier, std::nullopt, earlier};
  Listener listener;
  const JobResult result = RunPlan(std::move(plan), listener);
  EXPECT_TRUE(result.succeeded);
  ASSERT_EQ(result.report.records.size(), 3u);
  EXPECT_EQ(result.report.records[0].attempts, 2);
  EXPECT_EQ(result.report.records[1].attempts, 1);
  EXPECT_EQ(Logins(0) + Logins(2), 0);
  EXPECT_EQ(Logins(1), 1);
  ASSERT_EQ(Records(history_).size(), 1u);
  EXPECT_EQ(Records(history_)[0].address, "127.0.0.2");
}

}  // namespace
}  // namespace job

namespace job {
namespace {

// --- Guarded rollouts ---------------------------------------------------------------------------

// Logins each device of the fleet has seen.
std::vector<int> LoginsOf(sim::Fleet& fleet) {
  std::vector<int> logins;
  for (std::size_t i = 0; i < fleet.Size(); ++i) {
    const auto codes = fleet.Device(i).Codes();
    logins.push_back(static_cast<int>(std::count(codes.begin(), codes.end(), protocol::CMD_LOGIN)));
  }
  return logins;
}

// Twenty devices, 30 % of them failing while they apply the image (spread evenly, as the
// simulator spreads them), with a limit of 10 %: with a canary of five the canary's own failure
// halts the batch, without one the limit does. Either way no device that was not already in
// work hears from the tool again, every one not started says why, and the same run again,
// leaving out what runs the image, contacts exactly what is left. Twenty devices show it
// whatever the timing: the limit is two (a share of the fleet, not the floor of one), and with
// four at a time the second failure ends while a third of the fleet is still waiting to start.
TEST_F(BatchJobTest, TooManyFailuresHaltTheBatchAndNothingStartsAfter) {
  struct Case {
    int canary;
    std::string reason;
  };
  const Case cases[] = {{5, "halted: canary 127.0.0.4:PORT failed"},
                        {0, "halted: 2 of 20 failed, limit 2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.canary);
    std::vector<Script> scripts(20);
    for (std::size_t n = 1; n <= scripts.size(); ++n) {
      if (n * 30 / 100 > (n - 1) * 30 / 100) scripts[n - 1].progress = sim::Reports({0, 50, 101});
    }
    StartFleet(std::move(scripts));
    std::filesystem::remove(history_);
    TempFile image(Pattern(100));
    Plan plan = PlanFor(image.Path());
    plan.options.parallel = 4;
    plan.options.canary = c.canary;
    plan.options.halt_at = upgrade::ParseHaltAt("10%");
    plan.report = PathText(folder_.Path() / "report.json");
    struct Halts : Listener {
      void Halted(const upgrade::Halt& halt) override { reasons.push_back(HaltReason(halt)); }
      std::vector<std::string> reasons;
    } halting;
    const JobResult result = RunPlan(std::move(plan), halting);
    EXPECT_FALSE(result.succeeded);
    std::string reason = c.reason;
    if (const auto at = reason.find("PORT"); at != std::string::npos)
      reason.replace(at, 4, fleet_->PortText());
    EXPECT_EQ(result.report.Halted(), reason);
    EXPECT_EQ(halting.reasons, std::vector<std::string>{reason});
    const upgrade::FleetCounts counts = result.report.Counts();
    EXPECT_GT(counts.not_started, 0);
    EXPECT_EQ(counts.unknown + counts.interrupted, 0);  // what was in work finished
    const std::vector<int> logins = LoginsOf(*fleet_);
    for (std::size_t i = 0; i < logins.size(); ++i) {
      const upgrade::DeviceRecord& record = result.report.records[i];
      if (record.outcome != upgrade::DeviceOutcome::kNotStarted) continue;
      EXPECT_EQ(logins[i], 0) << i;
      EXPECT_EQ(record.detail, reason);
    }
    const auto report = nlohmann::json::parse(std::ifstream(folder_.Path() / "report.json"));
    EXPECT_EQ(report["halted"], reason);
    // Only the devices contacted are in the history.
    EXPECT_EQ(Records(history_).size(), static_cast<std::size_t>(20 - counts.not_started));

    Plan again = PlanFor(image.Path());
    again.skip_upgraded = true;
    again.options.parallel = 8;
    Listener listener_again;
    RunPlan(std::move(again), listener_again);
    ASSERT_TRUE(listener_again.started);
    EXPECT_EQ(static_cast<int>(listener_again.started->skipped), counts.upgraded);
    const std::vector<int> after = LoginsOf(*fleet_);
    for (std::size_t i = 0; i < after.size(); ++i) {
      const bool left = result.report.records[i].outcome != upgrade::DeviceOutcome::kUpgraded;
      EXPECT_EQ(after[i] - logins[i], left ? 1 : 0) << i;
    }
  }
}

// The canary: a failure in it starts nobody else; a good one asks whether to go on, and a no
// halts there too.
TEST_F(BatchJobTest, TheCanaryGoesFirstAndDecides) {
  struct Asking : Listener {
    bool ContinueAfterCanary(std::size_t remaining) override {
      asked.push_back(remaining);
      return answer;
    }
    std::vector<std::size_t> asked;
    bool answer = true;
  };
  struct Case {
    const char* what;
    int failing;  // the device (1-based) that fails; 0 for none
    bool answer;
    std::string halted;
    std::vector<int> logins;
  };
  const Case cases[] = {
      {"a good canary, and go on", 0, true, "", {1, 1, 1, 1, 1}},
      {"a good canary, and stop",
       0,
       false,
       "halted: not continued after the canary",
       {1, 1, 0, 0, 0}},
      {"a canary that fails", 2, true, "", {1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Script> scripts(5);
    if (c.failing > 0) scripts[c.failing - 1].faults[Step::kUpgradeData] = Fault::Refuse(0x4001, 0);
    StartFleet(std::move(scripts));
    TempFile image(Pattern(100));
    Plan plan = PlanFor(image.Path());
    plan.history.reset();
    plan.options.parallel = 5;
    plan.options.canary = 2;
    Asking listener;
    listener.answer = c.answer;
    const JobResult result = RunPlan(std::move(plan), listener);
    const std::string halted = c.failing > 0 ? "halted: canary " + sim::Fleet::AddressText(1) +
                                                   ":" + fleet_->PortText() + " failed"
                                             : c.halted;
    EXPECT_EQ(result.report.Halted(), halted);
    EXPECT_EQ(LoginsOf(*fleet_), c.logins);
    EXPECT_EQ(listener.asked,
              c.failing > 0 ? std::vector<std::size_t>{} : std::vector<std::size_t>{3});
  }
}

// A maintenance window that opens in a moment: nothing connects before it. One that closes in
// the middle of the batch: the device in work finishes, nothing starts after it.
TEST_F(BatchJobTest, DevicesStartOnlyInsideTheMaintenanceWindow) {
  Script slow;
  slow.progress_interval = std::chrono::milliseconds(400);
  StartFleet(std::vector<Script>(3, slow));
  TempFile image(Pattern(100));
  const auto now = std::chrono::system_clock::now();
  const auto clock = [](std::chrono::system_clock::time_point time) {
    return upgrade::LocalIsoTime(time).substr(11, 8);
  };

  struct Timing : Listener {
    void Waiting(std::chrono::system_clock::time_point time) override { until = time; }
    void DeviceStarted(std::size_t, int) override {
      if (!first) first = std::chrono::system_clock::now();
    }
    std::optional<std::chrono::system_clock::time_point> until;
    std::optional<std::chrono::system_clock::time_point> first;
  };
  {
    std::string error;
    Plan plan = PlanFor(image.Path());
    plan.history.reset();
    plan.devices.resize(1);
    plan.options.window = upgrade::ParseWindow(
        clock(now + std::chrono::seconds(3)) + "-" + clock(now + std::chrono::hours(1)), error);
    ASSERT_TRUE(plan.options.window) << error;
    Timing timing;
    ASSERT_TRUE(RunPlan(std::move(plan), timing).succeeded);
    ASSERT_TRUE(timing.until);
    ASSERT_TRUE(timing.first);
    EXPECT_GE(*timing.first, *timing.until);
    EXPECT_GE(*timing.first, now + std::chrono::seconds(2));
  }
  {
    std::string error;
    Plan plan = PlanFor(image.Path());
    plan.history.reset();
    plan.options.parallel = 1;
    const auto closes = std::chrono::system_clock::now() + std::chrono::seconds(2);
    plan.options.window =
        upgrade::ParseWindow(clock(closes - std::chrono::hours(1)) + "-" + clock(closes), error);
    ASSERT_TRUE(plan.options.window) << error;
    const JobResult result = RunPlan(std::move(plan));
    EXPECT_EQ(result.report.Halted(),
              "outside the maintenance window " + upgrade::WindowText(*plan.options.window));
    EXPECT_EQ(result.report.records[0].outcome, upgrade::DeviceOutcome::kUpgraded);
    EXPECT_EQ(result.report.records.back().outcome, upgrade::DeviceOutcome::kNotStarted);
    EXPECT_EQ(LoginsOf(*fleet_).back(), 0);
  }
}

TEST(Rollout, HaltLimitsWindowsAndRates) {
  const struct {
    const char* text;
    std::optional<int> limit_of_20;
  } halts[] = {{"3", 3},     {"10%", 2}, {"1%", 1},   {"100%", 20}, {"0", {}},
               {"101%", {}}, {"x", {}},  {"3.5", {}}, {"", {}}};
  for (const auto& h : halts) {
    const auto parsed = upgrade::ParseHaltAt(h.text);
    EXPECT_EQ(parsed.has_value(), h.limit_of_20.has_value()) << h.text;
    if (parsed) {
      EXPECT_EQ(upgrade::HaltLimit(*parsed, 20), *h.limit_of_20) << h.text;
    }
  }
  const struct {
    const char* text;
    bool good;
    const char* shown;
  } windows[] = {{"22:00-05:00", true, "22:00-05:00"},
                 {"09:00:30-17:00", true, "09:00:30-17:00"},
                 {"24:00-05:00", false, ""},
                 {"22:00-22:00", false, ""},
                 {"22:00", false, ""},
                 {"2200-0500", false, ""},
                 {"22:00-05:-5", false, ""},
                 {"22:00--1:00", false, ""}};
  for (const auto& w : windows) {
    std::string error;
    const auto parsed = upgrade::ParseWindow(w.text, error);
    EXPECT_EQ(parsed.has_value(), w.good) << w.text;
    if (parsed) {
      EXPECT_EQ(upgrade::WindowText(*parsed), w.shown);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  const struct {
    const char* text;
    std::int64_t bits;
  } rates[] = {{"40M", 40'000'000},
               {"400M", 400'000'000},
               {"1G", 1'000'000'000},
               {"500k", 500'000},
               {"2.5M", 2'500'000},
               {"64000", 64'000},
               {"0", 0},
               {"-1M", 0},
               {"1X", 0}};
  for (const auto& r : rates) {
    const auto parsed = upgrade::ParseRate(r.text);
    EXPECT_EQ(parsed.value_or(0), r.bits) << r.text;
  }
  EXPECT_EQ(upgrade::BitRateText(40'000'000), "40 Mbit/s");
}

// The budget gives each chunk a slot of its own: however many ask at once, the slots follow each
// other at the rate, never together.
TEST(Rollout, TheBudgetNeverLetsChunksThroughFasterThanItsRate) {
  upgrade::RateBudget budget(8 * 100'000);  // 100,000 bytes a second
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> takers;
  for (int i = 0; i < 4; ++i) {
    takers.emplace_back([&] {
      for (int chunk = 0; chunk < 5; ++chunk) EXPECT_TRUE(budget.Take(10'000, nullptr));
    });
  }
  for (std::thread& taker : takers) taker.join();
  // Twenty chunks of 10,000 bytes: the last slot begins 1.9 s after the first.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  upgrade::StopSource stop;
  stop.RequestStop();
  EXPECT_FALSE(budget.Take(10'000'000, &stop));
}

// A rate is a batch's budget only when it sends one chunk within the gap a device allows; below
// that it feeds one upload, above it as many whole chunks as fit in the gap.
TEST(Rollout, ARateFeedsTheUploadsThatGetAChunkWithinTheGap) {
  using std::chrono::milliseconds;
  const std::int64_t least = upgrade::LeastRate(upgrade::kMaxChunkGap);
  EXPECT_EQ(least, 52'448);  // 32 KiB and a header in 5 s
  EXPECT_EQ(upgrade::RateProblem(least), "");
  EXPECT_THAT(upgrade::RateProblem(least - 1), HasSubstr("the least rate is 52.448 kbit/s"));
  EXPECT_THAT(upgrade::RateProblem(1), HasSubstr("1 bit/s"));
  const struct {
    std::int64_t bits;
    int fed;
  } rates[] = {
      {1, 1},         {100'000, 1},  // 2.6 s a chunk: two would wait 5.2 s
      {least * 2, 2}, {least * 2 - 1, 1}, {400'000'000, 256}, {1'000'000'000'000'000, 256}};
  for (const auto& r : rates) {
    EXPECT_EQ(upgrade::UploadsFed(r.bits, upgrade::kMaxChunkGap), r.fed) << r.bits;
  }
  EXPECT_EQ(upgrade::UploadsFed(upgrade::LeastRate(milliseconds(100)), milliseconds(300)), 3);
}

#ifndef _WIN32
// In this zone the clock jumps from 02:00 to 03:00 on the last Sunday of March and goes back
// from 03:00 to 02:00 on the last Sunday of October. A window opens at the first moment the
// local clock reads inside it, wherever the change falls.
TEST(Rollout, AWindowOpensAsTheLocalClockEntersItAcrossADaylightSavingChange) {
  using namespace std::chrono;
  const testing_support::TimeZone zone("XST-1XDT,M3.5.0/2,M10.5.0/3");
  const auto utc = [](sys_days day, int h, int m) {
    return sys_seconds{day} + hours(h) + minutes(m);
  };
  const sys_days spring = 2026y / March / 29;
  const sys_days autumn = 2026y / October / 25;
  const sys_seconds before_spring = utc(spring, 0, 50);             // 01:50 standard time
  const sys_seconds before_autumn = utc(autumn - days(1), 23, 50);  // 01:50 summer time
  const struct {
    const char* why;
    const char* window;
    sys_seconds now;
    sys_seconds opening;
  } cases[] = {
      {"after the jump", "03:00-03:30", before_spring, utc(spring, 1, 0)},
      {"begins in the skipped hour", "02:30-03:30", before_spring, utc(spring, 1, 0)},
      {"wholly in the skipped hour", "02:15-02:45", before_spring, utc(spring + days(1), 0, 15)},
      {"an hour after the jump", "04:00-05:00", before_spring, utc(spring, 2, 0)},
      {"before the jump", "01:55-02:05", before_spring, utc(spring, 0, 55)},
      {"after the hour repeated", "03:00-03:30", before_autumn, utc(autumn, 2, 0)},
      {"in the hour repeated, its first time", "02:30-02:45", before_autumn, utc(autumn, 0, 30)},
      {"across midnight, after the jump", "03:00-01:00", before_spring, utc(spring, 1, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.why) + " " + c.window);
    std::string error;
    const auto window = upgrade::ParseWindow(c.window, error);
    ASSERT_TRUE(window) << error;
    EXPECT_FALSE(upgrade::Inside(*window, c.now));
    EXPECT_EQ(upgrade::NextOpening(*window, c.now), c.opening)
        << upgrade::LocalIsoTime(upgrade::NextOpening(*window, c.now));
    EXPECT_TRUE(upgrade::Inside(*window, c.opening));
    EXPECT_FALSE(upgrade::Inside(*window, c.opening - seconds(1)));
  }
}
#endif  // _WIN32

}  // namespace
}  // namespace job

namespace job {
namespace {

// --- After the upgrade: restart and return -------------------------------------------------------

// A device that went away and whose port then takes connections but never answers a login:
// the watch still ends by its own limit, not by the reply limit of a login (30 s here), and it
// says what was seen there, which is not a device that stayed away.
TEST_F(BatchJobTest, AReturnWatchEndsByItsLimitWhateverAnswersThePort) {
  Script restarting;
  restarting.restart_away = std::chrono::milliseconds(300);
  // The upgrade's login and the restart's come first; the watch's is never answered.
  restarting.faults[Step::kLogin] = Fault::Silent(3);
  StartFleet({restarting});
  TempFile image(Pattern(100));
  Plan plan = PlanFor(image.Path());
  plan.options.reboot = true;
  plan.options.limits.reply = std::chrono::seconds(30);
  plan.options.verify_return = std::chrono::seconds(2);
  const auto started = std::chrono::steady_clock::now();
  const JobResult result = RunPlan(std::move(plan));
  // A behaviour check with room to spare, not a benchmark.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const upgrade::DeviceRecord& record = result.report.records[0];
  EXPECT_EQ(record.outcome, upgrade::DeviceOutcome::kFailed);
  EXPECT_EQ(record.message, upgrade::kNotReturned);
  EXPECT_THAT(record.detail, HasSubstr("answers again since the restart command but does not log "
                                       "in (no answer within"));
  EXPECT_THAT(record.detail, Not(HasSubstr("gone")));
  EXPECT_EQ(record.returned, false);
}

// Ten devices restarted after their upgrade, each away for a moment; one never comes back, one
// never goes away. Eight are upgraded and back, the two fail with their own messages and are
// never sent the image again; the one that stayed saw only connects after its restart command,
// never a login. The next run that leaves out what runs the image contacts exactly those two.
TEST_F(BatchJobTest, ARestartIsWatchedUntilTheDeviceIsBack) {
  // Away for a second, watched for four: the return is seen within a probe (half a second) of
  // the device's coming back, with room to spare on a loaded machine, and the watch of the one
  // that never comes back, which the batch waits out, is no longer than that needs.
  constexpr auto kAway = std::chrono::milliseconds(1000);
  Script restarting;
  restarting.restart_away = kAway;
  std::vector<Script> scripts(10, restarting);
  scripts[3].restart = sim::Restart::kAwayForGood;
  scripts[6].restart = sim::Restart::kStays;
  StartFleet(std::move(scripts));
  // Shared with the simulator's threads, which may still be handing over an event when this
  // test's own locals are gone.
  struct Seen {
    std::mutex mutex;
    std::vector<std::vector<sim::Event>> events = std::vector<std::vector<sim::Event>>(10);
  };
  const auto seen_by = std::make_shared<Seen>();
  fleet_->OnEvent([seen_by](std::size_t device, const sim::Event& event) {
    std::lock_guard lock(seen_by->mutex);
    seen_by->events[device].push_back(event);
  });
  TempFile image(Pattern(100));
  Plan plan = PlanFor(image.Path());
  plan.options.parallel = 10;
  plan.options.reboot = true;
  plan.options.verify_return = std::chrono::seconds(4);
  struct Backs : Listener {
    void Returned(std::size_t device, double seconds) override {
      std::lock_guard lock(mutex);
      back[device] = seconds;
    }
    std::map<std::size_t, double> back;
  } listener;
  const JobResult result = RunPlan(std::move(plan), listener);
  EXPECT_FALSE(result.succeeded);
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const upgrade::DeviceRecord& record = result.report.records[i];
    EXPECT_EQ(record.attempts, 1);
    if (i == 3 || i == 6) {
      EXPECT_EQ(record.outcome, upgrade::DeviceOutcome::kFailed);
      EXPECT_EQ(record.message, i == 3 ? upgrade::kNotReturned : upgrade::kNotRestarted);
      EXPECT_THAT(record.detail, HasSubstr(sim::Fleet::AddressText(i) + ":" + fleet_->PortText()));
      EXPECT_EQ(record.returned, false);
      continue;
    }
    EXPECT_EQ(record.outcome, upgrade::DeviceOutcome::kUpgraded);
    EXPECT_EQ(record.returned, true);
    EXPECT_GE(record.return_seconds, std::chrono::duration<double>(kAway).count());
    EXPECT_EQ(listener.back.count(i), 1u);
  }
  {
    // After the restart command, the one that stayed saw connections open and close, no login.
    std::lock_guard lock(seen_by->mutex);
    const auto& seen = seen_by->events[6];
    const auto reboot = std::find_if(seen.begin(), seen.end(), [](const sim::Event& event) {
      return event.kind == sim::Event::Kind::kMessage && event.header.Code == protocol::CMD_REBOOT;
    });
    ASSERT_NE(reboot, seen.end());
    EXPECT_TRUE(std::none_of(reboot + 1, seen.end(), [](const sim::Event& event) {
      return event.kind == sim::Event::Kind::kMessage;
    }));
    EXPECT_GT(std::count_if(
                  reboot + 1, seen.end(),
                  [](const sim::Event& event) { return event.kind == sim::Event::Kind::kOpened; }),
              1);
  }
  const auto records = Records(history_);
  ASSERT_EQ(records.size(), 10u);
  for (const history::Record& record : records) {
    const bool back = record.address != "127.0.0.4" && record.address != "127.0.0.7";
    EXPECT_EQ(record.returned, back) << record.address;
    // How long it took to come back: nothing for a device that did not.
    EXPECT_EQ(record.return_seconds.has_value(), back) << record.address;
  }
  const auto report = nlohmann::json::parse(upgrade::ReportJson(result.report));
  for (std::size_t i = 0; i < 10; ++i) {
    const auto& device = report["devices"][i];
    EXPECT_EQ(device["return_seconds"].is_null(), i == 3 || i == 6) << i;
  }

  // Again, leaving out what runs the image: only the two are contacted (the one gone for good
  // refuses the connection).
  Plan again = PlanFor(image.Path());
  again.skip_upgraded = true;
  again.options.parallel = 10;
  const JobResult rest = RunPlan(std::move(again));
  for (std::size_t i = 0; i < 10; ++i) {
    const bool left = i == 3 || i == 6;
    const upgrade::DeviceOutcome expected = i == 3   ? upgrade::DeviceOutcome::kFailed
                                            : i == 6 ? upgrade::DeviceOutcome::kUpgraded
                                                     : upgrade::DeviceOutcome::kSkipped;
    EXPECT_EQ(rest.report.records[i].outcome, expected) << i;
    EXPECT_EQ(rest.report.records[i].attempts, left ? 1 : 0) << i;
  }
}

// A batch without a restart says how many still run their old software, and restarting them
// later (a restart alone, from the history) records each as restarted, with its image.
TEST_F(BatchJobTest, DevicesNotRestartedAreCountedAndCanBeRestartedLater) {
  Script restarting;
  restarting.restart_away = std::chrono::milliseconds(300);
  StartFleet(std::vector<Script>(3, restarting));
  TempFile image(Pattern(100));
  const JobResult upgraded = RunPlan(PlanFor(image.Path()));
  ASSERT_TRUE(upgraded.succeeded);
  EXPECT_EQ(upgraded.report.Counts().not_restarted, 3);

  Plan later;
  later.devices = PlanFor(image.Path()).devices;
  later.options.limits = kTestLimits;
  later.options.restart_only = true;
  later.options.verify_return = std::chrono::seconds(10);
  later.history = history_;
  later.frontend = "cli";
  const JobResult restarted = RunPlan(std::move(later));
  ASSERT_TRUE(restarted.succeeded);
  EXPECT_EQ(restarted.report.Counts().restarted, 3);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto codes = fleet_->Device(i).Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), protocol::CMD_REBOOT), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), protocol::CMD_UPGRADE_DATA), 1);
  }
  std::string error;
  const auto store = history::Store::OpenReadOnly(history_, error);
  ASSERT_TRUE(store) << error;
  const auto latest = store->Latest({{"127.0.0.1", fleet_->Port(), "ipc"}}, error);
  ASSERT_TRUE(latest && (*latest)[0]) << error;
  EXPECT_EQ((*latest)[0]->outcome, "restarted");
  EXPECT_EQ((*latest)[0]->returned, true);
  EXPECT_EQ((*latest)[0]->sha256, Sha(image.Path()));
  const auto states =
      history::StatesOf(*store, {{"127.0.0.1", fleet_->Port(), "ipc"}}, Sha(image.Path()), error);
  ASSERT_TRUE(states) << error;
  EXPECT_EQ((*states)[0].state, history::State::kRunning);
}

// A restart completes an upgrade that reached the device, and nothing else: restarting a device
// whose upload failed does not make it run the image, and one whose restart was refused is left
// out as upgraded but named as still waiting for its restart.
TEST_F(BatchJobTest, ARestartNeverMakesAFailedUpgradeRunAndARefusedOneWaitsForIt) {
  Script restarting;
  restarting.restart_away = std::chrono::milliseconds(300);
  std::vector<Script> scripts(3, restarting);
  scripts[0].faults = {{Step::kUpgradeData, Fault::CloseAfter(0, 0)}};
  scripts[1].faults = {{Step::kReboot, Fault::Refuse(0x4001)}};
  StartFleet(std::move(scripts));
  TempFile image(Pattern(100));
  Plan plan = PlanFor(image.Path());
  plan.options.reboot = true;
  plan.options.verify_return = std::chrono::seconds(10);
  const JobResult upgraded = RunPlan(std::move(plan));
  ASSERT_EQ(upgraded.report.records[0].outcome, upgrade::DeviceOutcome::kFailed);
  ASSERT_EQ(upgraded.report.records[1].outcome, upgrade::DeviceOutcome::kUpgraded);
  ASSERT_FALSE(upgraded.report.records[1].restarted);
  ASSERT_EQ(upgraded.report.records[2].returned, true);

  // The technician restarts the failed device, as `restart --devices` of a whole list would.
  Plan restart;
  restart.devices = {PlanFor(image.Path()).devices[0]};
  restart.options.limits = kTestLimits;
  restart.options.restart_only = true;
  restart.options.verify_return = std::chrono::seconds(10);
  restart.history = history_;
  restart.frontend = "cli";
  ASSERT_TRUE(RunPlan(std::move(restart)).succeeded);

  Plan again = PlanFor(image.Path());
  again.skip_upgraded = true;
  again.dry_run = true;
  Listener listener;
  ASSERT_TRUE(RunPlan(std::move(again), listener).succeeded);
  ASSERT_EQ(listener.planned.size(), 3u);
  EXPECT_FALSE(listener.planned[0].skip);
  EXPECT_EQ(listener.planned[0].state, history::State::kFailed);
  EXPECT_TRUE(listener.planned[1].skip);
  EXPECT_EQ(listener.planned[1].state, history::State::kAwaitingRestart);
  EXPECT_TRUE(listener.planned[2].skip);
  EXPECT_EQ(listener.planned[2].state, history::State::kRunning);
  EXPECT_EQ(listener.planned[2].reason, kAlreadyUpgraded);
  ASSERT_TRUE(listener.started);
  EXPECT_EQ(listener.started->awaiting_restart, std::vector<std::size_t>{1});
}

}  // namespace
}  // namespace job
