#!/bin/sh
# Fetches and unpacks the distribution's own sqlite3 source package, the source of the
# Windows build's engine and of the test harness that runs SQLite's own test suite.
#
#   sqlite-source.sh DESTDIR VERSION [DEBIAN_VERSION]
#
# Unpacks the package into DESTDIR (created; replaced when it holds other versions).
# VERSION is the upstream version the native build links (for example 3.40.1);
# DEBIAN_VERSION, when given, pins the source package to the revision of the installed
# library. The source index comes from a private apt configuration derived from the
# machine's own binary sources, so /etc/apt is never touched and root is not needed.
# Nothing is done when DESTDIR already holds the same versions.
set -eu

dest=$1
version=$2
debversion=${3:-}

stamp="$version $debversion"
if [ -s "$dest/VERSION" ] && [ "$(cat "$dest/.made-from" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi

rm -rf "$dest"
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
work="$dest.fetch"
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

echo "sqlite-source: fetching the sqlite3 source package"
apt-get "$@" update
cd "$work/fetch"
if [ -n "$debversion" ] && apt-get "$@" source --download-only "sqlite3=$debversion" 2>/dev/null; then
  :
else
  [ -n "$debversion" ] && echo "sqlite-source: source $debversion not offered, taking the current one"
  apt-get "$@" source --download-only sqlite3
fi
# apt already checked every file against the signed index; dpkg-source's own signature
# warning (no public key) is noise here.
rm -rf "$dest"
dpkg-source -x sqlite3_*.dsc "$dest" >/dev/null 2>&1

found=$(cat "$dest/VERSION")
if [ "$found" != "$version" ]; then
  echo "sqlite-source: source version $found, but the native build uses $version" >&2
  exit 1
fi
echo "$stamp" >"$dest/.made-from"
cd "$dest"
rm -rf "$work"
