// remote-upgrade.exe: the tool's window on Windows. Everything is in ru_ui_win32; see
// ui::win32::RunProgram.
#include <windows.h>

#include "ui/win32/MainForm.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // No command-line argument is read.
  const int code = ui::win32::RunProgram(instance);
  // A run still in progress is abandoned here: ExitProcess ends its thread before anything of
  // the program is torn down, so it cannot touch what is being destroyed.
  ::ExitProcess(static_cast<UINT>(code));
}
