/*
 * Puts the run's failures, halts, outcomes and device list errors into English or Chinese.
 * Failures arrive in two forms. A Failure goes through WhatIn and DetailOf, which pick the
 * sentence by cause; a detail already written in English goes through DetailIn, which recognises
 * it with tables of regular expressions. The two paths repeat many of the same sentences, so a
 * change of wording in one has to be made in the other. Text that no table recognises comes back
 * unchanged, and the tables are built once, on first use.
 */
#include "upgrade/spoken_text.h"

#include <optional>
#include <regex>
#include <utility>
#include <vector>

#include "upgrade/return_watch.h"
#include "upgrade/upgrade_run.h"

namespace upgrade {
namespace {

// One English sentence of the core's and what it says in Chinese; $1... are its parts.
struct Rule {
  std::string start;  // the sentence's literal beginning: most texts are told apart by it alone
  std::regex english;
  // Not owned: it points at a string literal, so copying a rule into another table copies the
  // pointer. It serves as the format of regex_replace, where a dollar sign introduces a part.
  const char* chinese;
};

using Rules = std::vector<Rule>;

// Cuts the literal beginning at the first character with a meaning in regular expressions: "no
// answer within ([0-9.e+]+) s" gives "no answer within ", and a pattern with none gives the whole
// sentence. The signs `|`, `^`, `$` and `{` are not among those searched for, so a pattern must
// not use them ahead of one that is. A pattern that opens with "(.*)" has an empty beginning, and
// its expression runs on every text that reaches it.
Rule R(const char* english, const char* chinese) {
  const std::string pattern(english);
  return {pattern.substr(0, pattern.find_first_of("()[]\\.*+?")),
          std::regex(pattern, std::regex::ECMAScript | std::regex::optimize), chinese};
}

// A history window shows every record's detail: the regular expressions run only where the
// text begins as the sentence does.
std::optional<std::string> Said(const Rules& rules, const std::string& text) {
  // The first rule that matches wins, so a narrow sentence has to stand before a wider one that
  // would match it too.
  for (const Rule& rule : rules) {
    if (text.compare(0, rule.start.size(), rule.start) != 0) continue;
    // The whole text has to match. regex_replace by itself would also rewrite a fragment inside a
    // longer text and leave the remainder in English around it.
    if (std::regex_match(text, rule.english)) {
      return std::regex_replace(text, rule.english, rule.chinese,
                                std::regex_constants::format_first_only);
    }
  }
  return std::nullopt;
}

// What happened to a device or a file, as protocol::Describe and the run say it.
const Rules& WhatHappened() {
  // These patterns have to follow the English of WhatIn and protocol::Describe: a sentence
  // reworded there no longer matches here and is shown in English. The number class with `e` and
  // `+` also takes a value in exponent form, such as 1e+06.
  static const Rules rules = {
      R("refused by the device with code (0x[0-9A-Fa-f]+)", "设备拒绝，代码 $1"),
      R("no answer within ([0-9.e+]+) s", "无应答（$1 秒）"),
      R("connection refused", "连接被拒绝"),
      R("connection closed", "连接被断开"),
      R("connection failed", "连接失败"),
      R("not an IPv4 address", "不是 IPv4 地址"),
      R("not a port number", "不是端口号"),
      R("unexpected bytes from the device", "设备发来了意外的数据"),
      R("login reply announcing (-?[0-9]+) bytes", "登录应答的长度不对（$1 字节）"),
      R("unexpected message with code (0x[0-9A-Fa-f]+)", "意外的消息，代码 $1"),
      R("user name or password longer than ([0-9]+) bytes", "用户名或密码超过 $1 字节"),
      R("not an upgrade device", "不是升级设备"),
      R("no progress within ([0-9.e+]+) s", "$1 秒内没有升级进度"),
      R("progress value (-?[0-9]+)", "设备报告的进度为 $1"),
      R("still answering ([0-9.e+]+) s after the restart command; it still runs the software it "
        "had",
        "重启命令后 $1 秒内一直在应答，仍在运行原来的软件"),
      R("gone since the restart command and not back within ([0-9.e+]+) s",
        "重启命令后已离线，$1 秒内未恢复"),
      R("not a regular file", "不是普通文件"),
      R("no file chosen", "没有选择文件"),
      R("cannot be opened", "无法打开"),
      R("cannot be opened: (.*)", "无法打开：$1"),
      R("no such file", "文件不存在"),
      R("a folder, not a file", "是文件夹，不是文件"),
      R("([0-9]+) bytes, more than the ([0-9]+) bytes a device accepts",
        "$1 字节，超过设备能接收的 $2 字节"),
      R("read error", "读取出错"),
      R("shorter than announced", "比告知设备的大小短"),
      R("changed during the upload", "上传期间被修改"),
      R("its size cannot be found", "无法获取大小"),
      R("([0-9]+) bytes, more than the ([0-9]+) the device takes",
        "$1 字节，超过设备能接收的 $2 字节"),
  };
  return rules;
}

std::optional<std::string> WhatHappenedIn(const std::string& what) {
  // Plain sentences come first; the two forms below wrap another reason and call this function
  // again on it. The inner text is shorter each time, so the recursion ends, and an inner reason
  // nobody knows is kept in English within the Chinese sentence.
  if (auto said = Said(WhatHappened(), what)) return said;
  // The login after a restart: the inner reason is one of the above.
  static const std::string kBack = "back after the restart, but the login was ";
  if (what.rfind(kBack, 0) == 0) {
    const std::string inner = what.substr(kBack.size());
    return "重启后已恢复，但登录失败：" + WhatHappenedIn(inner).value_or(inner);
  }
  // The port answers again but never logs in, the inner reason one of the above.
  static const std::regex kAnswers(
      "answers again since the restart command but does not log in \\((.*)\\) within "
      "([0-9.e+]+) s");
  if (std::smatch found; std::regex_match(what, found, kAnswers)) {
    const std::string inner = found[1];
    // The Chinese sentence names the seconds before the reason, the reverse of the English order,
    // so the groups are used as 2, then 1.
    return "重启命令后重新应答，但 " + found[2].str() + " 秒内未能登录（" +
           WhatHappenedIn(inner).value_or(inner) + "）";
  }
  return std::nullopt;
}

// Where the cause leaves no doubt, what the technician can do about it.
std::string ActionFor(std::string_view message, const std::string& what) {
  // A refusal points to the user name and password at the login step alone; the same refusal of a
  // later command gets no advice. ActionOf makes these decisions from causes instead of text, and
  // the two should be kept alike.
  const bool refused = what.rfind("refused by the device", 0) == 0;
  if (message == kLoginFailed && refused) return "请检查用户名和密码";
  // Something else answers at that port: most often a port mistyped.
  if (what == "not an upgrade device") return "请检查设备地址和端口";
  // Limited to the two connecting steps: a timeout later on comes after a connection was made, so
  // the advice on address and power would not fit.
  if (message == kLoginConnectFailed || message == kUpgradeConnectFailed) {
    if (what == "connection refused") return "请检查设备地址和端口";
    if (what.rfind("no answer within", 0) == 0) return "请检查设备地址、网络连接和设备电源";
  }
  return {};
}

// Read in both directions, by MessageOf and StepOf, and the first hit counts: a step or a message
// entered twice would be found in its first row only.
constexpr std::pair<Step, std::string_view> kSteps[] = {
    {Step::kOpenFile, kOpenFileFailed},
    {Step::kLoginConnect, kLoginConnectFailed},
    {Step::kLogin, kLoginFailed},
    {Step::kUpgradeConnect, kUpgradeConnectFailed},
    {Step::kRequest, kRequestFailed},
    {Step::kSize, kSizeFailed},
    {Step::kReadFile, kReadFileFailed},
    {Step::kSendFile, kSendFileFailed},
    {Step::kStart, kStartFailed},
    {Step::kUpgrade, kUpgradeFailed},
    {Step::kImageChanged, kImageChangedFailed},
    {Step::kStopped, kStopped},
    {Step::kRestartNotConfirmed, kRestartNotConfirmed},
    {Step::kNotRestarted, kNotRestarted},
    {Step::kNotReturned, kNotReturned},
};

std::string Number(std::int64_t value) { return std::to_string(value); }

// What the connection says, in Chinese.
std::string DeviceIn(Language language, const protocol::ClientError& error) {
  using C = protocol::ClientError::Cause;
  // The English wording is left to protocol::Describe; the cases below are its Chinese counterpart
  // and match the sentences in WhatHappened.
  if (language == Language::kEnglish) return protocol::Describe(error);
  switch (error.cause) {
    case C::kRefused:
      return "设备拒绝，代码 " + protocol::CodeText(error.value);
    case C::kTimedOut:
      return "无应答（" + protocol::SecondsText(error.limit) + " 秒）";
    case C::kConnectRefused:
      return "连接被拒绝";
    case C::kClosed:
      return "连接被断开";
    case C::kNotAnAddress:
      return "不是 IPv4 地址";
    case C::kNotAPort:
      return "不是端口号";
    case C::kOutOfTurn:
      return "设备发来了意外的数据";
    case C::kBadLength:
      return "登录应答的长度不对（" + Number(error.value) + " 字节）";
    case C::kUnexpectedMessage:
      return "意外的消息，代码 " + protocol::CodeText(error.value);
    case C::kTooLong:
      return "用户名或密码超过 " + Number(protocol::LOGIN_FIELD_SIZE - 1) + " 字节";
    case C::kNotTheProtocol:
      return "不是升级设备";
    // Without a more exact cause the general sentence after the switch is used. Having no default
    // label lets a compiler that checks switches over enums point out a cause added later.
    case C::kNone:
    case C::kFailed:
      break;
  }
  return "连接失败";
}

// Where the cause leaves no doubt, what the technician can do about it.
std::string_view ActionOf(const Failure& failure) {
  // Causes such as kBackLoginRefused carry a device error as well, but get no advice: the address
  // and login had already worked before the restart.
  if (failure.cause != Cause::kDevice) return {};
  using C = protocol::ClientError::Cause;
  const C cause = failure.device.cause;
  if (failure.step == Step::kLogin && cause == C::kRefused) return "请检查用户名和密码";
  // Something else answers at that port: most often a port mistyped.
  if (cause == C::kNotTheProtocol) return "请检查设备地址和端口";
  if (failure.step == Step::kLoginConnect || failure.step == Step::kUpgradeConnect) {
    if (cause == C::kConnectRefused) return "请检查设备地址和端口";
    if (cause == C::kTimedOut) return "请检查设备地址、网络连接和设备电源";
  }
  return {};
}

}  // namespace

std::string_view MessageOf(Step step) {
  for (const auto& [each, message] : kSteps) {
    if (each == step) return message;
  }
  // A step without a row in the table is given the message for a stopped run.
  return kStopped;
}

// Needs the exact message. The restart question and the confirmation of the restart are messages
// without a step here, so they give nothing.
std::optional<Step> StepOf(std::string_view message) {
  for (const auto& [step, each] : kSteps) {
    if (each == message) return step;
  }
  return std::nullopt;
}

// The message constants are the Chinese texts themselves and double as keys: the step is turned
// into its Chinese message, which MessageIn then looks up for English.
std::string StepIn(Language language, Step step) { return MessageIn(language, MessageOf(step)); }

std::string WhatIn(Language language, const Failure& failure) {
  const bool english = language == Language::kEnglish;
  const auto say = [english](std::string_view en, std::string_view zh) {
    return std::string(english ? en : zh);
  };
  // Formatted ahead for the cases that need them. What `value` means depends on the cause: a size
  // in bytes for a file that is too large, the reported figure for kProgressValue.
  const std::string within = protocol::SecondsText(failure.within);
  const std::string bytes = Number(failure.value);
  const std::string limit = Number(failure.limit);
  switch (failure.cause) {
    case Cause::kNone:
      return {};
    case Cause::kDevice:
      return DeviceIn(language, failure.device);
    case Cause::kStopped:
      return say(kStoppedDetail, "已停止");
    case Cause::kSystem:
      // The system's own words are passed on as they are, whichever language is asked for.
      return failure.reason;
    case Cause::kNotRegularFile:
      return say("not a regular file", "不是普通文件");
    case Cause::kNoFileChosen:
      return say("no file chosen", "没有选择文件");
    case Cause::kCannotBeOpened:
      // The colon is written only when a reason follows it. WhatHappened has a rule for each of
      // the two forms.
      if (failure.reason.empty()) return say("cannot be opened", "无法打开");
      return say("cannot be opened: ", "无法打开：") + failure.reason;
    case Cause::kNoSuchFile:
      return say("no such file", "文件不存在");
    case Cause::kFolder:
      return say("a folder, not a file", "是文件夹，不是文件");
    case Cause::kTooLarge:
      // This case and the next differ in English alone; the Chinese sentence is the same for both
      // limits.
      return english ? bytes + " bytes, more than the " + limit + " bytes a device accepts"
                     : bytes + " 字节，超过设备能接收的 " + limit + " 字节";
    case Cause::kTooLargeForDevice:
      return english ? bytes + " bytes, more than the " + limit + " the device takes"
                     : bytes + " 字节，超过设备能接收的 " + limit + " 字节";
    case Cause::kSizeUnknown:
      return say("its size cannot be found", "无法获取大小");
    case Cause::kReadError:
      return say("read error", "读取出错");
    case Cause::kShorterThanAnnounced:
      return say("shorter than announced", "比告知设备的大小短");
    case Cause::kChangedDuringUpload:
      return say("changed during the upload", "上传期间被修改");
    case Cause::kReadingFailed:
      return say("reading it failed", "读取失败");
    case Cause::kChangedWhileRead:
      return say("it changed while it was read", "读取期间被修改");
    case Cause::kNoProgress:
      return english ? "no progress within " + within + " s" : within + " 秒内没有升级进度";
    case Cause::kProgressValue:
      return english ? "progress value " + bytes : "设备报告的进度为 " + bytes;
    case Cause::kStillAnswering:
      return english ? "still answering " + within +
                           " s after the restart command; it still runs the software it had"
                     : "重启命令后 " + within + " 秒内一直在应答，仍在运行原来的软件";
    case Cause::kGoneNotBack:
      return english ? "gone since the restart command and not back within " + within + " s"
                     : "重启命令后已离线，" + within + " 秒内未恢复";
    case Cause::kBackLoginRefused:
      return english
                 ? "back after the restart, but the login was " + DeviceIn(language, failure.device)
                 : "重启后已恢复，但登录失败：" + DeviceIn(language, failure.device);
    // The parentheses and the order of the parts are what WhatHappenedIn takes apart again, so
    // this sentence and its expression there must change together.
    case Cause::kAnswersWithoutLogin:
      return english ? "answers again since the restart command but does not log in (" +
                           DeviceIn(language, failure.device) + ") within " + within + " s"
                     : "重启命令后重新应答，但 " + within + " 秒内未能登录（" +
                           DeviceIn(language, failure.device) + "）";
  }
  return {};
}

std::string DetailOf(Language language, const Failure& failure) {
  const std::string what = WhatIn(language, failure);
  // Without a place there is no prefix, and no advice is added either.
  if (failure.place.empty()) return what;
  // The system's reason is its own English: the detail stays as the records keep it.
  if (language == Language::kEnglish || failure.cause == Cause::kSystem) {
    // The colon and space are the separator DetailIn searches for when it reads such a detail
    // back.
    return failure.place + ": " + what;
  }
  std::string detail = failure.place + "：" + what;
  // The advice becomes a second sentence after a Chinese full stop. A login refused by the device
  // thus reads as place, reason, then the hint to check the user name and password.
  if (const std::string_view action = ActionOf(failure); !action.empty()) {
    detail.append("。").append(action);
  }
  return detail;
}

std::string MessageIn(Language language, std::string_view message) {
  // The messages are Chinese to begin with, so that language needs no lookup.
  if (language == Language::kChinese) return std::string(message);
  static const std::pair<std::string_view, const char*> kEnglish[] = {
      {kOpenFileFailed, "cannot open the upgrade file"},
      {kLoginConnectFailed, "cannot connect for the login"},
      {kLoginFailed, "login failed"},
      {kUpgradeConnectFailed, "cannot connect for the upgrade"},
      {kRequestFailed, "the upgrade request failed"},
      {kSizeFailed, "the file size notice failed"},
      {kReadFileFailed, "cannot read the upgrade file"},
      {kSendFileFailed, "sending the upgrade file failed"},
      {kStartFailed, "the start command failed"},
      {kUpgradeFailed, "the upgrade failed"},
      {kImageChangedFailed, "the upgrade file changed during the upgrade"},
      {kStopped, "upgrade stopped"},
      {kRestartQuestion, "Upgraded; the new software runs after a restart. Restart the device?"},
      {kRestartConfirmed, "the device confirmed the restart command"},
      {kRestartNotConfirmed, "the device did not confirm the restart command"},
      {kNotRestarted, "the device did not restart"},
      {kNotReturned, "the device did not come back after its restart"},
  };
  for (const auto& [chinese, english] : kEnglish) {
    if (message == chinese) return english;
  }
  // A message not in the table, for instance one already in English, is returned as it came.
  return std::string(message);
}

std::string DetailIn(Language language, std::string_view message, std::string_view detail) {
  // Details are held in English, so for that language there is nothing to translate.
  if (language == Language::kEnglish || detail.empty()) return std::string(detail);
  const std::string text(detail);
  if (text == kStoppedDetail) return "已停止";
  // "PLACE: WHAT", the place an address and port or a file, which may hold ": " itself.
  std::string place;
  std::string what = text;
  // The whole text is tried first, as a detail may have no place. Splitting at once would tear
  // "cannot be opened: REASON" apart at its own colon.
  std::optional<std::string> said = WhatHappenedIn(what);
  // Tries each ": " from the left until the remainder is a known sentence. For "a: b.bin: read
  // error" the first split leaves "b.bin: read error", which is unknown; the second gives the
  // place "a: b.bin" and the reason "read error". Going from the right would take the REASON of
  // "cannot be opened: REASON" for the whole sentence.
  for (std::size_t at = text.find(": "); !said && at != std::string::npos;
       at = text.find(": ", at + 1)) {
    place = text.substr(0, at);
    what = text.substr(at + 2);
    said = WhatHappenedIn(what);
  }
  // With no split that works the text stays whole: `place` and `what` hold the last attempt and
  // must not be used.
  if (!said) return text;
  std::string result = place.empty() ? *said : place + "：" + *said;
  // `what` is still the English sentence here, which is what ActionFor compares with.
  if (const std::string action = ActionFor(message, what); !action.empty()) {
    result += "。" + action;
  }
  return result;
}

std::string DeviceListErrorIn(Language language, std::string_view error) {
  if (language == Language::kEnglish) return std::string(error);
  // The faults of an address or a range, on the command line and in a list's row alike.
  static const Rules kRange = {
      R("not a dotted IPv4 address: (.*)", "不是 IPv4 地址：$1"),
      R("not an address or a range like (.*) or (.*): (.*)",
        "不是地址，也不是 $1 或 $2 这样的范围：$3"),
      R("a range's two ends must share their first three parts: (.*)",
        "范围两端的前三段必须相同：$1"),
      R("the range runs backwards: (.*)", "范围的起点大于终点：$1"),
  };
  // Errors about the list as a whole or about one address. Order matters: "cannot read (.*): no
  // such file" stands before "cannot read (.*)", which would match it too and leave the ending in
  // English.
  static const Rules kWhole = [] {
    Rules rules = {
        R("cannot read (.*): no such file", "无法读取 $1：文件不存在"),
        R("(.*) is not a regular file \\(a device list is a CSV file\\)",
          "$1 不是普通文件（设备列表是 CSV 文件）"),
        R("(.*) is larger than a device list can be \\((.*)\\)", "$1 超过了设备列表的上限（$2）"),
        R("(.*) is not a text file \\(a device list is a CSV file\\)",
          "$1 不是文本文件（设备列表是 CSV 文件）"),
        R("cannot read (.*)", "无法读取 $1"),
        R("(.*): no header row \\(.*\\)", "$1：没有标题行（第一行写列名，例如 address,port）"),
        R("(.*): no devices listed", "$1：没有列出设备"),
        R("the device (.*) is listed twice \\((.*) line ([0-9]+), (.*) line ([0-9]+)\\)",
          "设备 $1 列出了两次（$2 第 $3 行，$4 第 $5 行）"),
        R("not a port from 1 to 65535: (.*)", "不是 1 到 65535 之间的端口：$1"),
        R("no address", "没有地址"),
    };
    rules.insert(rules.end(), kRange.begin(), kRange.end());
    return rules;
  }();
  // A row's fault, after "NAME line N: ".
  static const Rules kRow = [] {
    Rules rules = {
        R("not UTF-8 text: .* / (.*)", "$1"),  // said in both languages already
        R("a quoted cell is not closed \\(a cell cannot span lines\\)",
          "引号中的单元格没有结束（单元格不能跨行）"),
        R("text after a quoted cell", "引号中的单元格后面还有文字"),
        R("a quote inside an unquoted cell \\(quote the whole cell\\)",
          "未加引号的单元格中有引号（请给整个单元格加引号）"),
        R("unknown column '(.*)' \\(the columns are (.*)\\)", "未知的列 '$1'（可用的列：$2）"),
        R("column '(.*)' twice", "列 '$1' 出现了两次"),
        R("the header row has no 'address' column", "标题行没有 'address' 列"),
        R("([0-9]+) cells where the header has ([0-9]+)", "有 $1 个单元格，而标题行有 $2 个"),
        R("the address is empty", "地址为空"),
        R("column ([0-9]+) \\((.*)\\) is not a dotted IPv4 address",
          "第 $1 列（$2）不是 IPv4 地址"),
        R("(.*) is not a dotted IPv4 address", "$1 不是 IPv4 地址"),
        R("column ([0-9]+) \\((.*)\\) is not a port from 1 to 65535",
          "第 $1 列（$2）不是 1 到 65535 之间的端口"),
        R("(.*) is not a port from 1 to 65535", "$1 不是 1 到 65535 之间的端口"),
        R("the user name: not valid UTF-8", "用户名不是有效的 UTF-8"),
        R("the password: not valid UTF-8", "密码不是有效的 UTF-8"),
        R("the user name: has a character that the system's code page cannot hold",
          "用户名含有系统代码页无法表示的字符"),
        R("the password: has a character that the system's code page cannot hold",
          "密码含有系统代码页无法表示的字符"),
        R("the user name: longer than ([0-9]+) bytes in the system's code page",
          "用户名在系统代码页中超过 $1 字节"),
        R("the password: longer than ([0-9]+) bytes in the system's code page",
          "密码在系统代码页中超过 $1 字节"),
        R("the user name: contains a NUL byte", "用户名含有 NUL 字节"),
        R("the password: contains a NUL byte", "密码含有 NUL 字节"),
        R("column ([0-9]+) \\((.*)\\) is neither ipc nor dsp",
          "第 $1 列（$2）既不是 ipc 也不是 dsp"),
        R("target (.*) is neither ipc nor dsp", "目标 $1 既不是 ipc 也不是 dsp"),
        R("(.*) is neither ipc nor dsp", "$1 既不是 ipc 也不是 dsp"),
        R("column ([0-9]+) \\((.*)\\) is not an address or a range",
          "第 $1 列（$2）不是地址或范围"),
    };
    rules.insert(rules.end(), kRange.begin(), kRange.end());
    return rules;
  }();
  static const std::regex kLine(R"(^(.*?) line ([0-9]+): (.*)$)");
  // The match results below point into this string, so it has to be a named copy that outlives
  // them.
  const std::string text(error);
  // Sentences about the whole list go first; the split into name, line and fault is for what they
  // do not cover.
  if (auto said = Said(kWhole, text)) return *said;
  std::smatch parts;
  if (std::regex_match(text, parts, kLine)) {
    const std::string row = parts[3].str();
    // Name and line are put into Chinese even when the fault is unknown; the fault itself then
    // follows in English.
    return parts[1].str() + " 第 " + parts[2].str() + " 行：" + Said(kRow, row).value_or(row);
  }
  return text;
}

std::string HaltIn(Language language, const Halt& halt) {
  if (language == Language::kEnglish) {
    std::string reason = HaltReason(halt);
    // HaltReason begins most of its sentences with "halted: " but not the one for a closed window.
    // Adding the prefix where it is lacking gives all of them the same opening.
    return reason.rfind("halted: ", 0) == 0 ? reason : "halted: " + reason;
  }
  const std::string stopped = "已停止：";
  switch (halt.kind) {
    case Halt::Kind::kFailures:
      // Chinese names the total first: 3 failures of 20 are said as "of 20, 3 failed", so `of`
      // comes before `failed`.
      return stopped + std::to_string(halt.of) + " 台中 " + std::to_string(halt.failed) +
             " 台失败，达到上限 " + std::to_string(halt.limit);
    case Halt::Kind::kCanaryFailed:
      return stopped + "试点设备 " + halt.device + " 升级失败";
    case Halt::Kind::kNotContinued:
      return stopped + "试点后未继续升级其余设备";
    case Halt::Kind::kWindowClosed: {
      std::string hours = WindowText(halt.window);
      // WindowText puts a hyphen between the two times, so find has a position to give; replace
      // would throw without one. The range is shown with an en dash.
      hours.replace(hours.find('-'), 1, "–");
      return stopped + "不在维护时段 " + hours + " 内";
    }
  }
  return stopped;
}

std::string OutcomeIn(Language language, DeviceOutcome outcome) {
  if (language == Language::kEnglish) return std::string(OutcomeName(outcome));
  switch (outcome) {
    case DeviceOutcome::kUpgraded:
      return "已升级";
    case DeviceOutcome::kFailed:
      return "失败";
    case DeviceOutcome::kInterrupted:
      return "已中断";
    case DeviceOutcome::kNotStarted:
      return "未开始";
    case DeviceOutcome::kUnknown:
      return "结果未知";
    case DeviceOutcome::kSkipped:
      return "已跳过";
    case DeviceOutcome::kRestarted:
      return "已重启";
  }
  // An outcome without a Chinese word above falls back to its English name instead of an empty
  // text.
  return std::string(OutcomeName(outcome));
}

std::string Counted(std::size_t count, std::string_view noun) {
  // Adds a plain "s" for any count but 1, zero included: "0 devices", "1 device", "2 devices". A
  // noun with an irregular plural does not fit.
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

}  // namespace upgrade
