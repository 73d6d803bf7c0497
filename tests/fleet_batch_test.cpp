#include "upgrade/fleet_batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "sim/fleet.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/time_zone.h"
#include "tests/support/waits.h"
#include "upgrade/atomic_file.h"
#include "upgrade/csv.h"
#include "upgrade/fleet_progress.h"
#include "upgrade/fleet_report.h"
#include "upgrade/text_formats.h"

namespace upgrade {
namespace {

using protocol::CMD_UPGRADE_DATA;
using protocol::CMD_UPGRADE_SIZE;
using protocol::CMD_UPGRADE_START;
using sim::Fault;
using sim::Script;
using sim::Step;
using ::testing::HasSubstr;
using testing_support::FleetDevices;
using testing_support::kTestLimits;
using testing_support::Pattern;
using testing_support::TempFile;

constexpr std::uint32_t kRefused = 0x4001;

int Count(const std::vector<std::uint32_t>& codes, std::uint32_t code) {
  return static_cast<int>(std::count(codes.begin(), codes.end(), code));
}

// Hands every batch event to the test's functions, if it set any.
struct Hooks : FleetEvents {
  void DeviceStarted(std::size_t device, int) override {
    if (on_started) on_started(device);
  }
  void UpgradeProgress(std::size_t device, int percent) override {
    if (on_upgrade) on_upgrade(device, percent);
  }
  void DeviceFinished(std::size_t device, const DeviceRecord& record) override {
    if (on_finished) on_finished(device, record);
  }
  void RunFailed(std::size_t device, const RunFailure& failure) override {
    if (on_failed) on_failed(device, failure);
  }
  std::function<void(std::size_t)> on_started;
  std::function<void(std::size_t, int)> on_upgrade;
  std::function<void(std::size_t, const DeviceRecord&)> on_finished;
  std::function<void(std::size_t, const RunFailure&)> on_failed;
};

// A fleet of simulated devices at one port and a batch over all of them.
class FleetBatchTest : public testing_support::FleetTest {
 protected:
  void Start(std::vector<Script> scripts) { StartFleet(std::move(scripts)); }

  std::vector<FleetDevice> Devices() const { return FleetDevices(*fleet_); }

  FleetReport RunBatch(const std::filesystem::path& image, FleetOptions options,
                       FleetEvents* events = nullptr) {
    const auto info = InspectImage(image);
    EXPECT_TRUE(info.has_value());
    FleetBatch batch(Devices(), *info, options, events);
    batch.Run();
    return batch.Report();
  }

