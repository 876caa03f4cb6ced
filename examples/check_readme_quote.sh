#!/bin/sh
# The README quotes examples/host.c after the line "<!-- quoted from examples/host.c":
# every line of the quote (but "...", which marks left-out lines) must be a line of the
# example, which the build compiles, so that the quote stays code that compiles.
#
#   check_readme_quote.sh README HOST_SOURCE
set -eu
readme=$1 source=$2

quote=$(awk '
  /^<!-- quoted from examples\/host\.c/ { inside = 1; next }
  inside && /^    / { print substr($0, 5); seen = 1; next }
  inside && /^$/ { next }
  inside && seen { exit }' "$readme")
[ -n "$quote" ] || { echo "check_readme_quote: no quote of examples/host.c in the README" >&2; exit 1; }

status=0
printf '%s\n' "$quote" | while IFS= read -r line; do
  [ "$line" = "..." ] && continue
  if ! grep -Fxq -- "$line" "$source"; then
    echo "check_readme_quote: not in examples/host.c: $line" >&2
    exit 1
  fi
done || status=1
[ $status -eq 0 ] && echo "check_readme_quote: the README's quote is examples/host.c's code ($(printf '%s\n' "$quote" | wc -l) lines)"
exit $status
