#include "cli/cli_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/report.h"
#include "remote_upgrade_version.h"
#include "sim/device_simulator.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"
#include "upgrade/upgrade_run.h"

namespace cli {
namespace {

using sim::Script;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::kImpatientLimits;
using testing_support::Lines;
using testing_support::Pattern;
using testing_support::TempFile;

class CliTest : public testing_support::DeviceTest {
 protected:
  // Overwrites the script's progress whatever the caller set, so that an upgrade which gets that
  // far reports 0, 50 and 100; the expected event lists rest on this. The script's other fields
  // are kept. A second call within a test begins with a new device and an empty record.
  void Start(Script script = {}) {
    script.progress = sim::Reports({0, 50, 100});
    DeviceTest::Start(std::move(script));
  }
  // Runs the program with `args` after the address and port of the simulated device.
  int Run(std::vector<std::string> args, const std::string& input = "", bool terminal = false) {
    // The device's own options come first, so a case that passes its own --port or --ip gives that
    // option a second time, after the valid one.
    std::vector<std::string> all = {"--ip", "127.0.0.1", "--port", device_->PortText()};
    all.insert(all.end(), args.begin(), args.end());
    in_.clear();  // a run before may have read to the end
    in_.str(input);
    // The language is read from the member at each call, so a test can change language_ between
    // two runs.
    return RunCli(all, {in_, out_, err_, terminal, false, {}, language_}, kImpatientLimits);
  }

  upgrade::Language language_ = upgrade::Language::kEnglish;
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(CliTest, JsonModePrintsOneObjectPerEvent) {
  Start(Script{.credentials = std::pair<std::string, std::string>{"tech", "s3cret"}});
  // Two full chunks make two upload events: one of two is 50 percent, two of two is 100.
  TempFile image(Pattern(2 * protocol::UPGRADE_CHUNK_SIZE));
  // The device accepts only tech with s3cret, so success shows that the whole line end, here \r\n,
  // is taken off the password. With the \r kept, the login would be refused.
  EXPECT_EQ(Run({"--user", "tech", "--password-stdin", "--json", "--target", "dsp",
                 image.Path().string()},
                "s3cret\r\n"),
            kSucceeded);
  // The list must match in full and in order. ask-restart is reported even though there is no
  // terminal and neither restart option was given, and ended still follows it.
  EXPECT_THAT(
      Lines(out_.str()),
      ElementsAre(R"({"event":"upload","percent":50})", R"({"event":"upload","percent":100})",
                  R"({"event":"upgrade","percent":0})", R"({"event":"upgrade","percent":50})",
                  R"({"event":"upgrade","percent":100})", R"({"event":"ask-restart"})",
                  R"({"event":"ended"})"));
  EXPECT_EQ(device_->Upload(), Pattern(2 * protocol::UPGRADE_CHUNK_SIZE));
  // Message 0 is the login and message 1 the upgrade request. Its payload is the four bytes of the
  // login id and then the target, so index 4 is the target's lowest byte.
  EXPECT_EQ(testing_support::Messages(device_->Events())[1].payload[4], protocol::TARGET_DSP);
  EXPECT_THAT(out_.str() + err_.str(), Not(HasSubstr("s3cret")));
}

TEST_F(CliTest, AFailureIsPrintedWithTheRunsOwnMessageAndExitsWithOne) {
  // The login still succeeds; the fault is tied to the upgrade request, the step after it.
  Start(Script{.faults = {{sim::Step::kUpgradeRequest, sim::Fault::Refuse(2)}}});
  TempFile image(Pattern(10));
  EXPECT_EQ(Run({"--json", image.Path().string()}), kFailed);
  const std::string detail =
      "127.0.0.1:" + device_->PortText() + ": refused by the device with code 0x2";
  // The failure's code after what scripts have always read.
  EXPECT_THAT(Lines(out_.str()),
              ElementsAre(R"({"event":"failed","message":"发送升级请求失败","detail":")" + detail +
                          R"(","cause":"refused","cause_values":"code=2"})"));
  // The message on its line as always, and what happened where on the next, in the reader's
  // language; --json as recorded whatever the language.
  EXPECT_EQ(err_.str(), "the upgrade request failed\n" + detail + "\n");

