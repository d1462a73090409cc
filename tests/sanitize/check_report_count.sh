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

source "$src/tests/sanitize/report_count_checks.sh"
count_reports "$src" "$reports"
expect_counts "$kept" "$left"
if [ -n "$shown" ]; then
  grep -qF -- "$shown" <<<"$output" || { echo "FAILED: the kept reports shown hold no '$shown'" >&2; failed=1; }
fi
exit "$failed"
