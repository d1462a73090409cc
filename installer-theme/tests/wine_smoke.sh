#!/usr/bin/env bash
# Runs the test installer under 32-bit wine through every page, once in the light and once in
# the dark scheme (set in the wine prefix's registry, where the plug-in reads it), takes a
# screenshot of the installer window on each page and checks the colours at the places of the
# page's controls against the scheme's palette (wine_smoke_samples.tsv). The pictures and the
# pages' control lists stay in <output folder>/wine-smoke. Exits 77 (skipped) with the reason when
# wine, its 32-bit part, Xvfb or ImageMagick is missing; the test command's setup installs them.
# Usage: wine_smoke.sh <makensis> <plug-in folder> <test_installer.nsi> <samples.tsv> <output folder>
set -euo pipefail
makensis=$1 plugin_dir=$2 script=$3 samples=$4 out_dir=$5

skip() {
  echo "skipped: $1"
  exit 77
}
command -v wine >/dev/null 2>&1 || skip "wine is not installed, so the plug-in's painting and subclassing cannot run here"
# Debian's wine runs 32-bit programs only with wine32 from the i386 architecture.
if command -v dpkg-query >/dev/null 2>&1 &&
   ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; then
  skip "wine32 (i386) is not installed, so wine cannot run the 32-bit installer"
fi
command -v Xvfb >/dev/null 2>&1 || skip "Xvfb is not installed"
command -v import >/dev/null 2>&1 || skip "ImageMagick is not installed, so no screenshot can be taken"

# The palette of each scheme as #RRGGBB, slot by slot.
declare -A palette=(
  [light.Background]=FFFFFF [dark.Background]=161A22
  [light.Text]=161C28 [dark.Text]=F2F4FA
  [light.SecondaryText]=465369 [dark.SecondaryText]=BAC4D5
  [light.Accent]=3758CE [dark.Accent]=99AEFF
  [light.OnAccent]=FFFFFF [dark.OnAccent]=161A22
  [light.Border]=D3DAE6 [dark.Border]=353E4D
  [light.ControlBorder]=738096 [dark.ControlBorder]=6E7C95
  [light.FieldBackground]=F3F6FB [dark.FieldBackground]=212835
)
pages=(welcome components directory instfiles finish)
# How long one page may take to be shown and painted, in steps of kPollSeconds.
readonly kPollSeconds=0.05 kPageSteps=600
# How long one run of the installer may take at most.
readonly kInstallerSeconds=90

work=$(mktemp -d)
xvfb_pid=""
wine_pid=""
cleanup() {
  if [ -n "$wine_pid" ]; then kill "$wine_pid" 2>/dev/null || true; fi
  if [ -d "$work/prefix" ]; then WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# An X server of this test's own, on a display number it picks itself.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 30 display_number <"$work/display" || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$display_number"

artefacts=$out_dir/wine-smoke
rm -rf "$artefacts"
mkdir -p "$artefacts"
installer=$work/theme-smoke-installer.exe
"$makensis" -V2 -WX -DSMOKE -DPLUGIN_DIR="$plugin_dir" -DOUT_FILE="$installer" "$script"

# A prefix of this test's own, without the .NET and HTML engines that no part of it needs, and
# with plain (not smoothed) text, so that a text's pixels have the text colour itself. Its visual
# styles are off: wine keeps a control's visual style when it is set to empty names, which on
# Windows turns it off and lets the progress bar take the plug-in's colours.
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
started=$SECONDS
wineboot -i >"$work/wineboot.log" 2>&1
wine reg add 'HKCU\Control Panel\Desktop' /v FontSmoothing /t REG_SZ /d 0 /f >/dev/null
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\ThemeManager' /v ThemeActive /t REG_SZ /d 0 /f >/dev/null
echo "wine prefix ready in $((SECONDS - started)) s"

failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# The rectangle of a control, relative to the client area, from a page's control list:
# prints "left top width height".
control_rect() {
  local list=$1 control=$2 scope id cx cy
  read -r _ _ _ cx cy _ _ < <(grep '^client ' "$list")
  if [ "$control" = client ]; then
    awk -v cx="$cx" -v cy="$cy" '$1 == "client" { print 0, 0, $6 - $4, $7 - $5 }' "$list"
    return
  fi
  scope=${control%%:*} id=${control#*:}
  awk -v s="$scope" -v id="$id" -v cx="$cx" -v cy="$cy" \
    '$1 == s && $2 == id { print $4 - cx, $5 - cy, $6 - $4, $7 - $5; exit }' "$list"
}

# One coordinate of a sample point inside a span of `size` pixels starting at `start`.
coordinate() {
  local offset=$1 start=$2 size=$3
  case $offset in
    mid) echo $((start + size / 2)) ;;
    -*) echo $((start + size + offset)) ;;
    *) echo $((start + offset)) ;;
  esac
}

