#!/bin/sh
# Makes the release packages and checks them: the Linux package from the release preset,
# then the Windows package from the win32 preset (configure, build what the package
# holds, CPack, the package's checks). A tree already built by those presets is reused.
# Needs what scripts/setup.sh --windows installs.
#
#   build/release/packages/norvane-VERSION-linux-x86_64.tar.gz (+ .sha256)
#   build/win32/packages/norvane-VERSION-win32.zip (+ .sha256)
set -eu
cd "$(dirname "$0")/.."

cmake --workflow --preset release-package
cmake --workflow --preset win32-package

echo "Packages:"
ls -l build/release/packages/norvane-*-linux-*.tar.gz* build/win32/packages/norvane-*-win32.zip*
