// What a person reads of a failure: Chinese in the windows (and a Chinese terminal), with the
// place kept and no English phrase of ours left; English otherwise, exactly as recorded.
#include "upgrade/spoken_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>
#include <utility>
#include <vector>

#include "protocol/device_client.h"
#include "tests/support/locales.h"
#include "upgrade/device_list.h"
#include "upgrade/return_watch.h"
#include "upgrade/text_formats.h"
#include "upgrade/upgrade_run.h"

namespace upgrade {
namespace {

using ::testing::HasSubstr;
using Cause = protocol::ClientError::Cause;

// No run of four Latin letters: what is left of an English phrase (place names aside).
bool HasEnglishWords(const std::string& text) {
  // Counts letters in a row and starts again at any other character, so "IPv4" reaches 3 and
  // passes, while "code" reaches 4 and counts as English.
  int run = 0;
  for (const char c : text) {
    // The cast matters because std::isalpha is undefined for a negative char, which a byte of a
    // Chinese character may be. In the C locale such bytes are not letters and end a run.
    run = std::isalpha(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run >= 4) return true;
  }
  return false;
}

TEST(SpokenText, EveryWayAConnectionFailsIsSaidInChinese) {
  // Walks the enumerators by their integer values from kRefused to kFailed, so the loop relies on
  // their order in the enum. A cause declared outside that range is not reached here.
  for (int cause = static_cast<int>(Cause::kRefused); cause <= static_cast<int>(Cause::kFailed);
       ++cause) {
    // One error carries both a code and a time limit, so whichever number a cause puts in its text
    // is there; 10000 ms is what reads as 10 s.
    const protocol::ClientError error{static_cast<Cause>(cause), 0x4001, net::Duration{10000}};
    const std::string detail = "127.0.0.1:6258: " + protocol::Describe(error);
    SCOPED_TRACE(detail);
    // The input is a finished English text, as an older record holds it, so this exercises the
    // reading of text rather than of a Failure value.
    const std::string said = DetailIn(Language::kChinese, kSendFileFailed, detail);
    // rfind with position 0 can match only at the start, so this is a "starts with" test. It also
    // pins the change from ": " to the full-width colon.
    EXPECT_EQ(said.rfind("127.0.0.1:6258：", 0), 0u);
    // The search for English begins at the first full-width colon, which leaves the place out. If
    // that colon were missing, find would give npos and substr would throw, ending the test as a
    // failure.
    EXPECT_FALSE(HasEnglishWords(said.substr(said.find("："))));
    // English is the recorded form itself, so asking for it must return the text byte for byte.
    EXPECT_EQ(DetailIn(Language::kEnglish, kSendFileFailed, detail), detail);
  }
}

TEST(SpokenText, DetailsAndWhatToDoAboutThem) {
  // The message is the step that failed and is part of the input, because the same detail can read
  // differently after different steps.
  struct Case {
    std::string_view message;
    std::string detail;
    std::string chinese;
  };
  // Each row pairs a recorded English detail with its full Chinese text. Advice depends on step
  // and cause together: code 0x4001 after kLoginFailed adds the hint about user name and password,
  // and after kRequestFailed adds nothing. Numbers are carried over but may move, as in "no
  // progress within 0.5 s", where the Chinese puts the 0.5 first. An empty detail stays empty.
  const Case cases[] = {
      {kLoginFailed, "127.0.0.7:6258: refused by the device with code 0x4001",
       "127.0.0.7:6258：设备拒绝，代码 0x4001。请检查用户名和密码"},
      // Refused later than the login: the device's own code, no guess at a cause.
      {kRequestFailed, "127.0.0.7:6258: refused by the device with code 0x4001",
       "127.0.0.7:6258：设备拒绝，代码 0x4001"},
      {kLoginConnectFailed, "127.0.0.7:6258: no answer within 10 s",
       "127.0.0.7:6258：无应答（10 秒）。请检查设备地址、网络连接和设备电源"},
      {kLoginConnectFailed, "127.0.0.7:6258: connection refused",
       "127.0.0.7:6258：连接被拒绝。请检查设备地址和端口"},
      {kLoginFailed, "127.0.0.7:22: not an upgrade device",
       "127.0.0.7:22：不是升级设备。请检查设备地址和端口"},
      {kUpgradeFailed, "127.0.0.7:6258: no progress within 0.5 s",
       "127.0.0.7:6258：0.5 秒内没有升级进度"},
      {kNotRestarted,
       "127.0.0.7:6258: still answering 300 s after the restart command; it still runs the "
       "software it had",
       "127.0.0.7:6258：重启命令后 300 秒内一直在应答，仍在运行原来的软件"},
      {kNotReturned,
       "127.0.0.7:6258: back after the restart, but the login was refused by the device with "
       "code 0x4001",
       "127.0.0.7:6258：重启后已恢复，但登录失败：设备拒绝，代码 0x4001"},
      {kNotReturned,
       "127.0.0.7:6258: answers again since the restart command but does not log in (no answer "
       "within 4.5 s) within 5 s",
       "127.0.0.7:6258：重启命令后重新应答，但 5 秒内未能登录（无应答（4.5 秒））"},
      // A file: its path may hold ": " itself; the system's own reason stays as it is.
      {kImageChangedFailed, "/tmp/a: b/fw.bin: changed during the upload",
       "/tmp/a: b/fw.bin：上传期间被修改"},
      {kOpenFileFailed, "/tmp/fw.bin: No such file or directory",
       "/tmp/fw.bin: No such file or directory"},
      {kStopped, "stopped", "已停止"},
      {kUpgradeFailed, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(DetailIn(Language::kChinese, c.message, c.detail), c.chinese);
  }
}

TEST(SpokenText, MessagesInEnglishForAnotherLanguage) {
  EXPECT_EQ(MessageIn(Language::kEnglish, kLoginFailed), "login failed");
  // The message constants are themselves the Chinese text, so for Chinese the key comes back
  // unchanged.
  EXPECT_EQ(MessageIn(Language::kChinese, kLoginFailed), kLoginFailed);
  // A new message constant has to be added to this list by hand to be covered. kLoginFailed is
  // left out because its exact English is checked above.
  for (std::string_view message :
       {kOpenFileFailed, kLoginConnectFailed, kUpgradeConnectFailed, kRequestFailed, kSizeFailed,
        kReadFileFailed, kSendFileFailed, kStartFailed, kUpgradeFailed, kImageChangedFailed,
        kStopped, kRestartQuestion, kRestartConfirmed, kRestartNotConfirmed, kNotRestarted,
        kNotReturned}) {
    const std::string english = MessageIn(Language::kEnglish, message);
    // Here the helper is used the other way round: a message without an English entry would come
    // back in Chinese, with no run of four letters, and fail.
    EXPECT_TRUE(HasEnglishWords(english)) << message;
    // 0xE5 is the first UTF-8 byte of the characters U+5000 to U+5FFF, among them 失 (U+5931) in
    // the word for "failed". It cannot occur in ASCII text.
    EXPECT_EQ(english.find('\xE5'), std::string::npos) << english;  // no Chinese left
  }
}

// The catalogue: every kind of failure the running tool makes, as a value, said in English
// exactly as --json, the report and the history have always carried it, and in Chinese. Each
// also comes back whole from its record (code and English detail), and an older record without a
// code still reads as the same Chinese.
struct Said {
  // The value under test; the other fields are what the functions must make of it, so a row is
  // read as input first and expected results after.
  Failure failure;
  std::string_view message;
  std::string english;
  std::string chinese;
  // The word kept in a record for the cause. It is matched again when the record is read, so
  // changing one would stop existing records from being understood.
  std::string_view cause;
  // The numbers belonging to the cause, as key=value pairs parted by spaces and written in
  // decimal: code 0x4001 becomes "code=16385". Empty when the cause has no number.
  std::string_view values;
};

// The cause is written upgrade::Cause because plain Cause in this file is the alias for the
// protocol client's causes. Causes that need numbers or a reason get them afterwards through With.
Failure At(Step step, upgrade::Cause cause, std::string place = "127.0.0.7:6258") {
  return Failure(step, cause, std::move(place));
}
// Goes through FailureAt instead of setting fields by hand, so the rows built with it also test
// how a client error is turned into a Failure.
Failure Device(Step step, protocol::ClientError error, std::string place = "127.0.0.7:6258") {
  return FailureAt(step, std::move(place), error);
}
// Takes the failure by value, changes that copy and returns it, so calls can be nested inside a
// table row when a failure needs two fields set.
template <typename Change>
Failure With(Failure failure, Change change) {
  change(failure);
  return failure;
}

std::vector<Said> Catalogue() {
  using C = protocol::ClientError::Cause;
  // Durations count milliseconds, so this one is "10 s" in the texts and "limit_ms=10000" in the
  // record.
  const net::Duration ten{10'000};
  // These helpers return a second lambda that With calls later, after the helper's own parameters
  // are gone. The captures must therefore be by value; a reference would dangle.
  const auto within = [](net::Duration duration) {
    return [duration](Failure& f) { f.within = duration; };
  };
  // Needs 64 bits: the rows use 3000000000, which is above 2147483647, the largest value of a
  // signed 32-bit integer.
  const auto bytes = [](std::int64_t value, std::int64_t limit) {
    return [value, limit](Failure& f) {
      f.value = value;
      f.limit = limit;
    };
  };
  const auto reason = [](std::string text) { return [text](Failure& f) { f.reason = text; }; };
  // Attaches a client error to a failure that keeps its own upgrade cause, for cases such as a
  // device that is back but refuses the login.
  const auto device = [](protocol::ClientError error) {
    return [error](Failure& f) { f.device = error; };
  };
  // The fields follow the order of Said: failure, message, English, Chinese, cause, values. In the
  // row for kAnswersWithoutLogin two limits meet: the client's 4500 ms becomes "no answer within
  // 4.5 s" and limit_ms=4500, the outer 5000 ms becomes "within 5 s" and within_ms=5000. The inner
  // cause is kept as login=timed_out. A row with an empty place has no leading colon in either
  // language.
  return {
      {Device(Step::kLogin, {C::kRefused, 0x4001}), kLoginFailed,
       "127.0.0.7:6258: refused by the device with code 0x4001",
       "127.0.0.7:6258：设备拒绝，代码 0x4001。请检查用户名和密码", "refused", "code=16385"},
      // Refused later than the login: the device's own code, no guess at a cause.
      {Device(Step::kRequest, {C::kRefused, 0x4001}), kRequestFailed,
       "127.0.0.7:6258: refused by the device with code 0x4001",
       "127.0.0.7:6258：设备拒绝，代码 0x4001", "refused", "code=16385"},
      {Device(Step::kLoginConnect, {C::kTimedOut, 0, ten}), kLoginConnectFailed,
       "127.0.0.7:6258: no answer within 10 s",
       "127.0.0.7:6258：无应答（10 秒）。请检查设备地址、网络连接和设备电源", "timed_out",
       "limit_ms=10000"},
      {Device(Step::kSendFile, {C::kTimedOut, 0, net::Duration{2500}}), kSendFileFailed,
       "127.0.0.7:6258: no answer within 2.5 s", "127.0.0.7:6258：无应答（2.5 秒）", "timed_out",
       "limit_ms=2500"},
      {Device(Step::kUpgradeConnect, {C::kConnectRefused}), kUpgradeConnectFailed,
       "127.0.0.7:6258: connection refused", "127.0.0.7:6258：连接被拒绝。请检查设备地址和端口",
       "connection_refused", ""},
      {Device(Step::kSendFile, {C::kClosed}), kSendFileFailed, "127.0.0.7:6258: connection closed",
       "127.0.0.7:6258：连接被断开", "connection_closed", ""},
      {Device(Step::kLoginConnect, {C::kNotAnAddress}, "127.0.0.300:6258"), kLoginConnectFailed,
       "127.0.0.300:6258: not an IPv4 address", "127.0.0.300:6258：不是 IPv4 地址",
       "not_an_address", ""},
      {Device(Step::kLoginConnect, {C::kNotAPort}, "127.0.0.7:x"), kLoginConnectFailed,
       "127.0.0.7:x: not a port number", "127.0.0.7:x：不是端口号", "not_a_port", ""},
      {Device(Step::kSendFile, {C::kOutOfTurn}), kSendFileFailed,
       "127.0.0.7:6258: unexpected bytes from the device", "127.0.0.7:6258：设备发来了意外的数据",
       "out_of_turn", ""},
      {Device(Step::kLogin, {C::kBadLength, 99}), kLoginFailed,
       "127.0.0.7:6258: login reply announcing 99 bytes",
       "127.0.0.7:6258：登录应答的长度不对（99 字节）", "bad_length", "value=99"},
      {Device(Step::kUpgrade, {C::kUnexpectedMessage, 0x1234}), kUpgradeFailed,
       "127.0.0.7:6258: unexpected message with code 0x1234",
       "127.0.0.7:6258：意外的消息，代码 0x1234", "unexpected_message", "code=4660"},
      {Device(Step::kLogin, {C::kTooLong}), kLoginFailed,
       "127.0.0.7:6258: user name or password longer than 15 bytes",
       "127.0.0.7:6258：用户名或密码超过 15 字节", "too_long", ""},
      {Device(Step::kLogin, {C::kNotTheProtocol}, "127.0.0.7:22"), kLoginFailed,
       "127.0.0.7:22: not an upgrade device", "127.0.0.7:22：不是升级设备。请检查设备地址和端口",
       "not_an_upgrade_device", ""},
      {Device(Step::kStart, {C::kFailed}), kStartFailed, "127.0.0.7:6258: connection failed",
       "127.0.0.7:6258：连接失败", "connection_failed", ""},
      {Device(Step::kRestartNotConfirmed, {C::kClosed}), kRestartNotConfirmed,
       "127.0.0.7:6258: connection closed", "127.0.0.7:6258：连接被断开", "connection_closed", ""},
      {With(At(Step::kUpgrade, upgrade::Cause::kNoProgress), within(net::Duration{500})),
       kUpgradeFailed, "127.0.0.7:6258: no progress within 0.5 s",
       "127.0.0.7:6258：0.5 秒内没有升级进度", "no_progress", "within_ms=500"},
      {With(At(Step::kUpgrade, upgrade::Cause::kProgressValue), [](Failure& f) { f.value = 150; }),
       kUpgradeFailed, "127.0.0.7:6258: progress value 150", "127.0.0.7:6258：设备报告的进度为 150",
       "progress_value", "value=150"},
      {With(At(Step::kNotRestarted, upgrade::Cause::kStillAnswering),
            within(net::Duration{300'000})),
       kNotRestarted,
       "127.0.0.7:6258: still answering 300 s after the restart command; it still runs the "
       "software it had",
       "127.0.0.7:6258：重启命令后 300 秒内一直在应答，仍在运行原来的软件", "still_answering",
       "within_ms=300000"},
      {With(At(Step::kNotReturned, upgrade::Cause::kGoneNotBack), within(net::Duration{60'000})),
       kNotReturned, "127.0.0.7:6258: gone since the restart command and not back within 60 s",
       "127.0.0.7:6258：重启命令后已离线，60 秒内未恢复", "not_back", "within_ms=60000"},
      {With(At(Step::kNotReturned, upgrade::Cause::kBackLoginRefused),
            device({C::kRefused, 0x4001})),
       kNotReturned,
       "127.0.0.7:6258: back after the restart, but the login was refused by the device with "
       "code 0x4001",
       "127.0.0.7:6258：重启后已恢复，但登录失败：设备拒绝，代码 0x4001", "back_login_refused",
       "code=16385"},
      {With(With(At(Step::kNotReturned, upgrade::Cause::kAnswersWithoutLogin),
                 device({C::kTimedOut, 0, net::Duration{4500}})),
            within(net::Duration{5000})),
       kNotReturned,
       "127.0.0.7:6258: answers again since the restart command but does not log in (no answer "
       "within 4.5 s) within 5 s",
       "127.0.0.7:6258：重启命令后重新应答，但 5 秒内未能登录（无应答（4.5 秒））",
       "answers_without_login", "login=timed_out limit_ms=4500 within_ms=5000"},
      // A file: its path may hold ": " itself; the system's own reason stays as it is.
      {At(Step::kImageChanged, upgrade::Cause::kChangedDuringUpload, "/tmp/a: b/fw.bin"),
       kImageChangedFailed, "/tmp/a: b/fw.bin: changed during the upload",
       "/tmp/a: b/fw.bin：上传期间被修改", "changed_during_upload", ""},
      {With(At(Step::kOpenFile, upgrade::Cause::kSystem, "/tmp/a: b/fw.bin"),
            reason("No such file or directory")),
       kOpenFileFailed, "/tmp/a: b/fw.bin: No such file or directory",
       "/tmp/a: b/fw.bin: No such file or directory", "system", ""},
      {At(Step::kOpenFile, upgrade::Cause::kNotRegularFile, "/dev/zero"), kOpenFileFailed,
       "/dev/zero: not a regular file", "/dev/zero：不是普通文件", "not_a_regular_file", ""},
      {At(Step::kOpenFile, upgrade::Cause::kNoFileChosen, ""), kOpenFileFailed, "no file chosen",
       "没有选择文件", "no_file_chosen", ""},
      {At(Step::kOpenFile, upgrade::Cause::kCannotBeOpened, "/tmp/fw.bin"), kOpenFileFailed,
       "/tmp/fw.bin: cannot be opened", "/tmp/fw.bin：无法打开", "cannot_be_opened", ""},
      {With(At(Step::kOpenFile, upgrade::Cause::kCannotBeOpened, "/tmp/fw.bin"),
            reason("Permission denied")),
       kOpenFileFailed, "/tmp/fw.bin: cannot be opened: Permission denied",
       "/tmp/fw.bin：无法打开：Permission denied", "cannot_be_opened", ""},
      {At(Step::kOpenFile, upgrade::Cause::kNoSuchFile, "/tmp/fw.bin"), kOpenFileFailed,
       "/tmp/fw.bin: no such file", "/tmp/fw.bin：文件不存在", "no_such_file", ""},
      {At(Step::kOpenFile, upgrade::Cause::kFolder, "/tmp"), kOpenFileFailed,
       "/tmp: a folder, not a file", "/tmp：是文件夹，不是文件", "folder", ""},
      {With(At(Step::kOpenFile, upgrade::Cause::kTooLarge, "/tmp/fw.bin"),
            bytes(3'000'000'000, 2147483647)),
       kOpenFileFailed,
       "/tmp/fw.bin: 3000000000 bytes, more than the 2147483647 bytes a device accepts",
       "/tmp/fw.bin：3000000000 字节，超过设备能接收的 2147483647 字节", "too_large",
       "bytes=3000000000 limit=2147483647"},
      {With(At(Step::kSize, upgrade::Cause::kTooLargeForDevice, "/tmp/fw.bin"),
            bytes(3'000'000'000, 2147483647)),
       kSizeFailed, "/tmp/fw.bin: 3000000000 bytes, more than the 2147483647 the device takes",
       "/tmp/fw.bin：3000000000 字节，超过设备能接收的 2147483647 字节", "too_large_for_device",
       "bytes=3000000000 limit=2147483647"},
      {At(Step::kSize, upgrade::Cause::kSizeUnknown, "/tmp/fw.bin"), kSizeFailed,
       "/tmp/fw.bin: its size cannot be found", "/tmp/fw.bin：无法获取大小", "size_unknown", ""},
      {At(Step::kReadFile, upgrade::Cause::kReadError, "/tmp/fw.bin"), kReadFileFailed,
       "/tmp/fw.bin: read error", "/tmp/fw.bin：读取出错", "read_error", ""},
      {At(Step::kReadFile, upgrade::Cause::kShorterThanAnnounced, "/tmp/fw.bin"), kReadFileFailed,
       "/tmp/fw.bin: shorter than announced", "/tmp/fw.bin：比告知设备的大小短",
       "shorter_than_announced", ""},
      {At(Step::kStopped, upgrade::Cause::kStopped, ""), kStopped, "stopped", "已停止", "stopped",
       ""},
      {At(Step::kUpgrade, upgrade::Cause::kNone, ""), kUpgradeFailed, "", "", "none", ""},
  };
}

TEST(FailureCatalogue, EachFailureInEnglishAsRecordedAndInChinese) {
  for (const Said& said : Catalogue()) {
    SCOPED_TRACE(said.english);
    EXPECT_EQ(MessageOf(said.failure.step), said.message);
    // The step in Chinese is the very text that records store as the message, so step and message
    // can stand for each other.
    EXPECT_EQ(StepIn(Language::kChinese, said.failure.step), said.message);
    EXPECT_EQ(StepIn(Language::kEnglish, said.failure.step),
              MessageIn(Language::kEnglish, said.message));
    EXPECT_EQ(DetailOf(Language::kEnglish, said.failure), said.english);
    EXPECT_EQ(DetailOf(Language::kChinese, said.failure), said.chinese);
    // A record of an older release, without a code, still reads as the same Chinese.
    EXPECT_EQ(DetailIn(Language::kChinese, said.message, said.english), said.chinese);
    // A finished run keeps the Chinese message together with the English detail, whatever language
    // is shown; that pair is what the older reading above starts from.
    const RunFailure run = Failed(said.failure);
    EXPECT_EQ(run.message, said.message);
    EXPECT_EQ(run.detail, said.english);
  }
}

TEST(FailureCatalogue, ACodeAndItsDetailGiveTheFailureBack) {
  for (const Said& said : Catalogue()) {
    SCOPED_TRACE(said.english);
    // The code holds only the cause and its numbers. The place and the system's own reason are not
    // in it, so the way back also needs the English detail.
    const FailureCode code = CodeOf(said.failure);
    EXPECT_EQ(code.cause, said.cause);
    EXPECT_EQ(code.values, said.values);
    EXPECT_EQ(FailureFromCode(said.message, code, said.english), said.failure);
  }
  // What does not fit together is no failure: the text falls back to the older reading.
  const FailureCode refused{"refused", "code=16385"};
  // Fits the code above, since 0x4001 is 16385. Each call below then spoils one part: the step,
  // the cause, the number's form, and last its value, where code=1 is well formed but contradicts
  // the 0x4001 in the text.
  const std::string detail = "127.0.0.7:6258: refused by the device with code 0x4001";
  EXPECT_FALSE(FailureFromCode("no such step", refused, detail));
  EXPECT_FALSE(FailureFromCode(kLoginFailed, {"a_newer_cause", ""}, detail));
  EXPECT_FALSE(FailureFromCode(kLoginFailed, {"refused", "code=oops"}, detail));
  EXPECT_FALSE(FailureFromCode(kLoginFailed, {"refused", "code=1"}, detail));
}

// Texts and records are the same in every locale: a window's process runs in the user's, and a
// comma for a decimal point would change what the history and scripts read.
TEST(FailureCatalogue, NumbersAreWrittenTheSameInEveryLocale) {
  // All three write a comma as the decimal point; the first one that can be set is enough.
  const char* const locales[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8"};
  // Debian has the sources; the first is made from them where no such locale is installed.
  testing_support::HaveLocale(locales[0], "de_DE", "UTF-8");
  std::string used;
  for (const char* name : locales) {
    // setlocale returns null and leaves the locale as it was when the name is not installed. When
    // it succeeds it changes the whole process, not just this test.
    if (std::setlocale(LC_ALL, name) != nullptr) {
      used = name;
      break;
    }
  }
  // Reached with an empty name only when each setlocale call failed, so there is no locale to put
  // back before skipping.
  if (used.empty()) GTEST_SKIP() << "no locale with a decimal comma installed";
  // 2500 ms is chosen because it gives a fraction: 2.5 would turn into "2,5" if the locale were
  // used, while a whole number would show nothing.
  const Failure slow = FailureAt(Step::kSendFile, "127.0.0.7:6258",
                                 {protocol::ClientError::Cause::kTimedOut, 0, net::Duration{2500}});
  const std::string english = DetailOf(Language::kEnglish, slow);
  const std::string chinese = DetailOf(Language::kChinese, slow);
  // The report's and the windows' figures too.
  const std::string figures =
      FixedText(0.0625, 3) + " " + RateText(1.5 * 1024 * 1024) + " " + BitRateText(2'500'000);
  // The texts above had to be made while the comma locale was in force. It is reset before the
  // checks so that later tests in the same process run in the C locale.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(english, "127.0.0.7:6258: no answer within 2.5 s") << used;
  EXPECT_EQ(chinese, "127.0.0.7:6258：无应答（2.5 秒）") << used;
  // 0.0625 lies exactly between 0.062 and 0.063 and is rounded to the even digit. 1.5 * 1024 *
  // 1024 bytes give 1.5 MiB/s, and 2500000 bits give 2.5 Mbit/s.
  EXPECT_EQ(figures, "0.062 1.5 MiB/s 2.5 Mbit/s") << used;
}

// Device lists as a technician writes them wrong: the real parser's errors, each naming its file
// and line in Chinese with no English phrase of ours left.
// A halt is said from its kind and numbers: the report's sentence, the command line's line and
// the windows' words.
TEST(SpokenText, AHaltInEachOfItsWords) {
  MaintenanceWindow window;
  // Times are seconds since midnight: 22 * 3600 + 30 is 79230, or 22:00:30. The end is smaller
  // than the start, so the window runs past midnight.
  window.start = 22 * 3600 + 30;
  window.end = 5 * 3600;
  struct Case {
    Halt halt;
    // The reason and the command's line differ only for a closed window, where the line puts
    // "halted: " in front; the other reasons already begin with it.
    std::string_view reason;
    std::string_view line;
    std::string_view chinese;
  };
  // Seconds appear only where they are not zero, hence 22:00:30 beside 05:00. The Chinese names
  // the total before the failures and joins the window's times with an en dash instead of a
  // hyphen.
  const Case cases[] = {
      {Halt::Failures(3, 20, 3), "halted: 3 of 20 failed, limit 3",
       "halted: 3 of 20 failed, limit 3", "已停止：20 台中 3 台失败，达到上限 3"},
      {Halt::CanaryFailed("127.0.0.1:6258"), "halted: canary 127.0.0.1:6258 failed",
       "halted: canary 127.0.0.1:6258 failed", "已停止：试点设备 127.0.0.1:6258 升级失败"},
      {Halt::NotContinued(), "halted: not continued after the canary",
       "halted: not continued after the canary", "已停止：试点后未继续升级其余设备"},
      {Halt::WindowClosed(window), "outside the maintenance window 22:00:30-05:00",
       "halted: outside the maintenance window 22:00:30-05:00",
       "已停止：不在维护时段 22:00:30–05:00 内"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HaltReason(c.halt), c.reason);
    EXPECT_EQ(HaltIn(Language::kEnglish, c.halt), c.line);
    EXPECT_EQ(HaltIn(Language::kChinese, c.halt), c.chinese);
  }
}

TEST(SpokenText, DeviceListErrorsNameTheirLineInChinese) {
  // Fills in what a list leaves out. The rows without a port column rely on it, which is where the
  // 6258 in the duplicate message below comes from.
  const DeviceDefaults defaults{"6258", "admin", "tovel"};
  struct Case {
    std::string csv;
    std::string chinese;
  };
  const Case cases[] = {
      {"address,port\n127.0.0.1,99999\n", "设备.csv 第 2 行：'99999' 不是 1 到 65535 之间的端口"},
      {"address,password\n127.0.0.1,secret\n127.0.0.300,secret\n",
       "设备.csv 第 3 行：第 1 列（address）不是 IPv4 地址"},
      {"address,colour\n",
       "设备.csv 第 1 行：未知的列 'colour'（可用的列：address, port, "
       "user, password, target）"},
      {"address,target\n127.0.0.1,abc\n", "设备.csv 第 2 行：目标 'abc' 既不是 ipc 也不是 dsp"},
      {"address\n\"127.0.0.1\n", "设备.csv 第 2 行：引号中的单元格没有结束（单元格不能跨行）"},
      {"address,port\n127.0.0.1\n", "设备.csv 第 2 行：有 1 个单元格，而标题行有 2 个"},
      {"address\n", "设备.csv：没有列出设备"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    // The file name is Chinese on purpose: it is embedded in the parser's English error and must
    // come through the translation unchanged.
    const DeviceList list = ParseDeviceCsv(c.csv, defaults, "设备.csv");
    // Stops here if the parser accepted the text, since there would then be no error to translate.
    ASSERT_FALSE(list.error.empty());
    EXPECT_EQ(DeviceListErrorIn(Language::kChinese, list.error), c.chinese);
    EXPECT_EQ(DeviceListErrorIn(Language::kEnglish, list.error), list.error);
  }
  DeviceList twice = ParseDeviceCsv("address\n127.0.0.1\n127.0.0.1\n", defaults, "设备.csv");
  EXPECT_EQ(DeviceListErrorIn(Language::kChinese, FindDuplicate(twice)),
            "设备 127.0.0.1:6258 列出了两次（设备.csv 第 2 行，设备.csv 第 3 行）");
  // A range typed as an address belongs to no file, so its error quotes the range instead of a
  // line. Here 20 is greater than 10.
  EXPECT_EQ(DeviceListErrorIn(Language::kChinese, ExpandAddress("127.0.0.20-10").error),
            "范围的起点大于终点：127.0.0.20-10");
}

}  // namespace
}  // namespace upgrade
