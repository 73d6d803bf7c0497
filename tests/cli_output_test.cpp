#include "cli/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/batch_view.h"
#include "cli/console.h"
#include "tests/support/blocking_stream.h"
#include "tests/support/locales.h"

namespace cli {
namespace {

using ::testing::HasSubstr;
using testing_support::BlockingBuffer;

#ifndef _WIN32
// A terminal whose locale's codeset is GB18030 gets GB18030: whole characters, one cut between
// two writes too, ASCII as it was, and '?' for a byte that is no UTF-8. Under UTF-8 and the C
// locale nothing stands between.
TEST(LocaleText, HumanTextIsWrittenInTheLocalesCodeset) {
  std::stringbuf utf8_target;
  EXPECT_EQ(LocaleTextBuffer(utf8_target, "C"), nullptr);
  EXPECT_EQ(LocaleTextBuffer(utf8_target, "C.UTF-8"), nullptr);
  if (!testing_support::HaveLocale("zh_CN.GB18030", "zh_CN", "GB18030"))
    GTEST_SKIP() << "no zh_CN.GB18030 locale, nor localedef and the sources to make one (the "
                    "Debian package locales)";
  std::stringbuf target;
  const std::unique_ptr<std::streambuf> buffer = LocaleTextBuffer(target, "zh_CN.GB18030");
  ASSERT_NE(buffer, nullptr);
  std::ostream out(buffer.get());
  const std::string failed = "登录失败";  // E7 99 BB E5 BD 95 E5 A4 B1 E8 B4 A5
  out << "127.0.0.1:6258 " << failed.substr(0, 4);
  out << failed.substr(4) << " " << '\xff' << "\n" << std::flush;
  EXPECT_EQ(target.str(), "127.0.0.1:6258 \xB5\xC7\xC2\xBC\xCA\xA7\xB0\xDC ?\n");
}
#endif  // _WIN32

TEST(Output, AStalledReaderHoldsUpOnlyTheWriterAndLosesNothingThatMatters) {
  BlockingBuffer buffer;
  std::ostream out(&buffer);
  std::ostringstream err;
  {
    Output output(out, err);
    output.Text(Output::Stream::kOut, "first\n");
    ASSERT_TRUE(buffer.WaitForWriter());
    // The writer is stuck in the first line; none of these may wait for it.
    for (int i = 0; i < 20000; ++i) {
      output.Progress(Output::Stream::kOut, "device " + std::to_string(i % 4),
                      "progress " + std::to_string(i % 4) + " " + std::to_string(i) + "\n");
      if (i % 1000 == 0) output.Text(Output::Stream::kOut, "event " + std::to_string(i) + "\n");
    }
    EXPECT_FALSE(output.Flush([] { return true; }));
    buffer.Release();
    EXPECT_TRUE(output.Flush());
  }
  const std::string text = buffer.Text();
  std::istringstream lines(text);
  int events = 0;
  int progress = 0;
  int last_event = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("event ")) {
      const int number = std::stoi(line.substr(6));
      EXPECT_GT(number, last_event);  // in order
      last_event = number;
      ++events;
    } else if (line.starts_with("progress ")) {
      ++progress;
    }
  }
  EXPECT_EQ(events, 20);
  // Behind, each device's progress waits once: what was queued stays bounded.
  EXPECT_LE(progress, static_cast<int>(Output::kBehind) + 4 * 21);
  for (int device = 0; device < 4; ++device) {
    EXPECT_THAT(text, HasSubstr("progress " + std::to_string(device) + " " +
                                std::to_string(19996 + device) + "\n"));
  }
}

TEST(Output, TheLiveViewStaysBelowTheLinesAndIsErasedExactly) {
  std::ostringstream out;
  std::ostringstream err;
  {
    Output output(out, err);
    output.Frame({"a", "b"});
    output.Flush();
    output.Text(Output::Stream::kErr, "note\n");
    output.Flush();
    output.Frame({"c"});
    output.Flush();
    output.EndFrame();
  }
  EXPECT_EQ(err.str(),
            "a\x1b[K\nb\x1b[K\n"        // the frame
            "\x1b[2A\r\x1b[Jnote\n"     // erased, the note in its place
            "a\x1b[K\nb\x1b[K\n"        // and the frame again below it
            "\x1b[2A\r\x1b[Jc\x1b[K\n"  // a new frame over the old
            "\x1b[1A\r\x1b[J");         // erased for good
  EXPECT_EQ(out.str(), "");
}

TEST(FitColumns, CutsAtTheColumnNeverInsideACharacter) {
  EXPECT_EQ(FitColumns("abcdef", 4), "abcd");
  EXPECT_EQ(FitColumns("升级程序", 5), "升级");
  EXPECT_EQ(DisplayColumns("升级 ok"), 7);
  EXPECT_EQ(FitColumns("ab", 10), "ab");
}

// A file name that holds terminal sequences is shown as text: it never retitles the window or
// clears the screen.
TEST(Printable, ControlCharactersAreWrittenOutNeverSent) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"fw-2.0.bin", "fw-2.0.bin"},
      {"固件.bin", "固件.bin"},
      {"\x1b]0;owned\x07\x1b[2J.bin", "\\x1b]0;owned\\x07\\x1b[2J.bin"},
      {"a\tb\rc\x7f", "a\\x09b\\x0dc\\x7f"},
      {"\xc2\x9b"
       "31m",
       "\\x9b31m"},  // the C1 form of ESC [
      {"two\nlines", "two\nlines"},
      {"\xff", "\xef\xbf\xbd"},  // not UTF-8: U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.text), c.shown) << c.text;
}

TEST(LiveLines, EveryLineFitsTheTerminal) {
  std::vector<upgrade::FleetDevice> devices(20, {"127.0.0.200", "65535", "", "", 0});
  std::vector<upgrade::DeviceStatus> status(20);
  for (std::size_t i = 0; i < 12; ++i) {
    status[i] = {upgrade::DevicePhase::kUploading, 1, 37, 0, 123.4 * 1024 * 1024};
  }
  // The totals fit by shorter words, then by leaving out the least missed fields; never a
  // number cut in half.
  const struct {
    int columns;
    std::string totals;
  } widths[] = {
      {120,
       "upgraded 1234, failed 567, in work 12, waiting 8 | 1480.8 MiB/s | 1:06:40 elapsed, "
       "0:11 left"},
      {80, "up 1234, fail 567, work 12, wait 8 | 1480.8 MiB/s | 1:06:40, 0:11 left"},
      {60, "up 1234, fail 567, work 12, wait 8 | 0:11 left"},
      {40, "up 1234, fail 567, work 12 | 0:11 left"},
      {20, "up 1234, fail 567"},
  };
  for (const auto& width : widths) {
    SCOPED_TRACE(width.columns);
    const auto lines = LiveLines(status, devices, 1 << 30, {1234, 567, 0, {}}, 4000, width.columns);
    ASSERT_EQ(lines.size(), 10u);  // eight devices, the others counted, the totals
    for (const std::string& line : lines) EXPECT_LT(DisplayColumns(line), width.columns) << line;
    EXPECT_EQ(lines.back(), width.totals);
  }
  const std::string totals = LiveLines(status, devices, 1 << 30, {1, 0, 3, {}}, 4000, 120).back();
  EXPECT_THAT(totals, HasSubstr("| 1:06:40 elapsed,"));
  EXPECT_THAT(totals, ::testing::StartsWith("upgraded 1, failed 0, skipped 3, in work 12,"));
}

}  // namespace
}  // namespace cli
