// remote-upgrade: the desktop tool. Everything is in ru_ui; see ui::RunApplication.
#include "ui/qt/application.h"

int main(int /*argc*/, char** argv) { return ui::RunApplication(argv[0]); }
