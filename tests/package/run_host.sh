#!/bin/sh
# The example host against the unpacked Linux package, as a host application ships it:
# the packaged library in the application's folder, beside a data file made with the
# packaged norvane-list, and the current user's hive (Wine's user.reg) written here.
# Then the packaged norvane-check, which finds the library in ../lib by default.
#
#   run_host.sh HOST PACKAGE_ROOT WORK_DIR
set -eu
host=$1 root=$2 work=$3

fail() { echo "run_host: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/app"
cp "$root/lib/libnorvane.so" "$host" "$work/app/"
export WINEPREFIX="$work" LC_ALL=C.UTF-8
"$root/bin/norvane-list" create "$work/app/Telmarin.dat"
"$root/bin/norvane-list" add "$work/app/Telmarin.dat" "http://www.bad.example.com/landing"

write_hive() {
  printf 'WINE REGISTRY Version 2\n\n[Software\\\\Microsoft\\\\Internet Explorer\\\\Main] 1700000000\n"Start Page"="%s"\n' "$1" >"$work/user.reg"
}

# start page, expected exit status, expected verdict
for run in "http://WWW.Bad.Example.com/|1|listed" "http://clean.example.org/|0|not listed"; do
  page=${run%%|*} rest=${run#*|}
  expected_status=${rest%%|*} verdict=${rest#*|}
  write_hive "$page"
  status=0
  output=$(cd "$work/app" && "./$(basename "$host")") || status=$?
  printf '%s\n' "$output"
  [ "$status" = "$expected_status" ] || fail "exit status $status for $page, not $expected_status"
  [ "$output" = "$(printf 'start page: %s\n%s' "$page" "$verdict")" ] || fail "unexpected output for $page"
done

(cd "$work" && "$root/bin/norvane-check" --demo) || fail "the packaged norvane-check --demo failed"
