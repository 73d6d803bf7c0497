// The batch window's shared part, without a window: the list and its checks, the texts, the
// command line, and whole batches against simulated devices, with this test's thread standing
// in for the window's thread (it is woken as a window would be, and then calls Deliver()).
#include "ui/common/batch_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "history/device_state.h"
#include "history/history.h"
#include "net/sha256.h"
#include "net/who_runs.h"
#include "remote_upgrade_version.h"
#include "sim/fleet.h"
#include "tests/support/files.h"
#include "tests/support/sample_history.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/waits.h"
#include "upgrade/return_watch.h"
#include "upgrade/rollout.h"
#include "upgrade/upgrade_run.h"

namespace {

using namespace std::chrono_literals;
using testing_support::PathText;
using testing_support::Pattern;
using testing_support::ReadFile;
using testing_support::TempFile;
using testing_support::TempFolder;
using testing_support::WakeSignal;
using ui::BatchHost;
using ui::RowState;

constexpr std::uint32_t kRefused = 0x4001;

const ui::BatchDefaults kDefaults{"6258", "admin", "tovel", false};

// The exported sign-off's devices by address, from its JSON.
std::map<std::string, nlohmann::json> ExportedDevices(const std::filesystem::path& path) {
  std::map<std::string, nlohmann::json> devices;
  const nlohmann::json report = nlohmann::json::parse(ReadFile(path));
  for (const nlohmann::json& device : report["devices"])
    devices[device["address"].get<std::string>()] = device;
  return devices;
}

// --- Texts, the address field and the command line -----------------------------------------

TEST(BatchTexts, StatesColumnsCellsAndTotals) {
  const std::pair<RowState, std::string_view> states[] = {
      {RowState::kNotStarted, "未开始"},  {RowState::kWaiting, "等待"},
      {RowState::kLogin, "登录"},         {RowState::kUploading, "上传中"},
      {RowState::kApplying, "升级中"},    {RowState::kRestarting, "重启中"},
      {RowState::kUpgraded, "已升级"},    {RowState::kFailed, "失败"},
      {RowState::kInterrupted, "已中断"}, {RowState::kSkipped, "已跳过"}};
  for (const auto& [state, text] : states) EXPECT_EQ(ui::StateText(state), text);

  ui::BatchRow row{{"127.0.0.7", "6258", protocol::TARGET_DSP}};
  row.state = RowState::kUploading;
  row.percent = 42;
  row.bytesPerSecond = 3.5 * 1024 * 1024;
  row.attempts = 2;
  row.note = "已升级 2026-12-01";
  using C = ui::BatchColumn;
  EXPECT_EQ(ui::CellText(row, C::kAddress), "127.0.0.7");
  EXPECT_EQ(ui::CellText(row, C::kPort), "6258");
  EXPECT_EQ(ui::CellText(row, C::kTarget), "DSP");
  EXPECT_EQ(ui::CellText(row, C::kState), "上传中");
  EXPECT_EQ(ui::CellText(row, C::kProgress), "42%");
  EXPECT_EQ(ui::CellText(row, C::kSpeed), "3.5 MiB/s");
  EXPECT_EQ(ui::CellText(row, C::kAttempts), "2");
  EXPECT_EQ(ui::CellText(row, C::kMessage), "已升级 2026-12-01");  // the note
  row.device.port = "7000";
  row.device.target = protocol::TARGET_IPC;
  row.state = RowState::kFailed;
  row.message = "登录失败";
  EXPECT_EQ(ui::CellText(row, C::kPort), "7000");
  EXPECT_EQ(ui::CellText(row, C::kTarget), "IPC");
  EXPECT_EQ(ui::CellText(row, C::kProgress), "");
  EXPECT_EQ(ui::CellText(row, C::kSpeed), "");
  EXPECT_EQ(ui::CellText(row, C::kMessage), "登录失败");  // the failure wins

  ui::BatchTotals totals{.upgraded = 3,
                         .failed = 1,
                         .inWork = 8,
                         .waiting = 20,
                         .bytesPerSecond = 12.3 * 1024 * 1024,
                         .elapsedSeconds = 42,
                         .uploadSecondsLeft = 70,
                         .historyNote = {}};
  EXPECT_EQ(ui::TotalsText(totals),
            "已升级 3  失败 1  进行中 8  等待 20  12.3 MiB/s  用时 0:42  剩余上传 1:10");
  totals.uploadSecondsLeft.reset();
  EXPECT_NE(ui::TotalsText(totals).find("剩余上传 --:--"), std::string::npos);
  totals.skipped = 2;
  totals.historyNote = "升级记录不可用：h.sqlite3";
  EXPECT_EQ(ui::TotalsText(totals),
            "已升级 3  失败 1  已跳过 2  进行中 8  等待 20  12.3 MiB/s  "
            "用时 0:42  剩余上传 --:--  升级记录不可用：h.sqlite3");
}

// A device's records in the history, newest first, as its row's plan says them before 开始:
// the state every reader takes, in the window's words.
TEST(BatchTexts, ThePlanOfARowFromItsRecords) {
  using testing_support::Attempt;
  using testing_support::kShaA;
  using testing_support::kShaB;
  const auto record = [](std::string day, std::string outcome, std::string sha = kShaA) {
    return Attempt(day + "T09:00:00.000Z", "127.0.0.1", 6258, "ipc", "fw.bin", std::move(sha),
                   std::move(outcome));
  };
  history::Record refused = record("2026-01-07", "failed");
  refused.message = "登录失败";
  history::Record restart = record("2026-01-06", "restarted");
  restart.restart_requested = restart.restarted = true;
  struct Case {
    const char* what;
    std::vector<history::Record> newestFirst;
    std::string skipOff;
    std::string skipOn;
  };
  const Case cases[] = {
      {"no record", {}, "未升级", "未升级"},
      {"upgraded, not restarted",
       {record("2026-01-05", "upgraded")},
       "待重启（2026-01-05）",
       "将跳过：待重启（2026-01-05）"},
      {"restarted later",
       {restart, record("2026-01-05", "upgraded")},
       "已升级（2026-01-06）",
       "将跳过：已升级（2026-01-06）"},
      {"failed at the login", {refused}, "上次失败：登录失败", "上次失败：登录失败"},
      {"interrupted", {record("2026-01-05", "interrupted")}, "上次已中断", "上次已中断"},
      {"another image", {record("2026-01-05", "upgraded", kShaB)}, "未升级", "未升级"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const history::DeviceState state = history::StateOf(c.newestFirst, kShaA);
    ui::RowPlan plan{state.state, false, state.since.substr(0, 10), state.message.value_or("")};
    EXPECT_EQ(ui::PlanText(plan), c.skipOff);
    plan.skip = history::Done(state.state);
    EXPECT_EQ(ui::PlanText(plan), c.skipOn);
  }
}

TEST(BatchTexts, TheCloseQuestionNamesTheDevicesInWork) {
  const std::string text = ui::CloseQuestion(7);
  EXPECT_EQ(text.rfind("7 台设备正在升级", 0), 0u);
  EXPECT_NE(text.find("已中断"), std::string::npos);
}

// The image's size at a glance, and exactly, with its digest in full.
TEST(BatchTexts, TheImagesSizeInMebibytesAndGroupedBytes) {
  upgrade::ImageInfo info;
  info.sha256.fill(0xab);
  std::string digest;
  for (int i = 0; i < 32; ++i) digest += "ab";
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0.0 MiB（0 字节）"},
      {999, "0.0 MiB（999 字节）"},
      {1000, "0.0 MiB（1,000 字节）"},
      {16777216, "16.0 MiB（16,777,216 字节）"},
      {3145851, "3.0 MiB（3,145,851 字节）"},
      {1234567890, "1177.4 MiB（1,234,567,890 字节）"},
  };
  for (const auto& [size, text] : cases) {
    info.size = size;
    EXPECT_EQ(ui::ImageText(info), text + "  SHA-256 " + digest) << size;
  }
}

TEST(BatchTexts, AnExportedReportsOwnExtensionWinsOverTheDialogsType) {
  using ui::ReportFormat;
  const struct {
    const char* name;
    ReportFormat chosen;
    ReportFormat expected;
  } cases[] = {
      {"r.csv", ReportFormat::kJson, ReportFormat::kCsv},
      {"r.CSV", ReportFormat::kJson, ReportFormat::kCsv},
      {"r.Json", ReportFormat::kCsv, ReportFormat::kJson},
      {"报告", ReportFormat::kCsv, ReportFormat::kCsv},
      {"r.csv.txt", ReportFormat::kJson, ReportFormat::kJson},
      {"csv", ReportFormat::kJson, ReportFormat::kJson},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui::ExportFormat(c.name, c.chosen), c.expected) << c.name;
  }
}

