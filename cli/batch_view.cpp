/*
 * Turns the events of a batch job into what people and scripts read, with one view for a single
 * device and one for many. JSON events go to standard output and lines for people to standard
 * error, and with --json some news goes to both. Callbacks take the view's mutex, compare the news
 * with what was last shown and write only changes. Started must come before the callbacks that use
 * the image size and the devices awaiting a restart; Tick then brings the rates, and Finished
 * closes the open bar or frame. The free functions at the end lay out the fleet's live frame from
 * plain values, so they need no lock.
 */
#include "cli/batch_view.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <istream>
#include <mutex>
#include <sstream>

#include "cli/report.h"
#include "job/skip.h"
#include "net/utf8_text.h"
#include "upgrade/atomic_file.h"
#include "upgrade/csv.h"
#include "upgrade/fleet_progress.h"
#include "upgrade/fleet_report.h"
#include "upgrade/rollout.h"
#include "upgrade/text_formats.h"
#include "upgrade/upgrade_run.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;
using Stream = Output::Stream;

// "12.5 s".
std::string Seconds(double seconds) { return upgrade::FixedText(seconds, 1) + " s"; }

// The canary's question, its own two lines, each well inside 80 columns.
std::string CanaryQuestion(std::size_t upgraded, std::size_t remaining) {
  // The verb follows the count: 1 takes "was", while 0 and 2 or more take "were". There is no
  // newline at the end, so the answer is typed on the question's own line.
  return "the canary's " + upgrade::Counted(upgraded, "device") +
         (upgraded == 1 ? " was" : " were") + " upgraded\ncontinue with the remaining " +
         upgrade::Counted(remaining, "device") + "? [y/N] ";
}

// The same words as the window's labels beside its two bars.
constexpr std::string_view kUploadLabel = "上传文件";
constexpr std::string_view kUpgradeLabel = "升级程序";
// Why a device was left out: the history's latest record for this image says it is done.
constexpr std::string_view kSkippedText = "skipped (already upgraded with this image)";
// The commands that restart what has its image but not its restart, as the last lines say them.
constexpr std::string_view kRestartThem =
    "`remote-upgrade-cli history --latest --not-restarted --csv > left.csv`, then "
    "`remote-upgrade-cli restart --devices left.csv`";

// Lines of devices shown in the live view; the rest are counted on one line.
constexpr std::size_t kViewRows = 8;

std::string Line(const ordered_json& json) { return JsonText(json) + "\n"; }

// A failure's detail in JSON: null when there is none.
ordered_json Detail(const std::string& detail) {
  // A default-constructed JSON value is null, so the "detail" key stays in the event and a script
  // can tell "no detail" by null rather than by an empty string.
  return detail.empty() ? ordered_json() : ordered_json(detail);
}

// A failure's code, after the fields scripts have always read.
void AddCode(ordered_json& event, const upgrade::Failure& failure) {
  // ordered_json keeps the order of insertion, so this has to be called once the event has its
  // other fields; called earlier, it would put the two cause fields in front of them.
  const upgrade::FailureCode code = upgrade::CodeOf(failure);
  event["cause"] = code.cause;
  event["cause_values"] = code.values;
}

// A message of the run's, in the reader's language.
std::string Said(const ViewSettings& settings, std::string_view message) {
  return upgrade::MessageIn(settings.language, message);
}
// A failure's step, or its detail, in the reader's language.
std::string StepSaid(const ViewSettings& settings, const upgrade::Failure& failure) {
  return upgrade::StepIn(settings.language, failure.step);
}
std::string DetailSaid(const ViewSettings& settings, const upgrade::Failure& failure) {
  return upgrade::DetailOf(settings.language, failure);
}

int Columns(const ViewSettings& settings) {
  // The width is asked for at every call, so a resized terminal counts from the next drawing on.
  // With no callback, or an answer of 0 or less, 80 columns are assumed.
  const int columns = settings.columns ? settings.columns() : 0;
  return columns > 0 ? columns : 80;
}

std::string Bar(int percent) {
  constexpr int kWidth = 30;
  // Integer division rounds down: 50 gives 15 marks, 99 gives 29, and only 100 fills all 30. The
  // percentage must lie within 0 to 100: 110 would give 33 marks and -3 spaces, which the cast
  // makes an enormous length.
  const int filled = percent * kWidth / 100;
  return "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(kWidth - filled), ' ') + "]";
}

// One device, as the single-device command has always shown it: bars on a terminal, plain
// lines otherwise, and JSON events without a device.
class SingleView : public BatchView {
 public:
  // The settings are copied but the output is held by reference, so the Output must outlive the
  // view.
  SingleView(Output& output, const ViewSettings& settings) : output_(output), settings_(settings) {}

  void UploadProgress(std::size_t, int percent) override {
    std::lock_guard lock(mutex_);
    if (percent == last_upload_) return;  // one event per change, whatever the device repeats
    if (settings_.json) {
      // Show, which records the percentage for the text output, is not reached with --json, so it
      // is recorded here; otherwise a repeated percentage would be sent as a new event.
      last_upload_ = percent;
      return output_.Progress(Stream::kOut, "upload",
                              Line({{"event", "upload"}, {"percent", percent}}));
    }
    std::string extra;
    // The rate is the one the last Tick stored; until there is one, or while it is 0, the bar goes
    // without rate and time left, which also keeps the division below from dividing by zero.
    const double rate = rate_;
    if (rate > 0) {
      // The bytes still to send: an image of 10,000,000 bytes at 40 percent has 6,000,000 left,
      // which at 500,000 bytes a second gives 12 seconds.
      const double left = static_cast<double>(image_size_) * (100 - percent) / 100.0;
      extra = upgrade::RateText(rate) + ", " + upgrade::ClockText(left / rate) + " left";
    }
    // last_upload_ goes in by reference, and Show sets it to this percentage after drawing.
    Show(Label(kUploadLabel), percent, last_upload_, extra, "upload");
  }

