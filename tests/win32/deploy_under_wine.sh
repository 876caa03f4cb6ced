#!/bin/sh
# norvane-list.exe deploy replaces the list beside Norvane.dll while a host process keeps
# calling the DLL: the host's answers go from "not listed" to "listed" once, and the list
# is the new one afterwards.
#   deploy_under_wine.sh WINDOWS_LIST READER DLL WINE_RUN WINE_BASE WORK_DIR
set -eu
windows_list=$1 reader=$2 dll=$3 wine_run=$4 wine_base=$5 work=$6

rm -rf "$work"
mkdir -p "$work"
cd "$work"
on_windows() { "$wine_run" --base "$wine_base" "$@"; }

cp "$dll" Norvane.dll
i=0; : > old.txt; : > new.txt
while [ $i -lt 3000 ]; do
  echo "http://old-$i.example/some/path/to/fill/the/pages" >> old.txt
  echo "http://new-$i.example/some/path/to/fill/the/pages" >> new.txt
  i=$((i + 1))
done
on_windows "$windows_list" create Telmarin.dat >/dev/null
on_windows "$windows_list" import Telmarin.dat old.txt >/dev/null
on_windows "$windows_list" create new.dat >/dev/null
on_windows "$windows_list" import new.dat new.txt >/dev/null

# The copy beside the list, by its full name on Wine's drive Z: (by a bare name the
# loader would take the build's DLL from the program's own folder).
copy="Z:$(pwd | sed 's|/|\\|g')\\Norvane.dll"
on_windows "$reader" "$copy" "http://new-2999.example" reading stop > reader.out 2>&1 &
reader_pid=$!
tries=0
while [ ! -e reading ]; do
  tries=$((tries + 1))
  if [ $tries -gt 600 ]; then echo "FAIL: the host never started"; cat reader.out; exit 1; fi
  sleep 0.1
done
status=0
on_windows "$windows_list" deploy new.dat Telmarin.dat || status=$?
: > stop
reader_status=0
wait $reader_pid || reader_status=$?
cat reader.out
failed=0
if [ $status -ne 0 ]; then echo "FAIL: deploy exited $status"; failed=1; fi
if [ $reader_status -ne 0 ]; then echo "FAIL: the host's answers (exit $reader_status)"; failed=1; fi
on_windows "$windows_list" verify Telmarin.dat || { echo "FAIL: the live list does not verify"; failed=1; }
if [ -e Telmarin.dat-journal ]; then echo "FAIL: a journal was left"; failed=1; fi
exit $failed
