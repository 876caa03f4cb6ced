#!/bin/sh
# Checks a shipped DLL against its symbols file: the DLL carries no debugging section,
# its debug link names the symbols file beside it with that file's CRC-32 (what a
# debugger checks before it takes the symbols), and the symbols file was split from
# this very DLL: it describes the same sections at the same addresses and sizes, and
# holds the debugging sections and the symbol table.
#
#   check_symbols.sh OBJDUMP DLL
set -eu
objdump=$1 dll=$2

fail() { echo "check_symbols: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "name size vma" of each section, as objdump -h lists them.
sections() { "$objdump" -h "$1" | awk '$1 ~ /^[0-9]+$/ { print $2, $3, $4 }'; }

sections "$dll" >"$work/sections"
if grep -E '^(\.debug|\.zdebug|\.stab)' "$work/sections" >&2; then
  fail "$dll carries debugging sections"
fi

# .gnu_debuglink: the file's name, zero-padded to 4 bytes, then its CRC-32 (little-endian).
link=$("$objdump" -s -j .gnu_debuglink "$dll" | awk '/^ [0-9a-f]+ / { for (i = 2; i <= 5 && i <= NF; i++) if ($i ~ /^[0-9a-f]+$/) printf "%s", $i }')
[ -n "$link" ] || fail "$dll has no debug link"
name_hex=${link%????????}
crc_hex=${link#"$name_hex"}
name=$(printf '%s\n' "$name_hex" | awk '{
  for (i = 1; i < length($0); i += 2) {
    c = (index("0123456789abcdef", substr($0, i, 1)) - 1) * 16 + index("0123456789abcdef", substr($0, i + 1, 1)) - 1
    if (c == 0) break
    printf "%c", c
  } }')
symbols=$(dirname "$dll")/$name
[ -f "$symbols" ] || fail "the debug link names $name, which is not beside $dll"
crc=$(gzip -c "$symbols" | tail -c 8 | od -An -tx1 -N4 | tr -d ' \n')
[ "$crc" = "$crc_hex" ] || fail "the debug link's CRC $crc_hex is not that of $name ($crc)"

sections "$symbols" >"$work/symbol-sections"
grep -q '^\.debug_info ' "$work/symbol-sections" || fail "$name holds no debugging information"
grep -v '^\.debug' "$work/symbol-sections" >"$work/loaded-sections"
grep -v '^\.gnu_debuglink ' "$work/sections" | diff -u - "$work/loaded-sections" >&2 ||
  fail "$name describes other sections than $dll"
"$objdump" -t "$symbols" | grep -q ' _NorvaneHasBadUrl@8$' || fail "$name has no symbol table"
echo "check_symbols: $(basename "$dll") carries no debugging section; $name, which its debug link names, is its symbols file"
