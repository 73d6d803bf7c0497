#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/utf8_text.h"
#include "net/who_runs.h"

namespace net {
namespace {

// UTF-16 from the system as UTF-8, by the same conversion every path takes.
std::string Utf8(const wchar_t* text, DWORD length) {
  return PathToUtf8(std::filesystem::path(std::wstring(text, length)));
}

}  // namespace

Runner WhoRuns() {
  Runner runner;
  // The name the network knows it by, as people read it on the computer's own settings page.
  std::vector<wchar_t> computer(MAX_COMPUTERNAME_LENGTH + 1);
  DWORD length = static_cast<DWORD>(computer.size());
  if (!GetComputerNameExW(ComputerNameDnsHostname, computer.data(), &length) &&
      GetLastError() == ERROR_MORE_DATA) {
    computer.resize(length);
    length = static_cast<DWORD>(computer.size());
    if (!GetComputerNameExW(ComputerNameDnsHostname, computer.data(), &length)) length = 0;
  }
  runner.computer = Utf8(computer.data(), length);
  // The account the program runs as (UNLEN is 256 characters).
  std::vector<wchar_t> user(257);
  DWORD size = static_cast<DWORD>(user.size());
  if (GetUserNameW(user.data(), &size) && size > 0) runner.user = Utf8(user.data(), size - 1);
  return runner;
}

}  // namespace net
