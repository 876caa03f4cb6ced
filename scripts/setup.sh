#!/bin/sh
# Installs every package the build and the tests need, by name, from the distribution.
# Idempotent: a rerun installs nothing and upgrades nothing.
#   scripts/setup.sh            native Linux build, tests and benchmarks
#   scripts/setup.sh --windows  also the 32-bit Windows cross build and Wine to test it
#   scripts/setup.sh --fuzz     also clang and its runtimes for the fuzz build (libFuzzer)
#   scripts/setup.sh --suite    also what SQLite's own test suite needs (scripts/sqlite-suite.sh)
# The options combine.
set -eu

NATIVE="g++ make cmake pkg-config libsqlite3-dev nettle-dev googletest libgtest-dev libcli11-dev \
sqlite3 ca-certificates strace"
WINDOWS="wine wine32:i386 wine64 g++-mingw-w64-i686 tcl dpkg-dev xz-utils"
# The fuzz build compiles SQLite from its source package as the Windows build does.
FUZZ="clang-14 libclang-rt-14-dev tcl dpkg-dev xz-utils"
SUITE="tcl tcl-dev dpkg-dev xz-utils gcc zlib1g-dev"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages="$NATIVE"
for option in "$@"; do
  case "$option" in
    --windows)
      if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
      fi
      packages="$packages $WINDOWS";;
    --fuzz) packages="$packages $FUZZ";;
    --suite) packages="$packages $SUITE";;
    *) echo "usage: $0 [--windows] [--fuzz] [--suite]" >&2; exit 2;;
  esac
done
packages=$(echo $packages | tr ' ' '\n' | sort -u | tr '\n' ' ')

missing=""
for p in $packages; do
  name=${p%%:*}; arch=${p#*:}
  [ "$arch" = "$p" ] && arch=""
  query="$name"; [ -n "$arch" ] && query="$name:$arch"
  if ! dpkg-query -W -f='${Status}' "$query" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  echo "setup: installing$missing"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    --no-upgrade $missing
else
  echo "setup: all packages present"
fi