TEST(AddressField, OneAddressIsASingleRunMoreAreABatch) {
  struct Case {
    const char* text;
    bool batch;
    std::vector<std::string> addresses;
    bool error;
  };
  const Case cases[] = {
      {"127.0.0.5", false, {"127.0.0.5"}, false},
      {" 127.0.0.5 ", false, {"127.0.0.5"}, false},
      {"", false, {}, true},             // no device: nothing to run
      {"127.0.0.300", false, {}, true},  // never a device, and never recorded as one
      {"127.0.0.1;127.0.0.2", true, {"127.0.0.1", "127.0.0.2"}, false},
      {"127.0.0.1\n127.0.0.2", true, {"127.0.0.1", "127.0.0.2"}, false},
      {"not an address", true, {}, true},  // two words: meant as several, and wrong
      {"127.0.0.5-7", true, {"127.0.0.5", "127.0.0.6", "127.0.0.7"}, false},
      {"127.0.0.1,127.0.0.9", true, {"127.0.0.1", "127.0.0.9"}, false},
      {"127.0.0.1, 127.0.0.9  127.0.0.3", true, {"127.0.0.1", "127.0.0.9", "127.0.0.3"}, false},
      {"127.0.0.1,127.0.0.300", true, {}, true},
      {"127.0.0.9-3", true, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ui::AddressField field = ui::ReadAddressField(c.text);
    EXPECT_EQ(field.batch, c.batch);
    EXPECT_EQ(field.addresses, c.addresses);
    EXPECT_EQ(!field.error.empty(), c.error);
    if (c.error) {
      EXPECT_EQ(field.error.rfind(ui::kAddressInvalid, 0), 0u);
    }
  }
}

TEST(WindowCommandLine, DevicesReportAndImage) {
  struct Case {
    std::vector<std::string> args;
    std::string devices, report, image;
    bool error;
    bool batch = false;
  };
  const Case cases[] = {
      {{}, "", "", "", false},
      {{"fw.bin"}, "", "", "fw.bin", false},
      {{"--devices", "d.csv", "fw.bin"}, "d.csv", "", "fw.bin", false, true},
      {{"--devices=d.csv", "--report", "r.json", "固件.bin"},
       "d.csv",
       "r.json",
       "固件.bin",
       false,
       true},
      {{"--report", "r.json", "fw.bin"}, "", "", "", true},  // a report needs a batch
      {{"--batch"}, "", "", "", false, true},                // the Start menu's shortcut
      {{"--batch", "--report", "r.json", "fw.bin"}, "", "r.json", "fw.bin", false, true},
      {{"--devices"}, "", "", "", true},
      {{"--parallel", "4"}, "", "", "", true},
      {{"a.bin", "b.bin"}, "", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ui::WindowCommandLine line = ui::ParseWindowCommandLine(c.args);
    EXPECT_EQ(!line.error.empty(), c.error) << line.error;
    if (c.error) continue;
    EXPECT_EQ(line.devicesFile, c.devices);
    EXPECT_EQ(line.reportFile, c.report);
    EXPECT_EQ(line.image, c.image);
    EXPECT_EQ(line.batch, c.batch);
  }
  const ui::WindowCommandLine help = ui::ParseWindowCommandLine({"--help"});
  EXPECT_TRUE(help.help);
  EXPECT_NE(help.error.find("--devices"), std::string::npos);
}

// --- The list --------------------------------------------------------------------------------

TEST(BatchList, AddRefusesWhatIsWrongOrListedAndAddsNothingThen) {
  BatchHost host([] {});
  EXPECT_EQ(host.AddAddresses("127.0.0.1-3", kDefaults), "");
  EXPECT_EQ(host.AddAddresses("127.0.0.9", kDefaults), "");
  ASSERT_EQ(host.Rows().size(), 4u);
  EXPECT_EQ(host.Rows()[3].device.address, "127.0.0.9");
  EXPECT_EQ(host.Rows()[3].state, RowState::kNotStarted);

  struct Case {
    const char* text;
    std::string error;
  };
  const Case refused[] = {
      {"127.0.0.4, 127.0.0.2", std::string(ui::kDeviceListedTwice) + "127.0.0.2:6258"},
      {"127.0.0.5 127.0.0.5", std::string(ui::kDeviceListedTwice) + "127.0.0.5:6258"},
      {"127.0.0.4,bad", std::string(ui::kAddressInvalid) + "不是 IPv4 地址：bad"},
      {"127.0.0.256", std::string(ui::kAddressInvalid) + "不是 IPv4 地址：127.0.0.256"},
      {"127.0.0.9-3", std::string(ui::kAddressInvalid) + "范围的起点大于终点：127.0.0.9-3"},
      {"  ", std::string(ui::kAddressInvalid) + "  "},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(host.AddAddresses(c.text, kDefaults), c.error);
    EXPECT_EQ(host.Rows().size(), 4u);
  }

  host.Remove({0, 2, 2, 99});
  ASSERT_EQ(host.Rows().size(), 2u);
  EXPECT_EQ(host.Rows()[0].device.address, "127.0.0.2");
  EXPECT_EQ(host.Rows()[1].device.address, "127.0.0.9");
}

// The technician's site: 25 cameras from the main window's range, then the defaults set to
// 6259 and DSP for five DSP boards. The cameras keep what they were added with.
TEST(BatchList, EachRowKeepsItsPortAndTargetAndOnlySelectedRowsChange) {
  BatchHost host([] {});
  ASSERT_EQ(host.AddAddresses("127.0.0.1-25", kDefaults), "");
  const ui::BatchDefaults dsp{"6259", "admin", "tovel", true};
  ASSERT_EQ(host.AddAddresses("127.0.0.26-30", dsp), "");
  const auto count = [&](const std::string& port, std::uint32_t target) {
    return std::count_if(host.Rows().begin(), host.Rows().end(), [&](const ui::BatchRow& row) {
      return row.device.port == port && row.device.target == target;
    });
  };
  EXPECT_EQ(count("6258", protocol::TARGET_IPC), 25);
  EXPECT_EQ(count("6259", protocol::TARGET_DSP), 5);
  EXPECT_EQ(ui::TotalsText(host.Totals()), "共 30 台（IPC 25，DSP 5）");
  // Another address on the other port is another device; the same address and port is not.
  EXPECT_EQ(host.AddAddresses("127.0.0.1", dsp), "");
  EXPECT_EQ(host.AddAddresses("127.0.0.30", dsp),
            std::string(ui::kDeviceListedTwice) + "127.0.0.30:6259");
  // The defaults' port is the new rows' own: a bad one adds nothing.
  EXPECT_EQ(host.AddAddresses("127.0.0.40", {"0", "admin", "tovel", false}),
            std::string(ui::kPortInvalid) + "0");
  ASSERT_EQ(host.Rows().size(), 31u);

  // 设为 DSP and 端口… change the selected rows and no others.
  EXPECT_EQ(host.SetTarget({0, 1}, protocol::TARGET_DSP), "");
  EXPECT_EQ(host.SetPort({2}, " 06300 "), "");
  EXPECT_EQ(ui::CellText(host.Rows()[0], ui::BatchColumn::kTarget), "DSP");
  EXPECT_EQ(ui::CellText(host.Rows()[2], ui::BatchColumn::kPort), "6300");
  EXPECT_EQ(count("6258", protocol::TARGET_IPC), 22);
  EXPECT_EQ(ui::TotalsText(host.Totals()), "共 31 台（IPC 23，DSP 8）");

  struct Case {
    const char* what;
    std::function<std::string()> change;
    std::string refusal;
  };
  const Case refused[] = {
      // Row 30 is 127.0.0.1:6259: row 0 there would list 127.0.0.1:6259 twice.
      {"a device twice", [&] { return host.SetPort({0}, "6259"); },
       std::string(ui::kDeviceListedTwice) + "127.0.0.1:6259"},
      {"two rows made one",
       [&] {
         return host.SetPort({0, 30}, "6400");
       },
       std::string(ui::kDeviceListedTwice) + "127.0.0.1:6400"},
      {"port 0", [&] { return host.SetPort({0}, "0"); }, std::string(ui::kPortInvalid) + "0"},
      {"port 65536", [&] { return host.SetPort({0}, "65536"); },
       std::string(ui::kPortInvalid) + "65536"},
      {"not a number", [&] { return host.SetPort({0}, "62x"); },
       std::string(ui::kPortInvalid) + "62x"},
      {"nothing selected", [&] { return host.SetTarget({}, protocol::TARGET_IPC); },
       std::string(ui::kNoRowsSelected)},
      {"out of range", [&] { return host.SetTarget({99}, protocol::TARGET_IPC); },
       std::string(ui::kNoRowsSelected)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.change(), c.refusal);
    EXPECT_EQ(ui::CellText(host.Rows()[0], ui::BatchColumn::kPort), "6258");
    EXPECT_EQ(ui::CellText(host.Rows()[3], ui::BatchColumn::kPort), "6258");
  }
}

TEST(BatchList, ImportTakesTheCommandLinesFilesAndRefusesABadOneWhole) {
  BatchHost host([] {});
  ASSERT_EQ(host.AddAddresses("127.0.0.1", kDefaults), "");
  const std::string good = "address,port,user,target\n127.0.0.2,,,\n127.0.0.3,7000,operator,DSP\n";
  TempFile list(std::vector<std::uint8_t>(good.begin(), good.end()), "devices.csv");
  EXPECT_EQ(host.ImportCsv(PathText(list.Path()), kDefaults), "");
  ASSERT_EQ(host.Rows().size(), 3u);
  // An empty port or target takes the defaults' as they are now; an empty login cell takes the
  // window's at the start.
  EXPECT_EQ(host.Rows()[1].device.port, "6258");
  EXPECT_FALSE(host.Rows()[1].device.user.has_value());
  EXPECT_EQ(host.Rows()[1].device.target, protocol::TARGET_IPC);
  EXPECT_EQ(host.Rows()[2].device.port, "7000");
  EXPECT_EQ(host.Rows()[2].device.user, "operator");
  EXPECT_FALSE(host.Rows()[2].device.password.has_value());
  EXPECT_EQ(host.Rows()[2].device.target, protocol::TARGET_DSP);

  struct Case {
    std::string text;
    std::string error;  // a part of it
  };
  const Case bad[] = {
      // Named by its line, in the window's language.
      {"address\n127.0.0.4\n127.0.0.256\n", "bad.csv 第 3 行：'127.0.0.256' 不是 IPv4 地址"},
      {"address\n127.0.0.4\nnot-an-address\n",
       "bad.csv 第 3 行：不是地址，也不是 127.0.0.10-20 或 127.0.0.10-127.0.0.20 "
       "这样的范围：not-an-address"},
      {"address,colour\n127.0.0.4,red\n", "bad.csv 第 1 行：未知的列 'colour'"},
      {"address\n127.0.0.9-5\n", "bad.csv 第 2 行：范围的起点大于终点：127.0.0.9-5"},
      {"address\n127.0.0.4-6\n127.0.0.6\n", "设备 127.0.0.6:6258 列出了两次"},
      {"address\n127.0.0.4\n127.0.0.4\n", "列出了两次"},      // within the file: the CLI's
      {"address\n127.0.0.4\n127.0.0.2\n", "127.0.0.2:6258"},  // already in the window
      {"address,port\n127.0.0.4,1\n127.0.0.3,7000\n", "127.0.0.3:7000"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.text);
    TempFile file(std::vector<std::uint8_t>(c.text.begin(), c.text.end()), "bad.csv");
    const std::string error = host.ImportCsv(PathText(file.Path()), kDefaults);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(host.Rows().size(), 3u);
  }
  EXPECT_EQ(host.ImportCsv("/nonexistent/devices.csv", kDefaults),
            "无法读取 /nonexistent/devices.csv：文件不存在");
#ifndef _WIN32
  // The command line's reader and limits: a device that gives bytes for ever, or a FIFO that
  // gives none, is refused before it is read.
  EXPECT_EQ(host.ImportCsv("/dev/zero", kDefaults),
            "/dev/zero 不是普通文件（设备列表是 CSV 文件）");
  const TempFolder folder;
  const std::filesystem::path fifo = folder.Path() / "devices.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_NE(host.ImportCsv(PathText(fifo), kDefaults).find("不是普通文件"), std::string::npos);
  EXPECT_EQ(host.Rows().size(), 3u);
#endif
}

TEST(BatchList, TheChecksBeforeAStart) {
  TempFile image(Pattern(100));
  const std::string unwritable = PathText(image.Folder() / "no-such-folder" / "report.json");
  struct Case {
    const char* what;
    std::function<void(ui::BatchSettings&)> change;
    bool withDevices;
    std::string message;
  };
  const Case cases[] = {
      {"no file", [](ui::BatchSettings& s) { s.imagePath.clear(); }, true,
       std::string(ui::kFileMissing)},
      {"a folder", [&](ui::BatchSettings& s) { s.imagePath = PathText(image.Folder()); }, true,
       std::string(ui::kFileMissing)},
      {"no devices", [](ui::BatchSettings&) {}, false, std::string(ui::kNoDevices)},
      {"restart watch",
       [](ui::BatchSettings& s) {
         s.restart = s.verifyReturn = true;
         s.returnWatch = "0";
       },
       true, ui::ReturnWatchInvalid() + "0"},
      {"restart watch beyond a day",
       [](ui::BatchSettings& s) {
         s.restart = s.verifyReturn = true;
         s.returnWatch = "86401";
       },
       true, ui::ReturnWatchInvalid() + "86401"},
      {"user", [](ui::BatchSettings& s) { s.defaults.user = std::string(16, 'u'); }, true,
       std::string(ui::kUserNameTooLong)},
      {"password", [](ui::BatchSettings& s) { s.defaults.password = std::string(16, 'p'); }, true,
       std::string(ui::kPasswordTooLong)},
      {"parallel 0", [](ui::BatchSettings& s) { s.parallel = 0; }, true, ui::ParallelInvalid()},
      {"parallel 257", [](ui::BatchSettings& s) { s.parallel = 257; }, true, ui::ParallelInvalid()},
      {"retries 11", [](ui::BatchSettings& s) { s.retries = 11; }, true, ui::RetriesInvalid()},
      {"report", [&](ui::BatchSettings& s) { s.reportPath = unwritable; }, true,
       std::string(ui::kReportNotWritable) + unwritable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int wakes = 0;
    BatchHost host([&] { ++wakes; }, [](std::function<void()>) { FAIL() << "started"; });
    if (c.withDevices) {
      ASSERT_EQ(host.AddAddresses("127.0.0.1-2", kDefaults), "");
    }
    ui::BatchSettings settings{PathText(image.Path()), kDefaults};
    c.change(settings);
    EXPECT_EQ(host.Start(settings), c.message);
    EXPECT_FALSE(host.Running());
    for (const ui::BatchRow& row : host.Rows()) EXPECT_EQ(row.state, RowState::kNotStarted);
  }
}

// --- Batches against simulated devices -----------------------------------------------------

// The test's thread as the window's: counts wake-ups, and delivers when woken.
class BatchHostTest : public testing_support::FleetTest {
 protected:
  void StartFleet(std::vector<sim::Script> scripts) {
    FleetTest::StartFleet(std::move(scripts));
    defaults_ = {fleet_->PortText(), "admin", "tovel", false};
  }

  std::unique_ptr<BatchHost> MakeHost() {
    auto host = std::make_unique<BatchHost>([this] { wake_.Wake(); });
    host->setClientLimits(testing_support::kTestLimits);
    host->setBackOff(1ms);
    host->setHistoryFile({});
    return host;
  }

  std::string AllDevices() const { return "127.0.0.1-" + std::to_string(fleet_->Size()); }

  ui::BatchSettings Settings(const std::filesystem::path& image) const {
    return {PathText(image), defaults_};
  }

  // Delivers on every wake-up until `done` holds; collects what was handed over.
  bool PumpUntil(BatchHost& host, const std::function<bool(const BatchHost::Update&)>& done,
                 std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!wake_.Take(deadline)) return false;
      BatchHost::Update update = host.Deliver();
      ++deliveries_;
      changedRows_ += update.changed.size();
      for (std::size_t i = 0; i < update.changed.size(); ++i) {
        for (std::size_t k = 0; k < i; ++k) EXPECT_NE(update.changed[i], update.changed[k]);
      }
      if (!update.message.empty()) messages_.push_back(update.message);
      if (done(update)) return true;
    }
  }

  bool RunToEnd(BatchHost& host) {
    return PumpUntil(host, [](const BatchHost::Update& update) { return update.ended; });
  }

  int Wakes() const { return wake_.Wakes(); }

  ui::BatchDefaults defaults_;
  WakeSignal wake_;
  int deliveries_ = 0;
  std::size_t changedRows_ = 0;
  std::vector<std::string> messages_;
};

TEST_F(BatchHostTest, ABatchEndsWithEveryRowsOutcomeAndTheReportWritten) {
  std::vector<sim::Script> scripts(5);
  scripts[2].faults[sim::Step::kLogin] = sim::Fault::Refuse(kRefused, 0);
  StartFleet(std::move(scripts));
  // Many chunks per device: far more events than the window may be woken for.
  TempFile image(Pattern(200 * protocol::UPGRADE_CHUNK_SIZE + 3));
  const std::filesystem::path reportPath = image.Folder() / "报告.json";
  auto host = MakeHost();
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  ui::BatchSettings settings = Settings(image.Path());
  settings.parallel = 2;
  settings.reportPath = PathText(reportPath);
  ASSERT_EQ(host->Start(settings), "");
  EXPECT_TRUE(host->Running());
  for (const ui::BatchRow& row : host->Rows()) EXPECT_EQ(row.state, RowState::kWaiting);
  EXPECT_EQ(host->Totals().waiting, 5);

  // The progress seen on the way only ever moves forward for a device that stays in one state.
  ASSERT_TRUE(RunToEnd(*host));
  EXPECT_FALSE(host->Running());
  EXPECT_TRUE(host->HasResults());
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const ui::BatchRow& row = host->Rows()[i];
    EXPECT_EQ(row.state, i == 2 ? RowState::kFailed : RowState::kUpgraded);
    EXPECT_EQ(row.message, i == 2 ? std::string(upgrade::kLoginFailed) : "");
    EXPECT_EQ(row.attempts, 1);
  }
  const ui::BatchTotals totals = host->Totals();
  EXPECT_EQ(totals.upgraded, 4);
  EXPECT_EQ(totals.failed, 1);
  EXPECT_EQ(totals.inWork, 0);
  EXPECT_EQ(totals.waiting, 0);
  // Coalesced: one wake-up per redraw at most, not one per chunk (1,000 chunks were sent).
  EXPECT_LT(Wakes(), 200);
  EXPECT_TRUE(messages_.empty());

  const nlohmann::json report = nlohmann::json::parse(ReadFile(reportPath));
  EXPECT_EQ(report["summary"]["upgraded"], 4);
  EXPECT_EQ(report["summary"]["failed"], 1);
  ASSERT_EQ(report["devices"].size(), 5u);
  EXPECT_EQ(report["devices"][2]["outcome"], "failed");
  EXPECT_EQ(report["devices"][2]["message"], std::string(upgrade::kLoginFailed));
  EXPECT_EQ(report["devices"][0]["port"], fleet_->Port());
  EXPECT_FALSE(report["interrupted"]);
}

