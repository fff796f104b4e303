#!/usr/bin/env bash
# Makes the program's icon set in context/icons/ from the product's logo
# (web/static/qn-mark.webp): the logo's "QN" badge as a square, a pink frame
# around black with the logo's own white letters. The PNGs are committed;
# run this again (ImageMagick) only when the logo changes.
#
#   tools/make_icons.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LOGO="$ROOT/web/static/qn-mark.webp"
OUT="$ROOT/context/icons"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

PINK='#d35972'
BLACK='#050506'
S=1024

# The letters, white on black in the logo, as a white picture whose alpha is
# their brightness (the logo's antialiasing kept).
convert "$LOGO" -crop 395x230+277+153 +repage -background "$BLACK" -flatten -colorspace gray \
  -level 2%,100% "$WORK/letters-mask.png"
convert "$WORK/letters-mask.png" -fill white -colorize 100 "$WORK/letters-mask.png" -alpha off \
  -compose copy_opacity -composite "$WORK/letters.png"

# The badge: the frame and the black field, then the letters scaled to fill
# the field as they fill the logo's.
convert -size ${S}x${S} xc:none \
  -fill "$PINK" -draw "roundrectangle 24,24 $((S - 25)),$((S - 25)) 200,200" \
  -fill "$BLACK" -draw "roundrectangle 104,104 $((S - 105)),$((S - 105)) 128,128" \
  \( "$WORK/letters.png" -resize 700x \) -gravity center -geometry +0+8 -compose over -composite \
  "$WORK/master.png"

# The sizes of the icon group and of the desktop's icon theme.
for side in 16 24 32 48 64 128 256; do
  convert "$WORK/master.png" -filter Lanczos -resize ${side}x${side} \
    -channel A -fx 'u<0.02?0:u' +channel -depth 8 -strip \
    -define png:exclude-chunks=date,time "$WORK/icon-$side.png"
done
cp "$WORK/icon-16.png" "$OUT/icon-16.png"
cp "$WORK/icon-24.png" "$OUT/icon-24.png"
cp "$WORK/icon-32.png" "$OUT/32x32.png"
cp "$WORK/icon-48.png" "$OUT/icon-48.png"
cp "$WORK/icon-64.png" "$OUT/icon-64.png"
cp "$WORK/icon-128.png" "$OUT/128x128.png"
cp "$WORK/icon-256.png" "$OUT/128x128@2x.png"
echo "icons written to $OUT"
