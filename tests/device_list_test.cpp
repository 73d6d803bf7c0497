/*
 * Checks the path from device list text to devices: a header row picks the separator and columns,
 * each row's address cell expands to one or more devices, and empty cells take the caller's
 * defaults. A list that parses is then searched for the same address and port twice, a separate
 * step that the parser leaves to its caller. Faults come back as text in the result, with no
 * devices beside them. Most tests walk a table of inputs, and others feed in cells and whole files
 * written by the program's own CSV writers.
 */
#include "upgrade/device_list.h"

#include "cli/history_cli.h"
#include "net/login_text.h"
#include "upgrade/atomic_file.h"
#include "upgrade/csv.h"
#include "upgrade/fleet_progress.h"
#include "upgrade/fleet_report.h"
#include "upgrade/text_formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace upgrade {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ExpandAddress, AddressesAndRangesOfTheLastPart) {
  struct Case {
    const char* text;
    std::vector<std::string> addresses;
  };
  const Case good[] = {
      {"127.0.0.5", {"127.0.0.5"}},
      {"127.0.0.10-12", {"127.0.0.10", "127.0.0.11", "127.0.0.12"}},
      {"127.0.0.7-7", {"127.0.0.7"}},
      {"127.0.0.254-255", {"127.0.0.254", "127.0.0.255"}},
      {"192.168.1.10-192.168.1.12", {"192.168.1.10", "192.168.1.11", "192.168.1.12"}},
      {"127.0.0.7-127.0.0.7", {"127.0.0.7"}},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.text);
    const AddressRange range = ExpandAddress(c.text);
    EXPECT_EQ(range.error, "");
    EXPECT_EQ(range.addresses, c.addresses);
  }
  // Each of these must give an error and an empty list, never the part that could be read. Among
  // them are a missing end, a part above 255, two dashes, a leading space, a leading zero in an
  // address part, and whole addresses that differ before the last part.
  for (const char* bad :
       {"", "127.0.0", "127.0.0.20-10", "127.0.0.10-", "127.0.0.-5", "127.0.0.10-256",
        "127.0-5.0.1", "127.0.0.1-2-3", "127.0.0.010-12", "127.0.0.a-b", " 127.0.0.1",
        "127.0.0.10-127.0.1.20", "127.0.0.10-128.0.0.20", "127.0.0.10-127.0.0.",
        "127.0.0.10-127.0.0.9", "127.0.0.10-127.0.0.256", "127.0.0.10-0.0.20"}) {
    SCOPED_TRACE(bad);
    const AddressRange range = ExpandAddress(bad);
    EXPECT_NE(range.error, "");
    EXPECT_TRUE(range.addresses.empty());
  }
  // The loop above only asks for some error. These two check that the text tells a reversed range
  // from one that leaves its first three parts.
  EXPECT_THAT(ExpandAddress("127.0.0.20-10").error, HasSubstr("backwards"));
  EXPECT_THAT(ExpandAddress("127.0.0.10-127.0.1.20").error, HasSubstr("first three parts"));
}

// Values for the cells a row leaves out, in the order port, user, password, target. The port is
// text here, as it is in a parsed device.
const DeviceDefaults kDefaults{"6258", "admin", "tovel", protocol::TARGET_IPC};

// Flattens a device to one line, so that a failed comparison prints whole devices. A target other
// than TARGET_DSP reads as "ipc", and since spaces part the fields, the values in the tables hold
// none.
std::string Describe(const upgrade::FleetDevice& d) {
  return d.address + " " + d.port + " " + d.user + " " + d.password + " " +
         (d.target == protocol::TARGET_DSP ? "dsp" : "ipc");
}