TEST_F(BatchHostTest, RetryFailedRunsOnlyTheFailedAndTheReportKeepsTheOthers) {
  std::vector<sim::Script> scripts(4);
  // Device 2 refuses the first login only; device 4 refuses data every time.
  scripts[1].faults[sim::Step::kLogin] = sim::Fault::Refuse(kRefused, 1);
  scripts[3].faults[sim::Step::kUpgradeData] = sim::Fault::Refuse(kRefused, 0);
  StartFleet(std::move(scripts));
  TempFile image(Pattern(3 * protocol::UPGRADE_CHUNK_SIZE));
  auto host = MakeHost();
  host->setHistoryFile(image.Folder() / "history.sqlite3");
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  ASSERT_EQ(host->Start(Settings(image.Path())), "");
  ASSERT_TRUE(RunToEnd(*host));
  ASSERT_EQ(host->Rows()[1].state, RowState::kFailed);
  ASSERT_EQ(host->Rows()[3].state, RowState::kFailed);
  const int opened[] = {fleet_->Device(0).ConnectionsOpened(),
                        fleet_->Device(2).ConnectionsOpened()};
  const std::filesystem::path first = image.Folder() / "first.json";
  ASSERT_EQ(host->ExportReport(PathText(first), ui::ReportFormat::kJson), "");
  const auto before = ExportedDevices(first);
  EXPECT_EQ(before.at("127.0.0.2")["state"], "failed");

  ASSERT_EQ(host->RetryFailed(Settings(image.Path())), "");
  EXPECT_EQ(host->Rows()[0].state, RowState::kUpgraded);  // not run again
  EXPECT_EQ(host->Rows()[1].state, RowState::kWaiting);
  ASSERT_TRUE(RunToEnd(*host));
  EXPECT_EQ(host->Rows()[1].state, RowState::kUpgraded);
  EXPECT_EQ(host->Rows()[3].state, RowState::kFailed);
  EXPECT_EQ(host->Rows()[3].message, upgrade::kSendFileFailed);
  EXPECT_EQ(fleet_->Device(0).ConnectionsOpened(), opened[0]);  // not contacted again
  EXPECT_EQ(fleet_->Device(2).ConnectionsOpened(), opened[1]);

  // The last batch's report covers every row: what the retry found and what the first batch
  // found.
  const upgrade::FleetCounts counts = host->Report().Counts();
  EXPECT_EQ(counts.upgraded, 3);
  EXPECT_EQ(counts.failed, 1);

  // The export is each device's state by both batches: the first batch's devices as that batch
  // left them, the retried one upgraded by the retry after its failed attempt.
  const std::filesystem::path json = image.Folder() / "report.json";
  ASSERT_EQ(host->ExportReport(PathText(json), ui::ReportFormat::kJson), "");
  const auto after = ExportedDevices(json);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after.at("127.0.0.1"), before.at("127.0.0.1"));
  EXPECT_EQ(after.at("127.0.0.3"), before.at("127.0.0.3"));
  const nlohmann::json& retried = after.at("127.0.0.2");
  EXPECT_EQ(retried["state"], "awaiting-restart");
  EXPECT_EQ(retried["attempts"], 2);
  EXPECT_GT(retried["upgraded_at"].get<std::string>(),
            after.at("127.0.0.1")["upgraded_at"].get<std::string>());
  EXPECT_EQ(after.at("127.0.0.4")["state"], "failed");
  EXPECT_EQ(after.at("127.0.0.4")["message"], upgrade::kSendFileFailed);
  EXPECT_EQ(after.at("127.0.0.4")["port"], fleet_->Port());

  const std::filesystem::path csv = image.Folder() / "report.csv";
  ASSERT_EQ(host->ExportReport(PathText(csv), ui::ReportFormat::kCsv), "");
  const std::string text = ReadFile(csv);
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF"
                       "address,port,target,state,image,sha256,since,upgraded_at,",
                       0),
            0u);
  EXPECT_NE(text.find("127.0.0.4," + fleet_->PortText() + ",ipc,failed,"), std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);

  EXPECT_EQ(host->RetryFailed(Settings(image.Path())), "");  // device 4 again
  ASSERT_TRUE(RunToEnd(*host));
  host->Remove({3});
  EXPECT_EQ(host->RetryFailed(Settings(image.Path())), ui::kNoFailedDevices);
}

