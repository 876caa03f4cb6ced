#!/bin/sh
# Makes the SQLite amalgamation (sqlite3.c, sqlite3.h) for the Windows build from the
# distribution's own sqlite3 source package, so that the DLL carries the same engine
# version, with the distribution's patches, as the native build's libsqlite3.
#
#   sqlite-amalgamation.sh OUTDIR VERSION [DEBIAN_VERSION]
#
# VERSION is the upstream version the native build links (for example 3.40.1);
# DEBIAN_VERSION, when given, pins the source package to the revision of the installed
# library; sqlite-source.sh fetches it (/etc/apt is never touched, root is not needed).
# OUTDIR also receives debian-rules, the package's build rules, from which the engine's
# compile options are taken. Nothing is done when the outputs of the same versions exist.
set -eu

out=$1
version=$2
debversion=${3:-}

stamp="$version $debversion"
if [ -s "$out/sqlite3.c" ] && [ -s "$out/sqlite3.h" ] && [ -s "$out/debian-rules" ] &&
   [ "$(cat "$out/made-from" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
work="$out/work"
rm -rf "$work"
sh "$(dirname "$0")/sqlite-source.sh" "$work/src" "$version" "$debversion"
found=$(cat "$work/src/VERSION")

echo "sqlite-amalgamation: generating sqlite3.c $found"
mkdir -p "$work/bld"
cd "$work/bld"
../src/configure --disable-tcl >configure.log 2>&1 || { cat configure.log >&2; exit 1; }
make sqlite3.c >make.log 2>&1 || { cat make.log >&2; exit 1; }

cp sqlite3.c sqlite3.h "$out/"
cp "$work/src/debian/rules" "$out/debian-rules"
echo "$stamp" >"$out/made-from"
cd "$out"
rm -rf "$work"
