#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/cli_app.h"
#include "net/socket.h"

int main(int argc, char** argv) {
  if (!net::StartNetworking()) {
    std::cerr << "remote-upgrade-cli: the socket library did not start\n";
    return cli::kFailed;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  return cli::RunCli(args, {std::cin, std::cout, std::cerr, isatty(fileno(stdin)) != 0,
                            isatty(fileno(stderr)) != 0});
}