TEST_F(BatchHostTest, StopEndsUploadsAndStartsNoMoreDevices) {
  std::vector<sim::Script> scripts(4);
  for (sim::Script& script : scripts) script.rate_bytes_per_s = 64 * 1024;  // seconds per image
  StartFleet(std::move(scripts));
  TempFile image(Pattern(8 * protocol::UPGRADE_CHUNK_SIZE));
  auto host = MakeHost();
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  ui::BatchSettings settings = Settings(image.Path());
  settings.parallel = 2;
  ASSERT_EQ(host->Start(settings), "");
  ASSERT_TRUE(PumpUntil(*host, [&](const BatchHost::Update&) {
    return host->Rows()[0].state == RowState::kUploading &&
           host->Rows()[1].state == RowState::kUploading && host->Totals().bytesPerSecond > 0;
  }));
  EXPECT_EQ(host->InWork(), 2);
  EXPECT_TRUE(host->Totals().uploadSecondsLeft.has_value());
  host->Stop();
  ASSERT_TRUE(RunToEnd(*host));
  EXPECT_EQ(host->Rows()[0].state, RowState::kInterrupted);
  EXPECT_EQ(host->Rows()[1].state, RowState::kInterrupted);
  EXPECT_EQ(host->Rows()[2].state, RowState::kNotStarted);
  EXPECT_EQ(host->Rows()[3].state, RowState::kNotStarted);
  EXPECT_EQ(fleet_->Device(2).ConnectionsOpened(), 0);
  EXPECT_TRUE(host->Report().interrupted);
}

TEST_F(BatchHostTest, ClosingDuringABatchWritesWhatIsKnownAndPostsNothingMore) {
  std::vector<sim::Script> scripts(3);
  scripts[0].rate_bytes_per_s = 32 * 1024;
  scripts[2].rate_bytes_per_s = 32 * 1024;
  StartFleet(std::move(scripts));
  TempFile image(Pattern(8 * protocol::UPGRADE_CHUNK_SIZE));
  const std::filesystem::path reportPath = image.Folder() / "report.json";
  auto host = MakeHost();
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  ui::BatchSettings settings = Settings(image.Path());
  settings.parallel = 2;
  settings.reportPath = PathText(reportPath);
  ASSERT_EQ(host->Start(settings), "");
  ASSERT_TRUE(PumpUntil(*host, [&](const BatchHost::Update&) {
    return host->Rows()[0].state == RowState::kUploading &&
           host->Rows()[1].state == RowState::kUpgraded;
  }));
  EXPECT_TRUE(host->Abandon());
  EXPECT_FALSE(host->Running());
  const int wakes = Wakes();
  const nlohmann::json report = nlohmann::json::parse(ReadFile(reportPath));
  EXPECT_TRUE(report["interrupted"]);
  EXPECT_EQ(report["devices"][0]["outcome"], "interrupted");
  EXPECT_EQ(report["devices"][1]["outcome"], "upgraded");
  EXPECT_NE(report["devices"][2]["outcome"], "upgraded");

  // The batch's workers wind down unseen: the window is never woken again. Watched for 300 ms
  // once the interrupted upload's connection has closed: a worker tells its run's end the
  // moment the run leaves, so one that still woke the window would do so within milliseconds
  // of that close; 300 ms covers it on a loaded machine many times over.
  ASSERT_TRUE(fleet_->Device(0).WaitAllClosed(10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Wakes(), wakes);
  EXPECT_TRUE(host->Deliver().changed.empty());
  host.reset();
}

TEST_F(BatchHostTest, TheImageIsMeasuredOnAWorkerAndAnUnreadableOneStartsNoDevice) {
  StartFleet(std::vector<sim::Script>(2));
  const auto bytes = Pattern(5000);
  TempFile image(bytes);
  auto host = MakeHost();
  host->InspectImage(PathText(image.Path()));
  EXPECT_TRUE(host->Image().pending);
  ASSERT_TRUE(
      PumpUntil(*host, [](const BatchHost::Update& update) { return update.imageChanged; }));
  ASSERT_TRUE(host->Image().info.has_value());
  EXPECT_EQ(host->Image().info->size, 5000);
  EXPECT_EQ(host->Image().info->sha256, upgrade::InspectImage(image.Path())->sha256);

  // A file that goes away between the check and the batch: said once, nobody contacted.
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  const std::filesystem::path gone = image.Folder() / "gone.bin";
  std::filesystem::copy_file(image.Path(), gone);
  std::vector<std::function<void()>> held;
  BatchHost slow([this] { wake_.Wake(); },
                 [&](std::function<void()> body) { held.push_back(std::move(body)); });
  ASSERT_EQ(slow.AddAddresses(AllDevices(), defaults_), "");
  ASSERT_EQ(slow.Start(Settings(gone)), "");
  std::filesystem::remove(gone);
  ASSERT_EQ(held.size(), 1u);
  std::thread worker(held.front());
  ASSERT_TRUE(PumpUntil(slow, [](const BatchHost::Update& update) { return update.ended; }));
  worker.join();
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].rfind(upgrade::kOpenFileFailed, 0), 0u);
  for (const ui::BatchRow& row : slow.Rows()) EXPECT_EQ(row.state, RowState::kNotStarted);
  EXPECT_EQ(fleet_->Device(0).ConnectionsOpened(), 0);
}

}  // namespace

// Every device of a batch is in the history. With the image chosen, the rows that the history
// has as upgraded with it say so, and a batch that skips them never contacts those devices.
TEST_F(BatchHostTest, TheHistoryRecordsEveryDeviceAndTheUpgradedAreSkippedNextTime) {
  std::vector<sim::Script> scripts(3);
  scripts[1].faults[sim::Step::kLogin] = sim::Fault::Refuse(kRefused, 0);
  StartFleet(std::move(scripts));
  TempFile image(Pattern(4 * protocol::UPGRADE_CHUNK_SIZE));
  const std::filesystem::path historyFile = image.Folder() / "history.sqlite3";
  {
    auto host = MakeHost();
    host->setHistoryFile(historyFile);
    ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
    ASSERT_EQ(host->Start(Settings(image.Path())), "");
    ASSERT_TRUE(RunToEnd(*host));
  }
  std::string error;
  std::string upgradedOn;  // the day the first batch ended, UTC
  {
    const auto store = history::Store::Open(historyFile, error);
    ASSERT_TRUE(store) << error;
    const auto records = store->Query({}, error);
    ASSERT_TRUE(records) << error;
    ASSERT_EQ(records->size(), 3u);
    for (const history::Record& record : *records) {
      if (record.address == "127.0.0.1") upgradedOn = record.ended.substr(0, 10);
      EXPECT_EQ(record.frontend, "batch-window");
      EXPECT_EQ(record.port, fleet_->Port());
      EXPECT_EQ(record.image, PathText(image.Path()));
      EXPECT_EQ(record.outcome, record.address == "127.0.0.2" ? "failed" : "upgraded");
    }
  }

  auto host = MakeHost();
  host->setHistoryFile(historyFile);
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  host->InspectImage(PathText(image.Path()));
  ASSERT_TRUE(
      PumpUntil(*host, [](const BatchHost::Update& update) { return update.imageChanged; }));
  // The plan is on the table before the start: upgraded without a restart, failed at the login.
  const auto stateColumn = [&](std::size_t row) {
    return ui::CellText(host->Rows()[row], ui::BatchColumn::kState);
  };
  EXPECT_EQ(stateColumn(0), "待重启（" + upgradedOn + "）");
  EXPECT_EQ(stateColumn(1), "上次失败：登录失败");
  host->SetSkipUpgraded(true);
  EXPECT_EQ(stateColumn(0), "将跳过：待重启（" + upgradedOn + "）");
  EXPECT_EQ(stateColumn(2), "将跳过：待重启（" + upgradedOn + "）");
  EXPECT_EQ(stateColumn(1), "上次失败：登录失败");
  {
    // The window opened with a file and a list: the rows come while the file is measured, and
    // are planned once it is known.
    auto opened = MakeHost();
    opened->setHistoryFile(historyFile);
    opened->InspectImage(PathText(image.Path()));
    ASSERT_EQ(opened->AddAddresses(AllDevices(), defaults_), "");
    ASSERT_TRUE(PumpUntil(
        *opened, [&](const BatchHost::Update&) { return opened->Rows()[2].plan.has_value(); }));
    EXPECT_EQ(ui::CellText(opened->Rows()[1], ui::BatchColumn::kState),
              "上次失败：登录失败");
  }
  const std::size_t contacted = fleet_->Device(0).Codes().size();
  ui::BatchSettings settings = Settings(image.Path());
  settings.skipUpgraded = true;
  ASSERT_EQ(host->Start(settings), "");
  ASSERT_TRUE(RunToEnd(*host));
  EXPECT_EQ(host->Rows()[0].state, RowState::kSkipped);
  EXPECT_EQ(host->Rows()[1].state, RowState::kFailed);
  EXPECT_EQ(host->Rows()[2].state, RowState::kSkipped);
  EXPECT_EQ(host->Totals().skipped, 2);
  EXPECT_EQ(fleet_->Device(0).Codes().size(), contacted);
  // The totals are counted from the rows, once, however often the failed are tried again.
  for (int again = 0; again < 2; ++again) {
    ASSERT_EQ(host->RetryFailed(settings), "");
    ASSERT_TRUE(RunToEnd(*host));
    EXPECT_EQ(host->Totals().skipped, 2);
    EXPECT_EQ(host->Totals().failed, 1);
  }
  // Only the device contacted again is recorded: the skipped keep their latest record.
  const auto store = history::Store::Open(historyFile, error);
  ASSERT_TRUE(store) << error;
  const auto records = store->Query({}, error);
  ASSERT_TRUE(records) << error;
  ASSERT_EQ(records->size(), 6u);
  EXPECT_EQ(records->front().address, "127.0.0.2");
}

