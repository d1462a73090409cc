#!/usr/bin/env bash
# Runs check_glib_callers.sh over a copy of src/ with the files of one fixture folder put into it
# (tests/fixtures/glib_callers/<case>/src/...), and checks that it fails naming that file, or passes.
# Usage: check_glib_callers_case.sh SOURCE_DIR C++_COMPILER fails|passes CASE [FILE]
#   CASE: the fixture folder; FILE: the file under src/ the failure must name
set -euo pipefail
src=$1 compiler=$2 expected=$3 case=$4 named=${5:-}

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
cp -r "$src/src" "$tree/src"
cp -r "$src/tests/fixtures/glib_callers/$case/src/." "$tree/src/"

status=0
bash "$src/tests/sanitize/check_glib_callers.sh" "$tree" "$compiler" >"$tree/out" 2>"$tree/err" || status=$?
cat "$tree/out" "$tree/err"

failed=0
case "$expected" in
  fails)
    [ "$status" -eq 1 ] || { echo "FAILED: the check exited $status, not 1" >&2; failed=1; }
    grep -qF "FAILED: src/$named uses GLib outside the shell and is not listed" "$tree/err" ||
      { echo "FAILED: the check does not name src/$named" >&2; failed=1; } ;;
  passes)
    [ "$status" -eq 0 ] || { echo "FAILED: the check exited $status, not 0" >&2; failed=1; } ;;
  *) echo "check_glib_callers_case.sh: expected fails or passes, not $expected" >&2; exit 2 ;;
esac
exit "$failed"
