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

// Makes the console show our UTF-8 messages as they are.
void PrepareConsole();

// Called first of all. Standard input, output and error are open, on the null device where
// they were closed, so that no connection of ours takes their numbers and gets our progress
// text; and output to a reader that has gone away is dropped instead of ending the program in
// the middle of the device's upgrade.
void PrepareStandardStreams();

// `utf8` in the system's code page, which is what the device compares login names in.
std::string ToSystemCodePage(const std::string& utf8);

}  // namespace cli
