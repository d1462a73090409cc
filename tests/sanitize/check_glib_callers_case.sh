#!/usr/bin/env bash
# Runs check_glib_callers.sh over a copy of src/ with the files of one fixture folder put into it
# (tests/fixtures/glib_callers/<case>/src/...), and checks that it fails naming that file, or passes.
# A fixture's pkgconfig/ folder, where it has one, is searched by pkg-config before the machine's:
# a library of the fixture's own beside the machine's.
# Or runs it over src/ where it cannot know the include folders of GLib and of the libraries built
# on it, and checks that it fails saying why.
# Usage: check_glib_callers_case.sh SOURCE_DIR C++_COMPILER fails|passes CASE [FILE]
#   CASE: the fixture folder; FILE: the file under src/ the failure must name
#        check_glib_callers_case.sh SOURCE_DIR C++_COMPILER cannot_judge WAY TEXT
#   WAY: without_pkg_config (none on PATH), without_glib (pkg-config searches a folder with no
#   package in it) or with_a_package_missing (a package that requires GIO and one that is not
#   there); TEXT: what the failure must say
set -euo pipefail
src=$1 compiler=$2 expected=$3 case=$4 named=${5:-}

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
cp -r "$src/src" "$tree/src"
environment=()
case "$expected" in
  fails | passes)
    fixture=$src/tests/fixtures/glib_callers/$case
    cp -r "$fixture/src/." "$tree/src/"
    [ ! -d "$fixture/pkgconfig" ] || environment+=("PKG_CONFIG_PATH=$fixture/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}") ;;
  cannot_judge)
    case "$case" in
      without_pkg_config)
        # Every program of PATH but pkg-config's, each by a link in a folder of its own: the
        # folders from the last to the first, so that a name takes the first folder's program.
        mkdir "$tree/bin"
        IFS=: read -ra folders <<<"$PATH"
        for ((at = ${#folders[@]} - 1; at >= 0; --at)); do
          [ -d "${folders[at]}" ] || continue
          find "${folders[at]}" -mindepth 1 -maxdepth 1 ! -name pkg-config ! -name pkgconf ! -name '*-pkg-config' \
            -exec ln -sf -t "$tree/bin" {} + 2>/dev/null || true
        done
        environment+=("PATH=$tree/bin") ;;
      without_glib)
        mkdir "$tree/no-packages"
        environment+=("PKG_CONFIG_LIBDIR=$tree/no-packages" "PKG_CONFIG_PATH=") ;;
      with_a_package_missing)
        # A library built on GIO beside the machine's, one of whose own requirements is missing.
        mkdir "$tree/packages"
        printf '%s\n' 'Name: vlm-probe-kit' 'Description: A library built on GIO' 'Version: 1.0' \
          'Requires: gio-2.0 vlm-probe-missing' >"$tree/packages/vlm-probe-kit.pc"
        environment+=("PKG_CONFIG_PATH=$tree/packages${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}") ;;
      *) echo "check_glib_callers_case.sh: no way $case" >&2; exit 2 ;;
    esac ;;
esac

status=0
env "${environment[@]}" bash "$src/tests/sanitize/check_glib_callers.sh" "$tree" "$compiler" >"$tree/out" 2>"$tree/err" || status=$?
cat "$tree/out" "$tree/err"

failed=0
case "$expected" in
  fails)
    [ "$status" -eq 1 ] || { echo "FAILED: the check exited $status, not 1" >&2; failed=1; }
    grep -qF "FAILED: src/$named uses GLib outside the shell and is not listed" "$tree/err" ||
      { echo "FAILED: the check does not name src/$named" >&2; failed=1; } ;;
  passes)
    [ "$status" -eq 0 ] || { echo "FAILED: the check exited $status, not 0" >&2; failed=1; } ;;
  cannot_judge)
    [ "$status" -eq 1 ] || { echo "FAILED: the check exited $status, not 1" >&2; failed=1; }
    grep -qF "FAILED: the check cannot know where the compiler finds the headers of GLib and of the libraries built on it: $named" "$tree/err" ||
      { echo "FAILED: the check does not say: $named" >&2; failed=1; } ;;
  *) echo "check_glib_callers_case.sh: expected fails, passes or cannot_judge, not $expected" >&2; exit 2 ;;
esac
exit "$failed"
