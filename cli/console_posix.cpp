#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
