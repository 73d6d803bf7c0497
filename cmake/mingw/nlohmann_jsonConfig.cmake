# nlohmann-json is header-only and the same for every platform; as with CLI11, the host's
# config points at /usr/include, which must not reach a mingw compile line. This copies just
# the nlohmann/ folder into the build tree and points there.
if(TARGET nlohmann_json::nlohmann_json)
  return()
endif()
find_path(NLOHMANN_JSON_HOST_INCLUDE nlohmann/json.hpp PATHS /usr/include /usr/local/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(nlohmann_json_staging ${CMAKE_BINARY_DIR}/host-headers)
file(COPY ${NLOHMANN_JSON_HOST_INCLUDE}/nlohmann DESTINATION ${nlohmann_json_staging})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${nlohmann_json_staging})
set(nlohmann_json_FOUND TRUE)