TEST(ParseDeviceCsv, GoodFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> devices;
  };
  // The expected strings follow Describe. The header row decides the separator for the whole file:
  // after "address;port;password" the cell "a;b,c" needs its quotes for the semicolon, while an
  // unquoted x,y stays one cell. Inside quotes a doubled quote is one quote, so "a,""b" reads as
  // a,"b.
  const Case cases[] = {
      {"address only, defaults for the rest",
       "address\n127.0.0.1\n127.0.0.2\n",
       {"127.0.0.1 6258 admin tovel ipc", "127.0.0.2 6258 admin tovel ipc"}},
      {"every column, any order and case, spaces around cells",
       "Target, PASSWORD ,user,port,address\r\n dsp , pw1 , tech , 7000 , 127.0.0.3 \r\n",
       {"127.0.0.3 7000 tech pw1 dsp"}},
      {"empty cells take the defaults",
       "address,port,user,password,target\n127.0.0.4,,,,\n",
       {"127.0.0.4 6258 admin tovel ipc"}},
      {"byte-order mark, comments and blank lines",
       "\xEF\xBB\xBF# site B, floor 2\naddress,port\n\n  \n# spare\n127.0.0.5,6300\n",
       {"127.0.0.5 6300 admin tovel ipc"}},
      {"quoted cells: commas and doubled quotes",
       "address,password\n\"127.0.0.6\",\"a,\"\"b\"\n",
       {"127.0.0.6 6258 admin a,\"b ipc"}},
      {"no line end at the end", "address\n127.0.0.7", {"127.0.0.7 6258 admin tovel ipc"}},
      {"targets in any case",
       "address,target\n127.0.0.1,DSP\n127.0.0.2,Dsp\n127.0.0.3,Ipc\n",
       {"127.0.0.1 6258 admin tovel dsp", "127.0.0.2 6258 admin tovel dsp",
        "127.0.0.3 6258 admin tovel ipc"}},
      {"semicolons, as the header row has them",
       "address;port;password\r\n127.0.0.8;6300;\"a;b,c\"\r\n127.0.0.9;;\r\n",
       {"127.0.0.8 6300 admin a;b,c ipc", "127.0.0.9 6258 admin tovel ipc"}},
      {"a comma in a semicolon file's cell is part of it",
       "address;password\n127.0.0.10;x,y\n",
       {"127.0.0.10 6258 admin x,y ipc"}},
      {"empty columns right of the table, as spreadsheets save them",
       "address,port,,,\n127.0.0.11,6301,,,\n127.0.0.12,,\n",
       {"127.0.0.11 6301 admin tovel ipc", "127.0.0.12 6258 admin tovel ipc"}},
      // Leading zeros count for nothing, and the device is named by the port's number.
      {"ports with leading zeros",
       "address,port\n127.0.0.13,06258\n127.0.0.14,036193\n",
       {"127.0.0.13 6258 admin tovel ipc", "127.0.0.14 36193 admin tovel ipc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceList list = ParseDeviceCsv(c.text, kDefaults, "devices.csv");
    // This is not fatal, so a row that fails to parse also shows its device list beside the error.
    EXPECT_EQ(list.error, "");
    std::vector<std::string> devices;
    for (const auto& device : list.devices) devices.push_back(Describe(device));
    EXPECT_EQ(devices, c.devices);
  }
}

// A cell is turned into the system's code page for the wire, as the command line's --user is,
// and refused by name where that code page has no place for it (Western Windows, Wine).
TEST(ParseDeviceCsv, AUtf8UserNameIsConvertedOrRefusedLikeTheCommandLines) {
  const DeviceList list =
      ParseDeviceCsv("address,user\n127.0.0.8,技术员\n", kDefaults, "devices.csv");
  // The expected bytes come from the same encoder the command line's login text goes through, so
  // the test holds on either kind of system: where the name can be encoded the device carries the
  // wire bytes, elsewhere the list is refused.
  const net::LoginText wire = net::EncodeLoginText("技术员");
  if (wire.error == net::LoginTextError::kNone) {
    EXPECT_EQ(list.error, "");
    // Fatal, because the next line indexes the first device.
    ASSERT_EQ(list.devices.size(), 1u);
    EXPECT_EQ(list.devices[0].user, wire.bytes);
  } else {
    EXPECT_THAT(list.error, testing::StartsWith("devices.csv line 2: the user name: "));
    EXPECT_TRUE(list.devices.empty());
  }
}

TEST(ParseDeviceCsv, BadFilesNameTheLineAndTheFault) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "devices.csv: no header row"},
      {"# only a comment\n", "devices.csv: no header row"},
      {"address\n", "devices.csv: no devices listed"},
      {"port,user\n6258,admin\n", "devices.csv line 1: the header row has no 'address' column"},
      {"address,location\n127.0.0.1,hall\n", "devices.csv line 1: unknown column 'location'"},
      {"address,Address\n", "devices.csv line 1: column 'address' twice"},
      {"address\n127.0.0.1\n127.0.0.300\n", "devices.csv line 3: '127.0.0.300' is not a dotted"},
      {"address\n\n\n,\n", "devices.csv line 4: 2 cells where the header has 1"},
      {"address,port\n,6258\n", "devices.csv line 2: the address is empty"},
      {"address,port\n127.0.0.1,70000\n", "devices.csv line 2: '70000' is not a port"},
      {"address,port\n127.0.0.1,6258\n127.0.0.2,0\n",
       "devices.csv line 3: '0' is not a port from 1 to 65535"},
      {"address,port\n127.0.0.1,00000\n", "devices.csv line 2: '00000' is not a port"},
      {"address,target\n127.0.0.1,gpu\n", "devices.csv line 2: target 'gpu' is neither"},
      {"address,user\n127.0.0.1,0123456789abcdef\n", "devices.csv line 2: the user name: longer"},
      {"address,password\n127.0.0.1,0123456789abcdef\n",
       "devices.csv line 2: the password: longer"},
      {std::string("address,password\n127.0.0.1,a\0b\n", 31),
       "devices.csv line 2: the password: contains a NUL byte"},
      {"address,password\n127.0.0.1,\"open\n", "devices.csv line 2: a quoted cell is not closed"},
      {"address,password\n127.0.0.1,\"a\"b\n", "devices.csv line 2: text after a quoted cell"},
      {"address,password\n127.0.0.1,a\"b\n", "devices.csv line 2: a quote inside an unquoted"},
      {"address,user\n127.0.0.1,\xC3\x28\n", "devices.csv line 2: not UTF-8"},
      {"address\n127.0.0.9-5\n", "devices.csv line 2: the range runs backwards: 127.0.0.9-5"},
      {"address\n127.0.0.1-127.0.1.5\n",
       "devices.csv line 2: a range's two ends must share their first three parts"},
      {"address\n127.0.0.1-x\n", "devices.csv line 2: not an address or a range like"},
      {"address,password\n127.0.0.1-300,pw\n",
       "devices.csv line 2: column 1 (address) is not an address or a range"},
      {"address,port,,\n127.0.0.1,6258,,x\n", "devices.csv line 2: 4 cells where the header has 2"},
      {"address,port,,\n127.0.0.1,6258,,,\n", "devices.csv line 2: 5 cells where the header has 2"},
      {"address;port\n127.0.0.1,6258\n", "devices.csv line 2: 1 cells where the header has 2"},
      {"address,,port\n", "devices.csv line 1: unknown column ''"},
      // GBK, as a Chinese spreadsheet program saves it: 技术员.
      {"address,user\n127.0.0.1,\xBC\xBC\xCA\xF5\xD4\xB1\n",
       "devices.csv line 2: not UTF-8 text: save the list as UTF-8"},
      {"address,user\n127.0.0.1,\xBC\xBC\xCA\xF5\xD4\xB1\n", "请另存为 UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DeviceList list = ParseDeviceCsv(c.text, kDefaults, "devices.csv");
    // A substring is enough, which lets the GBK file stand in the table twice: once for the
    // English part of its message and once for the Chinese part.
    EXPECT_THAT(list.error, HasSubstr(c.error));
    EXPECT_TRUE(list.devices.empty());
  }
}

