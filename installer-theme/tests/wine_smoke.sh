#!/usr/bin/env bash
# Runs the test installer under wine when this machine's wine can run 32-bit programs; exits 77
# (skipped) with the reason otherwise. Painting and subclassing can only run on Windows or such a
# wine; this is a smoke test, not a requirement of the build.
# Usage: wine_smoke.sh <makensis> <plug-in folder> <test_installer.nsi> <output folder>
set -euo pipefail
makensis=$1 plugin_dir=$2 script=$3 out_dir=$4

if ! command -v wine >/dev/null 2>&1; then
  echo "skipped: wine is not installed, so the plug-in's painting and subclassing cannot run here"
  exit 77
fi
# Debian's wine runs 32-bit programs only with wine32 from the i386 architecture.
if command -v dpkg-query >/dev/null 2>&1 &&
   ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; then
  echo "skipped: wine32 (i386) is not installed, so wine cannot run the 32-bit installer"
  exit 77
fi

installer=$out_dir/theme-smoke-installer.exe
"$makensis" -V2 -DAUTO_ADVANCE -DPLUGIN_DIR="$plugin_dir" -DOUT_FILE="$installer" "$script"
export WINEPREFIX=$out_dir/wineprefix WINEDEBUG=-all
runner=()
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then runner=(xvfb-run -a); fi
timeout 90 "${runner[@]}" wine "$installer"
echo "the test installer ran through its pages under wine"
