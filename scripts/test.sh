#!/bin/sh
# Sets up, builds and runs every test: the native build under AddressSanitizer and
# UndefinedBehaviorSanitizer, the release build (tests and benchmark binaries), the
# 32-bit Windows DLL cross-built and tested under Wine, SQLite's own test suite over the
# page-encryption VFS (its CI subset), the fuzz targets built with clang and libFuzzer and
# each run for a fixed time, and the release packages made from the builds and checked.
# Each stage prints what it cost.
set -eu
cd "$(dirname "$0")/.."

stage_start=$(date +%s)
stage() {
  now=$(date +%s)
  [ -n "${stage_name:-}" ] && echo "== $stage_name took $((now - stage_start)) s"
  stage_name=$1
  stage_start=$now
  [ -n "$stage_name" ] && echo "== $stage_name"
  return 0
}

stage "setup"
scripts/setup.sh --windows --suite --fuzz

stage "debug (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake --workflow --preset debug

stage "release (with the key change of a file larger than 1 GiB)"
NORVANE_LARGE_FILE_TESTS=1 cmake --workflow --preset release

stage "win32 (cross-built, tested under Wine)"
cmake --workflow --preset win32

stage "sqlite-suite (SQLite's own tests over the page-encryption VFS, CI subset)"
scripts/sqlite-suite.sh

stage "fuzz (libFuzzer, 5 targets, 30 s each, two at a time)"
cmake --workflow --preset fuzz

stage "package (both release packages, checked)"
scripts/package.sh

stage ""
