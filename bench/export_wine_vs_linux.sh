#!/bin/sh
# One call of the export: Norvane.dll under Wine against libnorvane.so on Linux, with
# an empty list and with a long one, as a ratio for the record (Wine adds its own cost).
#   export_wine_vs_linux.sh LINUX_BENCH WINDOWS_BENCH WINE_RUN WINE_BASE [repetitions] [rows...]
# LINUX_BENCH is the native check_entry_bench, WINDOWS_BENCH the win32_export_bench.exe.
set -eu
linux=$1 windows=$2 wine_run=$3 wine_base=$4
shift 4
[ $# -gt 0 ] || set -- 41 0 100000

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$linux" "$@" >"$out/linux"
WINE_RUN_ISOLATE=1 "$wine_run" --base "$wine_base" "$windows" "$@" | tr -d '\r' >"$out/windows"

echo "one call of the export, medians of $1 calls (ms): Linux library vs the DLL under Wine"
printf "%9s %12s %12s %8s\n" rows linux wine ratio
# Data lines start with the row count: Linux prints rows plain engine library ...,
# Windows prints rows library.
awk 'NR == FNR { if ($1 ~ /^[0-9]+$/) linux[$1] = $4; next }
     $1 ~ /^[0-9]+$/ && ($1 in linux) {
       printf "%9d %12.4f %12.4f %8.2f\n", $1, linux[$1], $2, $2 / linux[$1] }' \
  "$out/linux" "$out/windows"
