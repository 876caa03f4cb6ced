# The SQL engine and the crypto library.
# Linux: the distribution's libsqlite3 and Nettle, found with pkg-config; with
# NORVANE_ENGINE_FROM_SOURCE, the same SQLite version compiled here from the
# distribution's source package with this build's flags (the fuzz build: so that the
# fuzzer's instrumentation and the sanitizers reach into the engine).
# Windows (cross build): the same SQLite version built from the distribution's source
# package into a static library; SHA-1 and RC4 come from CryptoAPI.
option(NORVANE_ENGINE_FROM_SOURCE
       "Linux: compile SQLite from the distribution's source package instead of linking libsqlite3" OFF)

if(CMAKE_CROSSCOMPILING AND WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/EngineWin32.cmake)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle)
  if(NORVANE_ENGINE_FROM_SOURCE)
    include(${CMAKE_CURRENT_LIST_DIR}/EngineSource.cmake)
    norvane_engine_from_source(_debian_defines)
    find_package(Threads REQUIRED)
    add_library(engine STATIC ${NORVANE_SQLITE_DIR}/sqlite3.c)
    target_include_directories(engine SYSTEM PUBLIC ${NORVANE_SQLITE_DIR})
    target_compile_definitions(engine PRIVATE
      ${_debian_defines}
      # What the distribution's configure run finds on Linux; without usleep() a busy
      # wait would sleep whole seconds.
      HAVE_USLEEP=1 HAVE_FDATASYNC=1 HAVE_LOCALTIME_R=1 HAVE_GMTIME_R=1 HAVE_STRERROR_R=1
      SQLITE_THREADSAFE=1 SQLITE_USE_URI=1)
    # Not our code: none of our warning flags, no warnings at all.
    target_compile_options(engine PRIVATE -w -fno-strict-aliasing)
    target_link_libraries(engine PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
    message(STATUS "SQLite ${NORVANE_SQLITE_VERSION} (${NORVANE_SQLITE_DEBIAN_VERSION}) compiled here with: ${_debian_defines}")
  else()
    pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
    add_library(engine INTERFACE)
    target_link_libraries(engine INTERFACE PkgConfig::SQLITE3)
  endif()
  add_library(crypto INTERFACE)
  target_link_libraries(crypto INTERFACE PkgConfig::NETTLE)
endif()
