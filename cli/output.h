// Everything the command line prints goes through one writer thread. A reader that stops
// reading (`--json | sleep 30`, a terminal held with Ctrl-S) then holds up only that thread:
// no device's upload waits for our output, and interrupts are still acted on at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cli {

// Columns that `text` (UTF-8) takes on a terminal: East Asian wide characters take two.
int DisplayColumns(std::string_view text);
// `text` cut to at most `columns` columns, never inside a character.
std::string FitColumns(std::string_view text, int columns);

// `text` as a line a terminal shows as it is: valid UTF-8, and every control character but the
// line end written out as \xNN, so that a file name or a device's text can never move the
// cursor, retitle the window or clear the screen.
std::string Printable(std::string_view text);

class Output {
 public:
  enum class Stream { kOut, kErr };

  // Once this many pieces wait to be written, progress that has a newer value replaces the
  // older one instead of queueing behind it: output stays bounded whatever the reader does.
  static constexpr std::size_t kBehind = 64;

  Output(std::ostream& out, std::ostream& err);
  // Writes what is still queued, then stops the writer.
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Text that must arrive (lines end with their own '\n').
  void Text(Stream stream, std::string text);
  // Progress under `key`: arrives like Text while the writer keeps up; behind, a newer piece
  // with the same key takes the place of the one still waiting.
  void Progress(Stream stream, const std::string& key, std::string text);
  // The live view on standard error: lines kept below everything else written there, erased
  // before it and drawn again after it. A newer frame replaces one still waiting.
  void Frame(std::vector<std::string> lines);
  // Erases the live view for good.
  void EndFrame();

  // Waits until everything queued so far has been written; false when `give_up` (polled
  // every few milliseconds) said to stop waiting first.
  bool Flush(const std::function<bool()>& give_up = {});

  // Whether the writer runs on a thread of its own; without one, every call writes at once.
  bool Threaded() const { return thread_.joinable(); }

 private:
  enum class Kind { kText, kProgress, kFrame, kEndFrame };
  struct Piece {
    Kind kind;
    Stream stream;
    std::string key;
    std::string text;
    std::vector<std::string> lines;
  };

  void Add(Piece piece);
  void Loop();
  void Write(const Piece& piece);
  void Erase();
  void Draw();

  std::ostream& out_;
  std::ostream& err_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::list<Piece> queue_;
  std::map<std::string, std::list<Piece>::iterator> waiting_;  // progress and frame, by key
  bool writing_ = false;
  bool stopping_ = false;

  // The writer's own: what the live view shows now.
  std::mutex write_mutex_;
  std::vector<std::string> frame_;
  std::size_t drawn_ = 0;  // rows of the frame on the screen

  std::thread thread_;
};

}  // namespace cli