// The file chosen was measured when it was chosen; another one copied over it before Start is
// measured again: the batch shows, sends and leaves out by what is there now.
TEST_F(BatchHostTest, AFileReplacedAfterItWasChosenIsMeasuredAgainAtTheStart) {
  StartFleet(std::vector<sim::Script>(2));
  TempFile image(Pattern(4 * protocol::UPGRADE_CHUNK_SIZE));
  const std::filesystem::path historyFile = image.Folder() / "history.sqlite3";
  auto host = MakeHost();
  host->setHistoryFile(historyFile);
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  ui::BatchSettings settings = Settings(image.Path());
  settings.skipUpgraded = true;
  ASSERT_EQ(host->Start(settings), "");
  ASSERT_TRUE(RunToEnd(*host));
  host->InspectImage(PathText(image.Path()));
  ASSERT_TRUE(
      PumpUntil(*host, [](const BatchHost::Update& update) { return update.imageChanged; }));
  const net::Sha256Digest before = host->Image().info->sha256;

  const auto now = Pattern(5 * protocol::UPGRADE_CHUNK_SIZE);
  {
    std::ofstream out(image.Path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(now.data()), static_cast<std::streamsize>(now.size()));
  }
  ASSERT_EQ(host->Start(settings), "");
  bool shown = false;
  ASSERT_TRUE(PumpUntil(*host, [&](const BatchHost::Update& update) {
    shown = shown ||
            (update.imageChanged && host->Image().info && host->Image().info->sha256 != before);
    return update.ended;
  }));
  EXPECT_TRUE(shown);
  EXPECT_EQ(host->Image().info->size, static_cast<std::int64_t>(now.size()));
  for (const ui::BatchRow& row : host->Rows()) EXPECT_EQ(row.state, RowState::kUpgraded);
}

// A history that cannot be used is said on the totals line, and the batch goes on.
TEST_F(BatchHostTest, AnUnusableHistoryIsSaidOnTheTotalsLineAndTheBatchGoesOn) {
  StartFleet(std::vector<sim::Script>(2));
  TempFile image(Pattern(2 * protocol::UPGRADE_CHUNK_SIZE));
  const std::filesystem::path unusable = image.Folder() / "a-folder";
  std::filesystem::create_directory(unusable);
  auto host = MakeHost();
  host->setHistoryFile(unusable);
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  ui::BatchSettings settings = Settings(image.Path());
  settings.skipUpgraded = true;
  ASSERT_EQ(host->Start(settings), "");
  ASSERT_TRUE(RunToEnd(*host));
  host->Deliver();
  const ui::BatchTotals totals = host->Totals();
  EXPECT_EQ(totals.upgraded, 2);
  EXPECT_EQ(totals.historyNote, std::string(ui::kHistoryNotUsable) + upgrade::PathText(unusable));
  const std::string text = ui::TotalsText(totals);
  EXPECT_EQ(text.substr(text.size() - totals.historyNote.size()), totals.historyNote);
}

// --- Guarded rollouts, restarts, the end of a batch -----------------------------------------

