#!/bin/sh
# Builds the fuzz targets (preset fuzz) and runs each one for longer than the test stage
# does, one after another, from the seed corpora and what earlier runs of this script
# found (build/fuzz/fuzz-runs/<target>/corpus, kept between runs).
#   scripts/fuzz.sh [SECONDS [TARGET...]]     default: 600 seconds each, every target
# Exits non-zero when a target finds anything; the input is left in
# build/fuzz/fuzz-runs/<target>/findings.
set -eu
cd "$(dirname "$0")/.."

seconds=${1:-600}
[ $# -gt 0 ] && shift
targets=${*:-"wine_hive_fuzzer ansi_text_fuzzer data_file_fuzzer hot_journal_fuzzer export_fuzzer"}

scripts/setup.sh --fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

failed=""
for target in $targets; do
  program=build/fuzz/bin/$target
  [ "$target" = export_fuzzer ] && program=build/fuzz/fuzz-export/$target
  echo "== $target, $seconds s"
  nice sh tests/fuzz/run_fuzzer.sh "$program" "tests/fuzz/corpus/$target" \
    "build/fuzz/fuzz-runs/$target" "$seconds" || failed="$failed $target"
done
if [ -n "$failed" ]; then
  echo "fuzz: findings in$failed" >&2
  exit 1
fi
