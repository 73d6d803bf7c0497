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

#include "history/history.h"
#include "net/sha256.h"
#include "net/utf8_text.h"
#include "sim/fleet.h"
#include "tests/sim_fixture.h"
#include "tests/temp_file.h"

namespace job {
namespace {

using sim::Fault;
using sim::Script;
using sim::Step;
using ::testing::HasSubstr;
using testing_support::kTestLimits;
using testing_support::Pattern;
using testing_support::TempFile;

std::string Utf8(const std::filesystem::path& path) { return net::PathToUtf8(path); }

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

class BatchJobTest : public ::testing::Test {
 protected:
  void StartFleet(std::vector<Script> scripts) {
    fleet_ = std::make_unique<sim::Fleet>(std::move(scripts));
    ASSERT_TRUE(fleet_->Listening());
  }

  Plan PlanFor(const std::filesystem::path& image, std::uint32_t target = protocol::TARGET_IPC) {
    Plan plan;
    for (std::size_t i = 0; i < fleet_->Size(); ++i) {
      plan.devices.push_back(
          {sim::Fleet::AddressText(i), fleet_->PortText(), "admin", "tovel", target});
    }
    plan.image = Utf8(image);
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

  TempFile folder_{{}, "unused"};
  std::filesystem::path history_ = folder_.Folder() / "history.sqlite3";
  std::unique_ptr<sim::Fleet> fleet_;
};

TEST(CheckPlan, WhatStopsAPlanBeforeAnyDeviceIsContacted) {
  TempFile image(Pattern(10));
  TempFile list({'a'}, "devices.csv");
  const std::filesystem::path history = image.Folder() / "history.sqlite3";
  std::ofstream(history) << "";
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
      {"report is a folder", [&](Plan& p) { p.report = Utf8(image.Folder()); }, Kind::kReport,
       Utf8(image.Folder()) + " is a folder"},
      {"report is the image, by another name", [&](Plan& p) { p.report = Utf8(other_name); },
       Kind::kReport, Utf8(other_name) + " is the upgrade image itself"},
      {"report is the device list",
       [&](Plan& p) {
         p.inputs.push_back({"device list", list.Path()});
         p.report = Utf8(list.Path());
       },
       Kind::kReport, Utf8(list.Path()) + " is the device list itself"},
      {"report is the history", [&](Plan& p) { p.report = Utf8(history); }, Kind::kReport,
       Utf8(history) + " is the upgrade history itself"},
      {"report in no folder", [&](Plan& p) { p.report = Utf8(image.Folder() / "no" / "r.json"); },
       Kind::kReport, "cannot write " + Utf8(image.Folder() / "no" / "r.json")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plan plan;
    plan.devices = {{"127.0.0.1", "6258", "admin", "tovel", protocol::TARGET_IPC}};
    plan.image = Utf8(image.Path());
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
  auto look = [&] {
    const auto records = Records(history_);
    std::lock_guard lock(mutex);
    seen.push_back(records.size() == 1 ? records[0].outcome : std::to_string(records.size()));
  };
  std::atomic<bool> looked_uploading{false};
  std::atomic<bool> looked_applying{false};
  listener.on_upload = [&](std::size_t, int percent) {
    if (percent >= 50 && !looked_uploading.exchange(true)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the recorder's turn
      look();
    }
  };
  listener.on_upgrade = [&](std::size_t, int percent) {
    if (percent > 0 && !looked_applying.exchange(true)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      look();
    }
  };
  const JobResult result = RunPlan(PlanFor(image.Path()), listener);
  ASSERT_TRUE(result.succeeded);
  look();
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
  plan.report = Utf8(folder_.Folder() / "report.json");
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
  again.devices.erase(again.devices.begin());
  ASSERT_FALSE(RunPlan(std::move(again)).succeeded);
  const std::size_t records = Records(history_).size();
  const int logins = Logins(0) + Logins(1) + Logins(2);

  for (const bool by_digest : {false, true}) {
    SCOPED_TRACE(by_digest ? "by its digest alone" : "the file");
    Plan plan = PlanFor(by_digest ? folder_.Folder() / "not-here.bin" : image.Path());
    plan.dry_run = true;
    plan.skip_upgraded = true;
    if (by_digest) plan.dry_run_sha256 = net::FromHex(Sha(image.Path()));
    Listener listener;
    const JobResult result = RunPlan(std::move(plan), listener);
    EXPECT_TRUE(result.succeeded);
    ASSERT_EQ(listener.planned.size(), 3u);
    EXPECT_TRUE(listener.planned[0].skip);
    EXPECT_EQ(listener.planned[0].reason, "already upgraded with this image");
    EXPECT_FALSE(listener.planned[1].skip);
    EXPECT_THAT(listener.planned[1].reason, HasSubstr("failed"));
    EXPECT_FALSE(listener.planned[2].skip);
    EXPECT_EQ(listener.planned[2].reason, "no record of it in the history");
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
    plan.history = folder_.Folder() / ("history-" + std::to_string(++run) + ".sqlite3");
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
  const std::filesystem::path folder = folder_.Folder() / "a-folder";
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
