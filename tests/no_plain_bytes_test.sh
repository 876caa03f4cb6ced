#!/bin/sh
# No plain byte of a list reaches the disk: every write system call of norvane-list's
# writing commands, of the export's first call (through norvane-check) and of the sqlite3
# shell with the extension, on a keyed list holding marker rows, is traced with its bytes
# and the files it went to; the marker shows only in the plain copy that decrypt is
# asked for (which proves that the trace sees the marker at all).
#   no_plain_bytes_test.sh NORVANE_LIST NORVANE_CHECK LIBRARY EXTENSION SQLITE3
# Exit 77 (skipped) when strace is missing or may not trace.
set -u
list=$1
check=$2
library=$3
extension=${4%.so}
shell=$5

if ! command -v strace >/dev/null 2>&1 || ! strace -f -qq -o /dev/null true 2>/dev/null; then
  echo "skipped: strace is missing or may not trace here"
  exit 77
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/norvane-plain.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

marker=zq7MARKERx4k

# strace's form of bytes: \xHH for each.
hexed() { printf %s "$1" | od -An -tx1 -v | tr -d ' \n' | sed 's/../\\x&/g'; }
marker_hex=$(hexed "$marker")
dir_hex=$(hexed "$dir/")

# Runs a command under strace, and prints the files under the test's folder that a write
# holding the marker went to (strace prints their names, like the bytes, as \xHH).
traced() {
  strace -f -qq -y -xx -s 1048576 -o "$dir/trace" \
    -e trace=write,pwrite64,writev,pwritev,pwritev2 "$@" >/dev/null 2>&1
  grep -F "$marker_hex" "$dir/trace" | sed -n 's/^[0-9]* *[a-z0-9]*([0-9]*<\([^>]*\)>.*/\1/p' |
    grep -F "$dir_hex" | sort -u | awk '{
      out = ""
      for (i = 1; i <= length($0); i += 4) {
        high = index("0123456789abcdef", substr($0, i + 2, 1)) - 1
        low = index("0123456789abcdef", substr($0, i + 3, 1)) - 1
        out = out sprintf("%c", high * 16 + low)
      }
      print out
    }'
}

printf 'list key\n' >"$dir/key"
printf 'new key\n' >"$dir/new.key"
for i in $(seq 1 300); do echo "http://$marker.example/$i"; done >"$dir/feed.txt"
data=$dir/Telmarin.dat
written=""
note() {  # $1 what ran; the rest: the files the marker reached
  what=$1
  shift
  for file in "$@"; do fail "$what wrote the marker into $file"; done
  written="$written $what"
}

note create $(traced "$list" --key-file "$dir/key" create "$data")
note import $(traced "$list" --key-file "$dir/key" import "$data" "$dir/feed.txt")
note add $(traced "$list" --key-file "$dir/key" add "$data" "added.$marker.example")
note remove $(traced "$list" --key-file "$dir/key" remove "$data" "http://$marker.example/7")
note rekey $(traced "$list" --key-file "$dir/key" --new-key-file "$dir/new.key" rekey "$data")
note "rekey back" $(traced "$list" --key-file "$dir/new.key" --new-key-file "$dir/key" rekey "$data")
# An interrupted write to recover: an import killed at its second sync.
strace -f -qq -o /dev/null -e trace=fdatasync -e inject=fdatasync:signal=KILL:when=2 \
  "$list" --key-file "$dir/key" add "$data" "more.$marker.example" >/dev/null 2>&1
[ -s "$data-journal" ] || fail "no interrupted write to recover"
note recover $(traced "$list" --key-file "$dir/key" recover "$data")

# decrypt writes the marker into its plain copy, and only there: a file that gets its
# name once whole, which strace names by its inode number while it has none.
got=$(traced "$list" --key-file "$dir/key" decrypt "$data" "$dir/plain.db")
copy=$(stat -c %i "$dir/plain.db" 2>/dev/null)
[ -n "$got" ] && { [ "$got" = "$dir/plain.db" ] || [ "$got" = "$dir/#$copy" ]; } ||
  fail "decrypt: the marker went to [$got], not to the plain copy alone"
note encrypt $(traced "$list" --key-file "$dir/key" encrypt "$dir/plain.db" "$dir/copy.dat")

# The export's first call on a list of the build's key holding the marker rows, from a
# library copy beside it, with the marker in the start page too.
mkdir "$dir/lib"
cp "$library" "$dir/lib/"
printf 'WINE REGISTRY Version 2\n\n[Software\\\\Microsoft\\\\Internet Explorer\\\\Main] 1\n"Start Page"="%s.example"\n' \
  "$marker" >"$dir/lib/user.reg"
"$list" --key-file "$dir/key" export "$data" >"$dir/rows.txt"
{ "$list" create "$dir/lib/Telmarin.dat" && "$list" import "$dir/lib/Telmarin.dat" "$dir/rows.txt"; } \
  >/dev/null 2>&1 || fail "cannot make the library's list"
note "the export's first call" $(WINEPREFIX="$dir/lib" traced "$check" --library "$dir/lib/$(basename "$library")")

# The sqlite3 shell through the extension: inserts, updates, a VACUUM.
note "the sqlite3 shell" $(printf ".load %s\n.open file:%s?vfs=norvane\nPRAGMA key='list key';\n%s\n" \
  "$extension" "$data" "insert into WebSites (url) values ('shell.$marker.example');
update WebSites set url = url || '/$marker' where id % 2 = 0;
delete from WebSites where id % 5 = 0;
vacuum;" | traced "$shell" -batch)
[ "$("$list" --key-file "$dir/key" verify "$data" >/dev/null 2>&1; echo $?)" = 0 ] ||
  fail "the list does not verify after the shell's edits"

[ "$failures" -eq 0 ] || exit 1
echo "ok: no marker in the writes of:$written"
