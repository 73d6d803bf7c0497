#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "net/utf8_text.h"
#include "net/who_runs.h"

namespace net {

Runner WhoRuns() {
  Runner runner;
  // A name that fills the buffer may come without its end: one more byte always holds it.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) runner.computer = ValidUtf8(host);
  // The account the program runs as, not whatever $USER says.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr)
    runner.user = ValidUtf8(found->pw_name);
  return runner;
}

}  // namespace net
