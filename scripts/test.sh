#!/bin/sh
# Sets up, builds and runs every test: the native build under AddressSanitizer and
# UndefinedBehaviorSanitizer, the release build (tests and benchmark binaries), and the
# 32-bit Windows DLL cross-built and tested under Wine.
set -eu
cd "$(dirname "$0")/.."

scripts/setup.sh --windows

echo "== debug (sanitizers)"
cmake --workflow --preset debug

echo "== release"
cmake --workflow --preset release

if grep -q '"win32"' CMakePresets.json; then
  echo "== win32 (under Wine)"
  cmake --workflow --preset win32
fi