  static FleetOptions Options(int parallel, int retries = 0) {
    FleetOptions options;
    options.parallel = parallel;
    options.retries = retries;
    options.back_off = std::chrono::milliseconds(1);
    options.limits = kTestLimits;
    return options;
  }
};

TEST_F(FleetBatchTest, DevicesFailingAtDifferentStepsLeaveTheOthersUpgraded) {
  std::vector<Script> scripts(6);
  scripts[1].faults[Step::kLogin] = Fault::Refuse(kRefused, 0);
  scripts[2].faults[Step::kUpgradeData] = Fault::Refuse(kRefused, 0);
  scripts[3].progress = sim::Reports({0, 50, 101});
  scripts[4].faults[Step::kUpgradeStart] = Fault::CloseAfter(0, 0);
  Start(std::move(scripts));
  const auto bytes = Pattern(3 * protocol::UPGRADE_CHUNK_SIZE + 17);
  TempFile image(bytes);

  const FleetReport report = RunBatch(image.Path(), Options(3));

  struct Expected {
    DeviceOutcome outcome;
    std::string_view message;
  };
  const Expected expected[] = {
      {DeviceOutcome::kUpgraded, ""},
      {DeviceOutcome::kFailed, kLoginFailed},
      {DeviceOutcome::kFailed, kSendFileFailed},
      {DeviceOutcome::kFailed, kUpgradeFailed},
      {DeviceOutcome::kFailed, kStartFailed},
      {DeviceOutcome::kUpgraded, ""},
  };
  ASSERT_EQ(report.records.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(report.records[i].outcome, expected[i].outcome);
    EXPECT_EQ(report.records[i].message, expected[i].message);
    EXPECT_EQ(report.records[i].attempts, 1);
  }
  EXPECT_EQ(fleet_->Device(0).Upload(), bytes);
  EXPECT_EQ(fleet_->Device(5).Upload(), bytes);
  const FleetCounts counts = report.Counts();
  EXPECT_EQ(counts.upgraded, 2);
  EXPECT_EQ(counts.failed, 4);
  EXPECT_EQ(report.image.size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_GT(report.records[0].upload_seconds, 0);
  EXPECT_GE(report.records[0].total_seconds, report.records[0].upload_seconds);
  EXPECT_FALSE(report.interrupted);
}

TEST_F(FleetBatchTest, OnlyFailuresBeforeTheDeviceTookTheStartCommandAreRetried) {
  std::vector<Script> scripts(6);
  scripts[0].faults[Step::kLogin] = Fault::CloseAfter(0, 1);            // once, then fine
  scripts[1].faults[Step::kLogin] = Fault::Refuse(kRefused, 1);         // a wrong password?
  scripts[2].faults[Step::kUpgradeData] = Fault::CloseAfter(5, 2);      // second chunk, once
  scripts[3].faults[Step::kUpgradeStart] = Fault::Refuse(kRefused, 1);  // refused: not taken
  scripts[4].progress = sim::Reports({0, 30, 101});                     // flashing went wrong
  scripts[5].faults[Step::kUpgradeStart] = Fault::CloseAfter(0, 1);     // taken? nobody knows
  Start(std::move(scripts));
  TempFile image(Pattern(2 * protocol::UPGRADE_CHUNK_SIZE));

  const FleetReport report = RunBatch(image.Path(), Options(6, 2));

  struct Expected {
    DeviceOutcome outcome;
    int attempts;
    int size_notices;  // uploads begun
    int starts;
  };
  const Expected expected[] = {
      // A login the device refused is never tried again: it could lock the account.
      {DeviceOutcome::kUpgraded, 2, 1, 1}, {DeviceOutcome::kFailed, 1, 0, 0},
      {DeviceOutcome::kUpgraded, 2, 2, 1}, {DeviceOutcome::kUpgraded, 2, 2, 2},
      {DeviceOutcome::kFailed, 1, 1, 1},   {DeviceOutcome::kFailed, 1, 1, 1},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(report.records[i].outcome, expected[i].outcome);
    EXPECT_EQ(report.records[i].attempts, expected[i].attempts);
    const auto codes = fleet_->Device(i).Codes();
    EXPECT_EQ(Count(codes, CMD_UPGRADE_SIZE), expected[i].size_notices);
    EXPECT_EQ(Count(codes, CMD_UPGRADE_START), expected[i].starts);
  }
  EXPECT_EQ(report.records[1].message, kLoginFailed);
  EXPECT_EQ(report.records[4].message, kUpgradeFailed);
}

TEST_F(FleetBatchTest, NoMoreDevicesAreInWorkAtOnceThanAllowed) {
  for (const int parallel : {1, 4}) {
    SCOPED_TRACE(parallel);
    Script slow;
    slow.progress_interval = std::chrono::milliseconds(20);
    // More devices than may be in work at once, in rounds: four show one at a time, ten
    // show four, with a round that is not full.
    const int devices = parallel == 1 ? 4 : 10;
    Start(std::vector<Script>(static_cast<std::size_t>(devices), slow));
    TempFile image(Pattern(1000));
    // Counted where the runs begin and end. The devices' own count of open connections learns
    // of a close a moment after the run has moved on, so it proves only that the limit was
    // reached there, not that it held to the microsecond.
    std::atomic<int> in_work{0};
    std::atomic<int> peak{0};
    Hooks hooks;
    hooks.on_started = [&](std::size_t) {
      const int now = ++in_work;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
    };
    hooks.on_finished = [&](std::size_t, const DeviceRecord&) { --in_work; };
    const FleetReport report = RunBatch(image.Path(), Options(parallel), &hooks);
    EXPECT_EQ(report.Counts().upgraded, devices);
    EXPECT_EQ(peak.load(), parallel);
    EXPECT_GE(fleet_->PeakBusy(), parallel);
  }
}

TEST_F(FleetBatchTest, AnInterruptStopsUploadsAtOnceAndFollowsDevicesAlreadyApplying) {
  // Devices 0 and 1 upload at once and then apply slowly; 2 and 3 upload slowly; the rest wait.
  Script applying;
  applying.progress_interval = std::chrono::milliseconds(100);
  Script uploading;
  uploading.rate_bytes_per_s = 64 * 1024;
  std::vector<Script> scripts(8, uploading);
  scripts[0] = scripts[1] = applying;
  Start(std::move(scripts));
  TempFile image(Pattern(1 << 20));
  const auto info = InspectImage(image.Path());
  ASSERT_TRUE(info);

  FleetOptions options = Options(4);
  // Long enough that waiting one out would show: the interrupt must not wait for any limit.
  options.limits = {std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(60)};
  Hooks hooks;
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::size_t> applying_devices;
  hooks.on_upgrade = [&](std::size_t device, int) {
    std::lock_guard lock(mutex);
    applying_devices.insert(device);
    changed.notify_all();
  };
  FleetBatch batch(Devices(), *info, options, &hooks);
  std::thread runner([&] { batch.Run(); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return applying_devices.size() == 2; }));
  }
  const auto interrupted_at = std::chrono::steady_clock::now();
  batch.Interrupt();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted_at, std::chrono::seconds(20));

