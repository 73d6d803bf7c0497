// What a failure says to the person in front of the tool, in that person's language.
//
// The core's messages are the windows' Chinese words (登录失败, ...) and its details are English
// ("127.0.0.1:6258: refused by the device with code 0x4001"); both go as they are into --json,
// the report and the history, which scripts read. Only what a person reads passes through here:
// the windows, which speak Chinese, and the command line, which follows the locale.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "upgrade/failure.h"
#include "upgrade/fleet_batch.h"
#include "upgrade/rollout.h"

namespace upgrade {

enum class Language { kEnglish, kChinese };

// A step's message as records keep it (upgrade_run.h, return_watch.h), and the step of one.
std::string_view MessageOf(Step step);
std::optional<Step> StepOf(std::string_view message);

// A failure's step in `language`: its message in Chinese, the same in English words.
std::string StepIn(Language language, Step step);

// A failure's detail in `language`. In English it is the text that --json, the report and the
// history carry ("127.0.0.1:6258: refused by the device with code 0x4001"); in Chinese the place
// is kept, what happened said in Chinese, and what to do added where the cause leaves no doubt (a
// login the device refused: 请检查用户名和密码). The system's own reason for a file stays as the
// system said it.
std::string DetailOf(Language language, const Failure& failure);

// What happened, without the place, in `language` (no advice).
std::string WhatIn(Language language, const Failure& failure);

// For texts of older records, which carry no failure code: a step's message (upgrade_run.h,
// return_watch.h) in `language`; a text this file does not know stays as it is.
std::string MessageIn(Language language, std::string_view message);

// For texts of older records: a failure's detail in `language`, read back from its English: the
// place (an address and port, or a file) kept, what happened said in Chinese, and what to do where
// the cause leaves no doubt (a login the device refused: 请检查用户名和密码). Parts it does not
// know, such as the system's own reason for a file, stay in English. In English the detail is
// returned unchanged.
std::string DetailIn(Language language, std::string_view message, std::string_view detail);

// An error reading a device list ("devices.csv line 3: ... is not a dotted IPv4 address") in
// `language`: the file and its line always named, the reason in Chinese where it is known.
std::string DeviceListErrorIn(Language language, std::string_view error);

// Why a batch stopped starting devices, as a line: "halted: 3 of 20 failed, limit 3" (every
// reason said as a halt) or "已停止：20 台中 3 台失败，达到上限 3".
std::string HaltIn(Language language, const Halt& halt);

// A device's outcome as a person reads it: the report's word in English ("failed",
// "not-started"), a word of the windows' in Chinese (失败, 未开始).
std::string OutcomeIn(Language language, DeviceOutcome outcome);

// A count as English says it: "1 device", "2 devices", "0 devices".
std::string Counted(std::size_t count, std::string_view noun);

}  // namespace upgrade
