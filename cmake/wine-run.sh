#!/bin/sh
# Runs a Windows program under Wine for CTest and the build's own tools.
#
#   wine-run.sh [--base DIR] PROGRAM [ARGS...]
#
# Prefixes live under a base directory: the environment's WINE_RUN_BASE, else --base
# (the build passes one inside its build directory), else a per-user folder in the temp
# directory (Wine refuses a prefix that another user owns). A 32-bit template prefix is
# made once, under a lock, and never changed afterwards; the prefixes that programs run
# in are hard-linked clones of it with private copies of the registry files, so making
# one costs a fraction of a second. Programs share one clone unless WINE_RUN_ISOLATE=1,
# which gives the run a fresh clone that is removed afterwards (for tests that need a
# pristine registry or key store, or their own code page through LC_ALL).
#
# Wine's output goes to files first and is printed when the program has ended: Wine's
# background processes inherit the output descriptors, and a caller reading a pipe (as
# CTest does) would otherwise wait for them to exit. The program's exit code is returned.
set -eu

base_arg=""
if [ "${1:-}" = "--base" ]; then
  base_arg=$2
  shift 2
fi
if [ $# -eq 0 ]; then
  echo "usage: wine-run.sh [--base DIR] PROGRAM [ARGS...]" >&2
  exit 2
fi

base=${WINE_RUN_BASE:-${base_arg:-${TMPDIR:-/tmp}/wine-run-$(id -u)}}
mkdir -p "$base"

export WINEDEBUG="${WINEDEBUG:--all,err+module}"
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win32
unset DISPLAY WAYLAND_DISPLAY

wine_version=$(wine --version)

# Makes the template when it is missing or was made by another Wine version. Clones
# hard-link its files, so a stale template is replaced, never updated in place.
ensure_template() {
  if [ -f "$base/template/.wine-run-version" ] &&
     [ "$(cat "$base/template/.wine-run-version")" = "$wine_version" ]; then
    return 0
  fi
  rm -rf "$base/template" "$base/template.new" "$base/shared"
  (
    export WINEPREFIX="$base/template.new"
    LC_ALL=C.UTF-8 wineboot -i >"$base/wineboot.log" 2>&1 </dev/null
    wineserver -w
  ) || { cat "$base/wineboot.log" >&2; return 1; }
  echo "$wine_version" >"$base/template.new/.wine-run-version"
  mv "$base/template.new" "$base/template"
}

# Makes prefix $1 as a clone of the template. Wine rewrites these files in place.
clone_template() {
  cp -al "$base/template" "$1"
  for f in system.reg user.reg userdef.reg .update-timestamp; do
    if [ -f "$base/template/$f" ]; then
      cp --remove-destination "$base/template/$f" "$1/$f"
    fi
  done
}

exec 9>"$base/lock"
flock 9
ensure_template
if [ "${WINE_RUN_ISOLATE:-0}" = "1" ]; then
  prefix=$(mktemp -d "$base/isolated.XXXXXX")
  rmdir "$prefix"
  clone_template "$prefix"
else
  prefix="$base/shared"
  [ -d "$prefix" ] || clone_template "$prefix"
fi
flock -u 9
exec 9>&-

export WINEPREFIX="$prefix"
out=$(mktemp "$base/out.XXXXXX")
err=$(mktemp "$base/err.XXXXXX")
rc=0
wine "$@" >"$out" 2>"$err" </dev/null || rc=$?

if [ "${WINE_RUN_ISOLATE:-0}" = "1" ]; then
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$prefix"
fi
cat "$out"
cat "$err" >&2
rm -f "$out" "$err"
exit "$rc"
