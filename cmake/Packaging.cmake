# What a host developer takes: the install rules' result, packed by CPack.
#   Windows: norvane-VERSION-win32.zip, and its .sha256 beside it
#   Linux:   norvane-VERSION-linux-x86_64.tar.gz, and its .sha256 beside it
# Each holds a folder of the same name, with SHA256SUMS over every other file in it.
# Included after every subsystem, so that the sums are made after all files are in place.

install(FILES ${PROJECT_SOURCE_DIR}/include/norvane.h DESTINATION include)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION docs FILES_MATCHING PATTERN "*.md")

# The sums go over the files this install wrote, never over whatever else lies in the
# prefix. Written as sha256sum writes them: `sha256sum -c SHA256SUMS` checks them.
install(CODE [[
  # The manifest names files under the prefix, without DESTDIR.
  set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(_files "")
  foreach(_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    file(RELATIVE_PATH _relative "${CMAKE_INSTALL_PREFIX}" "${_file}")
    if(NOT _relative STREQUAL "SHA256SUMS")
      list(APPEND _files "${_relative}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _files)
  list(SORT _files)
  set(_sums "")
  foreach(_file IN LISTS _files)
    file(SHA256 "${_root}/${_file}" _hash)
    string(APPEND _sums "${_hash}  ${_file}\n")
  endforeach()
  message(STATUS "Writing: ${_root}/SHA256SUMS")
  file(WRITE "${_root}/SHA256SUMS" "${_sums}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/SHA256SUMS")
]])

if(WIN32)
  set(NORVANE_PACKAGE_SYSTEM win32)
  set(CPACK_GENERATOR ZIP)
  set(_extension zip)
  # The tools are stripped too: the static runtimes bring megabytes of debugging
  # sections. (The DLL is stripped by its own rule, which keeps its symbols.)
  set(CPACK_STRIP_FILES ON)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" NORVANE_PACKAGE_SYSTEM)
  set(CPACK_GENERATOR TGZ)
  set(_extension tar.gz)
endif()
set(CPACK_PACKAGE_NAME norvane)
set(CPACK_PACKAGE_VENDOR Norvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME norvane-${PROJECT_VERSION}-${NORVANE_PACKAGE_SYSTEM})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_SOURCE_GENERATOR "")
# The package is made of what the build has made; making it builds no test program.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
# Taken before include(CPack), which leaves the source package's settings behind.
set(NORVANE_PACKAGE_FILE ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.${_extension})
include(CPack)

# The package's own checks, run by the package test presets once CPack has made it.
if(NORVANE_BUILD_TESTS)
  add_subdirectory(tests/package)
endif()
