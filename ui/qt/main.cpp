// remote-upgrade: the desktop tool. Everything is in ru_ui_qt; see ui::RunWindowProgram.
#include <string>
#include <vector>

#include "ui/qt/application.h"

int main(int argc, char** argv) {
  // File names come as the system's bytes, which are UTF-8 here, as the shared parts expect.
  return ui::RunWindowProgram(argv[0], std::vector<std::string>(argv + 1, argv + argc));
}
