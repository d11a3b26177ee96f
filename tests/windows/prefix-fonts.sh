#!/usr/bin/env bash
# Gives a wine prefix the face Windows programs ask for by default. Windows' dialog face
# "MS Shell Dlg" is Tahoma (wine's substitutes say so too), and Qt takes its default font
# from it. Debian's wine ships its Tahoma (package fonts-wine) but does not load it into a
# prefix by itself: without it "MS Shell Dlg" falls to the first face of the prefix by
# name, DejaVu Math TeX Gyre, whose Latin is serif and whose digits do not show at all, so
# every entry field looks empty. Here the face is put into the prefix's Fonts folder and
# registered, as an installed font is on Windows.
#   prefix-fonts.sh PREFIX      (WINELOADER names wine; the prefix must exist)
set -euo pipefail
prefix=$1
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/wine.sh"
if [ -n "${WINELOADER:-}" ]; then
  wine=$WINELOADER
elif ! find_wine; then
  echo "prefix-fonts.sh: no wine found (install the Debian packages wine and wine64)" >&2
  exit 2
fi
fonts=/usr/share/wine/fonts
for face in tahoma.ttf tahomabd.ttf; do
  [ -f "$fonts/$face" ] || { echo "prefix-fonts.sh: $fonts/$face missing (package fonts-wine)" >&2; exit 2; }
  cp "$fonts/$face" "$prefix/drive_c/windows/Fonts/"
done
key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\Fonts'
WINEPREFIX="$prefix" "$wine" reg.exe add "$key" /v "Tahoma (TrueType)" /d tahoma.ttf /f </dev/null >/dev/null 2>&1
WINEPREFIX="$prefix" "$wine" reg.exe add "$key" /v "Tahoma Bold (TrueType)" /d tahomabd.ttf /f </dev/null >/dev/null 2>&1
