/*
 * Runs the upgrade command line in-process against simulated devices on loopback addresses and
 * compares its exit status, printed text, JSON events, report file and upgrade history with what
 * the devices saw. The fixture starts a fleet whose device at index i answers at 127.0.0.(i+1),
 * points the command at the fleet's port, and captures standard output and standard error in
 * strings. Interrupts are a shared counter that a test's second thread raises once a device has
 * reached a chosen point, while the main thread is still inside the run. Tests of refused input
 * also count the connections opened, since an error message alone would not show that no device
 * was contacted. Two tests go below the command line, driving the view or the job directly, to set
 * up states that are awkward to reach through arguments.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numeric>
#include <sstream>

#include "cli/batch_cli.h"
#include "cli/batch_view.h"
#include "cli/cli_app.h"
#include "cli/output.h"
#include "history/device_state.h"
#include "history/history.h"
#include "net/sha256.h"
#include "sim/fleet.h"
#include "tests/support/blocking_stream.h"
#include "tests/support/files.h"
#include "tests/support/json_lines.h"
#include "tests/support/sim_fixture.h"
#include "upgrade/upgrade_run.h"

namespace cli {
namespace {

using nlohmann::json;
using sim::Fault;
using sim::Script;
using sim::Step;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ConnectionsOpened;
using testing_support::FleetDevices;
using testing_support::JsonLines;
using testing_support::kImpatientLimits;
using testing_support::Pattern;
using testing_support::ReadFile;
using testing_support::TempFile;
using testing_support::TempFolder;

// Owns the streams, the interrupt counter and the terminal's answer that a run borrows, so they
// outlive the call and can be read after it. A fleet has to be started before Run, which asks it
// for its port.
class FleetCliTest : public testing_support::FleetTest {
 protected:
  // Overwrites the progress of each script given, so a device reports 0, 50 and 100 whatever the
  // test put there. A test that needs other progress has to call SetScript on the device after
  // this.
  void Start(std::vector<Script> scripts) {
    for (Script& script : scripts) script.progress = sim::Reports({0, 50, 100});
    StartFleet(std::move(scripts));
  }
  // Puts --port in front of the caller's arguments, which suits an upgrade but not `restart`,
  // whose name must come first; those tests call RunCli themselves. Output is emptied at each
  // call, so out_ and err_ hold the latest run only. The interrupt counter is not reset: after a
  // test has raised it, the next run would start interrupted unless the test sets it back to 0.
  int Run(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> all = {"--port", fleet_->PortText()};
    all.insert(all.end(), args.begin(), args.end());
    in_.clear();  // a run before may have read to the end
    in_.str(input);
    out_.str("");
    err_.str("");
    FleetHooks hooks;
    // A count rather than a flag is handed over, and it is read anew at each look, so a change
    // made by another thread during the run is seen.
    hooks.interrupts = [this] { return interrupts_.load(); };
    hooks.back_off = std::chrono::milliseconds(1);
    return RunCli(all, {.in = in_, .out = out_, .err = err_, .ask = ask_}, kImpatientLimits, hooks);
  }
  // Adds up the connections over all devices; 0 after a run shows that not one device was
  // contacted, not merely that none was upgraded.
  int Opened() const {
    const std::vector<int> opened = ConnectionsOpened(*fleet_);
    return std::accumulate(opened.begin(), opened.end(), 0);
  }

  // Run resets these three streams. Tests that call RunCli directly have to do it themselves when
  // they run more than once.
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
  // Atomic because an interrupter thread writes it while the run reads it through the hook.
  std::atomic<int> interrupts_{0};
  // The person at the terminal; none: there is no terminal.
  std::function<TerminalAnswer(std::string_view, const std::function<bool()>&)> ask_;
};

TEST_F(FleetCliTest, JsonEventsNameTheirDeviceAndTheReportProvesWhatHappened) {
  std::vector<Script> scripts(3);
  // Index 1 is 127.0.0.2. It accepts the login but refuses the upgrade request, so its neighbours
  // on both sides show that one failure leaves the others alone.
  scripts[1].faults[Step::kUpgradeRequest] = Fault::Refuse(7, 0);
  Start(std::move(scripts));
  // The three bytes "abc" are a published SHA-256 test vector, so the digest expected below is a
  // known constant and not a value computed by the code under test.
  TempFile image({'a', 'b', 'c'});
  const auto report = image.Folder() / "report.json";
  // The older text must vanish entirely: anything left of it before or after the new document
  // would make the parse below throw.
  std::ofstream(report) << "an older report, replaced whole";

  // Two of the three devices are upgraded, yet one failure is enough to make the whole run's
  // status a failure.
  EXPECT_EQ(
      Run({"--ip", "127.0.0.1-2", "--ip", "127.0.0.3", "--json", "--parallel", "2", "--reboot",
           "--no-verify-return", "--report", report.string(), image.Path().string()}),
      kFailed);

  const std::string port = fleet_->PortText();
  const auto lines = JsonLines(out_.str());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front()["event"], "image");
  EXPECT_EQ(lines.front()["sha256"],
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(lines.back(), json::parse(R"({"event":"summary","upgraded":2,"failed":1,)"
                                      R"("interrupted":0,"not-started":0,"unknown":0,)"
                                      R"("skipped":0})"));
  // With two devices running at once their lines interleave in no fixed order, so events are
  // grouped by device and only the order within a device is checked.
  std::map<std::string, std::vector<std::string>> per_device;
  // Leaves out the first line (the image) and the last (the summary), which belong to no device.
  // Writing the bound as i + 1 < size avoids an unsigned subtraction.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].contains("device")) << lines[i];
    per_device[lines[i]["device"]].push_back(lines[i]["event"]);
  }
  // The three "upgrade" events are the progress values 0, 50 and 100 that Start scripted.
  EXPECT_THAT(per_device["127.0.0.1:" + port],
              ElementsAre("start", "upload", "upgrade", "upgrade", "upgrade", "ask-restart",
                          "restart", "ended", "result"));
  // A refused request ends the device's story early: no upload and no restart, but still a closing
  // "result", so a reader can wait for that event for every device.
  EXPECT_THAT(per_device["127.0.0.2:" + port], ElementsAre("start", "failed", "result"));
  EXPECT_THAT(err_.str(), HasSubstr("127.0.0.2:" + port + ": the upgrade request failed"));

  std::ifstream in(report);
  const json document = json::parse(in);
  EXPECT_EQ(document["image"]["size"], 3);
  EXPECT_EQ(document["image"]["sha256"],
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(document["interrupted"], false);
  ASSERT_EQ(document["devices"].size(), 3u);
  const json& failed = document["devices"][1];
  EXPECT_EQ(failed["address"], "127.0.0.2");
  EXPECT_EQ(failed["port"], fleet_->Port());
  EXPECT_EQ(failed["target"], "ipc");
  EXPECT_EQ(failed["outcome"], "failed");
  EXPECT_EQ(failed["message"], upgrade::kRequestFailed);
  EXPECT_EQ(failed["attempts"], 1);
  const json& upgraded = document["devices"][2];
  EXPECT_EQ(upgraded["outcome"], "upgraded");
  EXPECT_TRUE(upgraded["message"].is_null());
  EXPECT_EQ(upgraded["restarted"], true);
  // The total covers the upload, so it can be equal to it on a very fast run but never smaller.
  EXPECT_GE(upgraded["total_seconds"].get<double>(), upgraded["upload_seconds"].get<double>());
  EXPECT_THAT(document.dump(), Not(HasSubstr("tovel")));  // no password in the report
  EXPECT_FALSE(std::filesystem::exists(report.string() + ".tmp"));
}

TEST_F(FleetCliTest, DevicesFromAFileTakeTheirOwnCredentialsAndTheCommandLinesForEmptyCells) {
  std::vector<Script> scripts(2);
  // The first row's cells are empty and no user is given on the command line, so the login must
  // use "admin" by default and the password read from standard input.
  scripts[0].credentials = std::pair<std::string, std::string>{"admin", "fromstdin"};
  scripts[1].credentials = std::pair<std::string, std::string>{"tech", "own,pw"};
  Start(std::move(scripts));
  TempFile image(Pattern(100));
  const auto list = image.Folder() / "devices.csv";
  // Binary mode keeps the CRLF endings as written, where Windows' text mode would turn \r\n into
  // \r\r\n. The byte order mark is a literal of its own because a hex escape takes in every hex
  // digit after it: joined up, \xBF would swallow the "add" of "address". The reader must drop the
  // mark, or the first column's name would not match.
  std::ofstream(list, std::ios::binary) << "\xEF\xBB\xBF"
                                           "address,user,password,target\r\n"
                                        << "127.0.0.1,,,\r\n"
                                        << "127.0.0.2,tech,\"own,pw\",dsp\r\n";
  // The newline after the password is not part of it; were it kept, the first device's login would
  // not match. The quoted cell of the second row holds a comma, so splitting rows at each comma
  // would break that login too.
  ASSERT_EQ(
      Run({"--devices", list.string(), "--password-stdin", image.Path().string()}, "fromstdin\n"),
      kSucceeded)
      << err_.str();
  // Byte 4 of the second message carries the target, so this shows that the row's "dsp" reached
  // the device instead of the default.
  EXPECT_EQ(testing_support::Messages(fleet_->Device(1).Events())[1].payload[4],
            protocol::TARGET_DSP);
  EXPECT_THAT(err_.str(), HasSubstr("upgraded 2, failed 0, interrupted 0, not started 0"));
}

TEST_F(FleetCliTest, BadDeviceListsAreUsageErrorsBeforeAnythingIsSent) {
  Start(std::vector<Script>(2));
  TempFile image(Pattern(10));
  const auto list = image.Folder() / "devices.csv";
  std::ofstream(list) << "address,port\n127.0.0.1,\n127.0.0.2,99999\n";
  // What retitles and clears a terminal, in a column's name and in a cell.
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J";
  const auto column = image.Folder() / "column.csv";
  std::ofstream(column) << "address," << hostile << "\n127.0.0.1,x\n";
  const auto cell = image.Folder() / "cell.csv";
  std::ofstream(cell) << "address,port\n127.0.0.1," << hostile << "\n";
  // This file is never created. The name alone must appear in the "no such file" message without
  // its control characters reaching the terminal.
  const auto named = image.Folder() / ("list" + hostile + ".csv");
  const std::string file = image.Path().string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"bad row", {"--devices", list.string(), file}, "devices.csv line 3"},
      {"a column's name with escapes",
       {"--devices", column.string(), file},
       "unknown column '\\x1b]0;owned\\x07\\x1b[2J'"},
      {"a cell with escapes", {"--devices", cell.string(), file}, "'\\x1b]0;owned"},
      {"a list's name with escapes", {"--devices", named.string(), file}, "no such file"},
      {"an address with escapes", {"--ip", hostile, file}, "--ip"},
      {"range backwards", {"--ip", "127.0.0.9-3", file}, "backwards"},
      {"listed twice", {"--ip", "127.0.0.1-2", "--ip", "127.0.0.2", file}, "listed twice"},
      {"parallel out of range", {"--ip", "127.0.0.1-2", "--parallel", "0", file}, "--parallel"},
      {"parallel too high", {"--ip", "127.0.0.1-2", "--parallel", "257", file}, "--parallel"},
      {"report in no folder",
       {"--ip", "127.0.0.1-2", "--report", (image.Folder() / "no" / "r.json").string(), file},
       "--report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.args), kUsage);
    EXPECT_THAT(err_.str(), HasSubstr(c.message));
    // Neither a raw escape nor a bell character may be printed, whatever the message says; the
    // cases above expect them spelled out as \x1b and \x07.
    EXPECT_EQ(err_.str().find_first_of("\x1b\x07"), std::string::npos) << err_.str();
  }
  // Checked once after all the cases: a connection opened by any one of them would still be
  // counted here.
  EXPECT_EQ(Opened(), 0);
}

// Nothing the user names as a file may be lost to the report, and nothing that is not a list
// may be read as one: each is refused before any device is contacted.
TEST_F(FleetCliTest, InputsThatCannotBeUsedAreUsageErrorsAndNoFileOfTheUsersIsTouched) {
  Start(std::vector<Script>(2));
  TempFile image(Pattern(10));
  const auto folder = image.Folder();
  const auto list = folder / "devices.csv";
  std::ofstream(list, std::ios::binary) << "address\n127.0.0.1\n";
  // A hard link is the same file under a second, unrelated name. Comparing paths, even resolved
  // ones, cannot tell; only comparing the files themselves can.
  std::filesystem::create_hard_link(list, folder / "linked.csv");
#ifdef _WIN32
  // Wine's C runtime finds no NUL to look at; Windows' finds no regular file: refused either way.
  const std::string device_file = "NUL";
  const std::string device_message = "NUL";
#else
  // Reading this device never reaches an end, so the kind of file has to be checked before its
  // content is read.
  const std::string device_file = "/dev/zero";
  const std::string device_message = "not a regular file";
  const auto fifo = folder / "fifo.csv";
  // Nobody ever writes to this FIFO. An ordinary open for reading would block until a writer came,
  // and the test would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  const auto huge = folder / "huge.csv";
  std::ofstream(huge) << "address\n";
  // Grows the file to 5 MiB (5 << 20 = 5242880 bytes) by filling it with zeros. The header in
  // front is valid, so it is the size that must be refused.
  std::filesystem::resize_file(huge, 5 << 20);
  // A database given for a list (the history, say): refused by name, none of it echoed.
  const auto database = folder / "history.sqlite3";
  // The length is given because the text contains NUL bytes, at the first of which a string made
  // from the bare literal would end. Of the 20 bytes, 15 are the readable words, 4 are the
  // escapes, and the last is the literal's own terminator.
  std::ofstream(database, std::ios::binary) << std::string("SQLite format 3\0\x10\0\x02", 20);
  const auto history = folder / "kept.sqlite3";
  const std::string file = image.Path().string();
  // Names the image by a path that differs as text but leads to the same file, so a plain
  // comparison of the two arguments would let the report overwrite the image.
  const std::string other_spelling = (folder / "." / "image.bin").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // The reports here are aimed at files the run itself reads or keeps: the image, the device list
  // through its link, and the "-wal" file that SQLite places beside the history database. The last
  // one does not exist yet, so it has to be recognised by name.
  const Case cases[] = {
      {"report on the image", {"--ip", "127.0.0.1", "--report", other_spelling, file}, "image"},
      {"report on the list",
       {"--devices", list.string(), "--report", (folder / "linked.csv").string(), file},
       "device list"},
      {"report on a folder", {"--ip", "127.0.0.1", "--report", folder.string(), file}, "folder"},
      {"list from a device", {"--devices", device_file, file}, device_message},
#ifndef _WIN32
      {"list from a FIFO", {"--devices", fifo.string(), file}, "not a regular file"},
#endif
      {"list too large", {"--devices", huge.string(), file}, "larger than a device list"},
      {"list that is a database",
       {"--devices", database.string(), file},
       database.string() + " is not a text file"},
      {"report on the history's log",
       {"--ip", "127.0.0.1", "--history", history.string(), "--report", history.string() + "-wal",
        file},
       "is one of the upgrade history's own files"},
      {"list missing", {"--devices", (folder / "none.csv").string(), file}, "no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.args), kUsage);
    EXPECT_THAT(err_.str(), HasSubstr(c.message));
    // Several of these inputs contain NUL bytes, so one in the output would mean that file content
    // had been echoed.
    EXPECT_EQ(err_.str().find('\0'), std::string::npos);
  }
  EXPECT_EQ(Opened(), 0);
  const auto pattern = Pattern(10);
  EXPECT_EQ(ReadFile(image.Path()), std::string(pattern.begin(), pattern.end()));
  EXPECT_EQ(ReadFile(list), "address\n127.0.0.1\n");
  // Listing the whole folder also catches files that should not have appeared, such as a history
  // database, its log, or a temporary file of the report.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared. The FIFO exists only outside Windows and is taken out to give one expected list for
  // both.
  std::sort(names.begin(), names.end());
  std::erase(names, "fifo.csv");
  EXPECT_THAT(names,
              ElementsAre("devices.csv", "history.sqlite3", "huge.csv", "image.bin", "linked.csv"));
}

TEST_F(FleetCliTest, TheReportIsWrittenThroughATemporaryFileOfItsOwn) {
  Start(std::vector<Script>(1));
  TempFile image(Pattern(10));
  const auto report = image.Folder() / "report.json";
  // This is the obvious name for a temporary file and it is already taken. The report has to be
  // written under some other name, or the user's file would be overwritten or renamed away.
  std::ofstream(report.string() + ".tmp") << "the user's own file";
  EXPECT_EQ(
      Run({"--ip", "127.0.0.1", "--no-reboot", "--report", report.string(), image.Path().string()}),
      kSucceeded)
      << err_.str();
  std::ifstream in(report);
  EXPECT_EQ(json::parse(in)["summary"]["upgraded"], 1);
  std::ifstream own(report.string() + ".tmp");
  std::string text;
  std::getline(own, text);
  EXPECT_EQ(text, "the user's own file");
  // Exactly three entries: the image, the report and the user's file. A fourth would be a
  // temporary file left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(image.Folder()),
                          std::filesystem::directory_iterator()),
            3);
}

// Said once, the same way, before any device is contacted; the report says it too, with no
// size or digest made up.
TEST_F(FleetCliTest, AnImageThatCannotBeSentIsSaidOnceAndNoDeviceIsContacted) {
  Start(std::vector<Script>(2));
  TempFile image(Pattern(10));
  const auto folder = image.Folder();
  const auto large = folder / "large.bin";
  // Only creates the file, closed again at once so that it can be resized by path.
  std::ofstream(large).close();
  // The count is widened first because 2 << 30 does not fit a 32-bit int. The result, 2147483648,
  // is one more than 2147483647, the largest signed 32-bit value, so it tests the very first size
  // refused.
  std::filesystem::resize_file(large, std::uintmax_t{2} << 30);  // sparse: no disk taken
  struct Case {
    const char* name;
    std::filesystem::path image;
    std::string detail;
  };
  const Case cases[] = {
      {"missing", folder / "missing.bin", "missing.bin: no such file"},
      {"a folder", folder, "a folder, not a file"},
      {"2 GiB", large, "2147483648 bytes, more than the 2147483647 bytes a device accepts"},
  };
  const auto report = folder / "report.json";
  // The report is overwritten by each case, so what is parsed below belongs to the case being run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An image that cannot be used makes the run fail but is not a usage error, unlike a bad
    // device list. The batch still gets as far as printing events and writing its report.
    EXPECT_EQ(Run({"--ip", "127.0.0.1-2", "--json", "--report", report.string(), c.image.string()}),
              kFailed);
    EXPECT_THAT(err_.str(), HasSubstr("cannot open the upgrade file\n"));
    EXPECT_THAT(err_.str(), HasSubstr(c.detail));
    const auto lines = JsonLines(out_.str());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["error"], upgrade::kOpenFileFailed);
    EXPECT_THAT(lines.front()["detail"].get<std::string>(), HasSubstr(c.detail));
    std::ifstream in(report);
    const json document = json::parse(in);
    // Null rather than 0 or an empty text, so a reader of the report cannot take the missing
    // values for real ones.
    EXPECT_TRUE(document["image"]["sha256"].is_null());
    EXPECT_TRUE(document["image"]["size"].is_null());
    EXPECT_EQ(document["image"]["error"], upgrade::kOpenFileFailed);
    // Both devices appear as not started, so the report accounts for the whole batch even though
    // nothing was sent.
    EXPECT_EQ(document["summary"]["not-started"], 2);
  }
  EXPECT_EQ(Opened(), 0);
}

TEST_F(FleetCliTest, AFileNameThatIsNotUtf8StillGivesValidJsonAndAReport) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows' file names are UTF-16: every one has a UTF-8 form";
#endif
  Start(std::vector<Script>(2));
  // FF and FE can never occur in UTF-8, and C3 starts a two-byte character but is followed by a
  // dot. Each of the three is replaced by U+FFFD, whose UTF-8 form is EF BF BD, so the name shown
  // has three replacements. The file must still be opened by its original bytes, since the
  // replaced name does not exist.
  TempFile image(Pattern(10), "\xFF\xFEimage-\xC3.bin");
  const auto report = image.Folder() / "report.json";
  EXPECT_EQ(Run({"--ip", "127.0.0.1-2", "--json", "--no-reboot", "--report", report.string(),
                 image.Path().string()}),
            kSucceeded)
      << err_.str();
  const auto lines = JsonLines(out_.str());  // each line parses
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front()["path"].get<std::string>(),
              HasSubstr("\xEF\xBF\xBD\xEF\xBF\xBDimage-\xEF\xBF\xBD.bin"));
  std::ifstream in(report);
  const json document = json::parse(in);
  EXPECT_THAT(document["image"]["path"].get<std::string>(), HasSubstr("image-\xEF\xBF\xBD.bin"));
  EXPECT_EQ(document["summary"]["upgraded"], 2);
}

TEST_F(FleetCliTest, TheLastLinesNameTheDevicesThatFailedAndWhere) {
  std::vector<Script> scripts(24);
  for (std::size_t i = 1; i < scripts.size(); ++i) {
    scripts[i].faults[Step::kUpgradeRequest] = Fault::Refuse(7, 0);
  }
  Start(std::move(scripts));
  TempFile image(Pattern(10));
  EXPECT_EQ(Run({"--ip", "127.0.0.1-24", "--parallel", "8", "--no-reboot", image.Path().string()}),
            kFailed);
  const std::string port = fleet_->PortText();
  const std::string err = err_.str();
  const auto named = err.find("not upgraded:\n");
  ASSERT_NE(named, std::string::npos) << err;
  // At most 20 devices are named. The 23 failures run from .2 to .24, so the list shows .2 to .21
  // and then says "3 more" for .22 to .24. Eight devices run at once, so the list has to follow
  // the given order and not the order of failing for these names to be fixed.
  const std::string tail = err.substr(named);
  EXPECT_THAT(tail, HasSubstr("  127.0.0.2:" + port + " failed: the upgrade request failed\n"));
  EXPECT_THAT(tail, HasSubstr("  127.0.0.21:" + port + " failed"));
  EXPECT_THAT(tail, Not(HasSubstr("127.0.0.22:")));
  EXPECT_THAT(tail, Not(HasSubstr("127.0.0.1:")));
  EXPECT_THAT(tail, HasSubstr("... and 3 more: give --report FILE for the whole list\n"));
  EXPECT_THAT(tail, testing::EndsWith("upgraded 1, failed 23, interrupted 0, not started 0\n"));
}

TEST_F(FleetCliTest, AnInterruptStopsTheBatchAndTheReportIsStillWritten) {
  Script slow;
  // At 1 MiB a second the 8 MiB image takes about eight seconds, which leaves ample time for the
  // interrupt to arrive in the middle of the upload.
  slow.rate_bytes_per_s = 1 << 20;  // a chunk's reply well within the test's time limit
  Start(std::vector<Script>(4, slow));
  TempFile image(Pattern(8 << 20));
  const auto report = image.Folder() / "report.json";
  // Run does not return until the batch ends, so the interrupt has to come from a second thread.
  // Waiting for events on the device, rather than for a time, ties it to the upload on slow and
  // fast machines alike.
  std::thread interrupter([&] {
    fleet_->Device(0).WaitUntil([](const std::vector<sim::Event>& events) {
      return events.size() > 8;  // well into the upload
    });
    interrupts_ = 1;
  });
  EXPECT_EQ(Run({"--ip", "127.0.0.1-4", "--parallel", "2", "--report", report.string(),
                 image.Path().string()}),
            kFailed);
  // A thread that is still joinable when destroyed ends the program, so it is joined before any
  // assertion can leave the test.
  interrupter.join();
  std::ifstream in(report);
  const json document = json::parse(in);
  EXPECT_EQ(document["interrupted"], true);
  // Two devices were running under --parallel 2 and are interrupted; the other two never got a
  // turn. None counts as failed, although the run's status is a failure.
  EXPECT_EQ(document["summary"],
            json::parse(R"({"upgraded":0,"failed":0,"interrupted":2,"not-started":2,"unknown":0,)"
                        R"("skipped":0})"));
  EXPECT_EQ(document["devices"][0]["outcome"], "interrupted");
  EXPECT_EQ(document["devices"][3]["outcome"], "not-started");
  EXPECT_THAT(err_.str(), HasSubstr("interrupted"));
}

// After a good canary the question goes to the person at the terminal, whatever standard input
// was (here a piped password): y goes on, anything else halts, and an interrupt while it waits
// answers at once: nothing more starts, and the batch ends as interrupted, not halted.
TEST_F(FleetCliTest, TheCanarysQuestionIsAnsweredAtTheTerminalOrByAnInterrupt) {
  struct Case {
    std::string name;
    // Empty stands for --yes. Having no terminal is a different case: the question is still put to
    // ask_, gets no answer, and the batch goes on.
    std::optional<TerminalAnswer::Kind> answer;  // none: nobody is asked (--yes)
    std::string typed;
    int status;
    bool later_started;  // whether the two devices after the canary were contacted
    std::string halted;
    bool interrupted;
  };
  // The "y" comes with a carriage return, as a terminal may deliver it, and must still count as
  // yes. An empty line takes the default shown as [y/N] and halts.
  const Case cases[] = {
      {"yes", TerminalAnswer::Kind::kAnswered, "y\r", kSucceeded, true, "", false},
      {"no", TerminalAnswer::Kind::kAnswered, "", kFailed, false,
       "halted: not continued after the canary", false},
      {"an interrupt", TerminalAnswer::Kind::kInterrupted, "", kFailed, false, "", true},
      {"no terminal", TerminalAnswer::Kind::kNoTerminal, "", kSucceeded, true, "", false},
      {"--yes", std::nullopt, "", kSucceeded, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fleet for each case starts the connection counts at zero, which the checks on the
    // later devices rely on.
    Start(std::vector<Script>(3));
    TempFile image(Pattern(4096));
    const auto report = image.Folder() / "report.json";
    // The interrupt case leaves the counter at 1, and the cases after it would otherwise be
    // interrupted from the start.
    interrupts_ = 0;
    std::vector<std::string> asked;
    // Captures this pass's variables by reference, so it is valid only until the end of the pass;
    // the next pass replaces it before running.
    ask_ = [&](std::string_view question, const std::function<bool()>& interrupted) {
      asked.emplace_back(question);
      if (c.answer == TerminalAnswer::Kind::kInterrupted) {
        // Raising the counter and then waiting on the predicate shows that the question looks at
        // the same counter as the batch. If it did not, this loop would never end.
        interrupts_ = 1;  // the signal's handler counts it; the question sees it on its next look
        while (!interrupted()) std::this_thread::yield();
      }
      // The answer is empty in the --yes case, so this may be reached only when the question is
      // really due; the check that nothing was asked covers that.
      return TerminalAnswer{*c.answer, c.typed};
    };
    std::vector<std::string> args = {"--ip",        "127.0.0.1-3",      "--canary",
                                     "1",           "--report",         report.string(),
                                     "--no-reboot", "--password-stdin", "--no-history"};
    if (!c.answer) args.push_back("--yes");
    args.push_back(image.Path().string());
    EXPECT_EQ(Run(args, "tovel\n"), c.status) << err_.str();
    if (c.answer) {
      EXPECT_THAT(asked, ElementsAre("the canary's 1 device was upgraded\n"
                                     "continue with the remaining 2 devices? [y/N] "));
    } else {
      EXPECT_TRUE(asked.empty());
    }
    // Looks at the devices themselves, not at the report, to tell whether the batch went past the
    // canary.
    EXPECT_EQ(fleet_->Device(1).ConnectionsOpened() > 0, c.later_started);
    EXPECT_EQ(fleet_->Device(2).ConnectionsOpened() > 0, c.later_started);
    std::ifstream in(report);
    const json document = json::parse(in);
    EXPECT_EQ(document["interrupted"], c.interrupted);
    // The key may be absent when nothing halted the batch; it then reads as an empty string. The
    // interrupted case expects exactly that, beside "interrupted" being true.
    EXPECT_EQ(document.value("halted", ""), c.halted);
  }
}

// A dry run states the guards as a run would apply them now: the canary devices by name, the
// halt limit as a number of failures, and whether the window is open.
TEST_F(FleetCliTest, ADryRunStatesTheGuards) {
  // The halt limit of 50% is stated as a number for this batch: half of 4 devices is 2 failures.
  Start(std::vector<Script>(4));
  TempFile image(Pattern(4096));
  EXPECT_EQ(Run({"--ip", "127.0.0.1-4", "--dry-run", "--no-history", "--canary", "2", "--halt-at",
                 "50%", "--window", "00:00:00-23:59:59", image.Path().string()}),
            kSucceeded)
      << err_.str();
  const std::string port = fleet_->PortText();
  EXPECT_THAT(err_.str(), HasSubstr("canary: 127.0.0.1:" + port + ", 127.0.0.2:" + port +
                                    " first; the others start only when all were upgraded and "
                                    "the question answered yes\n"));
  EXPECT_THAT(err_.str(), HasSubstr("halt: no device starts once 2 of 4 failed (--halt-at 50%)\n"));
  // Open or closed by when the test runs; GoogleTest's regular expressions on Windows have
  // neither alternatives nor brackets, so the two forms are looked for one by one.
  const std::string said = err_.str();
  // The window covers all of the day but its last second, so it is nearly always open, yet a run
  // just before midnight must not fail. The start is printed as 00:00, without its zero seconds.
  const bool open =
      said.find("window 00:00-23:59:59: open now, devices would start at once\n") != said.npos;
  const auto closed = said.find("window 00:00-23:59:59: closed now, devices would start at ");
  // The time is searched for from the "closed" message on, so that only a midnight in that line
  // counts.
  EXPECT_TRUE(open || (closed != said.npos && said.find(" 00:00:00\n", closed) != said.npos))
      << said;
  EXPECT_EQ(Opened(), 0);
}

// At 80 columns: the image line's digest whole on its own line, counts in plain words, and the
// totals line saying what holds the batch only while it holds it.
TEST_F(FleetCliTest, EightyColumnsShowWhatTheBatchDoesNow) {
  // No device or command is involved: the view gets its calls by hand, in the order a job would
  // make them, which allows a wait for a window to be shown without waiting.
  std::ostringstream out;
  std::ostringstream err;
  Output output(out, err);
  ViewSettings settings;
  settings.err_is_terminal = true;
  // A fixed width keeps the line breaks the same wherever the test runs.
  settings.columns = [] { return 80; };
  settings.image = "/srv/firmware/releases/2026-12/ipc-firmware-2.0.17-signed.bin";
  const std::vector<upgrade::FleetDevice> devices = {{.address = "127.0.0.1",
                                                      .port = "6258",
                                                      .user = {},
                                                      .password = {},
                                                      .target = protocol::TARGET_IPC,
                                                      .skip = false}};
  auto view = MakeFleetView(output, settings, devices);
  job::JobStart start;
  start.image.size = 16777216;
  // One device, so the count must read "1 device" and not "1 devices".
  start.devices = 1;
  view->Started(start);
  view->Waiting(std::chrono::system_clock::now() + std::chrono::hours(1));
  view->Tick({upgrade::DeviceStatus{}});
  // The text is read only after a flush, so that nothing the view has handed to the output is
  // still pending.
  output.Flush();
  const std::string before = err.str();
  EXPECT_THAT(before, HasSubstr("image " + settings.image + ": 16777216 bytes,\n  SHA-256 " +
                                std::string(64, '0') + "\n"));
  EXPECT_THAT(before, HasSubstr("\n1 device, at most 1 at once\n"));
  EXPECT_THAT(before, HasSubstr("waiting until "));
  view->DeviceStarted(0, 1);
  view->Tick({upgrade::DeviceStatus{upgrade::DevicePhase::kConnecting}});
  output.Flush();
  // The earlier "waiting until" remains in the stream, so only what was added after the device
  // started is examined.
  const std::string after = err.str().substr(before.size());
  // Without this check the next one would also pass if nothing at all had been drawn.
  EXPECT_THAT(after, HasSubstr("up 0"));  // a totals line was drawn
  EXPECT_THAT(after, Not(HasSubstr("waiting")));
}

// `--json | sleep 30`: the devices are upgraded and the report written while nobody reads.
TEST_F(FleetCliTest, AReaderThatStopsReadingHoldsUpNeitherTheDevicesNorTheReport) {
  Script flooding;
  flooding.progress = sim::Reports({0, 50, 50, 50, 50, 50, 50, 50, 50, 100});
  Start(std::vector<Script>(4));
  // The script is set on the running devices because Start would have replaced its progress with
  // 0, 50 and 100.
  for (std::size_t i = 0; i < 4; ++i) fleet_->Device(i).SetScript(flooding);
  TempFile image(Pattern(200000));
  const auto report = image.Folder() / "report.json";
  // Takes the place of a pipe nobody reads: writes to it are held up until Release is called.
  testing_support::BlockingBuffer stalled;
  std::ostream out(&stalled);
  // Looks for the report for up to 1000 times 10 ms, about ten seconds, and then releases the
  // buffer in any case, so a run that never writes its report ends in a failure and not in a hang.
  std::thread reader([&] {
    // Only once the report exists does anyone read.
    for (int i = 0; i < 1000 && !std::filesystem::exists(report); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stalled.Release();
  });
  FleetHooks hooks;
  hooks.interrupts = [] { return 0; };
  // Called directly instead of through Run, because standard output has to be the stalled stream.
  const int status = RunCli({"--port", fleet_->PortText(), "--ip", "127.0.0.1-4", "--json",
                             "--no-reboot", "--report", report.string(), image.Path().string()},
                            {in_, out, err_, false, false}, kImpatientLimits, hooks);
  reader.join();
  EXPECT_EQ(status, kSucceeded) << err_.str();
  const auto lines = JsonLines(stalled.Text());
  std::map<std::string, std::vector<std::string>> per_device;
  for (const json& line : lines) {
    // The image and summary lines carry no device and are passed over here.
    if (line.contains("device")) per_device[line["device"]].push_back(line["event"]);
  }
  ASSERT_EQ(per_device.size(), 4u);
  for (const auto& [device, events] : per_device) {
    SCOPED_TRACE(device);
    EXPECT_EQ(events.front(), "start");
    // The ten reports are 0, eight times 50, and 100, so three changes are left: the events that
    // may be dropped are the repeats, never the first or the last.
    EXPECT_EQ(events.back(), "result");
    // A device that repeats a value gets one event per change.
    EXPECT_EQ(std::count(events.begin(), events.end(), "upgrade"), 3);
  }
  EXPECT_EQ(lines.back()["event"], "summary");
  EXPECT_EQ(lines.back()["upgraded"], 4);
}

// Devices left out of the batch: said once each, counted in the summary, and done as far as
// the exit status goes.
TEST_F(FleetCliTest, SkippedDevicesAreToldOnceCountedAndDone) {
  Start(std::vector<Script>(3));
  TempFile image(Pattern(10));
  const std::string port = fleet_->PortText();
  std::vector<upgrade::FleetDevice> devices = FleetDevices(*fleet_);
  // Each run's history says the second device runs this image already (and records the run's
  // own devices, which the next run must not see).
  const std::string sha256 = net::ToHex(*net::Sha256OfFile(image.Path()));
  int histories = 0;
  bool restarted = true;  // its restart confirmed: it runs the image
  // Creates a new, separately numbered database for every run. With a shared one, the first run's
  // successes would be recorded and all three devices would be skipped in the second. The restart
  // flag is captured by reference, so changing it affects the next call.
  auto history_with_one = [&] {
    const std::filesystem::path file =
        image.Folder() / ("history-" + std::to_string(histories++) + ".sqlite3");
    std::string error;
    const auto store = history::Store::Open(file, error);
    EXPECT_TRUE(store) << error;
    history::Record record;
    record.started = record.ended = "2026-01-05T09:14:03.120Z";
    record.frontend = "cli";
    record.version = "1.1.0";
    record.address = "127.0.0.2";
    record.port = fleet_->Port();
    record.target = "ipc";
    record.image = "fw.bin";
    record.sha256 = sha256;
    record.outcome = "upgraded";
    record.attempts = 1;
    record.restart_requested = record.restarted = restarted;
    EXPECT_TRUE(store && store->Add(record, error)) << error;
    return file;
  };
  const std::string skipped = "127.0.0.2:" + port;
  // Assembles the view and the job's plan by hand and runs the job below the command line,
  // choosing JSON or text, the fleet or the single-device form, and the devices. The halt limit
  // goes into both the settings, which state it, and the plan, which applies it, so the two must
  // be kept equal.
  auto run = [&](bool json, bool fleet, const std::vector<upgrade::FleetDevice>& which) {
    out_.str("");
    err_.str("");
    Output output(out_, err_);
    ViewSettings settings;
    settings.json = json;
    settings.parallel = 2;
    settings.image = image.Path().string();
    settings.halt_at = upgrade::ParseHaltAt("50%");
    settings.restart_command = "remote-upgrade-cli restart --ip 127.0.0.2 --port " + port;
    auto view = fleet ? MakeFleetView(output, settings, which) : MakeSingleView(output, settings);
    job::Plan plan;
    plan.devices = which;
    plan.image = image.Path().string();
    plan.options.parallel = 2;
    plan.options.limits = kImpatientLimits;
    plan.options.halt_at = settings.halt_at;
    plan.history = history_with_one();
    plan.skip_upgraded = true;
    plan.frontend = "cli";
    const int status = RunJob(plan, *view, output, [] { return 0; });
    output.Flush();
    return status;
  };

  ASSERT_EQ(run(true, true, devices), kSucceeded) << err_.str();
  const auto lines = JsonLines(out_.str());
  ASSERT_FALSE(lines.empty());
  std::vector<json> of_skipped;
  for (const json& line : lines) {
    if (line.value("device", "") == skipped) of_skipped.push_back(line);
  }
  // Exactly one line for the skipped device: its result, with no "start" before it and 0 attempts.
  EXPECT_THAT(of_skipped, ElementsAre(json::parse(R"({"event":"result","device":")" + skipped +
                                                  R"(","outcome":"skipped","attempts":0})")));
  // The plan asks for no restart, so the 2 devices upgraded in this run count as not restarted;
  // the skipped one, whose restart is on record, does not.
  EXPECT_EQ(lines.back(), json::parse(R"({"event":"summary","upgraded":2,"failed":0,)"
                                      R"("interrupted":0,"not-started":0,"unknown":0,)"
                                      R"("skipped":1,"not-restarted":2})"));
  EXPECT_EQ(fleet_->Device(1).ConnectionsOpened(), 0);

  ASSERT_EQ(run(false, true, devices), kSucceeded) << err_.str();
  const std::string err = err_.str();
  const std::string said = skipped + " skipped (already upgraded with this image)\n";
  ASSERT_THAT(err, HasSubstr(said));
  // The first and the last place where the address occurs are the same, which means that it is
  // printed once.
  EXPECT_EQ(err.find(skipped), err.rfind(skipped)) << err;  // once, and not among the failures
  EXPECT_THAT(err, Not(HasSubstr("not upgraded:")));
  // The skipped device does not count towards the limit: 50% is taken of the 2 devices left to
  // upgrade, so a single failure halts the batch. The note is there because a reader would expect
  // a share of all 3.
  EXPECT_THAT(err, HasSubstr("\n3 devices (1 skipped), at most 2 at once\n"
                             "--halt-at 50% is of the 2 devices to upgrade, not of all 3: the "
                             "batch halts at 1 failed\n"));
  EXPECT_THAT(err,
              testing::EndsWith("upgraded 2, failed 0, interrupted 0, not started 0, skipped 1\n"));

  // A single device keeps its own form.
  const std::vector<upgrade::FleetDevice> one(devices.begin() + 1, devices.begin() + 2);
  ASSERT_EQ(run(true, false, one), kSucceeded);
  EXPECT_EQ(out_.str(), "{\"event\":\"skipped\"}\n");
  ASSERT_EQ(run(false, false, one), kSucceeded);
  EXPECT_EQ(err_.str(), "skipped (already upgraded with this image)\n");
  EXPECT_EQ(fleet_->Device(1).ConnectionsOpened(), 0);

  // Upgraded and never restarted: left out as well, and named at the end with what restarts it.
  restarted = false;
  ASSERT_EQ(run(false, true, devices), kSucceeded) << err_.str();
  EXPECT_THAT(err_.str(),
              HasSubstr(skipped + " skipped (upgraded with this image, awaiting its restart)\n"));
  EXPECT_THAT(err_.str(),
              HasSubstr("\nawaiting restart: " + skipped +
                        " (skipped: they have this image and run it after a restart): "
                        "`remote-upgrade-cli history --latest --not-restarted --csv > left.csv`, "
                        "then `remote-upgrade-cli restart --devices left.csv`\n"));
  ASSERT_EQ(run(true, true, devices), kSucceeded) << err_.str();
  // The skipped device is counted under "awaiting-restart" and not under "not-restarted", whose 2
  // are the devices this run upgraded itself.
  EXPECT_EQ(JsonLines(out_.str()).back(),
            json::parse(R"({"event":"summary","upgraded":2,"failed":0,"interrupted":0,)"
                        R"("not-started":0,"unknown":0,"skipped":1,"not-restarted":2,)"
                        R"("awaiting-restart":1})"));
  // A single device keeps its line, and says what restarts it after.
  ASSERT_EQ(run(false, false, one), kSucceeded);
  EXPECT_EQ(err_.str(),
            "skipped (already upgraded with this image)\nawaiting its restart (the new software "
            "runs after it): `remote-upgrade-cli restart --ip 127.0.0.2 --port " +
                port + "`\n");
  ASSERT_EQ(run(true, false, one), kSucceeded);
  EXPECT_EQ(out_.str(), "{\"event\":\"skipped\"}\n");
  EXPECT_EQ(fleet_->Device(1).ConnectionsOpened(), 0);
  // Back to a confirmed restart, so the last run differs from the first only in the failing
  // device.
  restarted = true;

  // Skipped and failed: the failure still decides.
  fleet_->Device(2).SetScript({.faults = {{Step::kLogin, Fault::Refuse(7, 0)}}});
  // One device upgraded, one skipped and one refused at login: a skip counts as done, but it does
  // not hide the failure.
  EXPECT_EQ(run(false, true, devices), kFailed);
}

// A restart cut short says what is left as commands that work: `restart` takes a device list,
// never --skip-upgraded.
TEST_F(FleetCliTest, AnInterruptedRestartNamesCommandsThatRestartWhatIsLeft) {
  Script gone;
  // The device never comes back after its restart, so the run is still busy with it when the
  // interrupt arrives.
  gone.restart = sim::Restart::kAwayForGood;
  Start(std::vector<Script>(2, gone));
  // Waits until the first device has received the restart command. With --parallel 1 the second
  // has to wait its turn, so the interrupt leaves work over for the closing advice to name.
  std::thread interrupter([&] {
    fleet_->Device(0).WaitUntil([](const std::vector<sim::Event>& events) {
      return std::any_of(events.begin(), events.end(), [](const sim::Event& event) {
        return event.kind == sim::Event::Kind::kMessage &&
               event.header.Code == protocol::CMD_REBOOT;
      });
    });
    interrupts_ = 1;
  });
  const TempFolder folder;
  // The resets that Run would do are repeated here, because Run would put --port ahead of
  // `restart`.
  in_.clear();
  in_.str("");
  out_.str("");
  err_.str("");
  FleetHooks hooks;
  hooks.interrupts = [this] { return interrupts_.load(); };
  // The history is kept in the test's own folder, so that neither earlier records nor this run's
  // can mix with any other history.
  const int status =
      RunCli({"restart", "--port", fleet_->PortText(), "--ip", "127.0.0.1-2", "--parallel", "1",
              "--verify-return=5", "--history", (folder.Path() / "history.sqlite3").string()},
             {in_, out_, err_, false, false}, kImpatientLimits, hooks);
  interrupter.join();
  EXPECT_EQ(status, kFailed);
  EXPECT_THAT(err_.str(),
              HasSubstr("\nwhat is left (not restarted): `remote-upgrade-cli history --latest "
                        "--not-restarted --csv > left.csv`, then `remote-upgrade-cli restart "
                        "--devices left.csv`\n"));
  EXPECT_THAT(err_.str(), Not(HasSubstr("--skip-upgraded")));
}

// The first interrupt ends a return watch at once, whether it is one device's, a fleet's or
// `restart`'s: the devices watched are recorded restarted and not seen back (unverified), and
// the run fails. Each device here never comes back, so only the interrupt ends the watch of a
// minute.
TEST_F(FleetCliTest, TheFirstInterruptEndsTheReturnWatchAndLeavesTheDevicesUnverified) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // before --history
    std::size_t devices;
    // True for an upgrade, which needs the image as its last argument; false for `restart`, which
    // takes no image and works from the history instead.
    bool image;
  };
  const std::vector<Case> cases = {
      {"one device", {"--ip", "127.0.0.1", "--reboot", "--verify-return=60"}, 1, true},
      {"a fleet",
       {"--ip", "127.0.0.1-2", "--parallel", "2", "--reboot", "--verify-return=60"},
       2,
       true},
      {"restart",
       {"restart", "--ip", "127.0.0.1-2", "--parallel", "2", "--verify-return=60"},
       2,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script gone;
    gone.restart = sim::Restart::kAwayForGood;
    Start(std::vector<Script>(c.devices, gone));
    // The case before left the counter at 1, which would interrupt this one before a restart was
    // even asked for.
    interrupts_ = 0;
    const TempFile image({'a', 'b', 'c'});
    const auto history_file = image.Folder() / "history.sqlite3";
    if (!c.image) {
      // Something to restart: the devices' upgrade, applied and awaiting its restart.
      std::string error;
      // The store lives only in this block, so it is closed before the run opens the same
      // database.
      const auto store = history::Store::Open(history_file, error);
      ASSERT_TRUE(store) << error;
      for (std::size_t i = 0; i < c.devices; ++i) {
        history::Record record;
        record.started = record.ended = "2026-01-05T09:14:03.120Z";
        record.address = "127.0.0." + std::to_string(i + 1);
        // Address, port and target together have to match the simulated device, or the record
        // would describe some other one.
        record.port = std::stoi(fleet_->PortText());
        record.target = "ipc";
        record.image = "fw.bin";
        // Any digest would do, but the same 64 letters have to be asked for when the state is
        // looked up at the end.
        record.sha256 = std::string(64, 'a');
        record.outcome = "upgraded";
        record.attempts = 1;
        ASSERT_TRUE(store->Add(record, error)) << error;
      }
    }
    // `restart` is a command of its own, named first.
    std::vector<std::string> args = c.args;
    // Inserts --port at position 0 for an upgrade and at position 1, after the command's name, for
    // `restart`.
    args.insert(args.begin() + (c.image ? 0 : 1), {"--port", fleet_->PortText()});
    args.insert(args.end(), {"--history", history_file.string()});
    if (c.image) args.push_back(image.Path().string());

    // Written by the interrupter and read by the main thread, and read only after the join, so the
    // time is surely set.
    std::atomic<std::chrono::steady_clock::time_point> interrupted{};
    std::thread interrupter([&] {
      // Every device has confirmed its restart and gone: all of them are being watched.
      for (std::size_t i = 0; i < c.devices; ++i) {
        fleet_->Device(i).WaitUntil([](const std::vector<sim::Event>& events) {
          return std::any_of(events.begin(), events.end(), [](const sim::Event& event) {
            return event.kind == sim::Event::Kind::kRestarting;
          });
        });
      }
      // The time is taken before the counter is raised, so the measured delay covers the whole
      // reaction to the interrupt.
      interrupted = std::chrono::steady_clock::now();
      interrupts_ = 1;
    });
    in_.clear();
    in_.str("");
    out_.str("");
    err_.str("");
    FleetHooks hooks;
    hooks.interrupts = [this] { return interrupts_.load(); };
    const int status = RunCli(args, {in_, out_, err_, false, false}, kImpatientLimits, hooks);
    const auto ended = std::chrono::steady_clock::now();
    interrupter.join();
    EXPECT_EQ(status, kFailed) << err_.str();
    // A behaviour check with room to spare, not a benchmark: the watch had a minute left.
    EXPECT_LT(ended - interrupted.load(), std::chrono::seconds(5));

    std::string error;
    // Opened anew once the run is over, so the checks see what was really stored in the file.
    const auto store = history::Store::OpenReadOnly(history_file, error);
    ASSERT_TRUE(store) << error;
    for (std::size_t i = 0; i < c.devices; ++i) {
      history::Filter filter;
      filter.address = "127.0.0." + std::to_string(i + 1);
      const auto records = store->Query(filter, error).value();
      ASSERT_FALSE(records.empty());
      EXPECT_TRUE(records.front().restarted);
      // Recorded as not seen back, and with no duration: a time here would suggest that the device
      // had returned.
      EXPECT_EQ(records.front().returned, false);
      EXPECT_EQ(records.front().return_seconds, std::nullopt);
      const std::string sha256 =
          c.image ? net::ToHex(net::Sha256OfFile(image.Path()).value()) : std::string(64, 'a');
      // A confirmed restart without a return gives the state "unverified", for the image's real
      // digest after an upgrade and for the seeded one after `restart`.
      EXPECT_EQ(history::StateOf(records, sha256).state, history::State::kUnverified)
          << "device " << i;
    }
  }
}

TEST_F(FleetCliTest, ASingleDeviceIsABatchOfOneThatAnInterruptStops) {
  Script slow;
  // Slows the 8 MiB upload to about eight seconds, as in the batch test, so that the interrupt
  // falls inside it.
  slow.rate_bytes_per_s = 1 << 20;
  Start(std::vector<Script>(1, slow));
  TempFile image(Pattern(8 << 20));
  std::thread interrupter([&] {
    fleet_->Device(0).WaitUntil([](const std::vector<sim::Event>& events) {
      return events.size() > 8;  // well into the upload
    });
    interrupts_ = 1;
  });
  EXPECT_EQ(Run({"--ip", "127.0.0.1", "--json", image.Path().string()}), kFailed);
  interrupter.join();
  EXPECT_THAT(err_.str(), HasSubstr("interrupted"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("device")));  // still the single-device events
  EXPECT_THAT(out_.str(), HasSubstr(R"({"event":"failed","message":)"));
  const auto codes = fleet_->Device(0).Codes();
  // The device's own log shows that the command to apply the image never arrived, so an
  // interrupted upload leaves its software unchanged.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), protocol::CMD_UPGRADE_START), 0);
}

TEST_F(FleetCliTest, OneDeviceWithoutFleetOptionsSaysWhenTheRestartWasNotConfirmed) {
  std::vector<Script> scripts(1);
  // The upgrade itself goes through and only the restart command is refused.
  scripts[0].faults[Step::kReboot] = Fault::Refuse(9, 0);
  Start(std::move(scripts));
  TempFile image(Pattern(10));
  // Still a success, because the image was applied; the unconfirmed restart is reported in the
  // events and on standard error.
  EXPECT_EQ(Run({"--ip", "127.0.0.1", "--reboot", "--json", image.Path().string()}), kSucceeded);
  // Matched as one piece of text, so the three events must follow each other directly and in this
  // order.
  EXPECT_THAT(out_.str(), HasSubstr(R"({"event":"ask-restart"})"
                                    "\n"
                                    R"({"event":"restart","confirmed":false})"
                                    "\n"
                                    R"({"event":"ended"})"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("device")));  // the single-device form
  EXPECT_THAT(err_.str(), HasSubstr("the device did not confirm the restart command"));

  // A restart the device confirms adds nothing to today's output.
  fleet_->Device(0).SetScript({.progress = sim::Reports({100})});
  // The new script replaces the old one whole, refusal included, so the restart is now confirmed.
  // The "restart" event is then left out and standard error stays empty.
  EXPECT_EQ(Run({"--ip", "127.0.0.1", "--reboot", "--json", image.Path().string()}), kSucceeded);
  EXPECT_THAT(out_.str(), Not(HasSubstr(R"("event":"restart")")));
  EXPECT_EQ(err_.str(), "");
}

}  // namespace
}  // namespace cli
