#!/bin/sh
# Runs SQLite's own TCL test suite over the page-encryption VFS, as a peer of our tests.
#
#   scripts/sqlite-suite.sh [--long] [--files "pager1 crash ..."] [--modes "plain ..."]
#
# Builds SQLite's test harness (testfixture) from the distribution's sqlite3 source
# package, the version of the native build's libsqlite3, with the glue of
# tests/sqlite_suite linked in, and runs the chosen test files in four modes:
#   stock       the stock engine, no layer: the baseline
#   plain       our shim as the default VFS, nothing keyed
#   keyed-call  and every connection's main database keyed through setDatabaseKey
#   keyed-open  and every database keyed by its name (key=) as it is opened, so that the
#               crash simulator and the test VFS above the shim run keyed too
# A test that fails in a mode of ours fails the run unless it fails on the stock engine
# too or is pinned, with its reason, in tests/sqlite_suite/pinned-failures.txt. A file
# that ran no case, stopped before its end, or whose crash child failed before its crash
# point fails the run as well. The CI subset (tests/sqlite_suite/ci-files.txt) runs by
# default; --long adds tests/sqlite_suite/long-files.txt. Run as root, the tests run as
# the unprivileged user norvane-suite (made when missing), since some of them fail as root
# on the stock engine. Everything lives in build/sqlite-suite; results and each file's
# log in build/sqlite-suite/runs.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build/sqlite-suite
glue=$root/tests/sqlite_suite

long=0
files=""
modes="stock plain keyed-call keyed-open"
while [ $# -gt 0 ]; do
  case $1 in
    --long) long=1 ;;
    --files) files=$2; shift ;;
    --modes) modes=$2; shift ;;
    *) echo "usage: $0 [--long] [--files \"NAME ...\"] [--modes \"MODE ...\"]" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$files" ]; then
  files=$(grep -v '^#' "$glue/ci-files.txt")
  [ $long -eq 1 ] && files="$files $(grep -v '^#' "$glue/long-files.txt")"
fi
case " $modes " in *" stock "*) ;; *) modes="stock $modes" ;; esac

started=$(date +%s)
mkdir -p "$out"

# The engine's source, the same version and revision as the native build's library.
version=$(pkg-config --modversion sqlite3)
debversion=$(dpkg-query -W -f='${source:Version}' libsqlite3-dev 2>/dev/null || true)
sh cmake/sqlite-source.sh "$out/src" "$version" "$debversion"

# The glue and the layer beneath it, built by the project's own CMake.
cmake -S . -B "$out/norvane" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_BUILD_TESTS=OFF \
  -DNORVANE_BUILD_BENCHMARKS=OFF -DNORVANE_SQLITE_SUITE=ON >"$out/norvane.log"
cmake --build "$out/norvane" -j2 --target sqlite_suite_glue >>"$out/norvane.log"
libs="$out/norvane/tests/sqlite_suite/libsqlite_suite_glue.a $out/norvane/cipher/libcipher.a \
$out/norvane/platform/libplatform.a"

# testfixture, with the glue's start-up in place of the harness's own (which it calls)
# and the glue's hook at the end of every sqlite3_initialize.
mkdir -p "$out/fixture"
cd "$out/fixture"
if [ ! -f Makefile ]; then
  ../src/configure --with-tcl=/usr/lib/tcl8.6 >configure.log 2>&1 ||
    { cat configure.log >&2; exit 1; }
  sed -i 's/-DTCLSH_INIT_PROC=sqlite3TestInit/-DTCLSH_INIT_PROC=norvane_suite_tcl_init/' Makefile
fi
# Temporary storage in memory by default, for the stock engine too: the shim refuses
# temporary files on disk, and a keyed connection keeps them in memory.
set -- testfixture TEMP_STORE=-DSQLITE_TEMP_STORE=2 \
  OPTS="-DSQLITE_EXTRA_INIT=norvane_suite_extra_init" LIBS="$libs -lnettle -lstdc++"
[ "$(cat made-with 2>/dev/null)" = "$*" ] || rm -f testfixture
for lib in $libs; do
  [ -f testfixture ] && [ "$lib" -nt testfixture ] && rm -f testfixture
done
echo "sqlite-suite: building testfixture $version"
make -j2 "$@" >make.log 2>&1 || { tail -30 make.log >&2; exit 1; }
echo "$*" >made-with
built=$(date +%s)
echo "sqlite-suite: build took $((built - started)) s"

# The tests run as an unprivileged user, in folders of their own. As root they run from
# a copy of the harness, its test files and the glue's script in a temporary folder,
# since the user may not be able to reach into this tree (CI clones below /root).
runs=$out/runs
rm -rf "$runs"
mkdir -p "$runs"
as_user=""
fixture=$out/fixture/testfixture
tests=$out/src/test
work=$runs
stage=""
if [ "$(id -u)" -eq 0 ]; then
  id norvane-suite >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin norvane-suite
  stage=$(mktemp -d "${TMPDIR:-/tmp}/norvane-suite.XXXXXX")
  trap 'rm -rf "$stage"' EXIT
  trap 'rm -rf "$stage"; exit 1' INT TERM
  chmod 755 "$stage"
  cp "$fixture" "$glue/suite_glue.tcl" "$stage/"
  cp -r "$tests" "$stage/test"
  mkdir "$stage/runs"
  chown norvane-suite: "$stage/runs"
  fixture=$stage/testfixture
  tests=$stage/test
  work=$stage/runs
  export NORVANE_SUITE_GLUE_TCL="$stage/suite_glue.tcl"
  as_user="setpriv --reuid=norvane-suite --regid=norvane-suite --clear-groups --"
fi

# One test file in one mode: "MODE FILE" on each input line, two at a time.
for mode in $modes; do
  for f in $files; do echo "$mode $f"; done
done | $as_user env HOME="$work" FIXTURE="$fixture" TESTS="$tests" \
    RUNS="$work" xargs -P 2 -L 1 sh -c '
  dir=$RUNS/$0/$1
  mkdir -p "$dir"
  cd "$dir"
  case "$0 $1" in
    "keyed-call crash"*)
      # The crash simulator reads a whole file as it opens it, before a keying call can
      # come: its files are keyed at open (keyed-open) or not at all.
      echo "the crash simulator reads the file before the keying call" >skipped
      exit 0 ;;
  esac
  t0=$(date +%s)
  NORVANE_SUITE_MODE=$0 timeout 900 "$FIXTURE" "$TESTS/$1.test" >log 2>&1 </dev/null
  echo $? >status
  echo $(( $(date +%s) - t0 )) >seconds
  echo "sqlite-suite: $0 $1 ($(cat seconds) s)"
  find . -mindepth 1 -maxdepth 1 ! -name log ! -name status ! -name seconds -exec rm -rf {} +
'
[ "$work" = "$runs" ] || cp -r "$work/." "$runs/"

finished=$(date +%s)
echo "sqlite-suite: tests took $((finished - built)) s"
cd "$root"
tclsh "$glue/summarise.tcl" "$runs" "$glue/pinned-failures.txt" "$modes" $files
