#!/bin/sh
# Runs a Windows test program under Wine beside a copy of a library, in a fresh folder:
# the program loads the library found beside it.
#
#   run_beside.sh WINE_RUN WINE_BASE FOLDER LIBRARY PROGRAM [ARGS...]
set -eu
wine_run=$1 wine_base=$2 folder=$3 library=$4 program=$5
shift 5
rm -rf "$folder"
mkdir -p "$folder"
cp "$library" "$program" "$folder/"
exec "$wine_run" --base "$wine_base" "$folder/$(basename "$program")" "$@"