  const FleetReport report = batch.Report();
  EXPECT_TRUE(report.interrupted);
  EXPECT_EQ(report.records[0].outcome, DeviceOutcome::kUpgraded);
  EXPECT_EQ(report.records[1].outcome, DeviceOutcome::kUpgraded);
  for (std::size_t i : {2, 3}) {
    EXPECT_EQ(report.records[i].outcome, DeviceOutcome::kInterrupted);
    EXPECT_EQ(report.records[i].message, kStopped);
    EXPECT_EQ(report.records[i].detail, kStoppedDetail);
    EXPECT_EQ(Count(fleet_->Device(i).Codes(), CMD_UPGRADE_START), 0);
  }
  for (std::size_t i = 4; i < 8; ++i) {
    EXPECT_EQ(report.records[i].outcome, DeviceOutcome::kNotStarted);
    EXPECT_EQ(report.records[i].attempts, 0);
    EXPECT_EQ(fleet_->Device(i).ConnectionsOpened(), 0);
  }
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(fleet_->Device(i).WaitAllClosed());
}

// A report made while devices are still in work (the tool leaving after a second interrupt)
// tells what is known: a device applying the image has an unknown result, one waiting to retry
// after a failure has failed with its message, an upload in progress is interrupted.
TEST_F(FleetBatchTest, AReportMadeDuringTheBatchTellsWhatIsKnownOfEachDevice) {
  Script applying;
  applying.progress = sim::Reports({0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100});
  applying.progress_interval = std::chrono::milliseconds(100);
  Script closing;
  closing.faults[Step::kLogin] = Fault::CloseAfter(0, 0);
  Script uploading;
  uploading.rate_bytes_per_s = 64 * 1024;
  Start({applying, closing, uploading});
  TempFile image(Pattern(1 << 20));
  const auto info = InspectImage(image.Path());
  ASSERT_TRUE(info);
  FleetOptions options = Options(3, 1);
  options.back_off = std::chrono::seconds(30);
  Hooks hooks;
  std::mutex mutex;
  std::condition_variable changed;
  bool applying_seen = false;
  bool failed_seen = false;
  hooks.on_upgrade = [&](std::size_t, int) {
    std::lock_guard lock(mutex);
    applying_seen = true;
    changed.notify_all();
  };
  hooks.on_failed = [&](std::size_t device, const RunFailure&) {
    std::lock_guard lock(mutex);
    failed_seen = failed_seen || device == 1;
    changed.notify_all();
  };
  FleetBatch batch(Devices(), *info, options, &hooks);
  std::thread runner([&] { batch.Run(); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return applying_seen && failed_seen; }));
  }
  // The failed device's back-off begins just after its failure is told.
  for (int i = 0; i < 100 && batch.Snapshot()[1].phase != DevicePhase::kBackOff; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const FleetReport report = batch.Report();
  batch.Interrupt();
  runner.join();

  EXPECT_EQ(report.records[0].outcome, DeviceOutcome::kUnknown);
  EXPECT_GT(report.records[0].total_seconds, 0);
  // Its wall-clock times too, for the history of a tool that leaves now.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(report.records[i].started, report.started);
    EXPECT_EQ(report.records[i].ended, report.ended);
  }
  EXPECT_EQ(report.records[1].outcome, DeviceOutcome::kFailed);
  EXPECT_EQ(report.records[1].message, kLoginFailed);
  EXPECT_EQ(report.records[1].detail,
            sim::Fleet::AddressText(1) + ":" + fleet_->PortText() + ": connection closed");
  EXPECT_GT(report.records[1].total_seconds, 0);
  EXPECT_EQ(report.records[2].outcome, DeviceOutcome::kInterrupted);
  EXPECT_EQ(report.Counts().unknown, 1);
  EXPECT_EQ(OutcomeName(DeviceOutcome::kUnknown), "unknown");
  // Once the batch has ended, the device followed to its end was upgraded.
  EXPECT_EQ(batch.Report().records[0].outcome, DeviceOutcome::kUpgraded);
}

