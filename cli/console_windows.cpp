#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <io.h>
#include <shellapi.h>

#include <cstdlib>

#include "cli/console.h"

namespace cli {
namespace {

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

// A console left at its OEM code page would garble the Chinese messages.
void PrepareConsole() {
  originalOutputCodePage = ::GetConsoleOutputCP();  // 0 when there is no console
  if (originalOutputCodePage == 0) return;
  std::atexit(RestoreOutputCodePage);
  ::SetConsoleCtrlHandler(RestoreOnInterrupt, TRUE);
  ::SetConsoleOutputCP(CP_UTF8);
}

}  // namespace cli
