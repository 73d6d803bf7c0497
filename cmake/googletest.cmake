# Provides GTest::gtest, GTest::gmock and GTest::gtest_main for tests/CMakeLists.txt.
# Natively they come from the installed package. A cross build cannot link the host's Linux
# libraries, so it compiles GoogleTest from the sources Debian ships in /usr/src/googletest
# (package googletest) with the cross compiler instead.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
  return()
endif()

set(REMOTE_UPGRADE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest sources, compiled with the cross compiler")
if(NOT EXISTS ${REMOTE_UPGRADE_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${REMOTE_UPGRADE_GOOGLETEST_SOURCE}: "
                      "install the Debian package googletest (tools/packages-windows.txt)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# SYSTEM: our -Wall -Wextra -Wpedantic judge our code, not GoogleTest's headers.
add_subdirectory(${REMOTE_UPGRADE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest
                 EXCLUDE_FROM_ALL SYSTEM)

add_library(GTest::gtest ALIAS gtest)
add_library(GTest::gmock ALIAS gmock)
if(WIN32)
  # Windows Sockets must be started before a test opens a socket; our main does that, then
  # runs the tests like gtest_main would.
  add_library(ru_windows_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/windows/test_main.cpp)
  target_link_libraries(ru_windows_test_main PUBLIC gtest gmock ru_net PRIVATE project_warnings)
  add_library(GTest::gtest_main ALIAS ru_windows_test_main)
else()
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()
