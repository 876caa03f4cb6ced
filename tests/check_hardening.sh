#!/bin/sh
# Checks that binaries were built hardened.
#
#   check_hardening.sh elf READELF FILE...   Linux: full RELRO (immediate binding,
#       BIND_NOW, and a read-only relocation segment, GNU_RELRO) and the stack
#       protector, whose failure handler the file then references
#   check_hardening.sh pe OBJDUMP FILE...    Windows: ASLR (DYNAMIC_BASE, with the
#       relocations it needs), DEP (NX_COMPAT) and the stack protector, whose runtime
#       is then linked in
set -eu
format=$1 tool=$2
shift 2

status=0
missing() {
  echo "$name: $*" >&2
  status=1
}

for file in "$@"; do
  name=$(basename "$file")
  before=$status
  case $format in
    elf)
      "$tool" --dynamic --wide "$file" | grep -Eq '\(BIND_NOW\)|\((FLAGS|FLAGS_1)\) .*(BIND_NOW|NOW)' ||
        missing "not linked with immediate binding (-z now)"
      "$tool" --program-headers --wide "$file" | grep -q '^ *GNU_RELRO ' ||
        missing "no read-only relocation segment (-z relro)"
      "$tool" --dyn-syms --wide "$file" | grep -Eq ' UND __stack_chk_fail(@|$)' ||
        missing "does not reference __stack_chk_fail (no stack protector)"
      ;;
    pe)
      headers=$("$tool" -p -h "$file")
      printf '%s\n' "$headers" | grep -q '^[[:space:]]*DYNAMIC_BASE$' || missing "no ASLR (DYNAMIC_BASE)"
      printf '%s\n' "$headers" | grep -q '^ *[0-9]* \.reloc ' || missing "no relocations, so no ASLR"
      printf '%s\n' "$headers" | grep -q '^[[:space:]]*NX_COMPAT$' || missing "no DEP (NX_COMPAT)"
      "$tool" -t "$file" | grep -q ' ___stack_chk_fail$' || missing "no stack protector runtime"
      ;;
    *)
      echo "usage: check_hardening.sh elf|pe TOOL FILE..." >&2
      exit 2
      ;;
  esac
  if [ $status -eq $before ]; then echo "$name: hardened"; fi
done
exit $status
