#!/usr/bin/env bash
# Renders the program's SVG icon into a Windows .ico with the sizes the shell asks for
# (16 to 64 pixels as bitmaps, 256 as PNG):  make-icon.sh ICON.svg OUT.ico
set -euo pipefail
svg=$1 ico=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for size in 16 24 32 48 64 256; do
  rsvg-convert -w "$size" -h "$size" "$svg" -o "$tmp/$size.png"
done
icotool -c -o "$ico" "$tmp"/{16,24,32,48,64}.png -r "$tmp/256.png"
