#!/usr/bin/env bash
# Where the processes of a sanitized executable write their reports. The executable is
# tests/sanitize/report_probe.c, built with cmake/sanitize/defaults.c as the sanitized builds build
# every executable (the build's own flags and optimisation, the sanitizer's, and defaults.c's own),
# and started in one of these ways:
#   namespaces FIRST SECOND  twice, each time as pid 1 of a pid namespace of its own
#   forks FIRST SECOND       once, as pid 1 of a pid namespace, forking two children without a new
#                            program that it sets at one pid
#   late_forks FIRST SECOND  as forks, after the program has started the address build's
#                            undefined-behaviour runtime (which sets the address sanitizer's report
#                            path anew, with random bits of its own), its report a third
#   execs FIRST SECOND       once, as pid 1 of a pid namespace, doing FIRST and then executing
#                            itself to do SECOND
#     In these, two processes (or programs) write their reports at one pid, and
#     `scripts/sanitize count` must find both: the first's report, kept, is not replaced by the
#     second's. FIRST_SHOWN and SECOND_SHOWN: a text of each one's kept report.
#   in_turn WHAT SHOWN...    once, doing WHAT: each SHOWN, a text of one of its reports, must be in
#                            a report file of the build's report folder
#   held_write WHERE         forking a child that only exits while a thread is held inside a write
#                            of the runtime's (report_probe --held-write WHERE): the child must end
#   caller_path ENTRIES ARGUMENTS WHERE:SHOWN...
#                            with ENTRIES in its environment ("NAME=options", several parted by
#                            "&", one name twice among them as the case may be), the probe doing
#                            ARGUMENTS (its words parted by spaces): "@" in the options stands for a
#                            folder of the test's own (log_path=@/mine). Each SHOWN, a text of one
#                            of its reports, must be WHERE: mine (a file of that folder), build (a
#                            file of the build's report folder) or stderr; a folder that no WHERE
#                            names must hold no file.
#   fork_calls               the program of tests/sanitize/fork_call_probe.c: a child it forks beside
#                            a report file of the program's start calls nothing that the runtimes
#                            intercept before its fork returns
# Usage: check_report_files.sh SOURCE_DIR C_COMPILER address|thread WAY ARGUMENTS... -- BUILD_FLAGS...
#          -- SANITIZER_FLAGS... -- DEFAULTS_FLAGS... -- PROBE_FLAGS...
#   BUILD_FLAGS: the build's C flags (its optimisation among them); SANITIZER_FLAGS: the
#   sanitizer's, for everything; DEFAULTS_FLAGS: defaults.c's own; PROBE_FLAGS: the probe's own.
# Exits 77 (skipped) only when a way needs a pid namespace and none can be made here, with a user
# namespace or without.
set -euo pipefail
src=$1 compiler=$2 mode=$3 way=$4
shift 4
# The words of each part of the command line up to the next "--".
arguments=() build_flags=() sanitizer_flags=() defaults_flags=() probe_flags=()
for part in arguments build_flags sanitizer_flags defaults_flags probe_flags; do
  declare -n words=$part
  while [ "$#" -gt 0 ] && [ "$1" != -- ]; do words+=("$1"); shift; done
  [ "$#" -eq 0 ] || shift
  unset -n words
done

# The probe takes the options compiled into it, as a sanitized run does.
unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS LSAN_OPTIONS

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
reports=$work/reports
mkdir "$reports"
probe_source=$src/tests/sanitize/report_probe.c
[ "$way" = fork_calls ] && probe_source=$src/tests/sanitize/fork_call_probe.c
compile() {
  "$compiler" "${build_flags[@]}" "${sanitizer_flags[@]}" "$@"
}
compile "${defaults_flags[@]}" -DVLM_SANITIZE_"${mode^^}"=1 -DVLM_SANITIZER_REPORTS="\"$reports\"" \
  -DVLM_SANITIZER_DIR="\"$src/cmake/sanitize\"" -c "$src/cmake/sanitize/defaults.c" -o "$work/defaults.o"