  language_ = upgrade::Language::kChinese;
  Start(Script{.faults = {{sim::Step::kUpgradeRequest, sim::Fault::Refuse(2)}}});
  out_.str("");
  err_.str("");
  EXPECT_EQ(Run({"--json", image.Path().string()}), kFailed);
  // Built again, not reused from the first run, because the second device may listen on another
  // port.
  const std::string again =
      "127.0.0.1:" + device_->PortText() + ": refused by the device with code 0x2";
  EXPECT_THAT(Lines(out_.str()),
              ElementsAre(R"({"event":"failed","message":"发送升级请求失败","detail":")" + again +
                          R"(","cause":"refused","cause_values":"code=2"})"));
  // In Chinese the detail line is translated too, punctuation included; the address and the code
  // stay as they are.
  EXPECT_EQ(err_.str(), std::string(upgrade::kRequestFailed) +
                            "\n127.0.0.1:" + device_->PortText() + "：设备拒绝，代码 0x2\n");
}

TEST_F(CliTest, PlainOutputShowsEachNewPercentageOnItsOwnLine) {
  Start();
  // Ten bytes fit in one chunk, so the upload goes straight to 100 percent and prints a single
  // line.
  TempFile image(Pattern(10));
  EXPECT_EQ(Run({image.Path().string()}), kSucceeded);
  EXPECT_EQ(out_.str(), "");
  EXPECT_THAT(Lines(err_.str()),
              ElementsAre("upload 100%", "upgrade 0%", "upgrade 50%", "upgrade 100%"));
  language_ = upgrade::Language::kChinese;
  err_.str("");
  Start();
  EXPECT_EQ(Run({"--no-reboot", image.Path().string()}), kSucceeded);
  EXPECT_THAT(Lines(err_.str()),
              ElementsAre("上传文件 100%", "升级程序 0%", "升级程序 50%", "升级程序 100%"));
}

TEST_F(CliTest, TheRestartQuestionIsAnsweredByTheOptionsOrTheTerminal) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string input;
    bool terminal;
    bool restarts;
  };
  // The option outranks the keyboard: --no-reboot with y typed at a terminal still sends no
  // restart. Without a terminal the y waiting in the input is not taken as an answer, and at a
  // terminal the end of input counts as no.
  const Case cases[] = {
      {"--reboot", {"--reboot"}, "", false, true},
      {"--no-reboot", {"--no-reboot"}, "y\n", true, false},
      {"no terminal", {}, "y\n", false, false},
      {"terminal, yes", {}, "y\n", true, true},
      {"terminal, no", {}, "n\n", true, false},
      {"terminal, nothing typed", {}, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    out_.str("");
    err_.str("");
    TempFile image(Pattern(10));
    std::vector<std::string> args = c.flags;
    args.push_back(image.Path().string());
    EXPECT_EQ(Run(args, c.input, c.terminal), kSucceeded);
    // The record is complete only once the connections are closed; looking earlier could miss a
    // restart still on its way.
    ASSERT_TRUE(device_->WaitAllClosed());
    EXPECT_EQ(device_->Codes().back() == protocol::CMD_REBOOT, c.restarts);
    // The question must be printed exactly when there is a terminal and no option has answered it.
    // It shows for "terminal, no" but not for --no-reboot at a terminal.
    EXPECT_EQ(err_.str().find(upgrade::MessageIn(language_, upgrade::kRestartQuestion)) !=
                  std::string::npos,
              c.terminal && c.flags.empty());
  }
}

