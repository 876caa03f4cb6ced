#!/bin/sh
# Each build creates a data file as the library does (the store's own creation, through
# the probe's first lookup) and fills it with its norvane-list; both files must hold the
# same bytes, and each build's store and each build's "norvane-list check" must answer
# alike on both files.
#   exchange_data_files.sh NATIVE_LIST NATIVE_PROBE WINDOWS_LIST WINDOWS_PROBE WINE_RUN WINE_BASE WORK_DIR
set -eu
native_list=$1 native_probe=$2 windows_list=$3 windows_probe=$4 wine_run=$5 wine_base=$6 work=$7

rm -rf "$work"
mkdir -p "$work"
cd "$work"

on_windows() { "$wine_run" --base "$wine_base" "$@"; }

# The library's first lookup on a missing file creates it, encrypted, with the empty table.
"$native_probe" --misses linux-made.dat "http://clean.example/"
on_windows "$windows_probe" --misses windows-made.dat "http://clean.example/"

set -- "http://www.bad.example.com/landing" "https://evil.example.net/" "ftp://phish.example.org/login"
"$native_list" add linux-made.dat "$@" >/dev/null
on_windows "$windows_list" add windows-made.dat "$@" >/dev/null

failed=0
if ! cmp -s linux-made.dat windows-made.dat; then
  echo "FAIL: the two builds stored different bytes for the same list"
  cmp linux-made.dat windows-made.dat || true
  failed=1
fi
if head -c 16 linux-made.dat | grep -q "SQLite format 3"; then
  echo "FAIL: the data file is not encrypted"
  failed=1
fi

for file in linux-made.dat windows-made.dat; do
  while read -r page expected; do
    if [ "$expected" = 1 ]; then mode=--finds; else mode=--misses; fi
    for build in native windows; do
      if [ $build = native ]; then
        "$native_probe" $mode "$file" "$page" && store=ok || store=wrong
        "$native_list" check "$file" "$page" >/dev/null 2>&1 && answer=0 || answer=$?
      else
        on_windows "$windows_probe" $mode "$file" "$page" && store=ok || store=wrong
        on_windows "$windows_list" check "$file" "$page" >/dev/null 2>&1 && answer=0 || answer=$?
      fi
      if [ $store != ok ]; then
        echo "FAIL: $build store on $file, start page '$page': expected $expected"
        failed=1
      fi
      if [ "$answer" != "$expected" ]; then
        echo "FAIL: $build norvane-list check on $file, start page '$page': $answer, expected $expected"
        failed=1
      fi
    done
  done <<PAGES
bad.example.com 1
EVIL.example.NET 1
phish.example.org/login 1
clean.example.com 0
example.org/logout 0
PAGES
done

[ $failed -eq 0 ] && echo "both builds read both files alike"
exit $failed
