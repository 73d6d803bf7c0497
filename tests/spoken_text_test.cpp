// What a person reads of a failure: Chinese in the windows (and a Chinese terminal), with the
// place kept and no English phrase of ours left; English otherwise, exactly as recorded.
#include "upgrade/spoken_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "protocol/device_client.h"
#include "upgrade/device_list.h"
#include "upgrade/return_watch.h"
#include "upgrade/upgrade_run.h"

namespace upgrade {
namespace {

using ::testing::HasSubstr;
using Cause = protocol::ClientError::Cause;

// No run of four Latin letters: what is left of an English phrase (place names aside).
bool HasEnglishWords(const std::string& text) {
  int run = 0;
  for (const char c : text) {
    run = std::isalpha(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run >= 4) return true;
  }
  return false;
}

TEST(SpokenText, EveryWayAConnectionFailsIsSaidInChinese) {
  for (int cause = static_cast<int>(Cause::kRefused); cause <= static_cast<int>(Cause::kFailed);
       ++cause) {
    const protocol::ClientError error{static_cast<Cause>(cause), 0x4001, net::Duration{10000}};
    const std::string detail = "127.0.0.1:6258: " + protocol::Describe(error);
    SCOPED_TRACE(detail);
    const std::string said = DetailIn(Language::kChinese, kSendFileFailed, detail);
    EXPECT_EQ(said.rfind("127.0.0.1:6258：", 0), 0u);
    EXPECT_FALSE(HasEnglishWords(said.substr(said.find("："))));
    EXPECT_EQ(DetailIn(Language::kEnglish, kSendFileFailed, detail), detail);
  }
}

TEST(SpokenText, DetailsAndWhatToDoAboutThem) {
  struct Case {
    std::string_view message;
    std::string detail;
    std::string chinese;
  };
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
  EXPECT_EQ(MessageIn(Language::kChinese, kLoginFailed), kLoginFailed);
  for (std::string_view message :
       {kOpenFileFailed, kLoginConnectFailed, kUpgradeConnectFailed, kRequestFailed, kSizeFailed,
        kReadFileFailed, kSendFileFailed, kStartFailed, kUpgradeFailed, kImageChangedFailed,
        kStopped, kRestartQuestion, kRestartConfirmed, kRestartNotConfirmed, kNotRestarted,
        kNotReturned}) {
    const std::string english = MessageIn(Language::kEnglish, message);
    EXPECT_TRUE(HasEnglishWords(english)) << message;
    EXPECT_EQ(english.find('\xE5'), std::string::npos) << english;  // no Chinese left
  }
}

// Device lists as a technician writes them wrong: the real parser's errors, each naming its file
// and line in Chinese with no English phrase of ours left.
// A halt is said from its kind and numbers: the report's sentence, the command line's line and
// the windows' words.
TEST(SpokenText, AHaltInEachOfItsWords) {
  MaintenanceWindow window;
  window.start = 22 * 3600 + 30;
  window.end = 5 * 3600;
  struct Case {
    Halt halt;
    std::string_view reason;
    std::string_view line;
    std::string_view chinese;
  };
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
    const DeviceList list = ParseDeviceCsv(c.csv, defaults, "设备.csv");
    ASSERT_FALSE(list.error.empty());
    EXPECT_EQ(DeviceListErrorIn(Language::kChinese, list.error), c.chinese);
    EXPECT_EQ(DeviceListErrorIn(Language::kEnglish, list.error), list.error);
  }
  DeviceList twice = ParseDeviceCsv("address\n127.0.0.1\n127.0.0.1\n", defaults, "设备.csv");
  EXPECT_EQ(DeviceListErrorIn(Language::kChinese, FindDuplicate(twice)),
            "设备 127.0.0.1:6258 列出了两次（设备.csv 第 2 行，设备.csv 第 3 行）");
  EXPECT_EQ(DeviceListErrorIn(Language::kChinese, ExpandAddress("127.0.0.20-10").error),
            "范围的起点大于终点：127.0.0.20-10");
}

}  // namespace
}  // namespace upgrade
