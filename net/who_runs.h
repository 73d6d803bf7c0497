// Who runs the program, for a record that someone signs (the batch's report): the computer's
// name and the user's login name, asked of the system in the one way each system has.
#pragma once

#include <string>

namespace net {

struct Runner {
  std::string computer;  // UTF-8; empty when the system cannot say
  std::string user;      // UTF-8; empty when the system cannot say
};

Runner WhoRuns();

}  // namespace net
