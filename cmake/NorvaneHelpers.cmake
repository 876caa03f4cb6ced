# Helper functions shared by the subsystems' list files.

# Warning flags for our own code (the engine amalgamation is built without them).
set(NORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)

function(norvane_target_defaults target)
  target_compile_options(${target} PRIVATE ${NORVANE_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

macro(norvane_find_gtest)
  if(CMAKE_CROSSCOMPILING)
    # Built from the distribution's sources with the cross compiler.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)
    if(NOT TARGET GTest::gtest_main)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endmacro()

# norvane_add_test(NAME name SOURCES ... LIBRARIES ...)
# One test executable per subsystem, registered with CTest (the cross build's
# emulator is put in front of it automatically).
function(norvane_add_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  norvane_target_defaults(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBRARIES} GTest::gtest_main)
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
endfunction()

# The environment of a test that runs our sanitized programs or modules beside programs
# that are not (strace, the stock sqlite3 shell): the sanitizer runtime loaded ahead of
# them, and no leak report from programs that are not ours. Set in `variable`.
function(norvane_unsanitized_host_environment variable)
  set(environment "ASAN_OPTIONS=detect_leaks=0")
  if(CMAKE_CXX_FLAGS MATCHES "sanitize=[^ ]*address")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND environment "LD_PRELOAD=${asan_runtime}")
  endif()
  set(${variable} "${environment}" PARENT_SCOPE)
endfunction()