  void UpgradeProgress(std::size_t, int percent) override {
    std::lock_guard lock(mutex_);
    if (percent == last_upgrade_) return;
    if (settings_.json) {
      last_upgrade_ = percent;
      return output_.Progress(Stream::kOut, "upgrade",
                              Line({{"event", "upgrade"}, {"percent", percent}}));
    }
    // The first upgrade percentage closes the upload bar's line, so the second bar starts below
    // the first instead of overwriting it. The flag limits this to once; without it every new
    // percentage would move the upgrade bar down a line.
    if (!upload_ended_) EndBarLine();
    upload_ended_ = true;
    Show(Label(kUpgradeLabel), percent, last_upgrade_, "", "upgrade");
  }

  void RunFailed(std::size_t, const upgrade::RunFailure& failure) override {
    std::lock_guard lock(mutex_);
    Failed(failure);
  }

  bool AskRestart(std::size_t, bool reboot) override {
    // A unique_lock rather than a lock_guard, because the mutex has to be given up before the wait
    // for the answer.
    std::unique_lock lock(mutex_);
    EndBarLine();
    if (settings_.json) output_.Text(Stream::kOut, Line({{"event", "ask-restart"}}));
    // An explicit wish to restart is looked at before the reasons not to ask, so it also holds
    // where there is no terminal. Without it, --no-reboot, an input that is no terminal or a
    // missing input stream all mean no restart, and no question is put.
    if (reboot || settings_.reboot) return true;
    if (settings_.no_reboot || !settings_.in_is_terminal || settings_.in == nullptr) return false;
    output_.Text(Stream::kErr, Said(settings_, upgrade::kRestartQuestion) + " [y/N] ");
    // Reading blocks until the user answers. With the mutex still held, Tick, Interrupted and the
    // other callbacks would block for as long; from here on only the local answer and the constant
    // settings are used.
    lock.unlock();
    output_.Flush();
    std::string answer;
    // At the end of the input or on a read error the answer stays empty and counts as no. Only the
    // exact words y, Y and yes agree; "Yes" or "y " with a space does not.
    std::getline(*settings_.in, answer);
    return answer == "y" || answer == "Y" || answer == "yes";
  }

  void RestartDone(std::size_t, bool confirmed) override {
    std::lock_guard lock(mutex_);
    if (!confirmed && settings_.json) {
      output_.Text(Stream::kOut, Line({{"event", "restart"}, {"confirmed", false}}));
    }
    // With --json a confirmed restart adds nothing, as it always has: standard error there
    // carries only what went wrong.
    if (!confirmed || !settings_.json) {
      output_.Text(Stream::kErr, Said(settings_, confirmed ? upgrade::kRestartConfirmed
                                                           : upgrade::kRestartNotConfirmed) +
                                     "\n");
    }
  }

  // Only with --verify-return: without it the single device's output is as it always was.
  void Returned(std::size_t, double seconds) override {
    std::lock_guard lock(mutex_);
    if (settings_.json) {
      // Rounded to a tenth of a second: 42.37 is sent as 42.4.
      output_.Text(Stream::kOut,
                   Line({{"event", "returned"}, {"seconds", std::round(seconds * 10) / 10}}));
      return;
    }
    output_.Text(Stream::kErr, "the device is back after its restart (" + Seconds(seconds) + ")\n");
  }

  void RunEnded(std::size_t) override {
    std::lock_guard lock(mutex_);
    EndBarLine();
    if (settings_.json) output_.Text(Stream::kOut, Line({{"event", "ended"}}));
  }

  // Only a skipped device's record says something here: the run's own events said the rest.
  void DeviceFinished(std::size_t, const upgrade::DeviceRecord& record) override {
    if (record.outcome != upgrade::DeviceOutcome::kSkipped) return;
    std::lock_guard lock(mutex_);
    if (settings_.json) return output_.Text(Stream::kOut, Line({{"event", "skipped"}}));
    output_.Text(Stream::kErr, std::string(kSkippedText) + "\n");
    // It has the image and runs it only after a restart: what does that, after the line that
    // scripts have always read.
    if (awaiting_ && !settings_.restart_command.empty()) {
      // awaiting_ was set by Started, which therefore has to come before the record of the skipped
      // device.
      output_.Text(Stream::kErr, "awaiting its restart (the new software runs after it): `" +
                                     settings_.restart_command + "`\n");
    }
  }

  void ImageFailed(const upgrade::Failure& failure) override {
    std::lock_guard lock(mutex_);
    // Wraps the bare failure as a failed run, so an unreadable image is told in the same form as a
    // device's failure. The namespace is needed: the plain name would find the member function
    // called here.
    Failed(upgrade::Failed(failure));
  }

  void Started(const job::JobStart& start) override {
    std::lock_guard lock(mutex_);
    image_size_ = start.image.size;
    // The batch has one device, so an entry in the list can only mean this one; its index is not
    // looked at.
    awaiting_ = !start.awaiting_restart.empty();
  }

  void HistoryWarning(const std::string& line) override {
    std::lock_guard lock(mutex_);
    // Without this the warning would continue on the line of a bar that is still open.
    EndBarLine();
    output_.Text(Stream::kErr, "remote-upgrade-cli: " + Printable(line) + "\n");
  }

  void Interrupted() override {
    std::lock_guard lock(mutex_);
    EndBarLine();
    output_.Text(Stream::kErr,
                 "interrupted: the upload stops; a device already applying the image is followed "
                 "to its end (interrupt again to leave at once)\n");
  }

  void Tick(const std::vector<upgrade::DeviceStatus>& status) override {
    std::lock_guard lock(mutex_);
    // With no status the rate is 0, which takes the rate and the time left off the bar until a
    // later tick brings a figure.
    rate_ = status.empty() ? 0 : status.front().upload_bytes_per_s;
  }

  void Finished(const upgrade::FleetReport&, bool) override {
    std::lock_guard lock(mutex_);
    // The report is not used here, as the device's own events have told the outcome; only the
    // bar's line is ended, so that what is printed next starts on a fresh line.
    EndBarLine();
  }