// The rollout's fields as the core's options, or the refusal that names the field.
TEST(BatchRollout, TheFieldsBecomeTheCoresOptionsOrAreRefusedByName) {
  using O = upgrade::FleetOptions;
  struct Case {
    const char* what;
    ui::BatchSettings typed;
    std::string refused;
    std::function<void(const O&)> check;
  };
  const auto halt = [](int value, bool percent) {
    return [=](const O& o) {
      ASSERT_TRUE(o.halt_at);
      EXPECT_EQ(o.halt_at->value, value);
      EXPECT_EQ(o.halt_at->percent, percent);
    };
  };
  const Case cases[] = {
      {"nothing typed",
       {},
       "",
       [](const O& o) {
         EXPECT_EQ(o.canary, 0);
         EXPECT_FALSE(o.halt_at);
         EXPECT_FALSE(o.window);
         EXPECT_EQ(o.max_rate, 0);
       }},
      {"canary", {.canary = " 2 "}, "", [](const O& o) { EXPECT_EQ(o.canary, 2); }},
      {"canary 0, refused as --canary 0 is",
       {.canary = "0"},
       std::string(ui::kCanaryInvalid) + "0",
       {}},
      {"canary not a number", {.canary = "two"}, std::string(ui::kCanaryInvalid) + "two", {}},
      {"canary negative", {.canary = "-1"}, std::string(ui::kCanaryInvalid) + "-1", {}},
      {"halt by count", {.haltCount = "3"}, "", halt(3, false)},
      {"halt by share, the % typed too", {.haltPercent = "10%"}, "", halt(10, true)},
      {"a share in the count's field",
       {.haltCount = "10%"},
       std::string(ui::kHaltInvalid) + "10%",
       {}},
      {"halt 0", {.haltCount = "0"}, std::string(ui::kHaltInvalid) + "0", {}},
      {"a share over 100", {.haltPercent = "101"}, std::string(ui::kHaltInvalid) + "101%", {}},
      {"halt by both", {.haltCount = "3", .haltPercent = "10"}, std::string(ui::kHaltTwice), {}},
      {"window across midnight, hours of one digit",
       {.windowStart = "22:00", .windowEnd = "5:30"},
       "",
       [](const O& o) {
         ASSERT_TRUE(o.window);
         EXPECT_EQ(upgrade::WindowText(*o.window), "22:00-05:30");
       }},
      {"window's start alone", {.windowStart = "22:00"}, std::string(ui::kWindowHalf), {}},
      {"window's end alone", {.windowEnd = "05:00"}, std::string(ui::kWindowHalf), {}},
      {"window not a time",
       {.windowStart = "25:00", .windowEnd = "05:00"},
       std::string(ui::kWindowInvalid) + "25:00–05:00",
       {}},
      {"rate", {.maxRate = "2.5"}, "", [](const O& o) { EXPECT_EQ(o.max_rate, 2'500'000); }},
      {"rate 0, refused as --max-rate 0 is",
       {.maxRate = "0"},
       std::string(ui::kRateInvalid) + "0",
       {}},
      {"rate with its own unit", {.maxRate = "40M"}, std::string(ui::kRateInvalid) + "40M", {}},
      {"rate below one chunk within the gap a device allows",
       {.maxRate = "0.05"},
       std::string(ui::kRateTooLow) + "52.448 kbit/s",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    upgrade::FleetOptions options;
    EXPECT_EQ(ui::ReadRollout(c.typed, options), c.refused);
    if (c.check) c.check(options);
  }

  // Refused at 开始 (and at 重试失败的设备): nothing starts.
  TempFile image(Pattern(100));
  BatchHost host([] {}, [](std::function<void()>) { FAIL() << "started"; });
  ASSERT_EQ(host.AddAddresses("127.0.0.1-2", kDefaults), "");
  const ui::BatchSettings settings{
      .imagePath = PathText(image.Path()), .defaults = kDefaults, .maxRate = "fast"};
  EXPECT_EQ(host.Start(settings), std::string(ui::kRateInvalid) + "fast");
  EXPECT_FALSE(host.Running());
}

// The totals line before a batch, during one and at its end.
TEST(BatchTexts, TheTotalsLineBeforeDuringAndAtTheEnd) {
  using ui::BatchPhase;
  struct Case {
    const char* what;
    ui::BatchTotals totals;
    std::string text;
  };
  const Case cases[] = {
      {"before a start",
       {.phase = BatchPhase::kIdle, .devices = 20, .ipc = 20},
       "共 20 台（IPC 20）"},
      {"both targets",
       {.phase = BatchPhase::kIdle, .devices = 30, .ipc = 25, .dsp = 5},
       "共 30 台（IPC 25，DSP 5）"},
      {"DSP alone", {.phase = BatchPhase::kIdle, .devices = 5, .dsp = 5}, "共 5 台（DSP 5）"},
      {"waiting for the window",
       {.waiting = 20, .phase = BatchPhase::kRunning, .devices = 20, .waitingUntil = "22:00"},
       "已升级 0  失败 0  进行中 0  等待 20  0.0 MiB/s  用时 0:00  剩余上传 --:--  "
       "等待维护时段：22:00 开始"},
      {"halted while devices finish",
       {.upgraded = 5,
        .failed = 3,
        .inWork = 2,
        .phase = BatchPhase::kRunning,
        .halted = "已停止：20 台中 3 台失败，达到上限 3"},
       "已升级 5  失败 3  进行中 2  等待 0  0.0 MiB/s  用时 0:00  剩余上传 --:--  "
       "已停止：20 台中 3 台失败，达到上限 3"},
      {"the end",
       {.upgraded = 19, .failed = 1, .elapsedSeconds = 26, .phase = BatchPhase::kEnded},
       "完成：已升级 19，失败 1，用时 0:26"},
      {"the end of a halted batch, exported",
       {.upgraded = 5,
        .failed = 3,
        .elapsedSeconds = 61,
        .phase = BatchPhase::kEnded,
        .notStarted = 12,
        .halted = "已停止：20 台中 3 台失败，达到上限 3",
        .exported = "/tmp/r.csv"},
       "完成：已升级 5，失败 3，未开始 12，用时 1:01  已停止：20 台中 3 台失败，达到上限 3  "
       "已导出：/tmp/r.csv"},
      {"the end, not restarted, with skipped and restarted",
       {.upgraded = 4,
        .skipped = 2,
        .elapsedSeconds = 9,
        .phase = BatchPhase::kEnded,
        .restarted = 1,
        .notRestarted = 3},
       "完成：已升级 4，失败 0，已跳过 2，已重启 1，用时 0:09  3 台未重启，重启后生效"},
      {"stopped",
       {.failed = 2, .phase = BatchPhase::kEnded, .notStarted = 6, .interrupted = true},
       "已中断：已升级 0，失败 2，未开始 6，用时 0:00"},
      {"a restart alone, running",
       {.inWork = 2,
        .waiting = 4,
        .elapsedSeconds = 42,
        .phase = BatchPhase::kRunning,
        .restarted = 3,
        .restartOnly = true,
        .notBack = 1},
       "已重启 3  未恢复 1  进行中 2  等待 4  用时 0:42"},
      {"a restart alone, ended with one refused and two never started",
       {.elapsedSeconds = 70,
        .phase = BatchPhase::kEnded,
        .restarted = 7,
        .notStarted = 2,
        .restartOnly = true,
        .notBack = 1,
        .restartFailed = 1},
       "完成：已重启 7，未恢复 1，重启失败 1，未开始 2，用时 1:10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ui::TotalsText(c.totals), c.text);
  }
  // The history's warning ends every one.
  ui::BatchTotals idle{
      .historyNote = "升级记录不可用：h", .phase = BatchPhase::kIdle, .devices = 2, .ipc = 2};
  EXPECT_EQ(ui::TotalsText(idle), "共 2 台（IPC 2）  升级记录不可用：h");
}

TEST(BatchTexts, AnExportIsNamedByTheImageAndTheDay) {
  EXPECT_EQ(ui::ExportName("/srv/fw/fw-2.0.bin", "2026-12-17"), "fw-2.0.bin-2026-12-17.csv");
  EXPECT_EQ(ui::ExportName("C:\\fw\\固件.bin", "2026-12-17"), "固件.bin-2026-12-17.csv");
  EXPECT_EQ(ui::ExportName("", "2026-12-17"), "report-2026-12-17.csv");
}

// A limit of one failure: the first device fails, nothing starts after it, the rows never
// started say why, the halt is handed over once for a box and stays on the totals line.
TEST_F(BatchHostTest, AHaltIsToldOnceAndTheRowsNeverStartedSayWhy) {
  std::vector<sim::Script> scripts(4);
  scripts[0].faults[sim::Step::kLogin] = sim::Fault::Refuse(kRefused, 0);
  StartFleet(std::move(scripts));
  TempFile image(Pattern(2 * protocol::UPGRADE_CHUNK_SIZE));
  auto host = MakeHost();
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  ui::BatchSettings settings = Settings(image.Path());
  settings.parallel = 1;
  settings.haltCount = "1";
  ASSERT_EQ(host->Start(settings), "");
  std::vector<std::string> halts;
  ASSERT_TRUE(PumpUntil(*host, [&](const BatchHost::Update& update) {
    if (!update.halted.empty()) halts.push_back(update.halted);
    return update.ended;
  }));
  const std::string halted = "已停止：4 台中 1 台失败，达到上限 1";
  EXPECT_EQ(halts, std::vector<std::string>{halted});
  EXPECT_EQ(host->Rows()[0].state, RowState::kFailed);
  for (std::size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(host->Rows()[i].state, RowState::kNotStarted);
    EXPECT_EQ(ui::CellText(host->Rows()[i], ui::BatchColumn::kMessage), halted);
    EXPECT_EQ(fleet_->Device(i).ConnectionsOpened(), 0);
  }
  const std::string totals = ui::TotalsText(host->Totals());
  EXPECT_EQ(totals.rfind("完成：已升级 0，失败 1，未开始 3，", 0), 0u) << totals;
  EXPECT_NE(totals.find(halted), std::string::npos) << totals;
  // Retried, the halt's reason goes with it.
  settings.haltCount.clear();
  ASSERT_EQ(host->RetryFailed(settings), "");
  ASSERT_TRUE(RunToEnd(*host));
  EXPECT_EQ(ui::TotalsText(host->Totals()).find("已停止"), std::string::npos);
}

// A canary of one: the question comes when it ended upgraded, with its row already saying so
// and nobody else contacted; 继续 upgrades the rest, 停止 halts the batch without a box.
TEST_F(BatchHostTest, TheCanarysQuestionComesWithItsResultsAndItsAnswerDecides) {
  for (const bool goOn : {true, false}) {
    SCOPED_TRACE(goOn ? "继续" : "停止");
    StartFleet(std::vector<sim::Script>(3));
    TempFile image(Pattern(2 * protocol::UPGRADE_CHUNK_SIZE));
    auto host = MakeHost();
    ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
    ui::BatchSettings settings = Settings(image.Path());
    settings.canary = "1";
    ASSERT_EQ(host->Start(settings), "");
    std::string question;
    ASSERT_TRUE(PumpUntil(*host, [&](const BatchHost::Update& update) {
      question = update.question;
      return !question.empty();
    }));
    EXPECT_EQ(question, ui::CanaryQuestion(1, 2));
    EXPECT_EQ(host->Rows()[0].state, RowState::kUpgraded);
    EXPECT_EQ(host->Rows()[1].state, RowState::kWaiting);
    EXPECT_EQ(fleet_->Device(1).ConnectionsOpened(), 0);
    host->AnswerCanary(goOn);
    std::vector<std::string> halts;
    ASSERT_TRUE(PumpUntil(*host, [&](const BatchHost::Update& update) {
      EXPECT_TRUE(update.question.empty());  // asked once
      if (!update.halted.empty()) halts.push_back(update.halted);
      return update.ended;
    }));
    EXPECT_TRUE(halts.empty());
    const RowState rest = goOn ? RowState::kUpgraded : RowState::kNotStarted;
    EXPECT_EQ(host->Rows()[1].state, rest);
    EXPECT_EQ(host->Rows()[2].state, rest);
    EXPECT_EQ(fleet_->Device(2).ConnectionsOpened() > 0, goOn);
    EXPECT_EQ(host->Totals().halted.empty(), goOn);
  }
}

// A site of cameras and DSP boards on their own ports: every device gets its own row's port and
// target, whatever the defaults say at the start.
TEST_F(BatchHostTest, AMixedListRunsEachDeviceWithItsOwnTargetAndPort) {
  StartFleet(std::vector<sim::Script>(3));
  sim::Fleet boards(std::vector<sim::Script>(2));
  ASSERT_TRUE(boards.Listening());
  TempFile image(Pattern(2 * protocol::UPGRADE_CHUNK_SIZE));
  auto host = MakeHost();
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  const ui::BatchDefaults dsp{boards.PortText(), "admin", "tovel", true};
  ASSERT_EQ(host->AddAddresses("127.0.0.1-2", dsp), "");
  EXPECT_EQ(ui::TotalsText(host->Totals()), "共 5 台（IPC 3，DSP 2）");
  ui::BatchSettings settings = Settings(image.Path());
  settings.defaults = dsp;  // as the fields were left: they no longer reach the listed rows
  ASSERT_EQ(host->Start(settings), "");
  ASSERT_TRUE(RunToEnd(*host));
  for (const ui::BatchRow& row : host->Rows()) EXPECT_EQ(row.state, RowState::kUpgraded);
  const auto target = [](sim::DeviceSimulator& device) {
    const std::vector<sim::Event> messages = testing_support::Messages(device.Events());
    return messages.size() > 1 && messages[1].payload.size() > 4 ? int{messages[1].payload[4]} : -1;
  };
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(target(fleet_->Device(i)), protocol::TARGET_IPC);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(target(boards.Device(i)), protocol::TARGET_DSP);
  const upgrade::FleetReport report = host->Report();
  ASSERT_EQ(report.records.size(), 5u);
  EXPECT_EQ(report.devices[0].port, fleet_->PortText());
  EXPECT_EQ(report.devices[4].port, boards.PortText());
  EXPECT_EQ(report.devices[4].target, protocol::TARGET_DSP);
  // A target it has already changes nothing; another makes the row another device, not run.
  EXPECT_EQ(host->SetTarget({0}, protocol::TARGET_IPC), "");
  EXPECT_TRUE(host->HasResults());
  EXPECT_EQ(host->SetTarget({0}, protocol::TARGET_DSP), "");
  EXPECT_FALSE(host->HasResults());
  EXPECT_EQ(host->Rows()[0].state, RowState::kNotStarted);
  EXPECT_EQ(host->Rows()[1].state, RowState::kUpgraded);
}

// The restart watch's limit is the field's, in whole seconds as --verify-return takes them.
TEST_F(BatchHostTest, TheRestartWatchTakesTheFieldsSeconds) {
  StartFleet(std::vector<sim::Script>(1));
  TempFile image(Pattern(protocol::UPGRADE_CHUNK_SIZE));
  auto host = std::make_unique<BatchHost>([this] { wake_.Wake(); });
  host->setClientLimits(testing_support::kTestLimits);
  host->setHistoryFile({});
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  ui::BatchSettings settings = Settings(image.Path());
  settings.restart = settings.verifyReturn = true;
  settings.returnWatch = "abc";
  EXPECT_EQ(host->Start(settings), ui::ReturnWatchInvalid() + "abc");
  // The simulated device never goes away: with the field's 1 s (not the default 300 s) its row
  // fails long before the pump gives up.
  settings.returnWatch = " 1 ";
  ASSERT_EQ(host->Start(settings), "");
  ASSERT_TRUE(RunToEnd(*host));
  EXPECT_EQ(host->Rows()[0].state, RowState::kFailed);
  EXPECT_EQ(host->Rows()[0].message, upgrade::kNotRestarted);
}

// Closing the window while the question waits: the batch is told 停止 and ends, the report is
// written, and no device after the canary is contacted.
TEST_F(BatchHostTest, ClosingDuringTheCanarysQuestionEndsTheBatch) {
  StartFleet(std::vector<sim::Script>(3));
  TempFile image(Pattern(2 * protocol::UPGRADE_CHUNK_SIZE));
  const std::filesystem::path reportPath = image.Folder() / "report.json";
  auto host = MakeHost();
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  ui::BatchSettings settings = Settings(image.Path());
  settings.canary = "1";
  settings.reportPath = PathText(reportPath);
  ASSERT_EQ(host->Start(settings), "");
  ASSERT_TRUE(
      PumpUntil(*host, [](const BatchHost::Update& update) { return !update.question.empty(); }));
  EXPECT_TRUE(host->Abandon());
  host.reset();
  const nlohmann::json report = nlohmann::json::parse(ReadFile(reportPath));
  EXPECT_EQ(report["devices"][0]["outcome"], "upgraded");
  EXPECT_EQ(report["devices"][1]["outcome"], "not-started");
  // No device may be started after the end: a worker that wrongly took the end for a yes
  // would connect to the next device at once, on loopback, within milliseconds. 300 ms of
  // watching covers that on a loaded machine many times over.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fleet_->Device(1).ConnectionsOpened(), 0);
  EXPECT_EQ(fleet_->Device(2).ConnectionsOpened(), 0);
}

// Outside its maintenance window the batch waits, and the totals say until when.
TEST_F(BatchHostTest, WaitingForTheMaintenanceWindowIsOnTheTotalsLine) {
  StartFleet(std::vector<sim::Script>(2));
  TempFile image(Pattern(100));
  auto host = MakeHost();
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  ui::BatchSettings settings = Settings(image.Path());
  const auto now = std::chrono::system_clock::now();
  const std::string opens = upgrade::LocalIsoTime(now + 2h).substr(11, 5);
  settings.windowStart = opens;
  settings.windowEnd = upgrade::LocalIsoTime(now + 3h).substr(11, 5);
  ASSERT_EQ(host->Start(settings), "");
  ASSERT_TRUE(PumpUntil(
      *host, [&](const BatchHost::Update&) { return !host->Totals().waitingUntil.empty(); }));
  EXPECT_EQ(host->Totals().waitingUntil, opens);
  EXPECT_NE(ui::TotalsText(host->Totals()).find(ui::WaitingText(opens)), std::string::npos);
  host->Stop();
  ASSERT_TRUE(RunToEnd(*host));
  EXPECT_EQ(host->Totals().waitingUntil, "");
  EXPECT_EQ(fleet_->Device(0).ConnectionsOpened(), 0);
}

// A batch without restarts: the totals say how many wait for one, and 重启这些设备 restarts
// exactly those rows (the failed one is not touched), which the history records as restarted.
TEST_F(BatchHostTest, TheDevicesNotRestartedAreRestartedAndNoOthers) {
  std::vector<sim::Script> scripts(3);
  scripts[1].faults[sim::Step::kLogin] = sim::Fault::Refuse(kRefused, 0);
  StartFleet(std::move(scripts));
  TempFile image(Pattern(2 * protocol::UPGRADE_CHUNK_SIZE), "fw-2.0.bin");
  const std::filesystem::path historyFile = image.Folder() / "history.sqlite3";
  auto host = MakeHost();
  host->setHistoryFile(historyFile);
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  EXPECT_EQ(ui::TotalsText(host->Totals()), "共 3 台（IPC 3）");
  ASSERT_EQ(host->Start(Settings(image.Path())), "");
  ASSERT_TRUE(RunToEnd(*host));
  EXPECT_EQ(host->NotRestartedRows(), (std::vector<std::size_t>{0, 2}));
  const std::string end = ui::TotalsText(host->Totals());
  EXPECT_EQ(end.rfind("完成：已升级 2，失败 1，用时 ", 0), 0u) << end;
  EXPECT_NE(end.find(ui::NotRestartedText(2)), std::string::npos) << end;
  const int refusedBefore = fleet_->Device(1).ConnectionsOpened();
  const std::filesystem::path upgraded = image.Folder() / "upgraded.json";
  ASSERT_EQ(host->ExportReport(PathText(upgraded), ui::ReportFormat::kJson), "");
  const auto before = ExportedDevices(upgraded);
  for (const char* address : {"127.0.0.1", "127.0.0.3"}) {
    EXPECT_EQ(before.at(address)["state"], "awaiting-restart") << address;
    EXPECT_TRUE(before.at(address)["restarted_at"].is_null()) << address;
  }

  ui::BatchSettings settings = Settings(image.Path());
  settings.imagePath.clear();  // a restart sends no image
  ASSERT_EQ(host->RestartNotRestarted(settings), "");
  EXPECT_EQ(host->Rows()[1].state, RowState::kFailed);  // not run again
  ASSERT_TRUE(RunToEnd(*host));
  EXPECT_EQ(host->Rows()[0].state, RowState::kRestarted);
  EXPECT_EQ(host->Rows()[2].state, RowState::kRestarted);
  EXPECT_EQ(host->Rows()[1].state, RowState::kFailed);
  EXPECT_EQ(fleet_->Device(1).ConnectionsOpened(), refusedBefore);
  for (const std::size_t i : {0u, 2u}) {
    const std::vector<std::uint32_t> codes = fleet_->Device(i).Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), protocol::CMD_REBOOT), 1) << i;
  }
  EXPECT_TRUE(host->NotRestartedRows().empty());
  EXPECT_EQ(host->Totals().notRestarted, 0);
  EXPECT_EQ(host->Totals().restarted, 2);
  // The report still names the image the restarts complete.
  EXPECT_EQ(host->Report().image.path, image.Path());
  EXPECT_EQ(host->ExportName().rfind("fw-2.0.bin-", 0), 0u) << host->ExportName();
  // The export after the restarts: each restarted device as restarted, still upgraded when its
  // upgrade ended, against the image of that upgrade; the failed one as it was.
  const std::filesystem::path restartedJson = image.Folder() / "restarted.json";
  ASSERT_EQ(host->ExportReport(PathText(restartedJson), ui::ReportFormat::kJson), "");
  const auto after = ExportedDevices(restartedJson);
  for (const char* address : {"127.0.0.1", "127.0.0.3"}) {
    SCOPED_TRACE(address);
    const nlohmann::json& device = after.at(address);
    EXPECT_EQ(device["state"], "restarted");
    EXPECT_EQ(device["upgraded_at"], before.at(address)["upgraded_at"]);
    EXPECT_GE(device["restarted_at"].get<std::string>(), device["upgraded_at"].get<std::string>());
    EXPECT_EQ(device["since"], device["restarted_at"]);
    EXPECT_EQ(device["sha256"], net::ToHex(host->Report().image.sha256));
    EXPECT_TRUE(device["returned_after"].is_null());  // not watched
  }
  EXPECT_EQ(after.at("127.0.0.2"), before.at("127.0.0.2"));
  EXPECT_EQ(after.at("127.0.0.2")["state"], "failed");
  EXPECT_EQ(nlohmann::json::parse(ReadFile(restartedJson))["image"]["name"],
            PathText(image.Path()));
  // Nothing left to restart; retrying the failed one leaves the restarted alone.
  EXPECT_EQ(host->RestartNotRestarted(settings), ui::kNoDevices);
  host.reset();

  std::string error;
  const auto store = history::Store::Open(historyFile, error);
  ASSERT_TRUE(store) << error;
  const auto records = store->Query({}, error);
  ASSERT_TRUE(records) << error;
  int restarted = 0;
  for (const history::Record& record : *records) {
    if (record.outcome != "restarted") continue;
    ++restarted;
    EXPECT_EQ(record.image, PathText(image.Path()));  // the upgrade it completes
  }
  EXPECT_EQ(restarted, 2);
}