// A spreadsheet runs a cell that begins with =, +, -, @, a tab or a carriage return: every
// such cell we write is text, and reads back as it was written.
TEST(Csv, AFormulaIsWrittenAsTextAndReadBackAsWritten) {
  // The apostrophe goes in before the quoting, so for a formula with quotes in it the apostrophe
  // ends up inside the outer quotes. A semicolon is quoted as well as a comma, since either may
  // separate cells when the file is read.
  const struct {
    std::string text;
    std::string cell;
  } cases[] = {
      {"fw.bin", "fw.bin"},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-fw.bin", "'-fw.bin"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"a,b", "\"a,b\""},
      {"a;b", "\"a;b\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvCell(c.text), c.cell) << c.text;

  // The last password begins with an apostrophe of its own. It must survive the round trip too, so
  // the reader may take off only an apostrophe that the writer added.
  const std::vector<std::string> passwords = {"-secret", "=1+1", "@home", "+x", "'plain"};
  std::string text = "address,user,password\r\n";
  for (std::size_t i = 0; i < passwords.size(); ++i) {
    text += "127.0.0." + std::to_string(i + 1) + "," + CsvCell("-op") + "," +
            CsvCell(passwords[i]) + "\r\n";
  }
  const DeviceList list = ParseDeviceCsv(text, kDefaults, "list.csv");
  ASSERT_EQ(list.error, "");
  // Fatal, since the loop below indexes the devices by the passwords' positions.
  ASSERT_EQ(list.devices.size(), passwords.size());
  for (std::size_t i = 0; i < passwords.size(); ++i) {
    EXPECT_EQ(list.devices[i].password, passwords[i]);
    EXPECT_EQ(list.devices[i].user, "-op");
  }
}

// A row that does not follow its header may hold the password anywhere: where the file has
// passwords, a bad cell is named by its line and column, never repeated.
TEST(ParseDeviceCsv, ABadCellOfAListWithPasswordsIsNeverRepeated) {
  // Columns are counted from 1 in the file's own order, so with "password,port,address" the
  // address is column 3. In that row the port cell is bad too, but the address is the one
  // reported. Lists without a password column do quote the bad cell, as in "'70000' is not a
  // port".
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"address,port,password\nS3cretPw3,6258,127.0.0.1\n",
       "devices.csv line 2: column 1 (address) is not a dotted IPv4 address"},
      {"password,port,address\n127.0.0.1,S3cretPw3,x\n",
       "devices.csv line 2: column 3 (address) is not a dotted IPv4 address"},
      {"address,port,password\n127.0.0.1,S3cretPw3,6258\n",
       "devices.csv line 2: column 2 (port) is not a port from 1 to 65535"},
      {"address,target,password\n127.0.0.1,S3cretPw3,ipc\n",
       "devices.csv line 2: column 2 (target) is neither ipc nor dsp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const DeviceList list = ParseDeviceCsv(c.text, kDefaults, "devices.csv");
    EXPECT_EQ(list.error, c.error);
    // The exact comparison above already implies this. It states the rule itself, which must still
    // hold if the wording changes.
    EXPECT_THAT(list.error, Not(HasSubstr("S3cretPw3")));
  }
}

TEST(ParseDeviceCsv, TheHistorysCsvIsADeviceList) {
  // The first record's image and message hold commas, quotes and a line break, none of which may
  // shift a later cell or start a new device. The third has a failed outcome and must still be
  // listed: the outcome does not filter devices.
  std::vector<history::Record> records(3);
  records[0].address = "127.0.0.5";
  records[0].port = 7000;
  records[0].target = "dsp";
  records[0].image = "固件,\"v2\".bin";
  records[0].message = "上传失败, \"connection reset\"\nat 50%";
  records[0].detail = "127.0.0.5:7000: upload";
  records[1].address = "127.0.0.6";
  records[1].port = 6258;
  records[1].target = "ipc";
  records[2].address = "127.0.0.7";
  records[2].port = 6258;
  records[2].target = "ipc";
  records[2].outcome = "failed";
  const DeviceList list = ParseDeviceCsv(
      cli::HistoryCsv(records), {"6258", "admin", "pw", protocol::TARGET_IPC}, "again.csv");
  ASSERT_EQ(list.error, "");
  std::vector<std::string> devices;
  // Name() gives address:port. The history supplies the address, port and target, while the user
  // comes from the defaults passed in above.
  for (const FleetDevice& device : list.devices)
    devices.push_back(device.Name() + " " + TargetName(device.target) + " " + device.user);
  EXPECT_THAT(devices, ElementsAre("127.0.0.5:7000 dsp admin", "127.0.0.6:6258 ipc admin",
                                   "127.0.0.7:6258 ipc admin"));
  // Only the history's own columns are let through.
  EXPECT_THAT(ParseDeviceCsv("address,colour\n127.0.0.1,red\n", {}, "list.csv").error,
              HasSubstr("unknown column 'colour'"));
}

// A range in the address column is one device per address, each with its row's other cells, as
// --ip reads it; a device twice is still named by both lines.
TEST(ParseDeviceCsv, ARangeIsOneDevicePerAddressWithItsRowsCells) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> devices;  // or the fault
    std::string error;
  };
  const Case cases[] = {
      {"a range of the last part",
       "address,port,target\n127.0.0.1-3,6300,dsp\n127.0.0.9,,\n",
       {"127.0.0.1 6300 admin tovel dsp", "127.0.0.2 6300 admin tovel dsp",
        "127.0.0.3 6300 admin tovel dsp", "127.0.0.9 6258 admin tovel ipc"},
       ""},
      {"whole addresses at both ends",
       "address,user\n127.0.0.254-127.0.0.255,tech\n",
       {"127.0.0.254 6258 tech tovel ipc", "127.0.0.255 6258 tech tovel ipc"},
       ""},
      {"a range of one", "address\n127.0.0.7-7\n", {"127.0.0.7 6258 admin tovel ipc"}, ""},
      {"two ranges that meet",
       "address\n127.0.0.1-3\n127.0.0.3-4\n",
       {},
       "the device 127.0.0.3:6258 is listed twice (devices.csv line 2, devices.csv line 3)"},
      {"ranges on two ports",
       "address,port\n127.0.0.1-2,6258\n127.0.0.1-2,6259\n",
       {"127.0.0.1 6258 admin tovel ipc", "127.0.0.2 6258 admin tovel ipc",
        "127.0.0.1 6259 admin tovel ipc", "127.0.0.2 6259 admin tovel ipc"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DeviceList list = ParseDeviceCsv(c.text, kDefaults, "devices.csv");
    ASSERT_EQ(list.error, "");
    EXPECT_EQ(FindDuplicate(list), c.error);
    // A case with a fault lists no expected devices, so there is nothing more to compare.
    if (!c.error.empty()) continue;
    std::vector<std::string> devices;
    for (const FleetDevice& device : list.devices) devices.push_back(Describe(device));
    EXPECT_EQ(devices, c.devices);
    // The origins and own lists run parallel to the devices, with one entry per expanded address
    // rather than per row.
    ASSERT_EQ(list.origins.size(), list.devices.size());
    ASSERT_EQ(list.own.size(), list.devices.size());
  }
  // A whole subnet's range from one row of a file that is still within the file's limit.
  const DeviceList subnet = ParseDeviceCsv("address\n10.0.0.0-255\n", kDefaults, "all.csv");
  // From 0 to 255 inclusive is 256 addresses, the first and last of the subnet among them. Each
  // takes its row's line as its origin, which the last one shows.
  EXPECT_EQ(subnet.devices.size(), 256u);
  EXPECT_EQ(subnet.origins.back(), "all.csv line 2");
}

TEST(FindDuplicate, TheSameAddressAndPortTwiceNamesBothPlaces) {
  DeviceList list = ParseDeviceCsv(
      "address,port\n127.0.0.1,6258\n127.0.0.2,6258\n127.0.0.1,06258\n", kDefaults, "devices.csv");
  ASSERT_EQ(list.error, "");
  EXPECT_EQ(FindDuplicate(list),
            "the device 127.0.0.1:6258 is listed twice (devices.csv line 2, devices.csv line 4)");
  // The device and its origin go together. Removing just one would leave later origins naming the
  // wrong devices.
  list.devices.pop_back();
  list.origins.pop_back();
  EXPECT_EQ(FindDuplicate(list), "");
  // Another port is another device.
  list.devices.push_back({"127.0.0.1", "6259", "admin", "tovel", protocol::TARGET_IPC});
  // An origin is free text for messages, so a device from the command line sits in the same list
  // as those from a file.
  list.origins.push_back("--ip 127.0.0.1");
  EXPECT_EQ(FindDuplicate(list), "");
}

}  // namespace
}  // namespace upgrade
