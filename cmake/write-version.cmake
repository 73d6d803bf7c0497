# cmake -DSOURCE_DIR=... -DGIT=... -DVERSION=1.2.3 -DOUTPUT=.../remote_upgrade_version.h -P write-version.cmake
# The commit is left out where there is none: a source tarball, or no git on the machine.
set(commit "")
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    set(commit "")
  else()
    # Builds from a modified tree say so: their commit alone does not describe them. (status,
    # unlike diff-index, looks past files that were only touched.)
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes ERROR_QUIET)
    if(NOT changes STREQUAL "")
      string(APPEND commit "-modified")
    endif()
  endif()
endif()

set(text "${VERSION}")
if(commit)
  string(APPEND text " (commit ${commit})")
endif()
set(content "// Written by cmake/write-version.cmake at build time; do not edit.
#pragma once

#include <string_view>

namespace remote_upgrade {

// The release, as in project(VERSION) and in the packages' names.
inline constexpr std::string_view kVersion = \"${VERSION}\";
// The git commit of the build, empty without one.
inline constexpr std::string_view kCommit = \"${commit}\";
// What --version prints after the program's name.
inline constexpr std::string_view kVersionText = \"${text}\";

}  // namespace remote_upgrade
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