 private:
  // The bars' names: the window's under Chinese, else what they measure.
  std::string_view Label(std::string_view chinese) const {
    // The Chinese label doubles as the key: the upload label becomes "upload", and any other text
    // becomes "upgrade", so a third bar would need a case of its own here.
    if (settings_.language == upgrade::Language::kChinese) return chinese;
    return chinese == kUploadLabel ? "upload" : "upgrade";
  }

  void Failed(const upgrade::RunFailure& failed) {
    // Expects the caller to hold mutex_; std::mutex cannot be locked twice by one thread, so
    // locking here would hang RunFailed and ImageFailed.
    EndBarLine();
    if (settings_.json) {
      ordered_json event = {
          {"event", "failed"}, {"message", failed.message}, {"detail", Detail(failed.detail)}};
      AddCode(event, failed.failure);
      output_.Text(Stream::kOut, Line(event));
    }
    // Not an else branch: with --json the failure goes to standard output as an event and is also
    // told on standard error in the user's language.
    const std::string detail = DetailSaid(settings_, failed.failure);
    output_.Text(Stream::kErr, Printable(StepSaid(settings_, failed.failure)) + "\n" +
                                   (detail.empty() ? "" : Printable(detail) + "\n"));
  }

  // Redraws the bar in place on a terminal; elsewhere one line per new percentage.
  void Show(std::string_view label, int percent, int& last, const std::string& extra,
            const std::string& key) {
    if (settings_.err_is_terminal) {
      std::ostringstream text;
      // The percentage is padded to three places, so the sign and the text after it stay in place
      // from "  5%" to "100%".
      text << label << ' ' << Bar(percent) << ' ' << std::setw(3) << percent << '%'
           << (extra.empty() ? "" : "  ") << extra;
      // "\r" goes back to the first column and "\x1b[K" erases what a longer earlier text left
      // behind. The text stays one column short of the width, because a line that wrapped could
      // not be redrawn in place: "\r" returns only to the start of the last row.
      output_.Progress(Stream::kErr, key,
                       "\r" + FitColumns(text.str(), Columns(settings_) - 1) + "\x1b[K");
      bar_open_ = true;
    } else if (percent != last) {
      output_.Progress(Stream::kErr, key,
                       std::string(label) + ' ' + std::to_string(percent) + "%\n");
    }
    last = percent;
  }

  void EndBarLine() {
    // Does nothing when no bar is open, so it can be called before any other text without leaving
    // blank lines.
    if (bar_open_) output_.Text(Stream::kErr, "\n");
    bar_open_ = false;
  }

  Output& output_;
  const ViewSettings settings_;
  // Guards the fields below, which the callbacks both read and change, and keeps the several
  // writes of one event together.
  std::mutex mutex_;
  double rate_ = 0;  // the batch's figure at its last tick
  std::int64_t image_size_ = 0;
  bool awaiting_ = false;  // skipped, awaiting its restart
  // -1 is no possible percentage, so a first report of 0 percent counts as a change and is shown.
  int last_upload_ = -1;
  int last_upgrade_ = -1;
  bool bar_open_ = false;
  bool upload_ended_ = false;
};

// Many devices: JSON lines naming each for scripts; for people, a live view on a terminal or
// plain lines per change of state.
class FleetView : public BatchView {
 public:
  // The vectors hold one entry per device, and the index in the callbacks is used on them mostly
  // without a check, so the job must number the devices in the order of this list. The output must
  // outlive the view; settings and devices are copied.
  FleetView(Output& output, const ViewSettings& settings,
            const std::vector<upgrade::FleetDevice>& devices)
      : output_(output),
        settings_(settings),
        devices_(devices),
        live_(settings.err_is_terminal && !settings.json),
        last_phase_(devices.size(), upgrade::DevicePhase::kWaiting),
        last_upload_(devices.size(), -1),
        last_upgrade_(devices.size(), -1),
        last_failure_(devices.size()),
        started_(Clock::now()),
        awaiting_(devices.size(), false) {}

  void DeviceStarted(std::size_t device, int attempt) override {
    std::lock_guard lock(mutex_);
    last_phase_[device] = upgrade::DevicePhase::kConnecting;
    // A new attempt starts counting afresh. Without the reset, a retry whose first percentage
    // equals the last one of the failed attempt would be taken for a repeat and dropped.
    last_upload_[device] = last_upgrade_[device] = -1;
    // A device starts: whatever held the batch (the window not yet open) holds it no longer.
    if (halted_.empty()) state_.clear();
    if (settings_.json) {
      return Json({{"event", "start"}, {"device", Name(device)}, {"attempt", attempt}});
    }
    if (attempt == 1) {
      // The live view shows it without a line.
      if (!live_) Note(Name(device) + (Chinese() ? " 登录" : " login"));
      return;
    }
    // Attempts count from 1, so from the second on there is an earlier failure, which RunFailed
    // stored here. With --json it is not stored, but then this line is not reached.
    const std::string failed = StepSaid(settings_, last_failure_[device]);
    Note(Chinese() ? Name(device) + " 第 " + std::to_string(attempt) + " 次尝试（上次失败：" +
                         failed + "）"
                   : Name(device) + " attempt " + std::to_string(attempt) +
                         " (the last one failed: " + failed + ")");
  }

  void UploadProgress(std::size_t device, int percent) override {
    std::lock_guard lock(mutex_);
    // std::exchange stores the new percentage and returns the old one in a single step; equal
    // values mean the device repeated itself.
    if (std::exchange(last_upload_[device], percent) == percent) return;
    if (settings_.json) {
      return output_.Progress(
          Stream::kOut, Name(device) + " upload",
          Line({{"event", "upload"}, {"device", Name(device)}, {"percent", percent}}));
    }
    // For people the percentage itself is not written here: the live view takes it from the status
    // given to Tick, and plain output gets one line when the phase changes, not one per
    // percentage.
    Phase(device, upgrade::DevicePhase::kUploading, Chinese() ? kUploadLabel : "upload");
  }

