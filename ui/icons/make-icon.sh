#!/usr/bin/env bash
# Draws the program's icon, remote-upgrade.png: 32 x 32, 32 bits per pixel (RGBA). A device box
# with an arrow rising out of it, on a blue tile. Needs ImageMagick (tools/packages.txt).
set -euo pipefail
cd "$(dirname "$0")"
convert -size 32x32 xc:none \
  -fill '#1d5fa8' -draw 'roundrectangle 0,0 31,31 6,6' \
  -fill '#2f7fd6' -draw 'roundrectangle 1,1 30,22 5,5' \
  -fill '#dfe9f5' -draw 'roundrectangle 5,21 26,27 2,2' \
  -fill '#39b54a' -draw 'rectangle 8,23 11,25' \
  -fill '#1d5fa8' -draw 'rectangle 14,24 23,24' \
  -fill white -draw 'polygon 16,3 25,12 19,12 19,19 13,19 13,12 7,12' \
  -define png:color-type=6 -define png:bit-depth=8 -strip PNG32:remote-upgrade.png
identify remote-upgrade.png
