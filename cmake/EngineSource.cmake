# SQLite built from the distribution's own source package: the same version (and Debian
# revision) as the native build's libsqlite3, with the compile options of the
# distribution's build, so that an engine compiled here behaves as the installed one.
#
#   norvane_engine_from_source(<defines variable>)
#
# Makes the amalgamation in ${CMAKE_BINARY_DIR}/_deps/sqlite-amalgamation, sets
# NORVANE_SQLITE_DIR, NORVANE_SQLITE_VERSION and NORVANE_SQLITE_DEBIAN_VERSION, and puts
# the -D list of the package's build rules (without the -D), with what its configure run
# adds, into <defines variable>. The caller makes the target.
function(norvane_engine_from_source defines_var)
  # The engine version of the native build, taken from the build machine.
  execute_process(COMMAND pkg-config --modversion sqlite3
                  OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR version STREQUAL "")
    message(FATAL_ERROR "pkg-config does not know sqlite3: run scripts/setup.sh")
  endif()
  execute_process(COMMAND dpkg-query -W "-f=\${source:Version}" libsqlite3-dev
                  OUTPUT_VARIABLE debian_version OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(debian_version "")
  endif()

  set(dir ${CMAKE_BINARY_DIR}/_deps/sqlite-amalgamation)
  execute_process(
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/sqlite-amalgamation.sh ${dir} ${version} ${debian_version}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Could not make the SQLite ${version} amalgamation "
                        "from the distribution's source package")
  endif()

  # The -D list of the distribution's build rules, read from the package itself.
  file(STRINGS ${dir}/debian-rules rules REGEX "-DSQLITE_")
  string(REGEX MATCHALL "-DSQLITE_[A-Za-z0-9_]+(=[^ \t\\\\]+)?" defines "${rules}")
  list(TRANSFORM defines REPLACE "^-D" "")
  if(NOT defines)
    message(FATAL_ERROR "No compile options found in the sqlite3 package's build rules")
  endif()
  # What the distribution's configure run adds (--enable-fts4, --enable-fts5, and the
  # math functions and isnan() it finds).
  list(APPEND defines SQLITE_ENABLE_FTS4 SQLITE_ENABLE_FTS5 SQLITE_ENABLE_MATH_FUNCTIONS
       SQLITE_HAVE_ISNAN=1)

  set(NORVANE_SQLITE_DIR ${dir} PARENT_SCOPE)
  set(NORVANE_SQLITE_VERSION ${version} PARENT_SCOPE)
  set(NORVANE_SQLITE_DEBIAN_VERSION ${debian_version} PARENT_SCOPE)
  set(${defines_var} ${defines} PARENT_SCOPE)
endfunction()
