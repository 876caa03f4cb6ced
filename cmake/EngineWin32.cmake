# The SQL engine of the Windows build: SQLite compiled into a static library from the
# distribution's own source package, the same version (and Debian revision) as the
# native build's libsqlite3, with the compile options of the distribution's build, so
# that both builds' engines behave alike. SHA-1 and RC4 come from CryptoAPI.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows" OR NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  message(FATAL_ERROR "The Windows build is 32-bit only: configure it with the win32 preset "
                      "(toolchain cmake/mingw-i686.cmake)")
endif()

# The engine version of the native build, taken from the build machine.
execute_process(COMMAND pkg-config --modversion sqlite3
                OUTPUT_VARIABLE NORVANE_SQLITE_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NORVANE_SQLITE_VERSION STREQUAL "")
  message(FATAL_ERROR "pkg-config does not know sqlite3: run scripts/setup.sh --windows")
endif()
execute_process(COMMAND dpkg-query -W "-f=\${source:Version}" libsqlite3-dev
                OUTPUT_VARIABLE _debian_version OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _rc ERROR_QUIET)
if(NOT _rc EQUAL 0)
  set(_debian_version "")
endif()

set(NORVANE_SQLITE_DIR ${CMAKE_BINARY_DIR}/_deps/sqlite-amalgamation)
execute_process(
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/sqlite-amalgamation.sh ${NORVANE_SQLITE_DIR}
          ${NORVANE_SQLITE_VERSION} ${_debian_version}
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "Could not make the SQLite ${NORVANE_SQLITE_VERSION} amalgamation "
                      "from the distribution's source package")
endif()

# The -D list of the distribution's build rules, read from the package itself.
file(STRINGS ${NORVANE_SQLITE_DIR}/debian-rules _rules REGEX "-DSQLITE_")
string(REGEX MATCHALL "-DSQLITE_[A-Za-z0-9_]+(=[^ \t\\\\]+)?" _debian_defines "${_rules}")
list(TRANSFORM _debian_defines REPLACE "^-D" "")
if(NOT _debian_defines)
  message(FATAL_ERROR "No compile options found in the sqlite3 package's build rules")
endif()

add_library(engine STATIC ${NORVANE_SQLITE_DIR}/sqlite3.c)
target_include_directories(engine SYSTEM PUBLIC ${NORVANE_SQLITE_DIR})
target_compile_definitions(engine PRIVATE
  ${_debian_defines}
  # What the distribution's configure run adds (--enable-fts4, --enable-fts5, and the
  # math functions and isnan() it finds).
  SQLITE_ENABLE_FTS4 SQLITE_ENABLE_FTS5 SQLITE_ENABLE_MATH_FUNCTIONS SQLITE_HAVE_ISNAN=1
  # Stated although they are the defaults for this target.
  SQLITE_OS_WIN=1 SQLITE_THREADSAFE=1 SQLITE_USE_URI=1)
# The amalgamation is not our code: none of our warning flags, no warnings at all; the
# optimisation of the distribution's own build.
target_compile_options(engine PRIVATE -w -O2 -fno-strict-aliasing)
set_target_properties(engine PROPERTIES POSITION_INDEPENDENT_CODE OFF)
message(STATUS "SQLite ${NORVANE_SQLITE_VERSION} (${_debian_version}) for Windows with: ${_debian_defines}")

# CryptoAPI lives in advapi32.
add_library(crypto INTERFACE)
target_link_libraries(crypto INTERFACE advapi32)

# Prefixes of the test runs stay inside the build directory.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh --base ${CMAKE_BINARY_DIR}/wine)
