#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "cli/console.h"

namespace cli {
namespace {

std::atomic<int> g_interrupts{0};

extern "C" void CountInterrupt(int) { g_interrupts.fetch_add(1); }

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return {argv + 1, argv + argc};
}

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

int TerminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

upgrade::Language UserLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    return std::string_view(value).substr(0, 2) == "zh" ? upgrade::Language::kChinese
                                                        : upgrade::Language::kEnglish;
  }
  return upgrade::Language::kEnglish;
}

// A terminal gives the bytes of the locale's encoding, UTF-8 on every system we build for.
std::optional<std::string> ReadConsoleLine() { return std::nullopt; }

namespace {

// How often a question at the terminal looks at the interrupts.
constexpr int kAskPollMs = 50;

class TerminalFile {
 public:
  TerminalFile() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~TerminalFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TerminalFile(const TerminalFile&) = delete;
  TerminalFile& operator=(const TerminalFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

TerminalAnswer AskAtTerminal(std::string_view question, const std::function<bool()>& interrupted) {
  const TerminalFile terminal;
  if (terminal.fd() < 0) return {TerminalAnswer::Kind::kNoTerminal, {}};
  WriteAll(terminal.fd(), question);
  std::string line;
  for (;;) {
    if (interrupted()) {
      WriteAll(terminal.fd(), "\n");  // the answer's line ends, for whatever comes next
      return {TerminalAnswer::Kind::kInterrupted, {}};
    }
    pollfd ready{terminal.fd(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, kAskPollMs);
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    char bytes[256];
    const ssize_t got = polled < 0 ? -1 : ::read(terminal.fd(), bytes, sizeof bytes);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The terminal gone or its input ended: no answer, which is no.
    if (got <= 0) return {TerminalAnswer::Kind::kAnswered, line};
    for (const char c : std::string_view(bytes, static_cast<std::size_t>(got))) {
      if (c == '\n') return {TerminalAnswer::Kind::kAnswered, line};
      line += c;
    }
  }
}

void PrepareConsole() {}

void PrepareStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open() takes the lowest free number, which is this one. Not O_CLOEXEC: it is ours to keep.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) ::close(opened);
  }
  // A write to a closed pipe then fails with EPIPE: the stream goes bad and later output is
  // dropped, and the upgrade ends with its own status.
  std::signal(SIGPIPE, SIG_IGN);
}

void StandardOutputAsBytes() {}

namespace {

// UTF-8 in, the locale's codeset out, as it is written: whole characters are converted at once,
// the bytes of one cut by a write wait for the rest.
class CodesetBuffer : public std::streambuf {
 public:
  CodesetBuffer(std::streambuf& target, iconv_t to_codeset) : target_(target), iconv_(to_codeset) {}
  ~CodesetBuffer() override { ::iconv_close(iconv_); }
  CodesetBuffer(const CodesetBuffer&) = delete;
  CodesetBuffer& operator=(const CodesetBuffer&) = delete;

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    pending_.append(text, static_cast<std::size_t>(count));
    return Convert() ? count : 0;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_.push_back(traits_type::to_char_type(c));
    return Convert() ? c : traits_type::eof();
  }
  int sync() override { return target_.pubsync(); }

 private:
  bool Convert() {
    char* in = pending_.data();
    std::size_t in_left = pending_.size();
    std::string out;
    char piece[256];
    while (in_left > 0) {
      char* out_at = piece;
      std::size_t out_left = sizeof piece;
      const std::size_t done = ::iconv(iconv_, &in, &in_left, &out_at, &out_left);
      out.append(piece, static_cast<std::size_t>(out_at - piece));
      if (done != static_cast<std::size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      if (errno == EINVAL) break;  // a character's first bytes: the rest comes with the next write
      // Not UTF-8, or not in the codeset: one byte stands for it.
      out.push_back('?');
      ++in;
      --in_left;
    }
    pending_.erase(0, pending_.size() - in_left);
    const auto size = static_cast<std::streamsize>(out.size());
    return target_.sputn(out.data(), size) == size;
  }

  std::streambuf& target_;
  iconv_t iconv_;
  std::string pending_;
};

// The streams' own buffers while ours stand in for them.
std::unique_ptr<std::streambuf> g_out_text;
std::unique_ptr<std::streambuf> g_err_text;
std::streambuf* g_out_bytes = nullptr;

}  // namespace

std::unique_ptr<std::streambuf> LocaleTextBuffer(std::streambuf& target, const char* locale_name) {
  const locale_t locale = ::newlocale(LC_CTYPE_MASK, locale_name, static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return nullptr;
  const std::string codeset = ::nl_langinfo_l(CODESET, locale);
  ::freelocale(locale);
  if (codeset == "UTF-8" || codeset == "ANSI_X3.4-1968" || codeset.empty()) return nullptr;
  const iconv_t to_codeset = ::iconv_open((codeset + "//TRANSLIT").c_str(), "UTF-8");
  if (to_codeset == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return std::make_unique<CodesetBuffer>(target, to_codeset);
}

void TextInLocaleCodeset() {
  g_out_bytes = std::cout.rdbuf();
  g_out_text = LocaleTextBuffer(*g_out_bytes, "");
  if (g_out_text) std::cout.rdbuf(g_out_text.get());
  g_err_text = LocaleTextBuffer(*std::cerr.rdbuf(), "");
  if (g_err_text) std::cerr.rdbuf(g_err_text.get());
}

void StandardOutputInUtf8() {
  if (!g_out_text) return;
  std::cout.flush();
  std::cout.rdbuf(g_out_bytes);
}

namespace {

// The terminal's flags before EchoOff, for a signal that ends the program at the prompt.
termios g_saved_mode{};
std::atomic<bool> g_echo_off{false};
struct sigaction g_previous[3]{};
constexpr int kPromptSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// Puts echo back, then lets the signal do what it would have done (end the program).
extern "C" void RestoreEchoAndEnd(int signal) {
  if (g_echo_off.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
  for (int i = 0; i < 3; ++i) {
    if (kPromptSignals[i] == signal) ::sigaction(signal, &g_previous[i], nullptr);
  }
  ::raise(signal);
}

}  // namespace

// TCSANOW, not TCSAFLUSH: what the user typed ahead stays to be read.
EchoOff::EchoOff() {
  termios mode{};
  if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &mode) != 0) return;
  g_saved_mode = mode;
  saved_ = mode.c_lflag;
  struct sigaction action {};
  action.sa_handler = RestoreEchoAndEnd;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; ++i) ::sigaction(kPromptSignals[i], &action, &g_previous[i]);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  g_echo_off = true;
  restore_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
  if (!restore_) g_echo_off = false;
}

EchoOff::~EchoOff() {
  if (!restore_) return;
  if (g_echo_off.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
  for (int i = 0; i < 3; ++i) ::sigaction(kPromptSignals[i], &g_previous[i], nullptr);
}

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = CountInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}

int InterruptCount() { return g_interrupts.load(); }

void LeaveNow(int status) { std::_Exit(status); }

}  // namespace cli