  void UpgradeProgress(std::size_t device, int percent) override {
    std::lock_guard lock(mutex_);
    if (std::exchange(last_upgrade_[device], percent) == percent) return;
    if (settings_.json) {
      return output_.Progress(
          Stream::kOut, Name(device) + " upgrade",
          Line({{"event", "upgrade"}, {"device", Name(device)}, {"percent", percent}}));
    }
    Phase(device, upgrade::DevicePhase::kApplying, Chinese() ? kUpgradeLabel : "upgrade");
  }

  void RunFailed(std::size_t device, const upgrade::RunFailure& failure) override {
    std::lock_guard lock(mutex_);
    if (settings_.json) {
      // With --json a failure is told at once for each attempt, as an event and as a line on
      // standard error. Text output keeps it until the next attempt or the final outcome mentions
      // it.
      ordered_json event = {{"event", "failed"},
                            {"device", Name(device)},
                            {"message", failure.message},
                            {"detail", Detail(failure.detail)}};
      AddCode(event, failure.failure);
      Json(event);
      const std::string detail = DetailSaid(settings_, failure.failure);
      output_.Text(Stream::kErr, Name(device) + ": " +
                                     Printable(StepSaid(settings_, failure.failure)) + "\n" +
                                     (detail.empty() ? "" : "  " + Printable(detail) + "\n"));
      return;
    }
    last_failure_[device] = failure.failure;  // told with the outcome, after the last attempt
  }

  bool AskRestart(std::size_t device, bool reboot) override {
    std::lock_guard lock(mutex_);
    if (settings_.json) Json({{"event", "ask-restart"}, {"device", Name(device)}});
    return reboot;  // many devices: nobody is asked
  }

  void RestartDone(std::size_t device, bool confirmed) override {
    std::lock_guard lock(mutex_);
    // There is no return after the event, so with --json the line for people still goes to
    // standard error.
    if (settings_.json) {
      Json({{"event", "restart"}, {"device", Name(device)}, {"confirmed", confirmed}});
    }
    if (Chinese()) {
      Note(Name(device) + " " +
           Said(settings_, confirmed ? upgrade::kRestartConfirmed : upgrade::kRestartNotConfirmed));
    } else {
      Note(Name(device) + (confirmed ? " restarted" : " did not confirm the restart"));
    }
  }

  void Returned(std::size_t device, double seconds) override {
    std::lock_guard lock(mutex_);
    if (settings_.json) {
      return Json({{"event", "returned"},
                   {"device", Name(device)},
                   {"seconds", std::round(seconds * 10) / 10}});
    }
    Note(Chinese() ? Name(device) + " 重启后已恢复（" + upgrade::FixedText(seconds, 1) + " 秒）"
                   : Name(device) + " back after its restart (" + Seconds(seconds) + ")");
  }

  void RunEnded(std::size_t device) override {
    std::lock_guard lock(mutex_);
    if (settings_.json) Json({{"event", "ended"}, {"device", Name(device)}});
  }

  void DeviceFinished(std::size_t device, const upgrade::DeviceRecord& record) override {
    std::lock_guard lock(mutex_);
    const std::string outcome(upgrade::OutcomeName(record.outcome));
    // Counts the outcomes for the live totals and the canary's question. A device that was not
    // started counts nowhere; whatever else is neither upgraded nor skipped counts as failed. This
    // comes before the return for --json, since the canary event there also reports upgraded_.
    if (record.outcome == upgrade::DeviceOutcome::kUpgraded) {
      ++upgraded_;
    } else if (record.outcome == upgrade::DeviceOutcome::kSkipped) {
      ++skipped_;
    } else if (record.outcome != upgrade::DeviceOutcome::kNotStarted) {
      ++failed_;
    }
    if (settings_.json) {
      return Json({{"event", "result"},
                   {"device", Name(device)},
                   {"outcome", outcome},
                   {"attempts", record.attempts}});
    }
    if (record.outcome == upgrade::DeviceOutcome::kNotStarted) return;  // in the summary
    if (record.outcome == upgrade::DeviceOutcome::kSkipped) {
      if (awaiting_[device])
        return Note(Name(device) + " skipped (" + std::string(job::kAwaitingRestart) + ")");
      return Note(Name(device) + " " + std::string(kSkippedText));
    }
    std::string line = Name(device) + " " + upgrade::OutcomeIn(settings_.language, record.outcome);
    // The number of attempts is worth a mention only from the second on.
    if (record.attempts > 1) {
      line += Chinese() ? "（尝试 " + std::to_string(record.attempts) + " 次）"
                        : " after " + std::to_string(record.attempts) + " attempts";
    }
    // A typed failure can be told in the user's language, so it goes first; the record's plain
    // detail is used only when there is no such failure.
    if (record.failure) {
      line += (Chinese() ? "：" : ": ") + Printable(StepSaid(settings_, *record.failure));
      const std::string detail = DetailSaid(settings_, *record.failure);
      if (!detail.empty()) line += "\n  " + Printable(detail);
    } else if (!record.detail.empty()) {
      line += "\n  " + Printable(record.detail);
    }
    Note(line);
  }

  void ImageFailed(const upgrade::Failure& failure) override {
    std::lock_guard lock(mutex_);
    // Remembered for Finished: a dry run whose image could not be read must not close with how
    // many devices it would upgrade.
    image_failed_ = true;
    if (settings_.json) {
      // The detail is in English whatever the language setting, so scripts see the same text
      // everywhere; the lines on standard error below follow the setting.
      ordered_json event = {{"event", "image"},
                            {"path", settings_.image},
                            {"error", upgrade::kOpenFileFailed},
                            {"detail", upgrade::DetailOf(upgrade::Language::kEnglish, failure)}};
      AddCode(event, failure);
      Json(event);
    }
    output_.Text(Stream::kErr, StepSaid(settings_, failure) + "\n" +
                                   Printable(DetailSaid(settings_, failure)) + "\n");
  }

