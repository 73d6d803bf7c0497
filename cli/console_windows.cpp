#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "cli/console.h"

namespace cli {
namespace {

std::atomic<int> g_interrupts{0};

std::string Narrow(const wchar_t* wide, UINT code_page) {
  const int size = ::WideCharToMultiByte(code_page, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string text(static_cast<std::size_t>(size - 1), '\0');
  ::WideCharToMultiByte(code_page, 0, wide, -1, text.data(), size, nullptr, nullptr);
  return text;
}

}  // namespace

// Windows hands argv over in the ANSI code page, where a file name in another script turns
// into question marks; the wide command line keeps it.
std::vector<std::string> CommandLineArguments(int, char**) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(Narrow(wide[i], CP_UTF8));
  ::LocalFree(wide);
  return args;
}

bool IsTerminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

upgrade::Language UserLanguage() {
  return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_CHINESE ? upgrade::Language::kChinese
                                                                     : upgrade::Language::kEnglish;
}

// The console hands typed text over as UTF-16 whatever its code page; the bytes a plain read
// gives would be in the console's input code page, which is not UTF-8.
std::optional<std::string> ReadConsoleLine() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &mode)) return std::nullopt;
  std::wstring line;
  for (;;) {
    wchar_t buffer[256];
    DWORD read = 0;
    if (!::ReadConsoleW(input, buffer, 256, &read, nullptr) || read == 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    line.append(buffer, read);
    if (line.find(L'\n') != std::wstring::npos) break;
  }
  line.erase(std::min(line.find(L'\n'), line.size()));
  if (!line.empty() && line.back() == L'\r') line.pop_back();
  // A lone surrogate has no UTF-8 form: refused later as text that is not UTF-8.
  const int size =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, line.data(),
                            static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return line.empty() ? std::string() : std::string("\xFF");
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, line.data(), static_cast<int>(line.size()),
                        text.data(), size, nullptr, nullptr);
  return text;
}

