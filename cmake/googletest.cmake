# Provides GTest::gtest, GTest::gmock and GTest::gtest_main for tests/CMakeLists.txt.
# Natively they come from the installed package. A cross build cannot link the host's Linux
# libraries, so it compiles GoogleTest from the sources Debian ships in /usr/src/googletest
# (package googletest) with the cross compiler instead.
if(CMAKE_CROSSCOMPILING)
  set(REMOTE_UPGRADE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
      "GoogleTest sources, compiled with the cross compiler")
  if(NOT EXISTS ${REMOTE_UPGRADE_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${REMOTE_UPGRADE_GOOGLETEST_SOURCE}: "
                        "install the Debian package googletest (tools/packages-windows.txt)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # SYSTEM: our -Wall -Wextra -Wpedantic judge our code, not GoogleTest's headers.
  # GoogleTest's own CMakeLists.txt names its targets GTest::gtest, GTest::gmock and so on.
  add_subdirectory(${REMOTE_UPGRADE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest
                   EXCLUDE_FROM_ALL SYSTEM)
  set(ru_gtest_main gtest_main)  # the real target behind the GTest::gtest_main alias
else()
  find_package(GTest REQUIRED)
  set(ru_gtest_main GTest::gtest_main)
endif()

if(WIN32)
  # Every test program that takes its main() from gtest_main also compiles this file, which
  # starts Windows Sockets before the first test.
  target_sources(${ru_gtest_main} INTERFACE ${PROJECT_SOURCE_DIR}/tests/windows/start_networking.cpp)
  target_link_libraries(${ru_gtest_main} INTERFACE ru_net)
endif()
