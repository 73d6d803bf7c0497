/*
 * Turns a failure into a short record, a cause name with "key=value" numbers, and builds the
 * failure again from that record, its message and its detail text. CodeOf writes and
 * FailureFromCode reads, both through the same two name tables; the keys are spelled out on either
 * side and must be kept alike. The place and the system's reason are not in the record's values,
 * so they are cut out of the detail. What cannot be read back gives nullopt, not a partly filled
 * failure.
 */
#include "upgrade/failure.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <utility>

#include "upgrade/spoken_text.h"

namespace upgrade {
namespace {

using DeviceCause = protocol::ClientError::Cause;

// The names are the records' contract: a name once written is never given another meaning.
constexpr std::pair<DeviceCause, std::string_view> kDeviceNames[] = {
    {DeviceCause::kRefused, "refused"},
    {DeviceCause::kTimedOut, "timed_out"},
    {DeviceCause::kConnectRefused, "connection_refused"},
    {DeviceCause::kClosed, "connection_closed"},
    {DeviceCause::kNotAnAddress, "not_an_address"},
    {DeviceCause::kNotAPort, "not_a_port"},
    {DeviceCause::kOutOfTurn, "out_of_turn"},
    {DeviceCause::kBadLength, "bad_length"},
    {DeviceCause::kUnexpectedMessage, "unexpected_message"},
    {DeviceCause::kTooLong, "too_long"},
    {DeviceCause::kNotTheProtocol, "not_an_upgrade_device"},
    {DeviceCause::kFailed, "connection_failed"},
};

// kDevice has no row, since its name comes from kDeviceNames. The two tables must share no name:
// FailureFromCode tries the device names first, so a shared one would come back as a device
// failure.
constexpr std::pair<Cause, std::string_view> kNames[] = {
    {Cause::kNone, "none"},
    {Cause::kStopped, "stopped"},
    {Cause::kSystem, "system"},
    {Cause::kNotRegularFile, "not_a_regular_file"},
    {Cause::kNoFileChosen, "no_file_chosen"},
    {Cause::kCannotBeOpened, "cannot_be_opened"},
    {Cause::kNoSuchFile, "no_such_file"},
    {Cause::kFolder, "folder"},
    {Cause::kTooLarge, "too_large"},
    {Cause::kTooLargeForDevice, "too_large_for_device"},
    {Cause::kSizeUnknown, "size_unknown"},
    {Cause::kReadError, "read_error"},
    {Cause::kShorterThanAnnounced, "shorter_than_announced"},
    {Cause::kChangedDuringUpload, "changed_during_upload"},
    {Cause::kReadingFailed, "reading_failed"},
    {Cause::kChangedWhileRead, "changed_while_read"},
    {Cause::kNoProgress, "no_progress"},
    {Cause::kProgressValue, "progress_value"},
    {Cause::kStillAnswering, "still_answering"},
    {Cause::kGoneNotBack, "not_back"},
    {Cause::kBackLoginRefused, "back_login_refused"},
    {Cause::kAnswersWithoutLogin, "answers_without_login"},
};

std::string_view DeviceName(DeviceCause cause) {
  for (const auto& [each, name] : kDeviceNames) {
    if (each == cause) return name;
  }
  // A cause without a row is written as a plain failed connection, and reads back as kFailed.
  return "connection_failed";
}

std::optional<DeviceCause> DeviceCauseNamed(std::string_view name) {
  for (const auto& [cause, each] : kDeviceNames) {
    if (each == name) return cause;
  }
  return std::nullopt;
}

// The numbers of the connection's cause, as "key=value" words.
void AddDeviceValues(const protocol::ClientError& error, std::string& values) {
  // The space goes in only when something is there already, so CodeOf can put its own words before
  // or after these.
  const auto add = [&values](std::string_view key, std::int64_t value) {
    if (!values.empty()) values += ' ';
    values.append(key).append("=").append(std::to_string(value));
  };
  switch (error.cause) {
    case DeviceCause::kRefused:
    case DeviceCause::kUnexpectedMessage:
      return add("code", error.value);
    case DeviceCause::kBadLength:
      return add("value", error.value);
    case DeviceCause::kTimedOut:
      return add("limit_ms", error.limit.count());
    default:
      return;
  }
}

using Values = std::map<std::string, std::string, std::less<>>;

std::optional<Values> ValuesOf(std::string_view text) {
  Values values;
  while (!text.empty()) {
    // find gives npos for the last word; min turns that into the rest of the text, and below keeps
    // remove_prefix within it.
    const std::size_t end = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (word.empty()) continue;
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    // The split is at the first '=', so a value may hold another. Of a key given twice, emplace
    // keeps the first.
    values.emplace(std::string(word.substr(0, equals)), std::string(word.substr(equals + 1)));
  }
  return values;
}

bool Read(const Values& values, std::string_view key, std::int64_t& number) {
  const auto found = values.find(key);
  if (found == values.end()) return true;  // absent: zero, as it was written
  const std::string& text = found->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole value must be a number: "12x", an empty value and one too big for 64 bits are
  // refused.
  return error == std::errc() && end == text.data() + text.size();
}

bool ReadDevice(const Values& values, std::string_view name, protocol::ClientError& error) {
  const std::optional<DeviceCause> cause = DeviceCauseNamed(name);
  if (!cause) return false;
  error.cause = *cause;
  std::int64_t limit = 0;
  const bool read =
      Read(values, error.cause == DeviceCause::kBadLength ? "value" : "code", error.value) &&
      Read(values, "limit_ms", limit);
  error.limit = net::Duration(limit);
  return read;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

Failure FailureAt(Step step, std::string place, const protocol::ClientError& device) {
  Failure failure{step, Cause::kDevice, std::move(place)};
  failure.device = device;
  return failure;
}

Failure FailureAt(Step step, std::string place, Cause cause) {
  return Failure{step, cause, std::move(place)};
}

// A kTooLarge failure with value 300 and limit 200 becomes the cause "too_large" with the values
// "bytes=300 limit=200". A device failure takes its name and numbers from failure.device instead.
FailureCode CodeOf(const Failure& failure) {
  FailureCode code;
  if (failure.cause == Cause::kDevice) {
    code.cause = DeviceName(failure.device.cause);
    AddDeviceValues(failure.device, code.values);
    return code;
  }
  for (const auto& [cause, name] : kNames) {
    if (cause == failure.cause) code.cause = name;
  }
  const auto add = [&code](std::string_view key, std::int64_t value) {
    if (!code.values.empty()) code.values += ' ';
    code.values.append(key).append("=").append(std::to_string(value));
  };
  switch (failure.cause) {
    case Cause::kTooLarge:
    case Cause::kTooLargeForDevice:
      add("bytes", failure.value);
      add("limit", failure.limit);
      break;
    case Cause::kProgressValue:
      add("value", failure.value);
      break;
    case Cause::kNoProgress:
    case Cause::kStillAnswering:
    case Cause::kGoneNotBack:
      add("within_ms", failure.within.count());
      break;
    case Cause::kBackLoginRefused:
      // Only the numbers are written, not the device's cause; FailureFromCode supplies "refused"
      // when it reads them.
      AddDeviceValues(failure.device, code.values);
      break;
    case Cause::kAnswersWithoutLogin:
      // Here the login's own cause can vary, so its name goes along: a login that timed out after
      // 5000 ms, within 60000, gives "login=timed_out limit_ms=5000 within_ms=60000".
      code.values = "login=" + std::string(DeviceName(failure.device.cause));
      AddDeviceValues(failure.device, code.values);
      add("within_ms", failure.within.count());
      break;
    default:
      break;
  }
  return code;
}

std::optional<Failure> FailureFromCode(std::string_view message, const FailureCode& code,
                                       std::string_view detail) {
  const std::optional<Step> step = StepOf(message);
  const std::optional<Values> values = ValuesOf(code.values);
  if (!step || !values) return std::nullopt;
  Failure failure{*step};
  bool read = true;
  // Also false for a device name with a malformed number; that name is not in kNames, so the
  // search below ends in nullopt.
  if (ReadDevice(*values, code.cause, failure.device)) {
    failure.cause = Cause::kDevice;
  } else {
    failure.device = {};
    const auto named = std::find_if(std::begin(kNames), std::end(kNames),
                                    [&](const auto& each) { return each.second == code.cause; });
    if (named == std::end(kNames)) return std::nullopt;
    failure.cause = named->first;
    std::int64_t within = 0;
    // These keys are tried whatever the cause is, as an absent one reads as zero; a malformed one
    // spoils the record even where the cause has no use for it.
    read = Read(*values, "bytes", failure.value) && Read(*values, "limit", failure.limit) &&
           Read(*values, "within_ms", within);
    failure.within = net::Duration(within);
    if (failure.cause == Cause::kProgressValue)
      read = read && Read(*values, "value", failure.value);
    if (failure.cause == Cause::kBackLoginRefused) {
      read = read && ReadDevice(*values, "refused", failure.device);
    }
    if (failure.cause == Cause::kAnswersWithoutLogin) {
      const auto login = values->find("login");
      read = read && login != values->end() && ReadDevice(*values, login->second, failure.device);
    }
  }
  if (!read) return std::nullopt;
  // The place is what the detail holds before what happened; the system's reason, which may be
  // anything, follows the place's last ": " (a reason never holds one, a path may).
  std::string_view what;
  if (failure.cause == Cause::kSystem) {
    // "/a: b/img: Permission denied" splits at the last ": " into the place "/a: b/img" and the
    // reason "Permission denied".
    const std::size_t at = detail.rfind(": ");
    if (at == std::string_view::npos) return std::nullopt;
    failure.place = std::string(detail.substr(0, at));
    failure.reason = std::string(detail.substr(at + 2));
    return failure;
  }
  // With a reason, as in "img: cannot be opened: Access denied", the place and the reason are cut
  // out here. Without one, the detail is matched below like the other causes.
  if (failure.cause == Cause::kCannotBeOpened && !EndsWith(detail, ": cannot be opened")) {
    constexpr std::string_view kWith = ": cannot be opened: ";
    const std::size_t at = detail.rfind(kWith);
    if (at == std::string_view::npos) return std::nullopt;
    failure.place = std::string(detail.substr(0, at));
    failure.reason = std::string(detail.substr(at + kWith.size()));
    return failure;
  }
  // The sentence is made again from the numbers just read and must match the detail's end exactly.
  // Changing the English wording in WhatIn therefore makes details stored with the old wording
  // unreadable here.
  const std::string said = WhatIn(Language::kEnglish, failure);
  // The detail is the bare sentence, so the failure has no place.
  if (detail == said) return failure;
  if (!EndsWith(detail, ": " + said)) return std::nullopt;
  // The 2 is the ": " between the place and the sentence.
  failure.place = std::string(detail.substr(0, detail.size() - said.size() - 2));
  return failure;
}

}  // namespace upgrade
