// A window's way into the upgrade history: which file, and the one recorder that the window's
// runs share, made when the first run needs it. Both hosts (the single run's and the batch's)
// keep one.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace history {
class Recorder;
}

namespace ui {

class HistoryLink {
 public:
  // Told the file once the history fails to open or to take a record, from the recorder's
  // thread: the window says so, and its runs go on.
  using OnFailure = std::function<void(const std::filesystem::path& file)>;

  // The user's history (history::DefaultFile).
  HistoryLink();
  ~HistoryLink();
  HistoryLink(const HistoryLink&) = delete;
  HistoryLink& operator=(const HistoryLink&) = delete;

  // Runs started from now on go to `file`; empty for nowhere.
  void SetFile(std::filesystem::path file);
  const std::filesystem::path& File() const { return file_; }

  // The recorder, made at the first call (`onFailure` is kept from then on); none without a
  // file. The runs hold it too, so that it lives as long as the last of them.
  std::shared_ptr<history::Recorder> Recorder(const OnFailure& onFailure);

  // Waits until what the runs handed over is written, or given up.
  void Flush();

 private:
  std::filesystem::path file_;
  std::shared_ptr<history::Recorder> recorder_;
};

}  // namespace ui
