/*
 * Queues text, progress and live-view frames in one list and writes them to two streams from a
 * single thread, so that adding a piece does not wait for a slow reader. Add puts pieces in under
 * mutex_, Loop takes them out one at a time, and Write, Erase and Draw change the screen under
 * write_mutex_. Without a thread, Add writes the piece itself. The free functions measure, cut and
 * escape UTF-8 text for a terminal.
 */
#include "cli/output.h"

#include "net/utf8_text.h"

#include <chrono>
#include <ostream>
#include <system_error>

namespace cli {
namespace {

constexpr std::string_view kFrameKey = "\x01frame";

// The code point at the start of `text` and its length in bytes; U+FFFD for a stray byte.
std::pair<std::uint32_t, std::size_t> Decode(std::string_view text) {
  // `text` must not be empty. The bytes E4 BD A0 give length 3 and leading bits 4, then 0x13D and
  // 0x4F60; a character cut off by the end of the text counts as one stray byte.
  const auto c = static_cast<unsigned char>(text[0]);
  std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  if ((c & 0xC0) == 0x80 || c >= 0xF8 || length > text.size()) return {0xFFFD, 1};
  std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
    code = (code << 6) | (next & 0x3F);
  }
  return {code, length};
}

int Width(std::uint32_t code) {
  if (code < 0x20 || code == 0x7F) return 0;
  const bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                    (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                    (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                    (code >= 0xFFE0 && code <= 0xFFE6) || (code >= 0x20000 && code <= 0x3FFFD);
  return wide ? 2 : 1;
}

}  // namespace

int DisplayColumns(std::string_view text) {
  int columns = 0;
  while (!text.empty()) {
    const auto [code, length] = Decode(text);
    columns += Width(code);
    text.remove_prefix(length);
  }
  return columns;
}

std::string Printable(std::string_view text) {
  const std::string valid = net::ValidUtf8(text);
  std::string shown;
  shown.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    // C1 controls are U+0080 to U+009F: 0xC2 followed by 0x80 to 0x9F in UTF-8.
    const bool c1 = byte == 0xC2 && i + 1 < valid.size() &&
                    static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(valid[i + 1]) <= 0x9F;
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F || c1) {
      // U+009B is the bytes C2 9B: the second gives the value shown, \x9b, and is stepped over
      // here.
      const unsigned value = c1 ? static_cast<unsigned char>(valid[++i]) : byte;
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", value);
      shown += escaped;
    } else {
      shown += valid[i];
    }
  }
  return shown;
}

std::string FitColumns(std::string_view text, int columns) {
  std::string fitted;
  int used = 0;
  while (!text.empty()) {
    const auto [code, length] = Decode(text);
    used += Width(code);
    // A wide character that would cross the limit is left out whole: two of them in 3 columns
    // leave one, 2 columns wide.
    if (used > columns) break;
    fitted.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return fitted;
}

Output::Output(std::ostream& out, std::ostream& err) : out_(out), err_(err) {
  try {
    // thread_ is declared last, so the mutexes, conditions and queue exist before Loop uses them.
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    // No thread to be had: each piece is written by whoever gives it, as before there was one.
  }
}

Output::~Output() {
  Flush();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Output::Text(Stream stream, std::string text) {
  Add({Kind::kText, stream, {}, std::move(text), {}});
}

void Output::Progress(Stream stream, const std::string& key, std::string text) {
  Add({Kind::kProgress, stream, key, std::move(text), {}});
}

void Output::Frame(std::vector<std::string> lines) {
  Add({Kind::kFrame, Stream::kErr, std::string(kFrameKey), {}, std::move(lines)});
}

void Output::EndFrame() { Add({Kind::kEndFrame, Stream::kErr, {}, {}, {}}); }

void Output::Add(Piece piece) {
  if (!thread_.joinable()) {
    std::lock_guard lock(write_mutex_);
    Write(piece);
    if (!frame_.empty() && drawn_ == 0) Draw();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    const bool replaceable =
        piece.kind == Kind::kFrame || (piece.kind == Kind::kProgress && queue_.size() >= kBehind);
    if (replaceable) {
      // The newer piece takes the older one's place in the queue, so the order of the others stays
      // and the queue does not grow.
      if (const auto waiting = waiting_.find(piece.key); waiting != waiting_.end()) {
        *waiting->second = std::move(piece);
        return;
      }
    }
    queue_.push_back(std::move(piece));
    if (queue_.back().kind != Kind::kText && queue_.back().kind != Kind::kEndFrame) {
      // List iterators stay valid while other pieces come and go, which lets the map point into
      // the queue.
      waiting_[queue_.back().key] = std::prev(queue_.end());
    }
  }
  wake_.notify_one();
}

void Output::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, with nothing left
    Piece piece = std::move(queue_.front());
    // Below kBehind pieces, one progress key can be queued twice and the map points to the later;
    // the entry goes only when its own piece leaves.
    if (const auto waiting = waiting_.find(piece.key);
        waiting != waiting_.end() && waiting->second == queue_.begin()) {
      waiting_.erase(waiting);
    }
    queue_.pop_front();
    // Set before the lock is released, so Flush does not take an empty queue for finished while
    // this piece is still being written.
    writing_ = true;
    const bool last = queue_.empty();
    lock.unlock();
    {
      std::lock_guard write(write_mutex_);
      Write(piece);
      // The live view comes back below the lines written above it once nothing else waits.
      if (last && !frame_.empty() && drawn_ == 0) Draw();
    }
    lock.lock();
    writing_ = false;
    if (queue_.empty()) drained_.notify_all();
  }
}

void Output::Write(const Piece& piece) {
  switch (piece.kind) {
    case Kind::kText:
    case Kind::kProgress: {
      std::ostream& stream = piece.stream == Stream::kOut ? out_ : err_;
      if (piece.stream == Stream::kErr) Erase();
      stream << piece.text << std::flush;
      break;
    }
    case Kind::kFrame:
      Erase();
      frame_ = piece.lines;
      Draw();
      break;
    case Kind::kEndFrame:
      Erase();
      frame_.clear();
      err_ << std::flush;
      break;
  }
}

// Exactly the rows drawn: each line was cut to fit, so each took one.
void Output::Erase() {
  // Moves the cursor up drawn_ rows and to the first column, then clears to the end of the screen.
  if (drawn_ > 0) err_ << "\x1b[" << drawn_ << "A\r\x1b[J";
  drawn_ = 0;
}

void Output::Draw() {
  for (const std::string& line : frame_) err_ << line << "\x1b[K\n";
  err_ << std::flush;
  drawn_ = frame_.size();
}

// With no writer thread the queue stays empty and this returns true at once. give_up is called
// with mutex_ held, so it must not add pieces or flush.
bool Output::Flush(const std::function<bool()>& give_up) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty() && !writing_) return true;
    if (give_up && give_up()) return false;
    drained_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace cli
