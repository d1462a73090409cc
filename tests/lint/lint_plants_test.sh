#!/usr/bin/env bash
# Clones the repository's committed tree, checks that scripts/lint passes it, then plants one faulty
# line at a time in each kind of file the lint checks, a file not yet added to git included, and
# expects the lint to fail naming that file. Uses the front end's installed packages.
# Usage: lint_plants_test.sh <repository>
set -uo pipefail
repository=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q --shared "$repository" "$work/tree" || exit 1
ln -s "$repository/frontend/node_modules" "$work/tree/frontend/node_modules"
cd "$work/tree" || exit 1

failures=0
if ! bash scripts/lint >"$work/out" 2>&1; then
  echo "FAIL: the committed tree does not pass the lint:"
  cat "$work/out"
  exit 1
fi
echo "ok: the committed tree passes"

# <file>|<line appended to it>
plants=(
  "src/shell/ipc.js|const planted    =  1 ;"
  "tests/interop/desktop-client.mjs|const planted    =  1 ;"
  "runtime/web-search/bin/bing-search.cjs|const planted    =  1 ;"
  "scripts/planted_new_script.mjs|const planted    =  1 ;"
  "cmake/sanitize/clocklock.c|static int   planted ( void ) { return 1 ; }"
  "src/core/util/planted_new_file.cpp|int   planted ( ) { return 1 ; }"
  "src/model/system_skills/skills/system-web-search/SKILL.md|a line that ends with a bare LF"
  "docs/testing.md|a line with trailing spaces   "
  "frontend/src/features/library/planted.ts|export { App } from \"../../app/App\";"
)
for plant in "${plants[@]}"; do
  file=${plant%%|*}
  line=${plant#*|}
  if [ -e "$file" ]; then cp "$file" "$work/kept"; else rm -f "$work/kept"; fi
  printf '%s\n' "$line" >>"$file"
  if bash scripts/lint >"$work/out" 2>&1; then
    echo "FAIL: the lint passed a faulty line in $file"
    failures=$((failures + 1))
  elif ! grep -qF "$file" "$work/out"; then
    echo "FAIL: the lint failed, but without naming $file:"
    cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok: the lint fails a faulty line in $file"
  fi
  if [ -e "$work/kept" ]; then cp "$work/kept" "$file"; else rm -f "$file"; fi
done
exit "$failures"