TEST_F(CliTest, UsageErrorsExitWithTwoBeforeConnecting) {
  // Both texts end just before the refused value, so a case can append it, as in "1 to 256: 1.5".
  // The absurdly large numbers are matched only up to the colon.
  const std::string kVerifyRange = "--verify-return: not a whole number from 1 to 86400: ";
  const std::string kParallelRange = "--parallel: not a whole number from 1 to 256: ";
  Start();
  TempFile image(Pattern(10));
  const std::string file = image.Path().string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input = "";
    std::string message = "remote-upgrade-cli";  // what standard error must say
    bool add_device = true;                      // --ip and --port of the simulated device
  };
  // 0123456789abcdef has 16 characters, one more than a name or password may have. The password
  // with a NUL is built with its length of 7, as the literal alone would end at "to". The least
  // rate counts the message header as well: 32768 + 12 bytes are 262240 bits, which over 5 s is
  // 52448 bit/s, so 52.4k falls just short.
  const Case cases[] = {
      {"no file", {}},
      {"bad port", {"--port", "70000", file}},
      {"port 0", {"--port", "0", file}},
      {"port 0 with a leading zero", {"--port", "00", file}},
      {"bad address", {"--ip", "10.0.0", file}},
      {"unknown target", {"--target", "gpu", file}},
      {"both restart answers", {"--reboot", "--no-reboot", file}},
      {"password expected but none given", {"--password-stdin", file}},
      {"password too long", {"--password-stdin", file}, "0123456789abcdef\n"},
      {"password with a NUL byte", {"--password-stdin", file}, std::string("to\0vel\n", 7)},
      {"user too long", {"--user", "0123456789abcdef", file}},
      // Refused alike on every system, whatever its code page would make of the bytes.
      {"user not UTF-8", {"--user", "\xC3\x28", file}, "", "--user: not valid UTF-8"},
      {"password not UTF-8", {"--password-stdin", file}, "\xFF\xFE\n", "not valid UTF-8"},
      {"unknown option", {"--passwd", "x", file}},
      // Never the factory address by default: the device is always named.
      {"no --ip and no --devices", {file}, "", "give --ip ADDRESS or --devices FILE", false},
      {"only the port", {"--port", "6258", "--no-reboot", file}, "", "--ip", false},
      {"the password as an option", {"--password", "x", file}, "", "--password-stdin"},
      {"--password=", {"--password=x", file}, "", "--password-stdin"},
      // Numbers are whole and within their range, or said to be not, in a short line.
      {"a return check of 0 s", {"--verify-return=0", file}, "", kVerifyRange + "0"},
      {"a negative return check", {"--verify-return=-1", file}, "", kVerifyRange + "-1"},
      {"a fraction of a second", {"--verify-return=1.5", file}, "", kVerifyRange + "1.5"},
      {"an absurd return check", {"--verify-return=99999999999", file}, "", kVerifyRange},
      {"a fraction of a device", {"--parallel", "1.5", file}, "", kParallelRange + "1.5"},
      {"an absurd parallel count", {"--parallel", "99999999999", file}, "", kParallelRange},
      {"negative retries", {"--retries", "-1", file}, "", "--retries: not a whole number"},
      {"a canary of none", {"--canary", "0", file}, "", "--canary: not a whole number"},
      // 72 hours a chunk: the device would have closed the connection long before.
      {"a rate too low for one chunk",
       {"--max-rate", "1", file},
       "",
       "--max-rate: too low to send one 32 KiB chunk within 5 s"},
      {"a rate just too low", {"--max-rate", "52.4k", file}, "", "the least rate is 52.448 kbit/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    err_.str("");
    // Run puts --ip and --port in front of whatever it is given, so the cases about a missing
    // device have to call RunCli themselves.
    EXPECT_EQ(c.add_device ? Run(c.args, c.input)
                           : RunCli(c.args, {in_, out_, err_, false, false}, kImpatientLimits),
              kUsage);
    EXPECT_THAT(err_.str(), HasSubstr(c.message));
    EXPECT_THAT(err_.str(), Not(HasSubstr("FILE: ")));  // the file argument is never blamed
    EXPECT_LT(err_.str().size(), 200u);                 // no range of 300 digits
  }
  // The device is started once, before the loop, so this single count covers all the cases
  // together.
  EXPECT_EQ(device_->ConnectionsOpened(), 0);
}

// A port is its number: "06258" is 6258, named so, and a sixth digit that is a leading zero
// is no reason to refuse it.
TEST_F(CliTest, APortWithLeadingZerosIsThatPort) {
  Start();
  TempFile image(Pattern(10));
  const std::string port = device_->PortText();
  // Calls RunCli directly because Run would add the port without its zeros.
  EXPECT_EQ(RunCli({"--ip", "127.0.0.1", "--port", "0" + port, "--no-history", "--dry-run",
                    "--json", image.Path().string()},
                   {in_, out_, err_, false, false}, kImpatientLimits),
            kSucceeded)
      << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr("\"device\":\"127.0.0.1:" + port + "\""));
  // Two zeros turn a port of five digits into seven characters, so a limit on the length of the
  // text would show here.
  EXPECT_EQ(RunCli({"--ip", "127.0.0.1", "--port", "00" + port, "--no-history", "--no-reboot",
                    image.Path().string()},
                   {in_, out_, err_, false, false}, kImpatientLimits),
            kSucceeded)
      << err_.str();
  EXPECT_EQ(device_->ConnectionsOpened(), 2);  // the one device, upgraded
}

TEST_F(CliTest, TheTargetIsTakenInAnyCase) {
  for (const char* target : {"DSP", "Dsp", "dsp"}) {
    SCOPED_TRACE(target);
    // A new device for each spelling keeps message 1 below the request of this run and not of an
    // earlier one.
    Start();
    TempFile image(Pattern(10));
    EXPECT_EQ(Run({"--target", target, "--no-reboot", image.Path().string()}), kSucceeded);
    ASSERT_TRUE(device_->WaitAllClosed());
    EXPECT_EQ(testing_support::Messages(device_->Events())[1].payload[4], protocol::TARGET_DSP);
  }
}

