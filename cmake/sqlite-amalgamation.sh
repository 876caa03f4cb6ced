#!/bin/sh
# Makes the SQLite amalgamation (sqlite3.c, sqlite3.h) for the Windows build from the
# distribution's own sqlite3 source package, so that the DLL carries the same engine
# version, with the distribution's patches, as the native build's libsqlite3.
#
#   sqlite-amalgamation.sh OUTDIR VERSION [DEBIAN_VERSION]
#
# VERSION is the upstream version the native build links (for example 3.40.1);
# DEBIAN_VERSION, when given, pins the source package to the revision of the installed
# library. The source index comes from a private apt configuration derived from the
# machine's own binary sources, so /etc/apt is never touched and root is not needed.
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
mkdir -p "$work/apt/sources.list.d" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" \
  "$work/fetch"

# Source entries: every binary Debian entry of the machine, turned into deb-src.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  grep -qi '^URIs:.*debian' "$f" || continue
  grep -Eq '^Types:.*(^|[[:space:]]|:)deb([[:space:]]|$)' "$f" || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" >"$work/apt/sources.list.d/$(basename "$f")"
done
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^deb\([[:space:]]\)/deb-src\1/p' /etc/apt/sources.list >"$work/apt/sources.list"
else
  : >"$work/apt/sources.list"
fi

user=$(id -un)
set -- -qq \
  -o "Dir::Etc::SourceList=$work/apt/sources.list" \
  -o "Dir::Etc::SourceParts=$work/apt/sources.list.d" \
  -o "Dir::State::Lists=$work/apt/lists" \
  -o "Dir::Cache=$work/apt/cache" \
  -o Debug::NoLocking=1 \
  -o "APT::Sandbox::User=$user"

echo "sqlite-amalgamation: fetching the sqlite3 source package"
apt-get "$@" update
cd "$work/fetch"
if [ -n "$debversion" ] && apt-get "$@" source --download-only "sqlite3=$debversion" 2>/dev/null; then
  :
else
  [ -n "$debversion" ] && echo "sqlite-amalgamation: source $debversion not offered, taking the current one"
  apt-get "$@" source --download-only sqlite3
fi
# apt already checked every file against the signed index; dpkg-source's own signature
# warning (no public key) is noise here.
dpkg-source -x sqlite3_*.dsc "$work/src" >/dev/null 2>&1

found=$(cat "$work/src/VERSION")
if [ "$found" != "$version" ]; then
  echo "sqlite-amalgamation: source version $found, but the native build uses $version" >&2
  exit 1
fi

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
