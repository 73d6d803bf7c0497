// What the command line needs of the system it runs on, one implementation file per system,
// so that the rest of the program never asks which one it is.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "upgrade/spoken_text.h"

namespace cli {

// The arguments after the program name, as UTF-8 like every other text of the program.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

bool IsTerminal(std::FILE* stream);

// The width of the terminal or console that standard error shows on, now; 0 when unknown.
int TerminalColumns();

// The language of the person at the console: Chinese where the user's locale (POSIX: LC_ALL,
// LC_MESSAGES or LANG, the first set) or Windows' display language is Chinese, else English.
upgrade::Language UserLanguage();

// A line typed at the console that standard input is, as UTF-8 and without its line end;
// nothing when standard input is no console, or on systems whose terminals give UTF-8 bytes
// to the ordinary read anyway.
std::optional<std::string> ReadConsoleLine();

// A question put to the person at the program's terminal, and how it ended.
struct TerminalAnswer {
  enum class Kind { kAnswered, kInterrupted, kNoTerminal };
  Kind kind = Kind::kNoTerminal;
  std::string line;  // what was typed, UTF-8, without its line end
};

// Asks `question` (UTF-8, its own lines) on the terminal the program was started from (POSIX:
// the controlling terminal, /dev/tty; Windows: the console, CONIN$ and CONOUT$), whatever
// standard input and error are: a password piped in or a log on standard error take the
// question nowhere else. `interrupted` is looked at every few tens of milliseconds while it
// waits, so that an interrupt answers at once. kNoTerminal when there is no terminal at all.
TerminalAnswer AskAtTerminal(std::string_view question, const std::function<bool()>& interrupted);

// Makes the console show our UTF-8 messages as they are, until the program ends: then the
// console gets back the code page it had.
void PrepareConsole();

// A buffer that takes our UTF-8 and passes it on to `target` in the codeset of the locale
// `locale_name` ("" for the user's: LC_ALL, LC_CTYPE or LANG), GB18030 under zh_CN.GB18030;
// a character the codeset lacks becomes '?'. Nothing when no conversion is needed: the codeset
// is UTF-8, or plain ASCII (the C locale, where the UTF-8 bytes have always gone out as they
// are), or the system's console takes our text as it is (Windows: PrepareConsole).
std::unique_ptr<std::streambuf> LocaleTextBuffer(std::streambuf& target, const char* locale_name);

// From now on standard output and error, text a person reads, are in the locale's codeset
// (LocaleTextBuffer), until StandardOutputInUtf8.
void TextInLocaleCodeset();
// From now on standard output is UTF-8 whatever the locale: what it carries is read by programs
// (--json, CSV).
void StandardOutputInUtf8();

// Called first of all. Standard input, output and error are open, on the null device where
// they were closed, so that no connection of ours takes their numbers and gets our progress
// text; and output to a reader that has gone away is dropped instead of ending the program in
// the middle of the device's upgrade.
void PrepareStandardStreams();

// From now on standard output takes the bytes written to it as they are. Windows' text mode
// puts a CR before every LF, which doubles the CR of text that has CRLF line ends of its own
// (the history's CSV); elsewhere there is no such mode and nothing to do.
void StandardOutputAsBytes();

// While it lives, what is typed on the terminal of standard input is not shown (for a
// password). Does nothing when standard input is not a terminal.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool restore_ = false;
  unsigned long saved_ = 0;  // the console mode or terminal flags to put back
};

// From now on Ctrl-C (SIGINT), SIGTERM, SIGHUP (a dropped ssh session), and on Windows
// Ctrl-Break and closing the console, no longer end the program; they are counted instead, for
// the program to act on.
void CatchInterrupts();
int InterruptCount();

// Leaves the program at once with `status`, without waiting for its other threads or running
// destructors, but with the console as the program found it.
[[noreturn]] void LeaveNow(int status);

}  // namespace cli
