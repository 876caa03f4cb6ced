#!/bin/sh
# Unpacks a package and checks it as a host developer receives it: the archive matches
# the .sha256 beside it, it holds one folder named as the archive, every file in that
# folder matches SHA256SUMS, and the folder holds exactly the expected files.
#
#   check_package.sh CMAKE ARCHIVE UNPACK_DIR EXPECTED_FILE...
#
# Leaves the package unpacked in UNPACK_DIR for the checks that follow.
set -eu
cmake=$1 archive=$2 unpack=$3
shift 3

fail() { echo "check_package: $*" >&2; exit 1; }

[ -f "$archive" ] || fail "no package $archive (made by cpack)"
[ -f "$archive.sha256" ] || fail "no $archive.sha256 beside the package"
(cd "$(dirname "$archive")" && sha256sum --check --strict --quiet "$(basename "$archive").sha256") ||
  fail "the package does not match its .sha256"

rm -rf "$unpack"
mkdir -p "$unpack"
(cd "$unpack" && "$cmake" -E tar xf "$archive")
name=$(basename "$archive")
name=${name%.zip}
name=${name%.tar.gz}
[ "$(ls -A "$unpack")" = "$name" ] || fail "the package holds $(ls -A "$unpack" | tr '\n' ' ')instead of one folder $name"

cd "$unpack/$name"
[ -f SHA256SUMS ] || fail "no SHA256SUMS"
sha256sum --check --strict --quiet SHA256SUMS || fail "files differ from SHA256SUMS"

printf '%s\n' "$@" | sort >"$unpack/expected"
find . -type f | sed 's|^\./||' | sort >"$unpack/found"
if ! diff -u "$unpack/expected" "$unpack/found" >&2; then
  fail "the package does not hold exactly the expected files ('+': not expected, '-': missing)"
fi
# Every file but SHA256SUMS itself has its sum.
cut -c67- SHA256SUMS | sort >"$unpack/summed"
grep -vx SHA256SUMS "$unpack/found" | diff -u - "$unpack/summed" >&2 || fail "SHA256SUMS does not cover every file"
echo "check_package: $name holds $(wc -l <"$unpack/found") files, all matching their sums"
