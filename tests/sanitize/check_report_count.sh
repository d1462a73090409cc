#!/usr/bin/env bash
# Runs `scripts/sanitize count` over a folder holding the report files of the named fixture folders
# and checks what it kept and left out, its exit status, and the first kept report it shows.
# Usage: check_report_count.sh SOURCE_DIR KEPT LEFT_OUT SHOWN FIXTURE_FOLDER...
#   SHOWN: text the listing of kept reports must hold (empty when none is kept)
set -euo pipefail
src=$1 kept=$2 left=$3 shown=$4
shift 4

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
for folder in "$@"; do cp "$src/tests/fixtures/sanitizer_reports/$folder"/* "$reports/"; done

status=0
output=$(bash "$src/scripts/sanitize" count "$reports") || status=$?
printf '%s\n' "$output"

failed=0
expect() {  # expect WHAT GOT WANTED
  if [ "$2" != "$3" ]; then echo "FAILED: $1: got '$2', expected '$3'" >&2; failed=1; fi
}
expect "the counts" "$(head -n 1 <<<"$output")" "sanitize: reports: $kept kept, $left left out"
expect "the exit status" "$status" "$([ "$kept" -gt 0 ] && echo 1 || echo 0)"
if [ -n "$shown" ]; then
  grep -qF -- "$shown" <<<"$output" || { echo "FAILED: the kept reports shown hold no '$shown'" >&2; failed=1; }
fi
exit "$failed"
