# The SQL engine and the crypto library.
# Linux: the distribution's libsqlite3 and Nettle, found with pkg-config.
# Windows (cross build): the same SQLite version built from the distribution's source
# package into a static library; SHA-1 and RC4 come from CryptoAPI.
if(CMAKE_CROSSCOMPILING AND WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/EngineWin32.cmake)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle)
  add_library(engine INTERFACE)
  target_link_libraries(engine INTERFACE PkgConfig::SQLITE3)
  add_library(crypto INTERFACE)
  target_link_libraries(crypto INTERFACE PkgConfig::NETTLE)
endif()
