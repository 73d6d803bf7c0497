# The version header (remote_upgrade_version.h): the project's version and, in a git checkout,
# the commit. It is written at build time, so that a new commit shows in --version without
# configuring again, and rewritten only when its text changes, so that nothing recompiles
# needlessly. Targets that include it link ru_version.
find_package(Git QUIET)
set(ru_version_dir ${PROJECT_BINARY_DIR}/generated)
add_custom_target(ru_version_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DGIT=${GIT_EXECUTABLE}
          -DVERSION=${PROJECT_VERSION} -DOUTPUT=${ru_version_dir}/remote_upgrade_version.h
          -P ${CMAKE_CURRENT_LIST_DIR}/write-version.cmake
  BYPRODUCTS ${ru_version_dir}/remote_upgrade_version.h
  COMMENT "" VERBATIM)
add_library(ru_version INTERFACE)
target_include_directories(ru_version INTERFACE ${ru_version_dir})
add_dependencies(ru_version ru_version_header)
