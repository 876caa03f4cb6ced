#!/bin/sh
# Every command of norvane-list that writes, killed with SIGKILL at each of its file
# system calls in turn (strace stops the program as it enters the Nth call of a kind and
# sends the signal, so the call never runs): afterwards the list holds exactly the state
# before the command or the state after it, once recover has played back what the kill
# left; a command that makes a new file leaves that file whole or not at all; no other
# file appears beside it.
#   kill_table_test.sh NORVANE_LIST SQLITE3
# Each kind of call is killed at its first NORVANE_KILL_POINTS calls (default 40; "all"
# for every one). Exit 77 (skipped) when strace is missing or may not trace.
set -u
list=$1
shell=$2
limit=${NORVANE_KILL_POINTS:-40}
kinds="openat pwrite64 write fdatasync fsync ftruncate unlink rename link"

if ! command -v strace >/dev/null 2>&1 || ! strace -f -qq -o /dev/null true 2>/dev/null; then
  echo "skipped: strace is missing or may not trace here"
  exit 77
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/norvane-kill.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
# The table's loop runs in a subshell: failures and kill points are counted in files.
: >"$dir/failures"
: >"$dir/points"
fail() {
  echo "FAIL: $1"
  echo "$1" >>"$dir/failures"
}

# The rows of a list (id, a tab, the address), or what stands instead of them:
# "none" for a missing file, "unreadable" for one the key does not open.
rows() {  # $1 file, $2 key file
  [ -e "$1" ] || [ -L "$1" ] || { echo none; return; }
  "$list" --key-file "$2" list "$1" 2>/dev/null || echo unreadable
}

plain_rows() {  # $1 plain SQLite file
  [ -e "$1" ] || { echo none; return; }
  "$shell" -batch -separator '	' "$1" 'select id, url from WebSites order by id' 2>/dev/null \
    || echo unreadable
}

printf 'list key\n' >"$dir/old.key"
printf 'another key\n' >"$dir/new.key"

# A fresh scene in $work: the list T.dat of three rows (id 3 removed), a text file of
# new addresses, a plain SQLite copy of the list, D.dat, another list to deploy over it,
# and C.dat with its journal as a crash
# in the middle of a write to it leaves them.
scene() {
  rm -rf "$dir/work" && mkdir "$dir/work" && work=$dir/work
  cp "$dir/T.dat" "$dir/P.db" "$dir/C.dat" "$dir/C.dat-journal" "$dir/D.dat" "$dir/feed.txt" "$work/"
}
{
  "$list" --key-file "$dir/old.key" create "$dir/T.dat"
  "$list" --key-file "$dir/old.key" add "$dir/T.dat" one.example two.example three.example four.example
  "$list" --key-file "$dir/old.key" remove "$dir/T.dat" three.example
  "$list" --key-file "$dir/old.key" decrypt "$dir/T.dat" "$dir/P.db"
  cp "$dir/T.dat" "$dir/C.dat"
  "$list" --key-file "$dir/old.key" create "$dir/D.dat"
  "$list" --key-file "$dir/old.key" add "$dir/D.dat" deployed-one.example deployed-two.example
  for i in $(seq 1 300); do echo "new-$i.example/with/a/longer/path"; done >"$dir/feed.txt"
  echo "two.example" >>"$dir/feed.txt"
} >/dev/null 2>&1 || { echo "FAIL: cannot make the scene"; exit 1; }
# The interrupted write: an import into C.dat killed at its first sync, after its
# journal and its first pages are written; a copy of the pair is the scene's.
strace -f -qq -o /dev/null -e trace=fdatasync -e inject=fdatasync:signal=KILL:when=2 \
  "$list" --key-file "$dir/old.key" import "$dir/C.dat" "$dir/feed.txt" >/dev/null 2>&1
[ -s "$dir/C.dat-journal" ] || { echo "FAIL: no interrupted write to recover"; exit 1; }

