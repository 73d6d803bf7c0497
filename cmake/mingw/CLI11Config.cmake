# CLI11 is header-only and the same for every platform, but the host's CLI11Config.cmake points
# at /usr/include, which must not reach a mingw compile line (it would put glibc's headers in
# front of mingw's). This copies just the CLI/ folder into the build tree and points there.
if(TARGET CLI11::CLI11)
  return()
endif()
find_path(CLI11_HOST_INCLUDE CLI/CLI.hpp PATHS /usr/include /usr/local/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(cli11_staging ${CMAKE_BINARY_DIR}/host-headers)
file(COPY ${CLI11_HOST_INCLUDE}/CLI DESTINATION ${cli11_staging})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${cli11_staging})
set(CLI11_FOUND TRUE)
