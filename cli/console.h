// What the command line needs of the system it runs on, one implementation file per system,
// so that the rest of the program never asks which one it is.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace cli {

// The arguments after the program name, as UTF-8 like every other text of the program.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

bool IsTerminal(std::FILE* stream);

// Makes the console show our UTF-8 messages as they are, until the program ends: then the
// console gets back the code page it had.
void PrepareConsole();

}  // namespace cli
