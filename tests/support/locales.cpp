/*
 * Tries the locale as the system has it, and only when that fails points LOCPATH at a temporary
 * folder, compiles the locale there and tries again. On Windows the answer is a plain no.
 */
#include "tests/support/locales.h"

#ifdef _WIN32

namespace testing_support {

bool HaveLocale(const char*, const char*, const char*) { return false; }

}  // namespace testing_support

#else

#include <locale.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace testing_support {

bool HaveLocale(const char* name, const char* source, const char* charmap) {
  // Loads the locale and frees it again, which leaves the process's current locale as it was.
  const auto usable = [&] {
    const locale_t locale = ::newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    if (locale != static_cast<locale_t>(0)) ::freelocale(locale);
    return locale != static_cast<locale_t>(0);
  };
  if (usable()) return true;
  std::error_code error;
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path(error) / "remote-upgrade-test-locales";
  std::filesystem::create_directories(directory, error);
  ::setenv("LOCPATH", directory.c_str(), 1);
  // A locale compiled by an earlier run is still in the folder and is not compiled again.
  if (std::filesystem::exists(directory / name, error)) return usable();
  const std::string command = std::string("localedef -i ") + source + " -f " + charmap + " '" +
                              (directory / name).string() + "' >/dev/null 2>&1";
  // localedef warns, and may say so in its status, on locales it writes all the same.
  [[maybe_unused]] const int status = std::system(command.c_str());
  return usable();
}

}  // namespace testing_support

#endif
