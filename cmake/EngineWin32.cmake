# The SQL engine of the Windows build: SQLite compiled into a static library from the
# distribution's own source package, the same version (and Debian revision) as the
# native build's libsqlite3, with the compile options of the distribution's build, so
# that both builds' engines behave alike. SHA-1 and RC4 come from CryptoAPI.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows" OR NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  message(FATAL_ERROR "The Windows build is 32-bit only: configure it with the win32 preset "
                      "(toolchain cmake/mingw-i686.cmake)")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/EngineSource.cmake)
norvane_engine_from_source(_debian_defines)

add_library(engine STATIC ${NORVANE_SQLITE_DIR}/sqlite3.c)
target_include_directories(engine SYSTEM PUBLIC ${NORVANE_SQLITE_DIR})
target_compile_definitions(engine PRIVATE
  ${_debian_defines}
  # Stated although they are the defaults for this target.
  SQLITE_OS_WIN=1 SQLITE_THREADSAFE=1 SQLITE_USE_URI=1)
# The amalgamation is not our code: none of our warning flags, no warnings at all; the
# optimisation of the distribution's own build.
target_compile_options(engine PRIVATE -w -O2 -fno-strict-aliasing)
set_target_properties(engine PROPERTIES POSITION_INDEPENDENT_CODE OFF)
message(STATUS "SQLite ${NORVANE_SQLITE_VERSION} (${NORVANE_SQLITE_DEBIAN_VERSION}) for Windows with: ${_debian_defines}")

# CryptoAPI lives in advapi32.
add_library(crypto INTERFACE)
target_link_libraries(crypto INTERFACE advapi32)

# Prefixes of the test runs stay inside the build directory.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh --base ${CMAKE_BINARY_DIR}/wine)
