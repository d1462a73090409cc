#!/usr/bin/env bash
# Two processes of one sanitized executable write their reports at one pid, and `scripts/sanitize
# count` must find both: the first's report, kept, is not replaced by the second's. The executable
# is tests/sanitize/report_probe.c, built with cmake/sanitize/defaults.c as the sanitized builds
# build every executable, and started either
#   namespaces  twice, each time as pid 1 of a pid namespace of its own (unshare --pid)
#   forks       once, as pid 1 of a pid namespace, forking two children without a new program
#               that it sets at one pid
# Usage: check_report_files.sh SOURCE_DIR C_COMPILER address|thread namespaces|forks FIRST SECOND
#                              FIRST_SHOWN SECOND_SHOWN SANITIZER_FLAGS...
#   FIRST, SECOND: what each process does (report_probe.c); *_SHOWN: text its kept report shows
# Exits 77 (skipped) only when no pid namespace can be made here, with a user namespace or without.
set -euo pipefail
src=$1 compiler=$2 mode=$3 way=$4 first=$5 second=$6 first_shown=$7 second_shown=$8
shift 8

# The probe takes the options compiled into it, as a sanitized run does.
unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS LSAN_OPTIONS

# A pid namespace with its own /proc, as root or in a user namespace of its own.
namespace=(unshare --pid --fork --mount-proc)
if ! "${namespace[@]}" true 2>/dev/null; then
  namespace=(unshare --user --map-root-user --pid --fork --mount-proc)
  if ! "${namespace[@]}" true 2>/dev/null; then
    echo "skipped: no pid namespace can be made here (unshare --pid, with --user or without, failed)"
    exit 77
  fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
reports=$work/reports
mkdir "$reports"
sources=("$src/tests/sanitize/report_probe.c" "$src/cmake/sanitize/defaults.c")
[ "$mode" = thread ] && sources+=("$src/cmake/sanitize/clocklock.c")
"$compiler" -g -O1 "$@" -DVLM_SANITIZE_"${mode^^}"=1 -DVLM_SANITIZER_REPORTS="\"$reports\"" \
  -DVLM_SANITIZER_DIR="\"$src/cmake/sanitize\"" "${sources[@]}" -ldl -lpthread -o "$work/report_probe"

# The probe's processes end as their misbehaviour ends them: an abort after a memory error, which
# pid 1 of a namespace ignores, so that the runtime then ends the process itself (a "nested bug" on
# standard error, after the report).
case "$way" in
  namespaces)
    "${namespace[@]}" "$work/report_probe" "$first" || true
    "${namespace[@]}" "$work/report_probe" "$second" || true
    pid=1 ;;
  forks)
    status=0
    "${namespace[@]}" "$work/report_probe" --forked "$first" "$second" || status=$?
    if [ "$status" -ne 0 ]; then echo "FAILED: the probe could not fork both children at one pid ($status)" >&2; exit 1; fi
    pid=2 ;;
  *) echo "check_report_files.sh: no way $way" >&2; exit 2 ;;
esac

source "$src/tests/sanitize/report_count_checks.sh"
count_reports "$src" "$reports"
expect "the report files" "$(find "$reports" -type f | wc -l)" 2
expect_counts 2 0
# Each kept report in a file of its own, named by its process: the probe at that pid.
for shown in "$first_shown" "$second_shown"; do
  grep -qF -- "(1) from process $pid of report_probe started at clock tick " <<<"$(grep -F -- "$shown" <<<"$output")" ||
    { echo "FAILED: no file of a process $pid of report_probe shows '$shown'" >&2; failed=1; }
done
exit "$failed"
