// A device's state against an image, from the records its upgrades and restarts leave: tables of
// record sequences and the state each must give, and the same rule read from a store.
#include "history/device_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "upgrade/return_watch.h"

namespace {

using history::Record;
using history::State;
using testing_support::TempFile;
using testing_support::TempFolder;

// Stand for two images. A SHA-256 digest in hexadecimal is 64 characters, and both letters are
// valid digits, so these have the form of real digests.
const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');

// The records below get their times from their place in a sequence.
Record Of(const std::string& sha256, const char* outcome) {
  // The common base of every record below: one attempt with an upload, and no restart asked. The
  // image name follows the digest, so a digest other than kShaA gives "b.bin".
  Record record;
  record.frontend = "cli";
  record.address = "127.0.0.1";
  record.port = 6258;
  record.target = "ipc";
  record.image = sha256 == kShaA ? "a.bin" : "b.bin";
  record.sha256 = sha256;
  record.outcome = outcome;
  record.attempts = 1;
  record.upload_seconds = 2.5;
  return record;
}

// What an upgrade's run writes.
Record Upgraded(const std::string& sha) { return Of(sha, "upgraded"); }
// This and the next helpers each add one step to the one before: restart asked, restart confirmed,
// then seen back or not. A test that needs a state picks how far the upgrade got.
Record RestartRefused(const std::string& sha) {
  Record record = Upgraded(sha);
  record.restart_requested = true;  // the device never confirmed it
  return record;
}
Record RestartedUnwatched(const std::string& sha) {
  Record record = RestartRefused(sha);
  record.restarted = true;
  return record;
}
// The watch saw the device return. The seconds are set only together with returned being true.
Record Back(const std::string& sha, double seconds = 31.5) {
  Record record = RestartedUnwatched(sha);
  record.returned = true;
  record.return_seconds = seconds;
  return record;
}
// The watch ended without seeing the device, but the outcome is still "upgraded". That outcome is
// what separates an unverified device from one whose watch failed.
Record WatchCut(const std::string& sha) {
  Record record = RestartedUnwatched(sha);
  record.returned = false;
  return record;
}
// The message is part of the data that decides the state: with kNotRestarted the device never went
// away, with kNotReturned it never came back, and the other fields are the same for both.
Record WatchFailed(const std::string& sha, std::string_view message) {
  Record record = WatchCut(sha);
  record.outcome = "failed";
  record.message = std::string(message);
  record.detail = "127.0.0.1:6258: watched for 300.0 s";
  return record;
}
// The upload itself failed, so no restart field is set and the image never counts as applied.
Record Failed(const std::string& sha) {
  Record record = Of(sha, "failed");
  record.message = "上传文件失败";
  record.detail = "127.0.0.1:6258: connection reset";
  return record;
}

// What the `restart` command writes: the image of the device's latest record, no upload.
Record Restart(const std::string& sha, const char* outcome, bool confirmed,
               std::optional<bool> returned) {
  // Starts from an upgrade's record and then takes the upload away. The zero matters: without it,
  // RestartNotBack would differ from a WatchFailed with kNotReturned only in its missing detail,
  // yet the first is a restart and the second an upgrade that applied its image.
  Record record = Of(sha, outcome);
  record.upload_seconds = 0;
  record.restart_requested = true;
  record.restarted = confirmed;
  // Three values: empty when the device was not watched, false when it was watched but not seen
  // back, true when it returned.
  record.returned = returned;
  // An empty optional does not equal true, so an unwatched restart gets no seconds.
  if (returned == true) record.return_seconds = 40.25;
  return record;
}
Record RestartBack(const std::string& sha) { return Restart(sha, "restarted", true, true); }
// The login failed before any command was sent, so the restart is unconfirmed and its return is
// left empty. Such a record must leave the device's state as it was.
Record RestartLoginFailed(const std::string& sha) {
  Record record = Restart(sha, "failed", false, {});
  record.message = "登录失败";
  return record;
}
// The restart was confirmed but the watch gave up. The message is the same constant the upgrade's
// watch uses.
Record RestartNotBack(const std::string& sha) {
  Record record = Restart(sha, "failed", true, false);
  record.message = std::string(upgrade::kNotReturned);
  return record;
}

// Oldest first, as a technician lived them; each gets a later time than the one before.
std::vector<Record> Newest(std::vector<Record> oldest_first) {
  // The place in the sequence becomes the minute, padded to two digits so that the times sort as
  // text. Sequences of up to 60 records get valid times. Each record ends 30 seconds after it
  // starts, which lets a test tell the two times apart.
  for (std::size_t i = 0; i < oldest_first.size(); ++i) {
    const std::string minute = (i < 10 ? "0" : "") + std::to_string(i);
    oldest_first[i].started = "2026-01-05T09:" + minute + ":00.000Z";
    oldest_first[i].ended = "2026-01-05T09:" + minute + ":30.000Z";
  }
  // The tables read oldest first, but StateOf takes the newest record first, so the order is
  // turned round here.
  return {oldest_first.rbegin(), oldest_first.rend()};
}

// One row of the tables: the records as they happened, the digest asked about, and the state that
// must come out.
struct Case {
  const char* what;
  std::vector<Record> oldest_first;
  std::string asked;
  State state;
};

TEST(DeviceState, WhatOneUpgradeLeavesSaysWhereTheDeviceIs) {
  // Each row holds at most one record, so the state comes from that record alone. A failed upload
  // of another image leaves kNever, since nothing was applied. The digest matches in either case
  // of letters, but the image's name is not accepted in its place.
  const std::vector<Case> cases = {
      {"nothing recorded", {}, kShaA, State::kNever},
      {"only another image, that never reached it", {Failed(kShaB)}, kShaA, State::kNever},
      {"applied, no restart asked", {Upgraded(kShaA)}, kShaA, State::kAwaitingRestart},
      {"applied, its restart refused", {RestartRefused(kShaA)}, kShaA, State::kAwaitingRestart},
      {"restart confirmed, not watched", {RestartedUnwatched(kShaA)}, kShaA, State::kRestarted},
      {"seen back", {Back(kShaA)}, kShaA, State::kRunning},
      {"the watch stopped first", {WatchCut(kShaA)}, kShaA, State::kUnverified},
      {"never went away",
       {WatchFailed(kShaA, upgrade::kNotRestarted)},
       kShaA,
       State::kDidNotRestart},
      {"never came back", {WatchFailed(kShaA, upgrade::kNotReturned)}, kShaA, State::kNotBack},
      {"failed", {Failed(kShaA)}, kShaA, State::kFailed},
      {"interrupted", {Of(kShaA, "interrupted")}, kShaA, State::kInterrupted},
      {"unknown", {Of(kShaA, "unknown")}, kShaA, State::kUnknown},
      {"the digest in capitals", {Back(kShaA)}, std::string(64, 'A'), State::kRunning},
      {"not a digest asked", {Back(kShaA)}, "a.bin", State::kNever},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(history::StateOf(Newest(test.oldest_first), test.asked).state, test.state)
        << test.what;
  }
}

TEST(DeviceState, TheLatestImageAppliedDecidesAndFailedTriesOfAnotherChangeNothing) {
  // An outcome of "unknown" for B counts as possibly applied, so A is no longer taken to be on the
  // device, whereas "failed" for B leaves A running. A failed watch is different from a failed
  // upload: B was applied before it was lost, so A gives kOtherImage. A later failure of A itself
  // does replace its earlier kRunning.
  const std::vector<Case> cases = {
      {"A, then B", {Back(kShaA), Back(kShaB)}, kShaA, State::kOtherImage},
      {"A, then B: B", {Back(kShaA), Upgraded(kShaB)}, kShaB, State::kAwaitingRestart},
      {"rolled back to A", {Back(kShaA), Back(kShaB), Back(kShaA)}, kShaB, State::kOtherImage},
      {"rolled back to A: A", {Back(kShaA), Back(kShaB), Back(kShaA)}, kShaA, State::kRunning},
      {"B failed on a device running A", {Back(kShaA), Failed(kShaB)}, kShaA, State::kRunning},
      {"B failed: B", {Back(kShaA), Failed(kShaB)}, kShaB, State::kFailed},
      {"B may have been applied", {Back(kShaA), Of(kShaB, "unknown")}, kShaA, State::kOtherImage},
      {"B applied, then lost",
       {Back(kShaA), WatchFailed(kShaB, upgrade::kNotReturned)},
       kShaA,
       State::kOtherImage},
      {"A failed again after it ran", {Back(kShaA), Failed(kShaA)}, kShaA, State::kFailed},
      {"skipped records say nothing", {Back(kShaA), Of(kShaB, "skipped")}, kShaA, State::kRunning},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(history::StateOf(Newest(test.oldest_first), test.asked).state, test.state)
        << test.what;
  }
}

TEST(DeviceState, ARestartOnlyMovesAnAppliedImageOnNeverAFailedOne) {
  // A restart record counts only if it is later than the upgrade and names the same digest. In the
  // case of a refused restart and then a good one, the state starts as kAwaitingRestart, the
  // failed login leaves it there, and the last record makes it kRunning. States that already say
  // running, lost, failed, interrupted or unknown are not moved, whichever way the restart went.
  const std::vector<Case> cases = {
      // The restart command names the image of the device's latest record, whatever it was.
      {"restart after a failed upload", {Failed(kShaA), RestartBack(kShaA)}, kShaA, State::kFailed},
      {"restart after an interrupted one",
       {Of(kShaA, "interrupted"), RestartBack(kShaA)},
       kShaA,
       State::kInterrupted},
      {"restart after an unknown end",
       {Of(kShaA, "unknown"), RestartBack(kShaA)},
       kShaA,
       State::kUnknown},
      {"restart of a device never upgraded", {RestartBack(kShaA)}, kShaA, State::kNever},
      {"restart of another image's record",
       {Upgraded(kShaA), RestartBack(kShaB)},
       kShaA,
       State::kAwaitingRestart},
      {"restart that came back", {Upgraded(kShaA), RestartBack(kShaA)}, kShaA, State::kRunning},
      {"restart unwatched",
       {Upgraded(kShaA), Restart(kShaA, "restarted", true, {})},
       kShaA,
       State::kRestarted},
      {"restart whose login failed",
       {Upgraded(kShaA), RestartLoginFailed(kShaA)},
       kShaA,
       State::kAwaitingRestart},
      {"restart interrupted before its command",
       {Upgraded(kShaA), Restart(kShaA, "interrupted", false, {})},
       kShaA,
       State::kAwaitingRestart},
      {"restart interrupted while watched",
       {Upgraded(kShaA), Restart(kShaA, "interrupted", true, false)},
       kShaA,
       State::kUnverified},
      {"restart that never came back",
       {Upgraded(kShaA), RestartNotBack(kShaA)},
       kShaA,
       State::kNotBack},
      {"a refused restart, then a good one",
       {RestartRefused(kShaA), RestartLoginFailed(kShaA), RestartBack(kShaA)},
       kShaA,
       State::kRunning},
      {"did not restart, then did",
       {WatchFailed(kShaA, upgrade::kNotRestarted), RestartBack(kShaA)},
       kShaA,
       State::kRunning},
      {"unverified, then seen back", {WatchCut(kShaA), RestartBack(kShaA)}, kShaA, State::kRunning},
      {"lost stays lost",
       {WatchFailed(kShaA, upgrade::kNotReturned), RestartBack(kShaA)},
       kShaA,
       State::kNotBack},
      {"running stays running", {Back(kShaA), RestartNotBack(kShaA)}, kShaA, State::kRunning},
      {"a restart before the upgrade counts for nothing",
       {Back(kShaB), RestartBack(kShaA), Upgraded(kShaA)},
       kShaA,
       State::kAwaitingRestart},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(history::StateOf(Newest(test.oldest_first), test.asked).state, test.state)
        << test.what;
  }
}

TEST(DeviceState, CarriesTheTimesAttemptsAndFailureOfWhatDecidedIt) {
  // Tried three times over two nights (two failed runs, one of two attempts), restarted later.
  Record twice = Failed(kShaA);
  // One run that tried twice, against the single attempt of the plain Failed record, so a sum of
  // attempts can be told from a count of records.
  twice.attempts = 2;
  const std::vector<Record> records = Newest(
      {Back(kShaA), Upgraded(kShaB), Failed(kShaA), twice, Upgraded(kShaA), RestartBack(kShaA)});
  const history::DeviceState state = history::StateOf(records, kShaA);
  EXPECT_EQ(state.state, State::kRunning);
  // The failed run gives 1, the next 2 and the one that applied the image 1. The restart record
  // also carries an attempt of 1, but it uploaded nothing and is not added.
  EXPECT_EQ(state.attempts, 4);  // back to when B was applied, not the A before it
  EXPECT_EQ(state.image, "a.bin");
  // The upgrade is the fifth record, at minute 04, and the time taken is its end, not its start.
  // The restart at minute 05 then supplies both restarted_at and since.
  EXPECT_EQ(state.upgraded_at, "2026-01-05T09:04:30.000Z");
  EXPECT_EQ(state.restarted_at, "2026-01-05T09:05:30.000Z");
  EXPECT_EQ(state.since, "2026-01-05T09:05:30.000Z");
  EXPECT_EQ(state.returned_after, 40.25);
  // The earlier failed tries do not leave their message behind once the image is applied.
  EXPECT_FALSE(state.message);

  const history::DeviceState failed = history::StateOf(Newest({Back(kShaA), twice}), kShaA);
  EXPECT_EQ(failed.state, State::kFailed);
  EXPECT_EQ(failed.message, "上传文件失败");
  EXPECT_EQ(failed.detail, "127.0.0.1:6258: connection reset");
  // Empty although the same image was applied in an earlier record: the newest try decides, and
  // that one failed.
  EXPECT_EQ(failed.upgraded_at, "");
  EXPECT_FALSE(failed.returned_after);

  const history::DeviceState other = history::StateOf(Newest({Back(kShaA), Back(kShaB)}), kShaA);
  // For kOtherImage the answer describes the image that replaced the one asked about, with its
  // name and the end of its record.
  EXPECT_EQ(other.image, "b.bin");
  EXPECT_EQ(other.since, "2026-01-05T09:01:30.000Z");

  // The last restart's failure is the device's, with its return unknown.
  const history::DeviceState lost =
      history::StateOf(Newest({Upgraded(kShaA), RestartNotBack(kShaA)}), kShaA);
  // The upgrade's own record has no failure, so the message can only come from the restart. Since
  // the device was not seen back, there is no return time.
  EXPECT_EQ(lost.message, std::string(upgrade::kNotReturned));
  EXPECT_FALSE(lost.returned_after);
}

TEST(DeviceState, ContractNamesWordsAndWhatCountsAsDone) {
  struct Names {
    State state;
    std::string_view name;
    std::string_view chinese;
    bool restartMoves;
  };
  // The last column says whether a later restart record may change the state, the same rule the
  // restart table above goes through with whole sequences. A device that is not back is not moved.
  const Names names[] = {{State::kRunning, "running", "已升级并已恢复", false},
                         {State::kRestarted, "restarted", "已重启", true},
                         {State::kAwaitingRestart, "awaiting-restart", "未重启", true},
                         {State::kUnverified, "unverified", "未确认恢复", true},
                         {State::kDidNotRestart, "did-not-restart", "重启未生效", true},
                         {State::kNotBack, "not-back", "重启后未恢复", false},
                         {State::kFailed, "failed", "失败", false},
                         {State::kInterrupted, "interrupted", "已中断", false},
                         {State::kUnknown, "unknown", "结果未知", false},
                         {State::kOtherImage, "other-image", "其他镜像", false},
                         {State::kNever, "never", "未升级", false}};
  std::vector<std::string_view> words;
  for (const Names& n : names) {
    EXPECT_EQ(history::StateName(n.state), n.name);
    // In English the text shown is the state's name itself, so only the Chinese wording has a
    // column of its own.
    EXPECT_EQ(history::StateText(n.state, upgrade::Language::kEnglish), n.name);
    EXPECT_EQ(history::StateText(n.state, upgrade::Language::kChinese), n.chinese);
    words.push_back(n.chinese);
    const bool runs = n.state == State::kRunning || n.state == State::kRestarted;
    EXPECT_EQ(history::RunsIt(n.state), runs) << n.name;
    // An applied image that still waits for its restart counts as done, although RunsIt says no
    // for it.
    EXPECT_EQ(history::Done(n.state), runs || n.state == State::kAwaitingRestart) << n.name;
    EXPECT_EQ(history::RestartMoves(n.state), n.restartMoves) << n.name;
  }
  // A filter lists them side by side: no two may read alike.
  std::sort(words.begin(), words.end());
  // adjacent_find compares neighbours only, so it finds every repeated word just because the list
  // was sorted first.
  EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
}

TEST(DeviceState, WhatOneRecordLeavesReadAlone) {
  Record restartRecord = RestartBack(kShaA);
  Record noDigest = Back(kShaA);
  // A file name where the digest belongs. The record says the device came back, but not with which
  // image, so it gives no state.
  noDigest.sha256 = "fw.bin";
  // An empty state means the record by itself says nothing about what the device has. A restart
  // command's record is such a one even when the device returned, because it needs the earlier
  // upgrade that StateOf would find.
  const struct {
    const char* what;
    Record record;
    std::optional<State> state;
  } cases[] = {
      {"applied, no restart asked", Upgraded(kShaA), State::kAwaitingRestart},
      {"its restart refused", RestartRefused(kShaA), State::kAwaitingRestart},
      {"restarted unwatched", RestartedUnwatched(kShaA), State::kRestarted},
      {"seen back", Back(kShaA), State::kRunning},
      {"the watch cut", WatchCut(kShaA), State::kUnverified},
      {"never went away", WatchFailed(kShaA, upgrade::kNotRestarted), State::kDidNotRestart},
      {"never came back", WatchFailed(kShaA, upgrade::kNotReturned), State::kNotBack},
      {"failed", Failed(kShaA), State::kFailed},
      {"interrupted", Of(kShaA, "interrupted"), State::kInterrupted},
      {"unknown", Of(kShaA, "unknown"), State::kUnknown},
      // These say nothing of what the device has.
      {"skipped", Of(kShaA, "skipped"), std::nullopt},
      {"not started", Of(kShaA, "not-started"), std::nullopt},
      {"another tool's outcome", Of(kShaA, "later"), std::nullopt},
      {"the restart command's", restartRecord, std::nullopt},
      {"the restart command's, refused", RestartLoginFailed(kShaA), std::nullopt},
      {"no digest", noDigest, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(history::StateLeftBy(c.record), c.state) << c.what;
}

// The same rule read from a store, a device at a time and every device at once.
TEST(DeviceState, ReadFromTheStoreEachDeviceByItsOwnRecords) {
  // Declared before the store, so the store is destroyed first and its database file is no longer
  // in use when the folder goes.
  const TempFolder folder;
  std::string error;
  const auto store = history::Store::Open(folder.Path() / "history.sqlite3", error);
  ASSERT_TRUE(store) << error;
  // Newest restarts its minutes at 00 for each call, so records of different devices share the
  // same times. An ASSERT inside the lambda leaves only the lambda, so the test itself goes on
  // after a failed add.
  auto add = [&](const char* address, const char* target, std::vector<Record> oldest_first) {
    std::vector<Record> newest = Newest(std::move(oldest_first));
    // Goes through the newest-first list backwards, so that records are written in the order they
    // happened.
    for (auto it = newest.rbegin(); it != newest.rend(); ++it) {
      Record record = *it;
      record.address = address;
      record.target = target;
      ASSERT_TRUE(store->Add(record, error)) << error;
    }
  };
  // One address with two targets is two devices. Each has a restart that came back, but only the
  // dsp one had its image applied, so the ipc one must stay failed.
  add("127.0.0.1", "ipc", {Failed(kShaA), RestartBack(kShaA)});
  add("127.0.0.1", "dsp", {Upgraded(kShaA), RestartBack(kShaA)});
  add("127.0.0.2", "ipc", {RestartRefused(kShaA)});
  add("127.0.0.3", "ipc", {Back(kShaA), Back(kShaB)});

  const auto states = history::StatesOf(*store,
                                        {{"127.0.0.1", 6258, "ipc"},
                                         {"127.0.0.1", 6258, "dsp"},
                                         {"127.0.0.2", 6258, "ipc"},
                                         {"127.0.0.3", 6258, "ipc"},
                                         {"127.0.0.9", 6258, "ipc"}},
                                        kShaA, error);
  ASSERT_TRUE(states) << error;
  std::vector<State> got;
  for (const history::DeviceState& state : *states) got.push_back(state.state);
  EXPECT_EQ(got, (std::vector<State>{State::kFailed, State::kRunning, State::kAwaitingRestart,
                                     State::kOtherImage, State::kNever}));

  // Every device of the history once, by its latest record, newest first.
  std::vector<std::string> seen;
  ASSERT_TRUE(history::EachDeviceState(
      *store, {}, kShaA,
      [&](const Record& latest, const history::DeviceState& state) {
        seen.push_back(latest.address + " " + latest.target + " " +
                       std::string(history::StateName(state.state)));
        return true;
      },
      error))
      << error;
  // Of latest records started at once, the one written later comes first.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"127.0.0.3 ipc other-image", "127.0.0.1 dsp running",
                                      "127.0.0.1 ipc failed", "127.0.0.2 ipc awaiting-restart"}));
}

}  // namespace