// A restart alone speaks of restarts: a refused restart command is 重启失败 on its row and the
// totals, and that row still waits for a restart.
TEST_F(BatchHostTest, ARestartAloneCountsRestartsAndARefusedOneStillWaits) {
  std::vector<sim::Script> scripts(3);
  scripts[1].faults[sim::Step::kReboot] = sim::Fault::Refuse(kRefused, 0);
  StartFleet(std::move(scripts));
  TempFile image(Pattern(protocol::UPGRADE_CHUNK_SIZE));
  auto host = MakeHost();
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  ui::BatchSettings settings = Settings(image.Path());
  settings.retries = 0;
  ASSERT_EQ(host->Start(settings), "");
  ASSERT_TRUE(RunToEnd(*host));
  ASSERT_EQ(host->NotRestartedRows(), (std::vector<std::size_t>{0, 1, 2}));
  ASSERT_EQ(host->RestartNotRestarted(settings), "");
  const std::string running = ui::TotalsText(host->Totals());
  EXPECT_EQ(running.rfind("已重启 0  未恢复 0  进行中 0  等待 3  用时 ", 0), 0u) << running;
  ASSERT_TRUE(RunToEnd(*host));
  EXPECT_EQ(host->Rows()[0].state, RowState::kRestarted);
  EXPECT_EQ(host->Rows()[1].state, RowState::kRestartFailed);
  EXPECT_TRUE(ui::IsFailure(RowState::kRestartFailed));
  EXPECT_EQ(host->Rows()[2].state, RowState::kRestarted);
  const std::string end = ui::TotalsText(host->Totals());
  EXPECT_EQ(end.rfind("完成：已重启 2，未恢复 0，重启失败 1，用时 ", 0), 0u) << end;
  EXPECT_NE(end.find(ui::NotRestartedText(1)), std::string::npos) << end;
  EXPECT_EQ(host->NotRestartedRows(), (std::vector<std::size_t>{1}));
  // Nothing failed before its image was applied: nothing to upgrade again.
  EXPECT_EQ(host->RetryFailed(settings), ui::kNoFailedDevices);
}