TEST_F(FleetBatchTest, AFileChangedDuringTheBatchIsNeverApplied) {
  Start(std::vector<Script>(3));
  const auto bytes = Pattern(4 * protocol::UPGRADE_CHUNK_SIZE);
  TempFile image(bytes);
  Hooks hooks;
  hooks.on_finished = [&](std::size_t device, const DeviceRecord&) {
    if (device != 0) return;
    auto changed = bytes;
    changed[100] ^= 0xFF;  // same size, one byte different
    std::ofstream(image.Path(), std::ios::binary)
        .write(reinterpret_cast<const char*>(changed.data()),
               static_cast<std::streamsize>(changed.size()));
  };
  const FleetReport report = RunBatch(image.Path(), Options(1, 2), &hooks);

  EXPECT_EQ(report.records[0].outcome, DeviceOutcome::kUpgraded);
  EXPECT_EQ(fleet_->Device(0).Upload(), bytes);
  for (std::size_t i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(report.records[i].outcome, DeviceOutcome::kFailed);
    EXPECT_EQ(report.records[i].message, kImageChangedFailed);
    EXPECT_EQ(Count(fleet_->Device(i).Codes(), CMD_UPGRADE_START), 0);
  }
  // The first to find it has uploaded once and is not retried; after it nobody connects.
  EXPECT_EQ(report.records[1].attempts, 1);
  EXPECT_EQ(fleet_->Device(2).ConnectionsOpened(), 0);
}

TEST_F(FleetBatchTest, TheReportTellsWhichDevicesConfirmedTheirRestart) {
  std::vector<Script> scripts(2);
  scripts[1].faults[Step::kReboot] = Fault::Refuse(kRefused, 0);
  Start(std::move(scripts));
  TempFile image(Pattern(10));
  FleetOptions options = Options(2);
  options.reboot = true;
  const FleetReport report = RunBatch(image.Path(), options);
  for (std::size_t i : {0, 1}) {
    EXPECT_EQ(report.records[i].outcome, DeviceOutcome::kUpgraded);
    EXPECT_TRUE(report.records[i].restart_requested);
  }
  EXPECT_TRUE(report.records[0].restarted);
  EXPECT_FALSE(report.records[1].restarted);
}

