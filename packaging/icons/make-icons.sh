#!/usr/bin/env bash
# Draws the program's icon at the sizes the packages install: the hicolor theme's PNGs for the
# .deb (hicolor/NxN/apps/remote-upgrade.png) and remote-upgrade.ico for the Windows programs
# and installer. The drawing is ui/icons/make-icon.sh's, scaled: at 32 x 32 it must give that
# icon pixel for pixel, which this script checks. Needs ImageMagick (tools/packages.txt).
# The results are committed, so that building needs no ImageMagick.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
original=$here/../../ui/icons/remote-upgrade.png

# draw SIZE OUT: the 32-pixel drawing scaled to SIZE. Pixel centres sit at x + 0.5, so the
# edges of the 32-pixel grid (-0.5 and 31.5) map to those of the larger one.
draw() {
  local size=$1 out=$2 s t
  s=$(awk "BEGIN { printf \"%.6f\", $size / 32 }")
  t=$(awk "BEGIN { printf \"%.6f\", ($s - 1) / 2 }")
  convert -size "${size}x${size}" xc:none \
    -draw "affine $s,0,0,$s,$t,$t fill #1d5fa8 roundrectangle 0,0 31,31 6,6" \
    -draw "affine $s,0,0,$s,$t,$t fill #2f7fd6 roundrectangle 1,1 30,22 5,5" \
    -draw "affine $s,0,0,$s,$t,$t fill #dfe9f5 roundrectangle 5,21 26,27 2,2" \
    -draw "affine $s,0,0,$s,$t,$t fill #39b54a rectangle 8,23 11,25" \
    -draw "affine $s,0,0,$s,$t,$t fill #1d5fa8 rectangle 14,24 23,24" \
    -draw "affine $s,0,0,$s,$t,$t fill white polygon 16,3 25,12 19,12 19,19 13,19 13,12 7,12" \
    -define png:color-type=6 -define png:bit-depth=8 -strip "PNG32:$out"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
draw 32 "$work/check.png"
differing=$(compare -metric AE "$work/check.png" "$original" null: 2>&1 || true)
if [ "$differing" != "0" ]; then
  echo "the drawing no longer matches $original ($differing pixels differ): update both" >&2
  exit 1
fi

for size in 16 22 24 32 48 64 128 256; do
  mkdir -p "$here/hicolor/${size}x${size}/apps"
  if [ "$size" = 32 ]; then
    cp "$original" "$here/hicolor/32x32/apps/remote-upgrade.png"
  else
    draw "$size" "$here/hicolor/${size}x${size}/apps/remote-upgrade.png"
  fi
done
convert $(for size in 16 24 32 48 64 256; do echo "$here/hicolor/${size}x${size}/apps/remote-upgrade.png"; done) \
  "$here/remote-upgrade.ico"
identify "$here/remote-upgrade.ico"
