#!/bin/sh
# The stock sqlite3 shell reads and edits a list made by norvane-list, through the
# extension: the rows come back under the right key, an edit made in the shell is read
# back by norvane-list, the file stays encrypted, a wrong key reads nothing, and VACUUM
# INTO writes only the plain copy it is asked for by name.
#   shell_extension_test.sh NORVANE_LIST EXTENSION SQLITE3
# Exit 77 (skipped) when the shell is not installed.
set -u
list=$1
extension=${2%.so}
shell=$3

if [ ! -x "$shell" ]; then
  echo "skipped: $shell is not installed"
  exit 77
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/norvane-shell.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

# A key of the test's own, with a quote in it, given to both tools.
printf "shell's key\n" >"$dir/key"
data="$dir/Telmarin.dat"
"$list" --key-file "$dir/key" create "$data" >/dev/null || fail "create"
"$list" --key-file "$dir/key" add "$data" "xx-abc-yy" "it's'; drop table WebSites; --" \
  >/dev/null || fail "add"

run_shell() {  # $1: the key pragma's literal; reads SQL from standard input
  { printf '.load %s\n.open file:%s?vfs=norvane\nPRAGMA key=%s;\n' "$extension" "$data" "$1"
    cat; } | "$shell" -batch 2>&1
}

got=$(printf 'select id, url from WebSites order by id;\n' | run_shell "'shell''s key'")
expected="1|xx-abc-yy
2|it's'; drop table WebSites; --"
[ "$got" = "$expected" ] || fail "rows through the shell: got [$got]"

# An edit in the shell is written encrypted and read back by norvane-list.
printf "insert into WebSites (url) values ('added-in-shell');\n" | run_shell "'shell''s key'" \
  >/dev/null
got=$("$list" --key-file "$dir/key" export "$data")
expected="xx-abc-yy
it's'; drop table WebSites; --
added-in-shell"
[ "$got" = "$expected" ] || fail "rows after the shell's edit: got [$got]"
"$list" --key-file "$dir/key" verify "$data" >/dev/null || fail "verify after the shell's edit"

head=$(head -c 15 "$data")
[ "$head" != "SQLite format 3" ] || fail "the file is stored plain"
[ ! -e "$data-journal" ] || fail "a journal was left behind"

# A wrong key reads nothing and says why.
got=$(printf 'select count(*) from WebSites;\n' | run_shell "'another key'")
case $got in
  *"file is not a database"*) ;;
  *) fail "wrong key: got [$got]" ;;
esac

# VACUUM INTO a file through the layer, keyed or not, fails before it writes a page (the
# layer has fixed the new file's page size, which the engine must set, and the engine
# calls that "out of memory"); the target is left empty and the list unchanged. Naming
# the plain file layer writes a plain copy, a key= parameter notwithstanding.
before=$(cksum <"$data")
rows=$("$list" --key-file "$dir/key" export "$data")
for target in "$dir/copy.dat" "file:$dir/copy.dat?vfs=norvane" "file:$dir/copy.dat?key=other"; do
  rm -f "$dir/copy.dat"
  got=$(printf "VACUUM INTO '%s';\n" "$target" | run_shell "'shell''s key'")
  case $got in
    *"out of memory"*) ;;
    *) fail "VACUUM INTO $target: got [$got]" ;;
  esac
  [ ! -s "$dir/copy.dat" ] || fail "VACUUM INTO $target wrote $(wc -c <"$dir/copy.dat") bytes"
done
[ "$(cksum <"$data")" = "$before" ] || fail "VACUUM INTO changed the list"
for target in "file:$dir/plain.db?vfs=unix" "file:$dir/plain.db?vfs=unix&key=other"; do
  rm -f "$dir/plain.db"
  got=$(printf "VACUUM INTO '%s';\n" "$target" | run_shell "'shell''s key'")
  [ -z "$got" ] || fail "VACUUM INTO $target: got [$got]"
  [ "$(head -c 15 "$dir/plain.db")" = "SQLite format 3" ] || fail "VACUUM INTO $target is not plain"
  got=$("$shell" -batch "$dir/plain.db" 'select url from WebSites order by id;' 2>&1)
  [ "$got" = "$rows" ] || fail "rows of VACUUM INTO $target: got [$got]"
done
# An unkeyed file opened through the layer fails alike.
rm -f "$dir/copy.dat"
got=$(printf ".load %s\n.open file:%s?vfs=norvane\nVACUUM INTO '%s';\n" \
  "$extension" "$dir/plain.db" "$dir/copy.dat" | "$shell" -batch 2>&1)
case $got in
  *"out of memory"*) ;;
  *) fail "VACUUM INTO from an unkeyed file: got [$got]" ;;
esac
[ ! -s "$dir/copy.dat" ] || fail "VACUUM INTO from an unkeyed file wrote bytes"

# Loading the extension twice and opening the file by the command-line form work too.
got=$(printf ".load %s\n.load %s\n.open file:%s?vfs=norvane\nPRAGMA key='shell''s key';\nselect count(*) from WebSites;\n" \
  "$extension" "$extension" "$data" | "$shell" -batch 2>&1)
[ "$got" = "3" ] || fail "second load: got [$got]"

[ "$failures" -eq 0 ] || exit 1
echo "ok"