// A canary that passed, then a halt: the retry contacts exactly the rows left (the failed and
// the never started), asks no canary question again, and keeps the halt as set.
TEST_F(BatchHostTest, ARetryAfterACanaryAndAHaltRunsExactlyTheRowsLeft) {
  std::vector<sim::Script> scripts(8);
  // The third and fourth refuse their first login only: failed in the batch, fine on the retry.
  scripts[2].faults[sim::Step::kLogin] = sim::Fault::Refuse(kRefused, 1);
  scripts[3].faults[sim::Step::kLogin] = sim::Fault::Refuse(kRefused, 1);
  StartFleet(std::move(scripts));
  TempFile image(Pattern(2 * protocol::UPGRADE_CHUNK_SIZE));
  auto host = MakeHost();
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  ui::BatchSettings settings = Settings(image.Path());
  settings.parallel = 1;
  settings.retries = 0;
  settings.canary = "2";
  settings.haltCount = "2";
  ASSERT_EQ(host->Start(settings), "");
  ASSERT_TRUE(
      PumpUntil(*host, [](const BatchHost::Update& update) { return !update.question.empty(); }));
  host->AnswerCanary(true);
  std::vector<std::string> halts;
  ASSERT_TRUE(PumpUntil(*host, [&](const BatchHost::Update& update) {
    if (!update.halted.empty()) halts.push_back(update.halted);
    return update.ended;
  }));
  ASSERT_EQ(halts.size(), 1u);
  const RowState first[] = {RowState::kUpgraded,   RowState::kUpgraded,   RowState::kFailed,
                            RowState::kFailed,     RowState::kNotStarted, RowState::kNotStarted,
                            RowState::kNotStarted, RowState::kNotStarted};
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(host->Rows()[i].state, first[i]);
    // Left by the halt: 未开始, not a plan.
    if (first[i] == RowState::kNotStarted) {
      EXPECT_EQ(ui::CellText(host->Rows()[i], ui::BatchColumn::kState), "未开始");
    }
  }
  const std::vector<int> before = testing_support::ConnectionsOpened(*fleet_);

  ASSERT_EQ(host->RetryFailed(settings), "");
  std::vector<std::string> questions;
  ASSERT_TRUE(PumpUntil(*host, [&](const BatchHost::Update& update) {
    if (!update.question.empty()) {
      questions.push_back(update.question);
      host->AnswerCanary(false);
    }
    return update.ended;
  }));
  EXPECT_TRUE(questions.empty());
  const std::vector<int> after = testing_support::ConnectionsOpened(*fleet_);
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(host->Rows()[i].state, RowState::kUpgraded);
    if (i < 2) {
      EXPECT_EQ(after[i], before[i]);  // upgraded: not contacted again
    } else {
      EXPECT_GT(after[i], before[i]);
    }
  }
  EXPECT_EQ(host->Totals().upgraded, 8);
  EXPECT_TRUE(host->Totals().halted.empty());
}

// With the return watched, a device that confirms the restart and never goes away fails with
// the message every front end gives it, and still waits for a restart.
TEST_F(BatchHostTest, AWatchedRestartThatNeverHappensFailsTheRow) {
  std::vector<sim::Script> scripts(2);
  StartFleet(std::move(scripts));
  TempFile image(Pattern(protocol::UPGRADE_CHUNK_SIZE));
  auto host = MakeHost();
  host->setReturnWatch(1500ms);
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  ui::BatchSettings settings = Settings(image.Path());
  settings.restart = true;
  settings.verifyReturn = true;
  ASSERT_EQ(host->Start(settings), "");
  ASSERT_TRUE(RunToEnd(*host));
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const ui::BatchRow& row = host->Rows()[i];
    EXPECT_EQ(row.state, RowState::kFailed);
    EXPECT_EQ(row.message, upgrade::kNotRestarted);
    EXPECT_NE(row.detail.find("still answering"), std::string::npos) << row.detail;
  }
  // Its restart was asked for and confirmed: not among the devices upgraded without one.
  EXPECT_TRUE(host->NotRestartedRows().empty());
}

// The exported report carries what a record to sign needs: the devices' columns, then on every
// row this release, this computer and this user; the totals line says where it went.
TEST_F(BatchHostTest, TheExportedReportNamesTheImageTheToolTheComputerAndTheUser) {
  StartFleet(std::vector<sim::Script>(2));
  TempFile image(Pattern(protocol::UPGRADE_CHUNK_SIZE), "fw-2.0.bin");
  auto host = MakeHost();
  host->setHistoryFile(image.Folder() / "history.sqlite3");
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  ASSERT_EQ(host->Start(Settings(image.Path())), "");
  ASSERT_TRUE(RunToEnd(*host));
  const std::string today = upgrade::LocalIsoTime(std::chrono::system_clock::now()).substr(0, 10);
  EXPECT_EQ(host->ExportName(), "fw-2.0.bin-" + today + ".csv");
  const std::filesystem::path csvPath = image.Folder() / host->ExportName();
  ASSERT_EQ(host->ExportReport(PathText(csvPath), ui::ReportFormat::kCsv), "");
  EXPECT_NE(ui::TotalsText(host->Totals()).find(ui::ExportedText(PathText(csvPath))),
            std::string::npos);
  const std::string csv = ReadFile(csvPath);
  EXPECT_EQ(csv.rfind("\xEF\xBB\xBF"
                      "address,port,target,state,image,sha256,since,upgraded_at,restarted_at,"
                      "returned_after,attempts,message,detail,tool_version,computer,user\r\n",
                      0),
            0u)
      << csv;
  const net::Runner runner = net::WhoRuns();
  ASSERT_FALSE(runner.user.empty());
  const std::string tail = "," + std::string(remote_upgrade::kVersion) + "," + runner.computer +
                           "," + runner.user + "\r\n";
  const std::string sha256 = net::ToHex(host->Report().image.sha256);
  std::size_t rows = 0;
  for (std::size_t at = csv.find("\r\n127.0.0."); at != std::string::npos;
       at = csv.find("\r\n127.0.0.", at + 2)) {
    const std::string row = csv.substr(at + 2, csv.find("\r\n", at + 2) - at);
    EXPECT_NE(row.find(",ipc,awaiting-restart," + PathText(image.Path()) + "," + sha256 + ","),
              std::string::npos)
        << row;
    EXPECT_EQ(row.substr(row.size() - tail.size()), tail) << row;
    ++rows;
  }
  EXPECT_EQ(rows, 2u);
  // The JSON report: the image by name and digest, and the same three facts after the devices.
  const std::filesystem::path jsonPath = image.Folder() / "report.json";
  ASSERT_EQ(host->ExportReport(PathText(jsonPath), ui::ReportFormat::kJson), "");
  const nlohmann::json json = nlohmann::json::parse(ReadFile(jsonPath));
  EXPECT_EQ(json["image"]["name"], PathText(image.Path()));
  EXPECT_EQ(json["image"]["sha256"], sha256);
  EXPECT_EQ(json["tool_version"], remote_upgrade::kVersion);
  EXPECT_EQ(json["computer"], runner.computer);
  EXPECT_EQ(json["user"], runner.user);
}

// No export goes over the history or a file SQLite keeps beside it, by any name, nor is a file
// left half-written: each refusal and failure says why, and no old file is touched. Without a
// history to read, nothing is exported.
TEST_F(BatchHostTest, TheExportRefusesTheHistorysFilesAndSaysWhyAWriteFailed) {
  StartFleet(std::vector<sim::Script>(1));
  TempFile image(Pattern(protocol::UPGRADE_CHUNK_SIZE));
  const std::filesystem::path folder = image.Folder();
  const std::filesystem::path historyFile = folder / "history.sqlite3";
  auto host = MakeHost();
  host->setHistoryFile(historyFile);
  ASSERT_EQ(host->AddAddresses(AllDevices(), defaults_), "");
  ASSERT_EQ(host->Start(Settings(image.Path())), "");
  ASSERT_TRUE(RunToEnd(*host));
  // The history as it stands (its bytes may still move, from its log into the file).
  const auto records = [&] {
    std::string error;
    const auto store = history::Store::OpenReadOnly(historyFile, error);
    EXPECT_TRUE(store) << error;
    const auto all = store ? store->Query({}, error) : std::nullopt;
    EXPECT_TRUE(all) << error;
    return all ? all->size() : 0u;
  };
  const std::size_t recorded = records();
  ASSERT_EQ(recorded, 1u);
  std::filesystem::create_directories(folder / "sub" / "a folder");
  std::error_code linked;
  std::filesystem::create_symlink(historyFile, folder / "link.csv", linked);
  // A device imported after the batch: its list is something the rows came from too.
  const std::filesystem::path list = folder / "devices.csv";
  std::ofstream(list, std::ios::binary) << "address\n127.0.0.9\n";
  ASSERT_EQ(host->ImportCsv(PathText(list), defaults_), "");

  struct Case {
    std::filesystem::path path;
    std::string why;
  };
  std::vector<Case> cases = {
      {historyFile, "（是升级记录本身）"},
      {folder / "sub" / ".." / "history.sqlite3", "（是升级记录本身）"},
      {folder / "history.sqlite3-wal", "（是升级记录正在使用的文件）"},
      {folder / "history.sqlite3-shm", "（是升级记录正在使用的文件）"},
      {folder / "history.sqlite3-journal", "（是升级记录正在使用的文件）"},
      {image.Path(), "（是升级文件本身）"},
      {list, "（是设备列表本身）"},
      {folder / "sub" / "a folder", "（这是一个文件夹）"},
      {folder / "none" / "r.csv", "（文件夹不存在）"},
  };
  if (!linked) cases.push_back({folder / "link.csv", "（是升级记录本身）"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (const ui::ReportFormat format : {ui::ReportFormat::kCsv, ui::ReportFormat::kJson}) {
      EXPECT_EQ(host->ExportReport(PathText(c.path), format),
                std::string(ui::kReportNotWritable) + PathText(c.path) + c.why);
    }
  }
  EXPECT_EQ(records(), recorded);
  EXPECT_EQ(ReadFile(historyFile).rfind("SQLite format 3", 0), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "sub" / "a folder"));
  EXPECT_EQ(ReadFile(list), "address\n127.0.0.9\n");
  EXPECT_EQ(std::filesystem::file_size(image.Path()), protocol::UPGRADE_CHUNK_SIZE);
  EXPECT_EQ(host->Totals().exported, "");

  // No history, or one that cannot be read: said plainly, and no file is made.
  const std::filesystem::path report = folder / "report.csv";
  host->setHistoryFile({});
  EXPECT_EQ(host->ExportReport(PathText(report), ui::ReportFormat::kCsv), ui::kExportNoHistory);
  const TempFile notHistory(std::vector<std::uint8_t>(4096, 'x'), "not-a-history.sqlite3");
  host->setHistoryFile(notHistory.Path());
  const std::string unreadable = host->ExportReport(PathText(report), ui::ReportFormat::kCsv);
  EXPECT_EQ(unreadable.rfind(ui::kExportHistoryUnreadable, 0), 0u) << unreadable;
  EXPECT_FALSE(std::filesystem::exists(report));
}
