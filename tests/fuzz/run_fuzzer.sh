#!/bin/sh
# Runs one fuzz target for a fixed time from its seed corpus and prints what it did.
#   run_fuzzer.sh PROGRAM SEEDS WORK SECONDS [libFuzzer options...]
# New inputs go to WORK/corpus (the seeds in the repository are only read); a crash, a
# leak, a sanitizer report or a slow input is written to WORK/findings and fails the run.
set -eu
program=$1 seeds=$2 work=$3 seconds=$4
shift 4
mkdir -p "$work/corpus" "$work/findings"
# The targets' own files (data files, journals, hives) go to a fresh temporary folder;
# in memory where the machine has it, since every write the engine makes is synced.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
status=0
"$program" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/findings/" "$@" "$work/corpus" "$seeds" >"$work/log" 2>&1 || status=$?
# The summary: executions, speed, coverage; the whole log when the run failed.
if [ "$status" -ne 0 ]; then
  cat "$work/log"
  echo "$(basename "$program"): FAILED (exit $status); findings in $work/findings"
  exit "$status"
fi
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|^#[0-9]+.*DONE' "$work/log" || true
echo "$(basename "$program"): $(ls "$work/corpus" | wc -l) inputs in the corpus, no findings"
