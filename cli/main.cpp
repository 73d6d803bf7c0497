/*
 * Prepares the process's streams, console, text encoding and networking, then passes the arguments
 * and a Console to RunCli, whose result is the exit status.
 */
#include <iostream>

#include "cli/cli_app.h"
#include "cli/console.h"
#include "net/socket.h"

int main(int argc, char** argv) {
  cli::PrepareStandardStreams();
  cli::PrepareConsole();
  cli::TextInLocaleCodeset();
  if (!net::StartNetworking()) {
    std::cerr << "remote-upgrade-cli: the socket library did not start\n";
    return cli::kFailed;
  }
  // ReadConsoleLine is passed on only for a terminal; otherwise RunCli gets an empty function.
  const bool in_is_terminal = cli::IsTerminal(stdin);
  return cli::RunCli(
      cli::CommandLineArguments(argc, argv),
      {std::cin, std::cout, std::cerr, in_is_terminal, cli::IsTerminal(stderr),
       in_is_terminal ? cli::ReadConsoleLine : std::function<std::optional<std::string>()>(),
       cli::UserLanguage(), cli::AskAtTerminal, cli::TerminalColumns});
}
