// Locales a test needs, where the machine has few: Debian installs the sources of every locale
// (the package locales) but compiles only those asked for.
#pragma once

namespace testing_support {

// Whether the locale `name` can be used (a POSIX system's), compiled from `source` and
// `charmap` into a directory of the tests' own (LOCPATH, set for this process) when the system
// has the sources but not the locale itself. Call it before the first use of `name`: the C
// library remembers a locale it did not find.
bool HaveLocale(const char* name, const char* source, const char* charmap);

}  // namespace testing_support
