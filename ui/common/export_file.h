// Both windows' exports (the batch window's report, the history window's CSV) go through here:
// never over the upgrade history's own files, always replaced whole, and a failure said with
// its cause.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "net/replace_file.h"

namespace ui {

// What follows the path when a report or an export would go over the upgrade history.
inline constexpr std::string_view kIsTheHistory = "（是升级记录本身）";
inline constexpr std::string_view kIsTheHistorysFile = "（是升级记录正在使用的文件）";
// ... over the file that is being sent, or the device list the rows came from.
inline constexpr std::string_view kIsTheImage = "（是升级文件本身）";
inline constexpr std::string_view kIsTheDeviceList = "（是设备列表本身）";

// What follows the path in a box when a file could not be written: "（磁盘已满）".
std::string WriteFaultText(net::FileFault fault);

// Empty, or why nothing may be exported to `target`, in the same brackets: it is the upgrade
// `history` itself or one of the files SQLite keeps beside it, under any name.
std::string ExportRefusal(const std::filesystem::path& target,
                          const std::filesystem::path& history);

// Asked before an export replaces a file that is there, after the refusals: a window's save
// dialog asks nothing itself, so that a file the program keeps is refused, not offered to be
// replaced. Empty when `target` is no file that is there: nothing to ask.
std::string ReplaceQuestion(const std::string& pathUtf8);

// Refuses as ExportRefusal does, then writes `text` whole or not at all (a failure leaves the
// old file as it was). Empty once written, or why not, in the same brackets.
std::string WriteExport(const std::filesystem::path& target, const std::string& text,
                        const std::filesystem::path& history);

}  // namespace ui