# The table: name | what the command does to its target | target | key of the state
# after | known fault | command line ($work is the scene). "place" changes the list in
# one transaction; "new" makes a new list, "newplain" a new plain file. A known fault
# is reported, not failed; a row whose known fault no longer shows fails, so that the
# mark goes once the fault is fixed.
table='create|new|N.dat|old||--key-file $dir/old.key create $work/N.dat
add|place|T.dat|old||--key-file $dir/old.key add $work/T.dat five.example six.example
remove|place|T.dat|old||--key-file $dir/old.key remove $work/T.dat one.example four.example
import|place|T.dat|old||--key-file $dir/old.key import $work/T.dat $work/feed.txt
rekey|place|T.dat|new||--key-file $dir/old.key --new-key-file $dir/new.key rekey $work/T.dat
encrypt|new|N.dat|old||--key-file $dir/old.key encrypt $work/P.db $work/N.dat
decrypt|newplain|N.db|-||--key-file $dir/old.key decrypt $work/T.dat $work/N.db
recover|place|C.dat|old||--key-file $dir/old.key recover $work/C.dat
deploy|place|T.dat|old||--key-file $dir/old.key deploy $work/D.dat $work/T.dat'

# The state of the scene's target as a reader that first recovers sees it.
state() {  # $1 kind, $2 target, $3 key of the state after
  target=$work/$2
  case $1 in
    newplain) plain_rows "$target"; return ;;
  esac
  if [ -e "$target" ]; then
    "$list" --key-file "$dir/old.key" recover "$target" >/dev/null 2>&1 ||
      "$list" --key-file "$dir/$3.key" recover "$target" >/dev/null 2>&1
  fi
  got=$(rows "$target" "$dir/old.key")
  if [ "$got" = unreadable ] && [ "$3" != old ]; then got="$3: $(rows "$target" "$dir/$3.key")"; fi
  echo "$got"
}

# The folder's names, without the target's journal (recover has dealt with it).
names() { (cd "$work" && ls -A | grep -v -- '-journal$' | sort | tr '\n' ' '); }

echo "$table" | while IFS='|' read -r name kind target newkey known command; do
  scene
  before=$(state "$kind" "$target" "$newkey")
  before_names=$(names)
  eval "set -- $command"
  strace -f -qq -o "$dir/trace" -e trace="$(echo $kinds | tr ' ' ,)" "$list" "$@" \
    >/dev/null 2>&1 || fail "$name: the command fails unkilled"
  after=$(state "$kind" "$target" "$newkey")
  after_names=$(names)
  # recover's state is taken after recover by definition: it is the same either way.
  [ "$before" != "$after" ] || [ "$name" = recover ] || fail "$name: the command changes nothing"
  total=0
  seen=0
  for syscall in $kinds; do
    count=$(grep -c "^[0-9]* *$syscall(" "$dir/trace")
    [ "$limit" = all ] || [ "$count" -le "$limit" ] || count=$limit
    n=1
    while [ "$n" -le "$count" ]; do
      scene
      strace -f -qq -o /dev/null -e trace="$syscall" -e inject="$syscall:signal=KILL:when=$n" \
        "$list" "$@" >/dev/null 2>&1
      got=$(state "$kind" "$target" "$newkey")
      got_names=$(names)
      problem=""
      if [ "$got" != "$before" ] && [ "$got" != "$after" ]; then
        problem="neither before nor after: [$got]"
      elif [ "$got_names" != "$before_names" ] && [ "$got_names" != "$after_names" ]; then
        problem="the folder holds [$got_names]"
      fi
      if [ -n "$problem" ] && [ -n "$known" ]; then
        seen=$((seen + 1))
      elif [ -n "$problem" ]; then
        fail "$name killed at $syscall #$n: $problem"
      fi
      n=$((n + 1))
      total=$((total + 1))
    done
  done
  if [ -n "$known" ] && [ "$seen" -eq 0 ]; then
    fail "$name: the known fault \"$known\" no longer shows; take its mark out of the table"
  elif [ -n "$known" ]; then
    echo "$name: killed at $total points; known fault \"$known\" at $seen of them"
  else
    echo "$name: killed at $total points"
  fi
  echo "$total" >>"$dir/points"
done

echo "$(awk '{ s += $1 } END { print s + 0 }' "$dir/points") kill points in all"
[ ! -s "$dir/failures" ] || exit 1
echo "ok"
