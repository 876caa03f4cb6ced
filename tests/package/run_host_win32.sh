#!/bin/sh
# The example host against the unpacked Windows package, under Wine, as a host
# application ships it: the packaged Norvane.dll beside the host program, found there by
# name, and a data file made with the packaged norvane-list.exe. The start page is
# written with reg.exe in a Wine prefix of the run's own.
#
#   run_host_win32.sh WINE_RUN WINE_BASE HOST_EXE PACKAGE_ROOT WORK_DIR
set -eu
wine_run=$1 wine_base=$2 host=$3 root=$4 work=$5

fail() { echo "run_host_win32: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cp "$root/bin/Norvane.dll" "$work/"
cp "$host" "$work/host.exe"
cd "$work"
"$wine_run" --base "$wine_base" "$root/bin/norvane-list.exe" create Telmarin.dat
"$wine_run" --base "$wine_base" "$root/bin/norvane-list.exe" add Telmarin.dat "http://www.bad.example.com/landing"

key='HKCU\Software\Microsoft\Internet Explorer\Main'
{
  echo '@echo off'
  echo "reg add \"$key\" /v \"Start Page\" /d \"http://WWW.Bad.Example.com/\" /f >nul"
  echo 'host.exe'
  echo 'echo exit %ERRORLEVEL%'
  echo "reg add \"$key\" /v \"Start Page\" /d \"http://clean.example.org/\" /f >nul"
  echo 'host.exe'
  echo 'echo exit %ERRORLEVEL%'
} | sed 's/$/\r/' >run.bat

output=$(WINE_RUN_ISOLATE=1 "$wine_run" --base "$wine_base" cmd /c run.bat | tr -d '\r')
printf '%s\n' "$output"
expected='start page: http://WWW.Bad.Example.com/
listed
exit 1
start page: http://clean.example.org/
not listed
exit 0'
[ "$output" = "$expected" ] || fail "the host did not answer as expected"
