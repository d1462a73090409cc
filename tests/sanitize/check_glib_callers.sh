#!/usr/bin/env bash
# Which code of the program calls GLib, GObject or GIO, or a library built on them (GTK, GDK,
# WebKit, JavaScriptCore, libsoup). The thread run leaves out a race whose two accesses were both
# made by GLib's code (cmake/sanitize/library_races.txt), and so a race of two of the program's
# threads that each call GLib on one of its objects with no lock the sanitizer sees between them:
# the stacks of the two look the same. The program keeps clear of that case by calling these
# libraries from the shell (src/shell), on the main thread only (but for file_uri's conversion of a
# path, which shares nothing), with the work of other threads handed to it through post_to_main;
# outside the shell only the files listed here call them, each with why it shares no object of
# theirs between threads. The check fails on any other file of src/ that includes one of their
# headers or calls one of their functions: before it is listed, what it shares between threads
# goes under a lock the sanitizer sees.
# Usage: check_glib_callers.sh SOURCE_DIR
set -euo pipefail
src=$1

# File under src/, and why no object of GLib's that it uses is shared between threads.
declare -A listed=(
  [agent/attachments/attachment_conversion.cpp]="g_get_tmp_dir: the temporary folder, which GLib settles once for the process"
)

cd "$src/src"
headers='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(glib|glib-object|gio|gobject|gtk|gdk|gdk-pixbuf|webkit2|jsc|libsoup)[-/.a-z0-9]*>'
calls='(^|[^A-Za-z0-9_])(g|gtk|gdk|webkit|jsc|soup)_[a-z0-9_]+[[:space:]]*\('
failed=0
# The files that name a header or a function of theirs anywhere, then each of them read closely.
while IFS= read -r file; do
  [[ $file == shell/* ]] && continue
  # Calls in comments are no calls.
  if grep -qE "$headers" "$file" || sed 's|//.*$||' "$file" | grep -qE "$calls"; then
    if [ -n "${listed[$file]+set}" ]; then
      echo "listed: src/$file (${listed[$file]})"
    else
      echo "FAILED: src/$file calls GLib outside the shell and is not listed (tests/sanitize/check_glib_callers.sh)" >&2
      failed=1
    fi
  fi
done < <(grep -rlE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.c' "$headers|$calls" . |
           sed 's|^\./||' | sort)
for file in "${!listed[@]}"; do
  [ -f "$file" ] || { echo "FAILED: src/$file is listed and is gone" >&2; failed=1; }
done
exit "$failed"
