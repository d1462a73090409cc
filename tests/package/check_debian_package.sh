#!/usr/bin/env bash
# Packs the program of the build folder with scripts/package and checks the package.
# Usage: check_debian_package.sh SOURCE_DIR BUILD_DIR OUT_DIR VERSION
set -euo pipefail
src=$1 tree=$2 out=$3 version=$4

rm -rf "$out"
mkdir -p "$out"
bash "$src/scripts/package" --from-build "$tree" --out "$out" > "$out/package.log"
deb="$out/velmora_${version}_amd64.deb"

passed=0 failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $what" >&2; fi
}
equals() { [ "$1" = "$2" ] || { echo "  got '$1', expected '$2'" >&2; return 1; }; }
# A dependency named in a Depends field (alone or with a version), never a longer name.
depends_on() { tr ',' '\n' <<<"$1" | sed 's/^ *//; s/ .*//' | grep -qx -- "$2" || { echo "  Depends: $1" >&2; return 1; }; }
lists() { grep -qE -- "$2" <<<"$1" || { echo "  no entry matching $2" >&2; return 1; }; }

check "the package is written under its Debian name" test -f "$deb"
[ -f "$deb" ] || { echo "0 passed, 1 failed"; exit 1; }

field() { dpkg-deb --field "$deb" "$1"; }
check "Package" equals "$(field Package)" velmora
check "Version is the project's" equals "$(field Version)" "$version"
check "Architecture" equals "$(field Architecture)" amd64
depends=$(field Depends)
check "Depends names WebKitGTK, from the executable's libraries" depends_on "$depends" libwebkit2gtk-4.1-0
check "Depends names GTK, from the executable's libraries" depends_on "$depends" libgtk-3-0
check "Depends names 7-Zip" depends_on "$depends" 7zip
check "Depends names unar, the RAR 4 decoder" depends_on "$depends" unar
check "Depends names libarchive-tools, whose bsdtar is the RAR 5 decoder" depends_on "$depends" libarchive-tools

contents=$(dpkg-deb --contents "$deb")
check "the executable" lists "$contents" '^-rwxr-xr-x root/root .* \./usr/lib/velmora/velmora$'
check "the command links to the executable" lists "$contents" ' \./usr/bin/velmora -> \.\./lib/velmora/velmora$'
check "the web-search script beside the executable" \
  lists "$contents" ' \./usr/lib/velmora/script-runtime/bin/bing-search\.cjs$'
check "the browser driver package beside the executable" \
  lists "$contents" ' \./usr/lib/velmora/script-runtime/bin/node_modules/playwright-core/cli\.js$'
check "the desktop entry" lists "$contents" ' \./usr/share/applications/com\.marrowick\.vlm\.desktop$'
check "the 64 px icon" lists "$contents" ' \./usr/share/icons/hicolor/64x64/apps/com\.marrowick\.vlm\.png$'
check "the 1024 px icon" lists "$contents" ' \./usr/share/icons/hicolor/512x512@2/apps/com\.marrowick\.vlm\.png$'
check "the copyright file" lists "$contents" ' \./usr/share/doc/velmora/copyright$'

root="$out/root"
dpkg-deb --extract "$deb" "$root"
entry="$root/usr/share/applications/com.marrowick.vlm.desktop"
check "the desktop entry is valid" desktop-file-validate "$entry"
check "the desktop entry starts the command" equals "$(sed -n 's/^Exec=//p' "$entry")" velmora
check "the desktop entry names the window's class" equals "$(sed -n 's/^StartupWMClass=//p' "$entry")" Velmora
check "the command reaches the executable" equals "$(realpath -e "$root/usr/bin/velmora")" "$root/usr/lib/velmora/velmora"
check "the executable is stripped" bash -c "! readelf -S '$root/usr/lib/velmora/velmora' | grep -q '\\.debug_info'"
# RAR data is decoded only by child processes: the program itself carries no RAR decoder.
check "the executable does not link libarchive" bash -c "! readelf -d '$root/usr/lib/velmora/velmora' | grep -q 'libarchive'"

# lintian exits non-zero on an error-level tag; its whole report is kept in the log.
check "lintian finds no error" bash -c "lintian --fail-on error --display-level '>=warning' '$deb' > '$out/lintian.log' 2>&1"
cat "$out/lintian.log" >&2

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