  void Started(const job::JobStart& start) override {
    std::lock_guard lock(mutex_);
    const upgrade::ImageInfo& image = start.image;
    const std::size_t devices = start.devices;
    const std::size_t skipped = start.skipped;
    const int parallel = settings_.parallel;
    const int retries = settings_.retries;
    // Tick needs the size to work out the bytes left; until it is set, the estimate starts from an
    // image of 0 bytes.
    image_size_ = image.size;
    for (const std::size_t device : start.awaiting_restart)
      if (device < awaiting_.size()) awaiting_[device] = true;
    if (settings_.restart_only) {
      // A restart run prints this line and none about an image. The limit named is the smaller of
      // the two numbers: 3 devices with --parallel 10 give "at most 3 at once".
      return Note(upgrade::Counted(devices, "device") + " to restart, at most " +
                  std::to_string(std::min(devices, static_cast<std::size_t>(parallel))) +
                  " at once");
    }
    const std::string sha256 = net::ToHex(image.sha256);
    const std::string named =
        "image " + Printable(settings_.image) + ":" +
        (start.size_known ? " " + std::to_string(image.size) + " bytes," : std::string());
    // At a narrow terminal the digest goes whole on a line of its own, never split by the wrap.
    const bool own_line =
        live_ && DisplayColumns(named) + 1 + DisplayColumns(sha256) + 8 >= Columns(settings_);
    // The digest is 64 hex digits, and the 8 in the sum above is the width of "SHA-256 ", so the
    // line needs 73 columns besides the name. At 120 columns a name part of 46 still shares the
    // line, and one of 47 moves the digest down. Output that is not live stays on one line.
    Note(named + (own_line ? "\n  " : " ") + "SHA-256 " + sha256);
    if (settings_.json) {
      Json({{"event", "image"},
            {"path", settings_.image},
            {"size", start.size_known ? ordered_json(image.size) : ordered_json()},
            {"sha256", sha256}});
    }
    std::string line = upgrade::Counted(devices, "device");
    if (skipped > 0) line += " (" + std::to_string(skipped) + " skipped)";
    // When every device is skipped there is nothing to run and no limit to name. Otherwise the
    // limit is taken from those left: 10 devices with 3 skipped and --parallel 8 give "at most 7
    // at once".
    if (skipped < devices) {
      line += ", at most " +
              std::to_string(std::min(devices - skipped, static_cast<std::size_t>(parallel))) +
              " at once" + (retries > 0 ? ", retries " + std::to_string(retries) : "");
    }
    Note(line);
    // A share of the devices is of those left to upgrade, which skipping makes fewer.
    const std::optional<upgrade::HaltAt>& halt_at = settings_.halt_at;
    // Needed only for a percentage, as a plain number of failures does not depend on how many
    // devices there are. With 20 devices and 8 skipped, the share is taken of 12. When none or all
    // are skipped there is nothing to explain.
    if (halt_at && halt_at->percent && skipped > 0 && skipped < devices) {
      const int left = static_cast<int>(devices - skipped);
      Note("--halt-at " + upgrade::HaltAtText(*halt_at) + " is of the " +
           upgrade::Counted(static_cast<std::size_t>(left), "device") + " to upgrade, not of all " +
           std::to_string(devices) + ": the batch halts at " +
           std::to_string(upgrade::HaltLimit(*halt_at, left)) + " failed");
    }
  }

  void Interrupted() override {
    std::lock_guard lock(mutex_);
    Note(
        "interrupted: no further device starts, uploads stop, devices already applying the "
        "image are followed to their end (interrupt again to leave at once)");
  }

  void Tick(const std::vector<upgrade::DeviceStatus>& status) override {
    std::lock_guard lock(mutex_);
    // The question stays whole on its line: no frame is drawn over it while it waits.
    if (!live_ || asking_) return;
    // Measured on the steady clock, so setting the system time during the batch does not disturb
    // the elapsed time.
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    // The counts are given by position, so the order upgraded, failed, skipped, state has to match
    // the members of LiveCounts. A swap of two numbers would compile and show the wrong totals.
    output_.Frame(LiveLines(status, devices_, image_size_, {upgraded_, failed_, skipped_, state_},
                            elapsed, Columns(settings_)));
  }

  void Planned(std::size_t device, const job::Verdict& verdict) override {
    std::lock_guard lock(mutex_);
    if (settings_.json) {
      ordered_json plan = {{"event", "plan"},
                           {"device", Name(device)},
                           {"action", verdict.skip ? "skip" : "upgrade"},
                           {"reason", verdict.reason}};
      // The "state" key is there only when the verdict rests on a judged state; scripts have to
      // expect it to be missing.
      if (verdict.judged) plan["state"] = history::StateName(verdict.state);
      return Json(plan);
    }
    Note(Name(device) + (verdict.skip ? " would be skipped: " : " would be upgraded: ") +
         verdict.reason);
  }

  void HistoryWarning(const std::string& line) override {
    output_.Text(Stream::kErr, "remote-upgrade-cli: " + Printable(line) + "\n");
  }

  void Waiting(std::chrono::system_clock::time_point until) override {
    std::lock_guard lock(mutex_);
    const std::string when = upgrade::LocalIsoTime(until);
    // In the ISO text, characters 0 to 9 are the date and the time starts at 11: five characters
    // give hours and minutes for the short live line, eight add the seconds for the note below.
    // DeviceStarted clears this state again.
    state_ = "waiting until " + when.substr(11, 5);
    if (settings_.json) return Json({{"event", "waiting"}, {"until", when}});
    Note("outside the maintenance window: no device starts before " + when.substr(0, 10) + " " +
         when.substr(11, 8));
  }