// Devices already upgraded with this image are left out: never contacted, never holding one
// of the parallel places, told first, and counted as skipped wherever the batch is reported.
TEST_F(FleetBatchTest, SkippedDevicesAreNeverContactedAndReportedAsSkipped) {
  Script slow;
  slow.progress_interval = std::chrono::milliseconds(20);
  Start(std::vector<Script>(5, slow));
  TempFile image(Pattern(1000));
  const auto info = InspectImage(image.Path());
  ASSERT_TRUE(info);
  std::vector<FleetDevice> devices = Devices();
  devices[0].skip = devices[2].skip = devices[3].skip = true;

  std::mutex mutex;
  std::vector<std::string> told;  // "finished N" and "started N", in order
  Hooks hooks;
  hooks.on_started = [&](std::size_t device) {
    std::lock_guard lock(mutex);
    told.push_back("started " + std::to_string(device));
  };
  hooks.on_finished = [&](std::size_t device, const DeviceRecord& record) {
    std::lock_guard lock(mutex);
    told.push_back("finished " + std::to_string(device) + " " +
                   std::string(OutcomeName(record.outcome)));
  };
  FleetBatch batch(devices, *info, Options(2), &hooks);
  // Before the batch has begun, a report already knows them.
  EXPECT_EQ(batch.Report().Counts().skipped, 3);
  batch.Run();

  ASSERT_GE(told.size(), 3u);
  EXPECT_THAT(
      std::vector<std::string>(told.begin(), told.begin() + 3),
      ::testing::ElementsAre("finished 0 skipped", "finished 2 skipped", "finished 3 skipped"));
  // Both devices that are contacted are in work at once: nobody's place is taken.
  EXPECT_EQ(fleet_->PeakBusy(), 2);
  const FleetReport report = batch.Report();
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const bool skipped = devices[i].skip;
    EXPECT_EQ(report.records[i].outcome,
              skipped ? DeviceOutcome::kSkipped : DeviceOutcome::kUpgraded);
    EXPECT_EQ(fleet_->Device(i).ConnectionsOpened() == 0, skipped);
    if (!skipped) continue;
    EXPECT_EQ(report.records[i].attempts, 0);
    EXPECT_TRUE(report.records[i].message.empty());
    EXPECT_EQ(report.records[i].total_seconds, 0);
  }
  const FleetCounts counts = report.Counts();
  EXPECT_EQ(counts.upgraded, 2);
  EXPECT_EQ(counts.skipped, 3);
  EXPECT_EQ(counts.failed + counts.interrupted + counts.not_started + counts.unknown, 0);

  const auto json = nlohmann::json::parse(ReportJson(report));
  EXPECT_EQ(json["summary"]["skipped"], 3);
  EXPECT_EQ(json["devices"][2]["outcome"], "skipped");
  EXPECT_EQ(json["devices"][2]["attempts"], 0);
  // Never contacted: no return and no times of its own.
  EXPECT_THAT(ReportCsv(report),
              HasSubstr("\r\n" + sim::Fleet::AddressText(3) + "," + fleet_->PortText() +
                        ",ipc,skipped,,,0,0.000,0.000,false,false,,,,,"));
}

TEST_F(FleetBatchTest, ABatchOfSkippedDevicesOnlyOrInterruptedKeepsThemSkipped) {
  Start(std::vector<Script>(3));
  TempFile image(Pattern(10));
  const auto info = InspectImage(image.Path());
  ASSERT_TRUE(info);
  std::vector<FleetDevice> all_skipped = Devices();
  for (FleetDevice& device : all_skipped) device.skip = true;
  FleetBatch nothing_to_do(all_skipped, *info, Options(8));
  nothing_to_do.Run();
  EXPECT_EQ(nothing_to_do.Report().Counts().skipped, 3);

  std::vector<FleetDevice> devices = Devices();
  devices[1].skip = true;
  FleetBatch interrupted(devices, *info, Options(1));
  interrupted.Interrupt();
  interrupted.Run();
  const FleetReport report = interrupted.Report();
  EXPECT_EQ(report.records[0].outcome, DeviceOutcome::kNotStarted);
  EXPECT_EQ(report.records[1].outcome, DeviceOutcome::kSkipped);
  EXPECT_EQ(report.records[2].outcome, DeviceOutcome::kNotStarted);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(fleet_->Device(i).ConnectionsOpened(), 0);
}

// An SSH server on the port is no device that refused the login: said as what it is, and
// tried again like a connection that failed (a wrong port costs no account a lockout).
TEST_F(FleetBatchTest, APortThatSpeaksAnotherProtocolIsNotAnUpgradeDeviceAndIsRetried) {
  Start({Script{.greeting = "SSH-2.0-OpenSSH_9.2\r\n"}});
  TempFile image(Pattern(100));
  const FleetReport report = RunBatch(image.Path(), Options(1, 1));
  const DeviceRecord& record = report.records[0];
  EXPECT_EQ(record.outcome, DeviceOutcome::kFailed);
  EXPECT_EQ(record.attempts, 2);
  EXPECT_EQ(record.message, kLoginFailed);
  EXPECT_EQ(record.detail, Devices()[0].Name() + ": not an upgrade device");
  // The tool hangs up on the banner as soon as it reads it: the device may take the second
  // login from its socket after the batch has ended.
  EXPECT_TRUE(testing_support::PollUntil(
      [&] { return Count(fleet_->Device(0).Codes(), protocol::CMD_LOGIN) >= 2; },
      std::chrono::seconds(5)));
  EXPECT_EQ(Count(fleet_->Device(0).Codes(), protocol::CMD_LOGIN), 2);
}

