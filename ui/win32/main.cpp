// remote-upgrade.exe: the tool's window on Windows. Everything is in ru_ui_win32; see
// ui::win32::RunProgram and ui::win32::RunBatchProgram.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ui/win32/MainForm.h"
#include "ui/win32/win32_text.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  std::vector<std::string> arguments;
  for (int i = 1; i < __argc; ++i) arguments.push_back(ui::win32::Narrow(__wargv[i]));
  int code = 0;
  if (!arguments.empty() && arguments[0] == "--batch")
    code = ui::win32::RunBatchProgram(instance, {}, {});
  else
    code = ui::win32::RunProgram(instance);
  // A run still in progress is abandoned here: ExitProcess ends its thread before anything of
  // the program is torn down, so it cannot touch what is being destroyed.
  ::ExitProcess(static_cast<UINT>(code));
}