TEST_F(CliTest, TheFactoryPasswordIsUsedWhenNoneIsGivenAndNeverShown) {
  // The device takes only this account and the run names neither user nor password, so success
  // shows that both defaults were sent.
  Start(Script{.credentials = std::pair<std::string, std::string>{"admin", "tovel"}});
  TempFile image(Pattern(10));
  EXPECT_EQ(Run({image.Path().string()}), kSucceeded);
  EXPECT_EQ(RunCli({"--help"}, {in_, out_, err_}), kSucceeded);
  EXPECT_THAT(out_.str(), HasSubstr("--password-stdin"));
  // Neither stream was emptied between the two runs, so this searches the upgrade's output and the
  // help together.
  EXPECT_THAT(out_.str() + err_.str(), Not(HasSubstr("tovel")));
}

TEST_F(CliTest, VersionPrintsTheReleaseAndRunsNothing) {
  Start();
  // Beside a file, --version must still only answer, not upgrade.
  EXPECT_EQ(Run({"--version", "missing.bin"}), kSucceeded);
  EXPECT_THAT(out_.str(),
              ::testing::StartsWith("remote-upgrade-cli " + std::string(remote_upgrade::kVersion)));
  EXPECT_THAT(out_.str(), Not(HasSubstr("Usage")));
  EXPECT_EQ(err_.str(), "");
  // Run did pass a reachable address and port, so a connection would have been possible and would
  // be counted.
  EXPECT_EQ(device_->ConnectionsOpened(), 0);
}

TEST(JsonText, EscapesWhatJsonRequiresKeepsUtf8AndReplacesWhatIsNot) {
  EXPECT_EQ(JsonText({{"m", "升级失败"}}), "{\"m\":\"升级失败\"}");
  EXPECT_EQ(JsonText({{"m", "a\"b\\c\nd\x01"}}), R"({"m":"a\"b\\c\nd\u0001"})");
  // Each bad byte gets its own U+FFFD: FF can never occur in UTF-8, and C3 opens a two-byte
  // character whose second byte is not there.
  EXPECT_EQ(JsonText({{"m", "a\xFF\xC3"}}), "{\"m\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace cli

namespace cli {
namespace {

// Whitespace runs as one space: what the help says, whichever way its lines were broken.
std::string Collapsed(const std::string& text) {
  std::string collapsed;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n';
    // The test for an empty result drops leading space as well, while one trailing space may stay:
    // "  a\n  b " becomes "a b ".
    if (space && (collapsed.empty() || collapsed.back() == ' ')) continue;
    collapsed += space ? ' ' : c;
  }
  return collapsed;
}

// --help at the terminal's width: no line wider, and no word broken (each description reads
// whole once the line ends are taken out again).
TEST(CliHelp, IsWrappedBetweenWordsAtTheTerminalsWidth) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"--help"}, "At most this many devices in work at once (1 to 256)"},
      {{"--help"}, "Device TCP port (1 to 65535; leading zeros count for nothing: 06258 is 6258)"},
      {{"restart", "--help"}, "Restarts each device (a login and the restart command)"},
      {{"history", "--help"}, "Shows the upgrade history, newest first."},
  };
  for (const int width : {80, 100}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(width) + " columns: " + c.args.front() + " " + c.says);
      std::istringstream in;
      std::ostringstream out;
      std::ostringstream err;
      ASSERT_EQ(
          RunCli(c.args, {.in = in, .out = out, .err = err, .columns = [&] { return width; }}),
          kSucceeded);
      std::istringstream lines(out.str());
      // The limit is strict, so at 80 columns the longest line allowed has 79. size() counts
      // bytes, which for text outside ASCII is more than the columns and so only makes the check
      // stricter.
      for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), width) << line;
      // A phrase may be split over two lines at one width and not at the other, so it is looked
      // for only after the line ends are folded into spaces.
      EXPECT_THAT(Collapsed(out.str()), HasSubstr(c.says));
    }
  }
}

TEST(WrapWords, BreaksBetweenWordsKeepsLineEndsAndLongWordsWhole) {
  // "one two" takes 7 columns and " three" would make it 13. "three four" takes 10, one too many
  // for 9, so it breaks as well.
  EXPECT_EQ(WrapWords("one two three four", 9), "one two\nthree\nfour");
  EXPECT_EQ(WrapWords("a\nb c", 80), "a\nb c");
  // A word wider than the limit, here 16 columns against 8, gets a line of its own and is not cut.
  EXPECT_EQ(WrapWords("a 0123456789abcdef b", 8), "a\n0123456789abcdef\nb");
  // Each word takes 4 columns, so two and a space make exactly 9: a line may fill the width
  // completely.
  EXPECT_EQ(WrapWords("设备 设备 设备", 9), "设备 设备\n设备");  // wide characters take two
}

}  // namespace
}  // namespace cli