objects=("$work/defaults.o" "$work/probe.o")
if [ "$mode" = thread ]; then
  compile -c "$src/cmake/sanitize/clocklock.c" -o "$work/clocklock.o"
  objects+=("$work/clocklock.o")
fi
compile "${probe_flags[@]}" -DVLM_SANITIZE_"${mode^^}"=1 -c "$probe_source" -o "$work/probe.o"
compile "${probe_flags[@]}" "${objects[@]}" -ldl -lpthread -o "$work/report_probe"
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
  local first=$1 second=$2 first_shown=$3 second_shown=$4 pid status=0 parents=0
  case "$way" in
    namespaces)
      in_a_namespace "$probe" "$first" || true
      in_a_namespace "$probe" "$second" || true
      pid=1 ;;
    forks | late_forks)
      option=--forked
      [ "$way" = forks ] || { option=--late-forked; parents=1; }
      in_a_namespace "$probe" "$option" "$first" "$second" || status=$?
      if [ "$status" -ne 0 ]; then echo "FAILED: the probe could not fork both children at one pid ($status)" >&2; exit 1; fi
      pid=2 ;;
    execs)
      in_a_namespace "$probe" --exec "$first" "$second" || true
      pid=1 ;;
  esac
  count_reports "$src" "$reports"
  expect "the report files" "$(find "$reports" -type f | wc -l)" $((2 + parents))
  expect_counts $((2 + parents)) 0
  if [ "$parents" -eq 1 ]; then
    grep -qF -- "(1) from process 1 of report_probe (its program started at clock tick " <<<"$(grep -F -- "runtime error: signed integer overflow" <<<"$output")" ||
      { echo "FAILED: no file of the forking process 1 of report_probe shows its signed overflow" >&2; failed=1; }
  fi
  # Each kept report in a file of its own, named by its process: the probe at that pid.
  for shown in "$first_shown" "$second_shown"; do
    grep -qF -- "(1) from process $pid of report_probe (its program started at clock tick " <<<"$(grep -F -- "$shown" <<<"$output")" ||
      { echo "FAILED: no file of a process $pid of report_probe shows '$shown'" >&2; failed=1; }
  done
}

# A bound on the whole probe, beside its own on the child: a probe that hangs elsewhere fails too.
readonly kProbeBound=120

case "$way" in
  namespaces | forks | late_forks | execs) two_reports_at_one_pid "${arguments[@]}" ;;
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
    IFS='&' read -ra entries <<<"${arguments[0]//@/$work/caller}"
    read -ra words <<<"${arguments[1]}"
    mkdir "$work/caller"
    "$probe" --environment "${entries[@]}" -- "${words[@]}" >"$work/out" 2>"$work/err" || true
    named=()
    for expected in "${arguments[@]:2}"; do
      where=${expected%%:*} shown=${expected#*:}
      named+=("$where")
      case "$where" in
        mine) files=$(find "$work/caller" -type f -exec cat {} +) ;;
        build) files=$(find "$reports" -type f -exec cat {} +) ;;
        stderr) files=$(cat "$work/err") ;;
        *) echo "check_report_files.sh: no place $where" >&2; exit 2 ;;
      esac
      grep -qF -- "$shown" <<<"$files" ||
        { echo "FAILED: the report '$shown' is not in $where under ${arguments[0]}" >&2; failed=1; }
    done
    [[ " ${named[*]} " == *" mine "* ]] || expect "the files in the test's own folder" "$(find "$work/caller" -type f | wc -l)" 0
    [[ " ${named[*]} " == *" build "* ]] || expect "the files in the build's report folder" "$(find "$reports" -type f | wc -l)" 0
    for folder in "$work/caller" "$reports"; do
      find "$folder" -type f -exec sh -c 'for f; do echo "== $f"; cat "$f"; done' sh {} +
    done
    echo "== standard error"
    cat "$work/err" ;;
  fork_calls)
    status=0
    timeout "$kProbeBound" "$probe" || status=$?
    expect "the probe's exit status (1: the child called a function the runtimes intercept in its fork)" "$status" 0 ;;
  *) echo "check_report_files.sh: no way $way" >&2; exit 2 ;;
esac
exit "$failed"