// A retry asks, as every start does, whether anything may start now: a device waiting to try
// again when the limit of failures is reached, or when the window has closed, is not tried
// again, and a halt cuts its wait short.
TEST_F(FleetBatchTest, NoRetryStartsAfterAHaltOrOutsideTheWindow) {
  TempFile image(Pattern(100));
  const auto info = InspectImage(image.Path());
  ASSERT_TRUE(info);
  {
    SCOPED_TRACE("halted while a device waits to retry");
    std::vector<Script> scripts(2);
    scripts[0].progress = {};  // takes the start command, then says nothing until it is stopped
    scripts[1].faults[Step::kLogin] = Fault::CloseAfter(0, 0);  // every login
    Start(std::move(scripts));
    FleetOptions options = Options(2, 2);
    options.back_off = std::chrono::seconds(5);
    options.limits.progress = std::chrono::seconds(60);
    options.halt_at = ParseHaltAt("1");
    FleetBatch batch(Devices(), *info, options);
    std::thread running([&] { batch.Run(); });
    // Device 1 has failed once and waits to retry; device 0, past its start command, then fails
    // where no retry is safe, which reaches the limit.
    const auto closed = [](const std::vector<sim::Event>& events) {
      return std::any_of(events.begin(), events.end(), [](const sim::Event& event) {
        return event.kind == sim::Event::Kind::kClosedByDevice;
      });
    };
    const auto started = [](const std::vector<sim::Event>& events) {
      return std::any_of(events.begin(), events.end(), [](const sim::Event& event) {
        return event.kind == sim::Event::Kind::kMessage && event.header.Code == CMD_UPGRADE_START;
      });
    };
    EXPECT_TRUE(fleet_->Device(1).WaitUntil(closed));
    EXPECT_TRUE(fleet_->Device(0).WaitUntil(started));
    fleet_->Device(0).Stop();
    running.join();
    const FleetReport report = batch.Report();
    EXPECT_EQ(report.Halted(), "halted: 1 of 2 failed, limit 1");
    EXPECT_EQ(report.records[0].outcome, DeviceOutcome::kFailed);
    EXPECT_EQ(report.records[1].outcome, DeviceOutcome::kFailed);
    EXPECT_EQ(report.records[1].attempts, 1);
    EXPECT_EQ(report.records[1].message, kLoginFailed);
    EXPECT_EQ(fleet_->Device(1).ConnectionsOpened(), 1);
    EXPECT_LT(report.records[1].total_seconds, 5);  // the halt ended its wait
  }
  {
    SCOPED_TRACE("the window closes while a device waits to retry");
    Script failing;
    failing.faults[Step::kLogin] = Fault::CloseAfter(0, 0);
    Start({failing});
    FleetOptions options = Options(1, 2);
    options.back_off = std::chrono::seconds(3);
    // Open for the first attempt, closed two seconds later at most, before the retry is due.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::string error;
    const auto clock = [](std::chrono::system_clock::time_point time) {
      return LocalIsoTime(time).substr(11, 8);
    };
    options.window = ParseWindow(
        clock(now - std::chrono::hours(1)) + "-" + clock(now + std::chrono::seconds(2)), error);
    ASSERT_TRUE(options.window) << error;
    struct Halts : FleetEvents {
      void Halted(const upgrade::Halt& halt) override { reasons.push_back(HaltReason(halt)); }
      std::vector<std::string> reasons;
    } events;
    FleetBatch batch(Devices(), *info, options, &events);
    batch.Run();
    const FleetReport report = batch.Report();
    const std::string reason = "outside the maintenance window " + WindowText(*options.window);
    EXPECT_EQ(report.Halted(), reason);
    EXPECT_EQ(events.reasons, std::vector<std::string>{reason});
    EXPECT_EQ(report.records[0].outcome, DeviceOutcome::kFailed);
    EXPECT_EQ(report.records[0].attempts, 1);
    EXPECT_EQ(fleet_->Device(0).ConnectionsOpened(), 1);
  }
}

