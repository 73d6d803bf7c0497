/*
 * Makes the recorder on demand and hands the same one to later callers until the file changes.
 */
#include "ui/common/history_link.h"

#include <string>
#include <utility>

#include "history/history.h"

namespace ui {

HistoryLink::HistoryLink() : file_(history::DefaultFile()) {}

HistoryLink::~HistoryLink() = default;

void HistoryLink::SetFile(std::filesystem::path file) {
  file_ = std::move(file);
  recorder_.reset();
}

std::shared_ptr<history::Recorder> HistoryLink::Recorder(const OnFailure& onFailure) {
  if (file_.empty()) return nullptr;
  if (!recorder_) {
    // The callback keeps its own copy of the path, so a failure names this recorder's file even
    // after SetFile.
    recorder_ = std::make_shared<history::Recorder>(
        file_, [onFailure, file = file_](const std::string&) { onFailure(file); });
  }
  return recorder_;
}

void HistoryLink::Flush() {
  if (recorder_) recorder_->Flush();
}

}  // namespace ui
