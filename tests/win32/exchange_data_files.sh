#!/bin/sh
# Makes a data file with the native build's tool and one with the Windows build's (under
# Wine), checks that both hold the same bytes, and asks each build about both files.
#   exchange_data_files.sh NATIVE_TOOL WINDOWS_TOOL WINE_RUN WINE_BASE WORK_DIR
set -eu
native=$1 windows=$2 wine_run=$3 wine_base=$4 work=$5

rm -rf "$work"
mkdir -p "$work"
cd "$work"

on_windows() { "$wine_run" --base "$wine_base" "$windows" "$@"; }

set -- "http://www.bad.example.com/landing" "https://evil.example.net/" "ftp://phish.example.org/login"
"$native" make linux-made.dat "$@"
on_windows make windows-made.dat "$@"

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
    for build in native windows; do
      if [ $build = native ]; then
        answer=$("$native" find "$file" "$page")
      else
        answer=$(on_windows find "$file" "$page" | tr -d '\r')
      fi
      if [ "$answer" != "$expected" ]; then
        echo "FAIL: $build build on $file, start page '$page': $answer, expected $expected"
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