// A budget too small for every upload in work: the devices beyond what it feeds wait their turn
// unconnected, each upload gets its chunks within the gap a device allows, and none of these
// devices, which close a connection idle for a second, is lost. Sixteen uploads sharing it would
// each wait 1.6 s between chunks.
TEST_F(FleetBatchTest, ARateTooLowForTheParallelCountLetsFewerUploadAtOnce) {
  Script impatient;
  impatient.idle_limit = std::chrono::milliseconds(1000);
  Start(std::vector<Script>(16, impatient));
  TempFile image(Pattern(protocol::UPGRADE_CHUNK_SIZE + 17));  // two chunks
  FleetOptions options = Options(16);
  options.chunk_gap = std::chrono::milliseconds(300);
  options.max_rate = LeastRate(std::chrono::milliseconds(100));  // a chunk each 100 ms
  ASSERT_EQ(UploadsFed(options.max_rate, options.chunk_gap), 3);

  // From the connection to the start command a device holds one of the uploads.
  struct Uploads : FleetEvents {
    void DeviceStarted(std::size_t, int) override { most = std::max(most, ++now); }
    void StartCommand(std::size_t) override { --now; }
    int now = 0;
    int most = 0;
  } uploads;
  const FleetReport report = RunBatch(image.Path(), options, &uploads);
  for (std::size_t i = 0; i < report.records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(report.records[i].outcome, DeviceOutcome::kUpgraded);
    EXPECT_EQ(report.records[i].message, "");
  }
  EXPECT_EQ(uploads.most, 3);
}

#ifndef _WIN32
// A wall clock the test sets, read by the batch for its window. Each reading is counted, so the
// test sees the batch look again without sleeping itself.
class TestClock {
 public:
  explicit TestClock(std::chrono::system_clock::time_point now) : now_(now) {}

  std::chrono::system_clock::time_point Now() {
    std::lock_guard lock(mutex_);
    const auto real = std::chrono::steady_clock::now();
    if (reads_ > 0) longest_gap_ = std::max(longest_gap_, real - last_read_);
    last_read_ = real;
    ++reads_;
    read_.notify_all();
    return now_;
  }
  void Set(std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mutex_);
    now_ = now;
    longest_gap_ = {};
  }
  // Whether the batch read the clock `count` more times before a generous deadline.
  bool WaitForReads(int count) {
    std::unique_lock lock(mutex_);
    const int target = reads_ + count;
    return read_.wait_for(lock, std::chrono::seconds(30), [&] { return reads_ >= target; });
  }
  // The longest real time between two readings since the clock was last set.
  std::chrono::steady_clock::duration LongestGap() {
    std::lock_guard lock(mutex_);
    return longest_gap_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable read_;
  std::chrono::system_clock::time_point now_;
  int reads_ = 0;
  std::chrono::steady_clock::time_point last_read_{};
  std::chrono::steady_clock::duration longest_gap_{};
};

// At 01:50 in a zone whose clock jumps from 02:00 to 03:00 tonight, a window from 03:00 opens in
// ten minutes, not in seventy. The batch waits for it by reading the clock again every moment,
// so the first start follows the clock however it got into the window: here a step (as NTP
// makes one) straight over the change to 03:10.
TEST_F(FleetBatchTest, TheFirstStartFollowsTheLocalClockIntoTheWindowHoweverItGotThere) {
  using namespace std::chrono;
  const testing_support::TimeZone zone("XST-1XDT,M3.5.0/2,M10.5.0/3");
  const sys_days spring = 2026y / March / 29;
  Start(std::vector<Script>(1));
  TempFile image(Pattern(100));
  TestClock clock(sys_days{spring} + minutes(50));  // 01:50 local
  FleetOptions options = Options(1);
  std::string error;
  options.window = ParseWindow("03:00-03:30", error);
  ASSERT_TRUE(options.window) << error;
  options.wall_clock = [&clock] { return clock.Now(); };

  struct Timing : FleetEvents {
    void Waiting(system_clock::time_point until) override { waiting.set_value(until); }
    void DeviceStarted(std::size_t, int) override { started.set_value(steady_clock::now()); }
    std::promise<system_clock::time_point> waiting;
    std::promise<steady_clock::time_point> started;
  } timing;
  auto waiting = timing.waiting.get_future();
  auto started = timing.started.get_future();
  FleetReport report;
  std::thread running([&] { report = RunBatch(image.Path(), options, &timing); });

  ASSERT_EQ(waiting.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), sys_days{spring} + hours(1)) << "03:00 summer time is 01:00 UTC";
  // A second before the jump: still outside, and looked at again and again.
  clock.Set(sys_days{spring} + minutes(59) + seconds(59));
  EXPECT_TRUE(clock.WaitForReads(4));
  EXPECT_EQ(started.wait_for(seconds(0)), std::future_status::timeout);
  EXPECT_LE(clock.LongestGap(), kClockRecheck + seconds(2));
  const auto stepped = steady_clock::now();
  clock.Set(sys_days{spring} + hours(1) + minutes(10));
  ASSERT_EQ(started.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_LE(started.get() - stepped, kClockRecheck + seconds(2));
  running.join();
  EXPECT_EQ(report.records[0].outcome, DeviceOutcome::kUpgraded);
  EXPECT_EQ(report.Halted(), "");
}
#endif  // _WIN32

