/*
 * Turns both ways an export can fail, a target that belongs to the history and a fault while
 * writing, into one kind of result: a bracketed phrase that follows the path, or an empty string
 * for success.
 */
#include "ui/common/export_file.h"

#include <system_error>

#include "history/history.h"
#include "net/utf8_text.h"
#include "upgrade/atomic_file.h"

namespace ui {

std::string WriteFaultText(net::FileFault fault) {
  switch (fault) {
    case net::FileFault::kNone:
      return {};
    case net::FileFault::kDenied:
      return "（没有写入权限，或文件正被其他程序打开）";
    case net::FileFault::kNoFolder:
      return "（文件夹不存在）";
    case net::FileFault::kFolder:
      return "（这是一个文件夹）";
    case net::FileFault::kDiskFull:
      return "（磁盘已满）";
    // No phrase of their own: both leave the switch for the general one below.
    case net::FileFault::kExists:
    case net::FileFault::kOther:
      break;
  }
  return "（系统拒绝写入）";
}

std::string ExportRefusal(const std::filesystem::path& target,
                          const std::filesystem::path& history) {
  switch (history::WhichHistoryFile(target, history)) {
    case history::HistoryFile::kItself:
      return std::string(kIsTheHistory);
    case history::HistoryFile::kCompanion:
      return std::string(kIsTheHistorysFile);
    case history::HistoryFile::kNone:
      break;
  }
  return {};
}

std::string ReplaceQuestion(const std::string& pathUtf8) {
  std::error_code ignored;
  // With an error_code, a path that cannot be examined counts as absent instead of throwing, so
  // nothing is asked.
  if (!std::filesystem::exists(net::PathFromUtf8(pathUtf8), ignored)) return {};
  return pathUtf8 + " 已存在。要替换它吗？";
}

std::string WriteExport(const std::filesystem::path& target, const std::string& text,
                        const std::filesystem::path& history) {
  // Must come before the write, which would replace the history's file.
  if (std::string refused = ExportRefusal(target, history); !refused.empty()) return refused;
  return WriteFaultText(upgrade::WriteFileAtomically(target, text));
}

}  // namespace ui