  // The canary's results are on screen already, a line per device.
  bool ContinueAfterCanary(std::size_t remaining) override {
    std::unique_lock lock(mutex_);
    if (settings_.json) Json({{"event", "canary"}, {"upgraded", upgraded_}});
    // With --yes, or with no way to ask, the rollout goes on; the JSON event above is sent in
    // either case.
    if (settings_.yes || !settings_.ask) return true;
    // Set while the lock is still held, so a Tick that gets the mutex after the unlock already
    // sees it and draws no frame over the question.
    asking_ = true;
    if (live_) output_.EndFrame();
    const std::string question = CanaryQuestion(static_cast<std::size_t>(upgraded_), remaining);
    lock.unlock();
    // Whatever the view has written is on the screen before the question, never after it.
    output_.Flush();
    const TerminalAnswer answer = settings_.ask(question);
    // Taken again before asking_ changes, since Tick reads that flag under the same mutex.
    lock.lock();
    asking_ = false;
    switch (answer.kind) {
      case TerminalAnswer::Kind::kNoTerminal:
        return true;  // nobody to ask: scripts and Ansible go on, as documented
      case TerminalAnswer::Kind::kInterrupted:
        return false;  // the interrupt stops the batch; the watcher says so
      case TerminalAnswer::Kind::kAnswered:
        break;
    }
    std::string_view typed = answer.line;
    // Drops the carriage return that a line ended by "\r\n" leaves behind; with it, "y\r" would
    // count as a no. An empty answer is a no too, as the capital N in the question promises.
    if (!typed.empty() && typed.back() == '\r') typed.remove_suffix(1);
    return typed == "y" || typed == "Y" || typed == "yes";
  }

  void Halted(const upgrade::Halt& halt) override {
    std::lock_guard lock(mutex_);
    // While halted_ holds text, DeviceStarted leaves state_ alone, so the totals go on saying
    // "halted" even if a device in work starts another attempt.
    halted_ = upgrade::HaltReason(halt);
    state_ = "halted";
    if (settings_.json) return Json({{"event", "halted"}, {"reason", halted_}});
    Note(upgrade::HaltIn(upgrade::Language::kEnglish, halt) +
         ": no further device starts; the devices in work finish");
  }

  void Finished(const upgrade::FleetReport& report, bool report_written) override {
    std::lock_guard lock(mutex_);
    const std::string& report_name = settings_.report;
    // The live frame is closed before the closing lines, which are then written as ordinary text
    // below it.
    if (live_) output_.EndFrame();
    const upgrade::FleetCounts counts = report.Counts();
    if (settings_.json) {
      // The keys "halted" and "awaiting-restart" are added only when they apply, so a script must
      // take a missing key as "no" or 0. The lines for people that follow are written with --json
      // as well.
      ordered_json summary = SummaryJson(counts);
      if (report.halt) summary["halted"] = report.Halted();
      const auto awaiting = std::count(awaiting_.begin(), awaiting_.end(), true);
      if (awaiting > 0) summary["awaiting-restart"] = awaiting;
      Json(summary);
    }
    for (const std::string& line : FailureLines(report, !report_name.empty(), settings_.language))
      Note(line);
    if (!report_written) {
      Note("remote-upgrade-cli: the report could not be written to " + Printable(report_name));
    }
    // In a dry run no device starts, so the not-started count is the number that would be
    // upgraded. If the image failed, this is passed over and the ordinary closing lines follow.
    if (settings_.dry_run && !image_failed_) {
      for (const std::string& line : GuardLines(report)) Note(line);
      return Note("would upgrade " + std::to_string(counts.not_started) + ", skip " +
                  std::to_string(counts.skipped) + " (nothing was contacted or recorded)");
    }
    if (counts.not_restarted > 0) {
      Note("not restarted: " + upgrade::Counted(counts.not_restarted, "device") +
           " (the new software runs after a restart)");
    }
    if (const std::string awaiting = AwaitingNames(); !awaiting.empty()) {
      Note("awaiting restart: " + awaiting +
           " (skipped: they have this image and run it after a restart): " +
           std::string(kRestartThem));
    }
    // A halt takes precedence over an interrupt, so devices that did not start are explained once.
    // The halt is told even when no device was left to start; the interrupt's line appears only
    // when there are some.
    if (report.halt) {
      Note(upgrade::HaltIn(upgrade::Language::kEnglish, *report.halt) +
           (counts.not_started > 0
                ? ": " + upgrade::Counted(counts.not_started, "device") + " not started"
                : std::string()));
    } else if (report.interrupted && counts.not_started > 0) {
      Note("not started: " + Names(report, upgrade::DeviceOutcome::kNotStarted));
    }
    if (counts.unknown > 0) {
      Note("unknown: " + Names(report, upgrade::DeviceOutcome::kUnknown) +
           " (they were applying the image when the tool left: whether they run it now is not "
           "known)");
    }
    if (report_written && !report_name.empty() && (report.interrupted || report.halt)) {
      Note("report: " + Printable(report_name));
    }
    // What is left is picked up in two ways: a restart run points to the history's list of devices
    // not restarted, an upgrade to the same command with --skip-upgraded.
    if (settings_.restart_only && (report.interrupted || report.halt)) {
      Note("what is left (not restarted): " + std::string(kRestartThem));
    } else if (report.interrupted || report.halt) {
      Note(
          "what is left (failed, not started, unknown): the same command again with "
          "--skip-upgraded does exactly that");
    }
    Note(SummaryLine(counts, settings_.language));
  }

 private:
  std::string Name(std::size_t device) const { return devices_[device].Name(); }

  // "127.0.0.5:6258, 127.0.0.6:6258 and 12 more": the skipped devices awaiting their restart.
  std::string AwaitingNames() const {
    constexpr std::size_t kNamed = 5;
    std::string names;
    std::size_t count = 0;
    for (std::size_t i = 0; i < awaiting_.size(); ++i) {
      // The || stops at a device that is not awaiting, so only awaiting ones are counted. Counting
      // goes on past the five names: with 17 awaiting, five are named and "and 12 more" follows.
      if (!awaiting_[i] || ++count > kNamed) continue;
      if (!names.empty()) names += ", ";
      names += Name(i);
    }
    if (count > kNamed) names += " and " + std::to_string(count - kNamed) + " more";
    return names;
  }