// A run on its own, stopped from another thread.
class StopRunTest : public testing_support::DeviceTest {
 protected:
  struct Events : UpgradeEvents {
    void UploadProgress(int) override {}
    void UpgradeProgress(int percent) override {
      if (on_upgrade) on_upgrade(percent);
    }
    void RunFailed(const RunFailure& failure) override {
      message = failure.message;
      detail = failure.detail;
    }
    bool AskRestart() override { return false; }
    void RunEnded() override { ended = true; }
    std::function<void(int)> on_upgrade;
    std::string message;
    std::string detail;
    bool ended = false;
  };

  UpgradeSettings Settings(const std::filesystem::path& image) const {
    return {image, "127.0.0.1", device_->PortText(), "admin", "tovel", protocol::TARGET_IPC};
  }

  static constexpr protocol::ClientLimits kPatient{
      std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(60)};
};

TEST_F(StopRunTest, AStopWakesABlockedRunWhichEndsWithItsStepsMessage) {
  Start(Script{.faults = {{Step::kUpgradeData, Fault::Silent(2)}}});
  TempFile image(Pattern(3 * protocol::UPGRADE_CHUNK_SIZE));
  StopSource stop;
  Events events;
  RunOutcome outcome;
  std::thread stopper([&] {
    device_->WaitUntil([](const std::vector<sim::Event>& seen) {
      return std::count_if(seen.begin(), seen.end(), [](const sim::Event& e) {
               return e.header.Code == CMD_UPGRADE_DATA;
             }) == 2;
    });
    stop.RequestStop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(UpgradeThreadProc(Settings(image.Path()), events, kPatient,
                              {.stop = &stop, .outcome = &outcome}),
            -1);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Stopped, not failed: the upload broke off because it was asked to.
  EXPECT_EQ(events.message, kStopped);
  EXPECT_EQ(events.detail, kStoppedDetail);
  EXPECT_TRUE(outcome.stopped);
  EXPECT_FALSE(outcome.start_sent);
  EXPECT_TRUE(device_->WaitAllClosed());

  // Asked before the run even starts: it ends at its first connection.
  Events early;
  EXPECT_EQ(UpgradeThreadProc(Settings(image.Path()), early, kPatient, {&stop}), -1);
  EXPECT_EQ(early.message, kStopped);
}

TEST_F(StopRunTest, AStopBeforeTheStartLeavesARunThatIsAlreadyApplying) {
  Script script;
  script.progress_interval = std::chrono::milliseconds(20);
  Start(script);
  TempFile image(Pattern(100));
  StopSource stop;
  Events events;
  events.on_upgrade = [&](int) { stop.RequestStop(StopSource::Scope::kBeforeStart); };
  RunOutcome outcome;
  EXPECT_EQ(UpgradeThreadProc(Settings(image.Path()), events, kPatient,
                              {.stop = &stop, .outcome = &outcome}),
            0);
  EXPECT_TRUE(events.ended);
  EXPECT_TRUE(outcome.upgraded);
  EXPECT_FALSE(outcome.stopped);
}

}  // namespace
}  // namespace upgrade