check_page() {
  local scheme=$1 page=$2 shot=$3 list=$4
  local s_page s_scheme control point expect what rect x y w h px py colour want negate
  while IFS=$'\t ' read -r s_page s_scheme control point expect what; do
    case $s_page in '#'* | '') continue ;; esac
    [ "$s_page" = '*' ] || [ "$s_page" = "$page" ] || continue
    [ "$s_scheme" = '*' ] || [ "$s_scheme" = "$scheme" ] || continue
    rect=$(control_rect "$list" "$control")
    if [ -z "$rect" ]; then
      fail "$scheme $page: $control is not on the page ($what)"
      continue
    fi
    read -r x y w h <<<"$rect"
    negate=""
    if [ "${expect:0:1}" = '!' ]; then negate=1 expect=${expect:1}; fi
    want=${palette[$scheme.$expect]}
    if [ "$point" = has ]; then
      if ! convert "$shot" -crop "${w}x${h}+${x}+${y}" +repage -unique-colors txt:- | grep -q "#$want"; then
        fail "$scheme $page: $what: no pixel of $control is $expect #$want"
      fi
      continue
    fi
    px=$(coordinate "${point%,*}" "$x" "$w")
    py=$(coordinate "${point#*,}" "$y" "$h")
    colour=$(convert "$shot" -format "%[hex:p{$px,$py}]" info:)
    if [ -n "$negate" ] && [ "$colour" = "$want" ]; then
      fail "$scheme $page: $what: $control at $point ($px,$py) is $expect #$want"
    elif [ -z "$negate" ] && [ "$colour" != "$want" ]; then
      fail "$scheme $page: $what: $control at $point ($px,$py) is #$colour, expected $expect #$want"
    fi
  done <"$samples"
}

run_scheme() {
  local scheme=$1 light=$2 page handshake step list shot left top right bottom status leftovers started=$SECONDS
  wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize' \
    /v AppsUseLightTheme /t REG_DWORD /d "$light" /f >/dev/null
  handshake=$work/$scheme
  mkdir -p "$handshake"
  VLM_THEME_SMOKE_DIR="Z:${handshake//\//\\}" timeout "$kInstallerSeconds" wine "$installer" >"$artefacts/$scheme-wine.log" 2>&1 &
  wine_pid=$!
  for page in "${pages[@]}"; do
    list=$handshake/$page.ready
    for ((step = 0; step < kPageSteps; ++step)); do
      [ -e "$list" ] && break
      if ! kill -0 "$wine_pid" 2>/dev/null; then
        echo "FAIL $scheme: the installer ended before its $page page"
        cat "$artefacts/$scheme-wine.log"
        exit 1
      fi
      sleep "$kPollSeconds"
    done
    if [ ! -e "$list" ]; then
      echo "FAIL $scheme: the $page page was not shown"
      cat "$artefacts/$scheme-wine.log"
      exit 1
    fi
    shot=$artefacts/$scheme-$page.png
    read -r _ _ _ left top right bottom < <(grep '^client ' "$list")
    import -window root -crop "$((right - left))x$((bottom - top))+$left+$top" +repage "$shot"
    cp "$list" "$artefacts/$scheme-$page.controls"
    check_page "$scheme" "$page" "$shot" "$list"
    : >"$handshake/$page.go"
  done
  status=0
  wait "$wine_pid" || status=$?
  wine_pid=""
  if [ "$status" -ne 0 ]; then
    fail "$scheme: the installer exited with $status"
    cat "$artefacts/$scheme-wine.log"
  fi
  # The installer deletes its plug-in folder at the end only when every plug-in was unloaded:
  # the theme stays loaded while the window lives, and no longer.
  leftovers=$(compgen -G "$WINEPREFIX/drive_c/users/*/Temp/ns*.tmp" || true)
  if [ -n "$leftovers" ]; then fail "$scheme: the installer left its plug-in folder behind: $leftovers"; fi
  echo "$scheme scheme: ${#pages[@]} pages in $((SECONDS - started)) s"
}

run_scheme light 1
run_scheme dark 0

if [ "$failures" -ne 0 ]; then
  echo "$failures colour checks failed; the screenshots are in $artefacts"
  exit 1
fi
echo "the test installer ran through its ${#pages[@]} pages in both schemes; screenshots in $artefacts"
