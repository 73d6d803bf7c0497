# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads flavour, which
# std::thread and std::mutex need) and runs the results through Wine, so that ctest and
# gtest_discover_tests work from Linux. Used by the `windows` preset.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

# Only the cross environment is searched for libraries and headers: a Linux library or
# /usr/include on a mingw link line would mix two C libraries. Host programs still come from
# the host. Header-only packages from the host are bridged one by one (cmake/mingw/).
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw CACHE PATH "CLI11 for the cross build")
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw CACHE PATH "nlohmann-json for the cross build")

# The runtime goes into each .exe, so that a technician can copy one file and run it: no
# libgcc_s_seh-1.dll, libstdc++-6.dll or libwinpthread-1.dll beside it. -static is safe here:
# the system's own libraries (kernel32, ws2_32) exist only as import libraries and stay DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Every test and test discovery runs under Wine. WINEPREFIX and WINEDEBUG come from the
# environment (tools/wine-env sets a prefix inside the build directory).
find_program(REMOTE_UPGRADE_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT REMOTE_UPGRADE_WINE)
  find_program(REMOTE_UPGRADE_WINE NAMES wine64 wine)
endif()
if(REMOTE_UPGRADE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${REMOTE_UPGRADE_WINE})
endif()