namespace {

// How often a question at the console looks at the interrupts.
constexpr DWORD kAskPollMs = 50;

class ConsoleHandle {
 public:
  explicit ConsoleHandle(const wchar_t* name)
      : handle_(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr)) {}
  ~ConsoleHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  ConsoleHandle(const ConsoleHandle&) = delete;
  ConsoleHandle& operator=(const ConsoleHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

void WriteConsoleText(HANDLE output, std::string_view text) {
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  DWORD written = 0;
  ::WriteConsoleW(output, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

}  // namespace

// The console's own input and output, whatever standard input and error were redirected to.
TerminalAnswer AskAtTerminal(std::string_view question, const std::function<bool()>& interrupted) {
  const ConsoleHandle input(L"CONIN$");
  const ConsoleHandle output(L"CONOUT$");
  DWORD mode = 0;
  if (input.get() == INVALID_HANDLE_VALUE || output.get() == INVALID_HANDLE_VALUE ||
      !::GetConsoleMode(input.get(), &mode)) {
    return {TerminalAnswer::Kind::kNoTerminal, {}};
  }
  WriteConsoleText(output.get(), question);
  for (;;) {
    if (interrupted()) {
      WriteConsoleText(output.get(), "\n");
      return {TerminalAnswer::Kind::kInterrupted, {}};
    }
    if (::WaitForSingleObject(input.get(), kAskPollMs) != WAIT_OBJECT_0) continue;
    // Focus, mouse and key-up events wake the wait too: dropped, so that the wait sleeps again.
    INPUT_RECORD record{};
    DWORD count = 0;
    if (!::PeekConsoleInputW(input.get(), &record, 1, &count) || count == 0) continue;
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) {
      ::ReadConsoleInputW(input.get(), &record, 1, &count);
      continue;
    }
    // A key typed: the console reads the line, echoing it; Ctrl+C there ends the read.
    std::wstring line;
    wchar_t buffer[256];
    DWORD read = 0;
    while (::ReadConsoleW(input.get(), buffer, 256, &read, nullptr) && read > 0) {
      line.append(buffer, read);
      if (line.find(L'\n') != std::wstring::npos) break;
    }
    if (interrupted()) continue;
    line.erase(std::min(line.find_first_of(L"\r\n"), line.size()));
    return {TerminalAnswer::Kind::kAnswered, Narrow(line.c_str(), CP_UTF8)};
  }
}

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {

// The console is shared with the shell that started us and with whatever runs in it after us,
// so the code page we set is put back when we end: at a normal exit and on Ctrl+C or Break.
UINT originalOutputCodePage = 0;

void RestoreOutputCodePage() {
  if (originalOutputCodePage != 0) ::SetConsoleOutputCP(originalOutputCodePage);
}

BOOL WINAPI RestoreOnInterrupt(DWORD) {
  RestoreOutputCodePage();
  return FALSE;  // the default handling (ending the process) goes on
}

}  // namespace

// A console left at its OEM code page would garble the Chinese messages. The live views move
// the cursor with VT sequences, which Windows 10 and later consoles follow once asked to.
void PrepareConsole() {
  originalOutputCodePage = ::GetConsoleOutputCP();  // 0 when there is no console
  if (originalOutputCodePage == 0) return;
  std::atexit(RestoreOutputCodePage);
  ::SetConsoleCtrlHandler(RestoreOnInterrupt, TRUE);
  ::SetConsoleOutputCP(CP_UTF8);
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (error != INVALID_HANDLE_VALUE && ::GetConsoleMode(error, &mode)) {
    ::SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

// Windows gives a console program valid (if unusable) standard handles, has no SIGPIPE, and
// numbers sockets apart from the C runtime's descriptors: nothing to do.
void PrepareStandardStreams() {}

// The console takes UTF-16 from us (WriteConsoleW) or UTF-8 in its code page 65001: no codeset
// of the locale's stands between.
std::unique_ptr<std::streambuf> LocaleTextBuffer(std::streambuf&, const char*) { return nullptr; }
void TextInLocaleCodeset() {}
void StandardOutputInUtf8() {}

void StandardOutputAsBytes() {
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

namespace {

std::atomic<DWORD> g_saved_input_mode{0};
std::atomic<bool> g_echo_off{false};

// Ctrl+C, Break or closing the console at the password prompt: echo back on for the shell
// that gets the console next, then the default handling (ending the process) goes on.
BOOL WINAPI RestoreEchoOnInterrupt(DWORD) {
  if (g_echo_off.exchange(false)) {
    ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), g_saved_input_mode.load());
  }
  return FALSE;
}

}  // namespace

EchoOff::EchoOff() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &mode)) return;
  saved_ = mode;
  g_saved_input_mode = mode;
  g_echo_off = true;
  ::SetConsoleCtrlHandler(RestoreEchoOnInterrupt, TRUE);
  restore_ = ::SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
  if (!restore_) {
    g_echo_off = false;
    ::SetConsoleCtrlHandler(RestoreEchoOnInterrupt, FALSE);
  }
}

EchoOff::~EchoOff() {
  if (!restore_) return;
  if (g_echo_off.exchange(false)) {
    ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), static_cast<DWORD>(saved_));
  }
  ::SetConsoleCtrlHandler(RestoreEchoOnInterrupt, FALSE);
}

void CatchInterrupts() {
  // The console runs this handler on a thread of its own.
  ::SetConsoleCtrlHandler(
      [](DWORD event) -> BOOL {
        switch (event) {
          case CTRL_C_EVENT:
          case CTRL_BREAK_EVENT:
            g_interrupts.fetch_add(1);
            return TRUE;
          case CTRL_CLOSE_EVENT:
            // The console is going: as a second interrupt, the program leaves at once with
            // its report. Windows ends the process as soon as this returns (or after about
            // five seconds), so it waits here for the program to leave first.
            g_interrupts.fetch_add(2);
            ::Sleep(4500);
            return TRUE;
          default:
            return FALSE;
        }
      },
      TRUE);
  // SIGTERM does not come from a Windows console, but a POSIX-minded parent may raise it.
  std::signal(SIGTERM, [](int) { g_interrupts.fetch_add(1); });
}

int InterruptCount() { return g_interrupts.load(); }

// std::_Exit runs no atexit handler: the console's code page is put back here instead.
void LeaveNow(int status) {
  RestoreOutputCodePage();
  std::_Exit(status);
}

}  // namespace cli
