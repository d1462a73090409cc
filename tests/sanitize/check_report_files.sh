#!/usr/bin/env bash
# Where the processes of a sanitized executable write their reports. The executable is
# tests/sanitize/report_probe.c, built with cmake/sanitize/defaults.c as the sanitized builds build
# every executable, and started in one of these ways:
#   namespaces FIRST SECOND  twice, each time as pid 1 of a pid namespace of its own
#   forks FIRST SECOND       once, as pid 1 of a pid namespace, forking two children without a new
#                            program that it sets at one pid
#   execs FIRST SECOND       once, as pid 1 of a pid namespace, doing FIRST and then executing
#                            itself to do SECOND
#     In these three, two processes (or programs) write their reports at one pid, and
#     `scripts/sanitize count` must find both: the first's report, kept, is not replaced by the
#     second's. FIRST_SHOWN and SECOND_SHOWN: a text of each one's kept report.
#   in_turn WHAT SHOWN...    once, doing WHAT: each SHOWN, a text of one of its reports, must be in
#                            a report file of the build's report folder
#   held_write WHERE         forking a child that only exits while a thread is held inside a write
#                            of the runtime's (report_probe --held-write WHERE): the child must end
#   caller_path VARIABLE OPTIONS WHAT SHOWN
#                            forking a child that does WHAT, with OPTIONS in the runtime's options
#                            variable VARIABLE: OPTIONS give a report path, "@" in them standing for
#                            a folder of the test's own (log_path=@/mine), or standard error
#                            (log_path=stderr, log_to_stderr=1). The child's report, which shows
#                            SHOWN, must be there, and no file in the build's report folder.
# Usage: check_report_files.sh SOURCE_DIR C_COMPILER address|thread WAY ARGUMENTS... -- SANITIZER_FLAGS...
# Exits 77 (skipped) only when a way needs a pid namespace and none can be made here, with a user
# namespace or without.
set -euo pipefail
src=$1 compiler=$2 mode=$3 way=$4
shift 4
arguments=()
while [ "$1" != -- ]; do arguments+=("$1"); shift; done
shift

# The probe takes the options compiled into it, as a sanitized run does.
unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS LSAN_OPTIONS

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
reports=$work/reports
mkdir "$reports"
sources=("$src/tests/sanitize/report_probe.c" "$src/cmake/sanitize/defaults.c")
[ "$mode" = thread ] && sources+=("$src/cmake/sanitize/clocklock.c")
"$compiler" -g -O1 "$@" -DVLM_SANITIZE_"${mode^^}"=1 -DVLM_SANITIZER_REPORTS="\"$reports\"" \
  -DVLM_SANITIZER_DIR="\"$src/cmake/sanitize\"" "${sources[@]}" -ldl -lpthread -o "$work/report_probe"
probe=$work/report_probe

source "$src/tests/sanitize/report_count_checks.sh"

# A pid namespace with its own /proc, as root or in a user namespace of its own.
in_a_namespace() {
  local namespace=(unshare --pid --fork --mount-proc)
  if ! "${namespace[@]}" true 2>/dev/null; then
    namespace=(unshare --user --map-root-user --pid --fork --mount-proc)
    if ! "${namespace[@]}" true 2>/dev/null; then
      echo "skipped: no pid namespace can be made here (unshare --pid, with --user or without, failed)"
      exit 77
    fi
  fi
  "${namespace[@]}" "$@"
}

# The probe's processes end as their misbehaviour ends them: an abort after a memory error, which
# pid 1 of a namespace ignores, so that the runtime then ends the process itself (a "nested bug" on
# standard error, after the report).
two_reports_at_one_pid() {
  local first=$1 second=$2 first_shown=$3 second_shown=$4 pid status=0
  case "$way" in
    namespaces)
      in_a_namespace "$probe" "$first" || true
      in_a_namespace "$probe" "$second" || true
      pid=1 ;;
    forks)
      in_a_namespace "$probe" --forked "$first" "$second" || status=$?
      if [ "$status" -ne 0 ]; then echo "FAILED: the probe could not fork both children at one pid ($status)" >&2; exit 1; fi
      pid=2 ;;
    execs)
      in_a_namespace "$probe" --exec "$first" "$second" || true
      pid=1 ;;
  esac
  count_reports "$src" "$reports"
  expect "the report files" "$(find "$reports" -type f | wc -l)" 2
  expect_counts 2 0
  # Each kept report in a file of its own, named by its process: the probe at that pid.
  for shown in "$first_shown" "$second_shown"; do
    grep -qF -- "(1) from process $pid of report_probe (its program started at clock tick " <<<"$(grep -F -- "$shown" <<<"$output")" ||
      { echo "FAILED: no file of a process $pid of report_probe shows '$shown'" >&2; failed=1; }
  done
}

# A bound on the whole probe, beside its own on the child: a probe that hangs elsewhere fails too.
readonly kProbeBound=120

case "$way" in
  namespaces | forks | execs) two_reports_at_one_pid "${arguments[@]}" ;;
  in_turn)
    "$probe" "${arguments[0]}" >/dev/null || true
    for shown in "${arguments[@]:1}"; do
      grep -qrF -- "$shown" "$reports" || { echo "FAILED: no report file shows '$shown'" >&2; failed=1; }
    done
    find "$reports" -type f -exec sh -c 'for f; do echo "== $f"; cat "$f"; done' sh {} + ;;
  held_write)
    status=0
    timeout "$kProbeBound" "$probe" --held-write "${arguments[0]}" || status=$?
    expect "the probe's exit status (4: the child did not end; 124: the probe did not end within ${kProbeBound} s)" "$status" 0 ;;
  caller_path)
    variable=${arguments[0]} options=${arguments[1]//@/$work/caller} what=${arguments[2]} shown=${arguments[3]}
    mkdir "$work/caller"
    env "$variable=$options" "$probe" --child "$what" >"$work/out" 2>"$work/err" || true
    case "${arguments[1]}" in
      *@*) where=$(find "$work/caller" -type f -exec cat {} +) ;;
      *) where=$(cat "$work/err") ;;
    esac
    grep -qF -- "$shown" <<<"$where" ||
      { echo "FAILED: the child's report ('$shown') is not where $variable=$options sends it" >&2; cat "$work/err" >&2; failed=1; }
    expect "the files in the build's report folder" "$(find "$reports" -type f | wc -l)" 0 ;;
  *) echo "check_report_files.sh: no way $way" >&2; exit 2 ;;
esac
exit "$failed"
