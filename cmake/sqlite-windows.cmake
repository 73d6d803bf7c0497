# SQLite for the Windows programs, linked into each .exe so that they still import only Windows'
# own DLLs: Debian's source of the release the Linux build uses, checked and made into the
# amalgamation by tools/sqlite-source, compiled here as C with flags of its own (our warnings
# are for our code). Gives the target SQLite::SQLite3, as find_package(SQLite3) does on Linux.
set(REMOTE_UPGRADE_SQLITE_DIR "" CACHE PATH
    "SQLite's amalgamation for the Windows build (empty: tools/sqlite-source's cache folder)")
set(sqlite_source_args)
if(REMOTE_UPGRADE_SQLITE_DIR)
  set(sqlite_source_args ${REMOTE_UPGRADE_SQLITE_DIR})
endif()
execute_process(
  COMMAND bash ${PROJECT_SOURCE_DIR}/tools/sqlite-source ${sqlite_source_args}
  OUTPUT_VARIABLE sqlite_output OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE sqlite_result)
if(NOT sqlite_result EQUAL 0)
  message(FATAL_ERROR "tools/sqlite-source failed (${sqlite_result}): no SQLite for the Windows build")
endif()
string(REGEX REPLACE ".*\n" "" sqlite_dir "${sqlite_output}")
message(STATUS "SQLite for Windows: ${sqlite_dir}")

enable_language(C)
add_library(ru_sqlite3 STATIC ${sqlite_dir}/sqlite3.c)
target_include_directories(ru_sqlite3 SYSTEM PUBLIC ${sqlite_dir})
target_compile_definitions(ru_sqlite3
  PRIVATE
    # Connections may be used from any thread (the history's recorder has its own).
    SQLITE_THREADSAFE=1
    # No code from elsewhere is ever loaded into the process.
    SQLITE_OMIT_LOAD_EXTENSION
    # "text" is a string, never a column name that happens not to exist.
    SQLITE_DQS=0
    # In write-ahead mode a commit does not wait for the disk; the log keeps the file whole.
    SQLITE_DEFAULT_WAL_SYNCHRONOUS=1
    SQLITE_DEFAULT_MEMSTATUS=0
    SQLITE_OMIT_DEPRECATED
    SQLITE_OMIT_SHARED_CACHE)
# Its own code, its own warnings: none of ours.
target_compile_options(ru_sqlite3 PRIVATE -w)
set_target_properties(ru_sqlite3 PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
add_library(SQLite::SQLite3 ALIAS ru_sqlite3)
