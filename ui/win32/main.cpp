// remote-upgrade.exe: the tool's window on Windows. Everything is in ru_ui_win32; see
// ui::win32::RunProgram and ui::win32::RunBatchProgram.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ui/common/batch_host.h"
#include "ui/win32/MainForm.h"
#include "ui/win32/win32_text.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // The C runtime has split the command line already, as UTF-16.
  std::vector<std::string> arguments;
  for (int i = 1; i < __argc; ++i) arguments.push_back(ui::win32::Narrow(__wargv[i]));
  const int code = ui::win32::RunWindowProgram(instance, ui::ParseWindowCommandLine(arguments));
  // A run still in progress is abandoned here: ExitProcess ends its thread before anything of
  // the program is torn down, so it cannot touch what is being destroyed.
  ::ExitProcess(static_cast<UINT>(code));
}