  // What a run would do beyond each device's verdict: its guards, as they would apply now.
  std::vector<std::string> GuardLines(const upgrade::FleetReport& report) const {
    std::vector<std::string> lines;
    std::size_t to_upgrade = 0;
    std::string canary;
    for (std::size_t i = 0; i < report.records.size(); ++i) {
      if (report.records[i].outcome == upgrade::DeviceOutcome::kSkipped) continue;
      // to_upgrade counts every device that is not skipped, also those beyond the canary, as the
      // halt line needs the full number. With four devices, the first one skipped and a canary of
      // 2, the second and third are named and to_upgrade ends at 3.
      if (static_cast<int>(to_upgrade++) >= settings_.canary) continue;
      canary += (canary.empty() ? "" : ", ") + report.devices[i].Name();
    }
    if (settings_.canary > 0 && !canary.empty()) {
      // The wording follows the devices really in the canary, not the option: --canary 5 with one
      // device to upgrade says "it was".
      lines.push_back("canary: " + canary + " first; the others start only when " +
                      (std::min<std::size_t>(to_upgrade, settings_.canary) == 1
                           ? std::string("it was")
                           : std::string("all were")) +
                      " upgraded" + (settings_.yes ? "" : " and the question answered yes"));
    }
    if (settings_.halt_at) {
      // The limit is worked out from the devices left to upgrade, the same base that Started names
      // when some are skipped.
      const int limit = upgrade::HaltLimit(*settings_.halt_at, static_cast<int>(to_upgrade));
      lines.push_back("halt: no device starts once " + std::to_string(limit) + " of " +
                      std::to_string(to_upgrade) + " failed (--halt-at " +
                      upgrade::HaltAtText(*settings_.halt_at) + ")");
    }
    if (settings_.window) {
      // The time is read once, so the check of the window and the search for its next opening
      // judge the same moment.
      const auto now = std::chrono::system_clock::now();
      const std::string window = "window " + upgrade::WindowText(*settings_.window);
      if (upgrade::Inside(*settings_.window, now)) {
        lines.push_back(window + ": open now, devices would start at once");
      } else {
        const std::string opens =
            upgrade::LocalIsoTime(upgrade::NextOpening(*settings_.window, now));
        lines.push_back(window + ": closed now, devices would start at " + opens.substr(0, 10) +
                        " " + opens.substr(11, 8));
      }
    }
    return lines;
  }

  // "127.0.0.5:6258, 127.0.0.6:6258 and 12 more": the devices with this outcome, on one line.
  static std::string Names(const upgrade::FleetReport& report, upgrade::DeviceOutcome outcome) {
    constexpr std::size_t kNamed = 5;
    std::string names;
    std::size_t count = 0;
    for (std::size_t i = 0; i < report.records.size(); ++i) {
      if (report.records[i].outcome != outcome) continue;
      // Counts on after the fifth name so that the rest can be given as a number. Relies on
      // report.devices and report.records having the same order, since one index serves both.
      if (++count > kNamed) continue;
      if (!names.empty()) names += ", ";
      names += report.devices[i].Name();
    }
    if (count > kNamed) names += " and " + std::to_string(count - kNamed) + " more";
    return names;
  }

  void Json(const ordered_json& object) { output_.Text(Stream::kOut, Line(object)); }

  // A line that stays: above the live view, which is drawn again below it.
  void Note(const std::string& line) { output_.Text(Stream::kErr, line + "\n"); }

  bool Chinese() const { return settings_.language == upgrade::Language::kChinese; }

  void Phase(std::size_t device, upgrade::DevicePhase phase, std::string_view name) {
    if (last_phase_[device] == phase) return;
    // The phase is recorded in the live view too, though only plain output writes a line for it.
    last_phase_[device] = phase;
    if (!live_) Note(Name(device) + " " + std::string(name));
  }

  Output& output_;
  const ViewSettings settings_;
  const std::vector<upgrade::FleetDevice> devices_;  // a copy: the plan goes to the job
  const bool live_;
  std::mutex mutex_;
  std::vector<upgrade::DevicePhase> last_phase_;
  std::vector<int> last_upload_;
  std::vector<int> last_upgrade_;
  // Filled by RunFailed in text output and read when the next attempt starts; a device that has
  // not failed holds a default value.
  std::vector<upgrade::Failure> last_failure_;
  const Clock::time_point started_;
  std::int64_t image_size_ = 0;
  int upgraded_ = 0;
  int failed_ = 0;  // interrupted ones included
  int skipped_ = 0;
  std::vector<bool> awaiting_;  // skipped, awaiting their restart
  bool image_failed_ = false;
  bool asking_ = false;  // the canary's question waits for its answer
  std::string halted_;
  std::string state_;  // for the live view's totals: waiting, halted
};

}  // namespace

// Builds the frame in one pass over the status, which sorts the devices into waiting, done and in
// work and adds up rate and bytes left. It returns at most ten lines: eight devices, one that
// counts the rest and the totals. status and devices must have the same order, as one index serves
// both.
std::vector<std::string> LiveLines(const std::vector<upgrade::DeviceStatus>& status,
                                   const std::vector<upgrade::FleetDevice>& devices,
                                   std::int64_t image_size, const LiveCounts& counts,
                                   double elapsed_s, int columns) {
  std::vector<std::size_t> busy;
  int waiting = 0;
  double rate = 0;
  double bytes_left = 0;
  for (std::size_t i = 0; i < status.size(); ++i) {
    switch (status[i].phase) {
      case upgrade::DevicePhase::kWaiting:
        ++waiting;
        // A waiting device still needs the whole image.
        bytes_left += static_cast<double>(image_size);
        break;
      case upgrade::DevicePhase::kDone:
        break;
      default:
        busy.push_back(i);
        rate += status[i].upload_bytes_per_s;
        // Relies on the order of the enum: phases up to kUploading still have bytes to send, later
        // ones none. With an image of 100 MB, one device waiting and one at 40 percent, 160 MB are
        // left, which at a total of 8 MB a second takes 20 seconds.
        if (status[i].phase <= upgrade::DevicePhase::kUploading) {
          bytes_left += static_cast<double>(image_size) * (100 - status[i].upload_percent) / 100;
        }
    }
  }
  // Busiest first: the fastest uploads, then the devices applying, then the rest.
  std::stable_sort(busy.begin(), busy.end(), [&](std::size_t a, std::size_t b) {
    // Only the upload rate is compared. The stable sort leaves devices of equal rate, such as
    // those at 0, in the order of the list, so their rows do not change places from frame to
    // frame.
    return status[a].upload_bytes_per_s > status[b].upload_bytes_per_s;
  });
  std::vector<std::string> lines;
  for (std::size_t k = 0; k < busy.size() && k < kViewRows; ++k) {
    const upgrade::DeviceStatus& device = status[busy[k]];
    std::ostringstream line;
    // While applying, the device's own upgrade percentage is shown; in the other phases it is the
    // upload's.
    const int percent = device.phase == upgrade::DevicePhase::kApplying ? device.upgrade_percent
                                                                        : device.upload_percent;
    // 21 columns hold the longest IPv4 address with its port: 15 characters, a colon and 5 digits.
    // A longer name is not cut here but pushes the rest of its row to the right.
    line << "  " << std::left << std::setw(21) << devices[busy[k]].Name() << ' ' << std::setw(10)
         << upgrade::PhaseName(device.phase) << std::right << std::setw(4) << percent << '%';
    if (device.phase == upgrade::DevicePhase::kUploading) {
      line << "  " << upgrade::RateText(device.upload_bytes_per_s);
    }
    lines.push_back(line.str());
  }
  if (busy.size() > kViewRows) {
    // With 12 devices in work, 8 have rows and this line says "... and 4 more in work".
    lines.push_back("  ... and " + std::to_string(busy.size() - kViewRows) + " more in work");
  }
  // The last column stays empty: a line that fills it wraps on some terminals.
  const int width = std::max(columns - 1, 1);
  for (std::string& line : lines) line = FitColumns(line, width);
  // Added after the loop that cuts the rows, because TotalsLine makes itself fit by dropping whole
  // fields. With a rate of 0 no time left can be worked out, so none is passed and "--:--" is
  // shown.
  lines.push_back(TotalsLine(counts, static_cast<int>(busy.size()), waiting, rate,
                             rate > 0 ? std::optional<double>(bytes_left / rate) : std::nullopt,
                             elapsed_s, width));
  return lines;
}

std::string TotalsLine(const LiveCounts& counts, int in_work, int waiting, double bytes_per_s,
                       std::optional<double> seconds_left, double elapsed_s, int width) {
  // Each field in its long and its short form, in the order shown; `keep` says which go last
  // when even the short forms do not fit (the highest stays longest).
  struct Field {
    std::string long_form;
    std::string short_form;
    int keep;
    bool separated;  // begins a group: " | " before it rather than ", "
  };
  const std::string left = seconds_left ? upgrade::ClockText(*seconds_left) : "--:--";
  std::vector<Field> fields;
  if (!counts.state.empty()) fields.push_back({counts.state, counts.state, 9, false});
  // A state such as "halted" stands as a group of its own, so the counts are set off by " | " only
  // when there is one.
  fields.push_back({"upgraded " + std::to_string(counts.upgraded),
                    "up " + std::to_string(counts.upgraded), 8, !counts.state.empty()});
  fields.push_back({"failed " + std::to_string(counts.failed),
                    "fail " + std::to_string(counts.failed), 7, false});
  if (counts.skipped > 0) {
    fields.push_back({"skipped " + std::to_string(counts.skipped),
                      "skip " + std::to_string(counts.skipped), 2, false});
  }
  fields.push_back(
      {"in work " + std::to_string(in_work), "work " + std::to_string(in_work), 5, false});
  fields.push_back(
      {"waiting " + std::to_string(waiting), "wait " + std::to_string(waiting), 4, false});
  // Rate and time left read the same in both forms, so the short line saves room only in the other
  // fields.
  fields.push_back({upgrade::RateText(bytes_per_s), upgrade::RateText(bytes_per_s), 3, true});
  fields.push_back(
      {upgrade::ClockText(elapsed_s) + " elapsed", upgrade::ClockText(elapsed_s), 1, true});
  fields.push_back({left + " left", left + " left", 6, false});
  // Joins the fields whose keep value is at least dropped_below; 0 keeps them all, since the
  // values start at 1.
  const auto join = [&](bool short_forms, int dropped_below) {
    std::string line;
    bool group = false;
    for (const Field& field : fields) {
      if (field.keep < dropped_below) {
        // A dropped field that began a group hands its " | " on to the next field kept. With rate
        // and elapsed time both gone, the time left is still set off from the counts by " | ".
        group = group || field.separated;
        continue;
      }
      if (!line.empty()) line += field.separated || group ? " | " : ", ";
      group = false;
      line += short_forms ? field.short_form : field.long_form;
    }
    return line;
  };
  // The long words, then the short ones, then without the least missed fields: never a number
  // cut in half.
  for (const bool short_forms : {false, true}) {
    const std::string line = join(short_forms, 0);
    if (DisplayColumns(line) <= width) return line;
  }
  // Drops one more field at each step, in the order of keep: first the elapsed time, then skipped,
  // the rate, waiting and in work. The first line that fits is returned, so no more is lost than
  // the width demands.
  for (int drop = 1; drop <= 9; ++drop) {
    const std::string line = join(true, drop + 1);
    if (DisplayColumns(line) <= width) return line;
  }
  return FitColumns(join(true, 9), width);
}

std::unique_ptr<BatchView> MakeSingleView(Output& output, const ViewSettings& settings) {
  return std::make_unique<SingleView>(output, settings);
}

std::unique_ptr<BatchView> MakeFleetView(Output& output, const ViewSettings& settings,
                                         const std::vector<upgrade::FleetDevice>& devices) {
  // The view copies the settings and the devices, so the caller may move its list on to the job
  // afterwards; only the Output has to live as long as the view.
  return std::make_unique<FleetView>(output, settings, devices);
}

}  // namespace cli
