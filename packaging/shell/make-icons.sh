#!/usr/bin/env bash
# Draws the shell's icons with ImageMagick. The images are committed; run this
# only to change them (apt-get install imagemagick).
#   tray-icon.png     64 x 64, a black emblem on transparency (the tray image)
#   16x16.png         the window icon
#   32x32.png, 128x128.png, 128x128@2x.png   the application icon
# The application icon is the emblem in white on a dark tile. Every file is
# 8-bit RGBA.
set -euo pipefail
cd "$(dirname "$0")/icons"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The emblem at 512 px, a ring with a dot inside it, drawn large and scaled
# down so that its edges are smooth.
emblem() {  # colour output
  convert -size 512x512 xc:none -fill none -stroke "$1" -strokewidth 64 \
    -draw 'circle 256,256 256,72' -stroke none -fill "$1" -draw 'circle 256,256 256,184' "$2"
}
rgba() {  # size input output
  convert "$2" -resize "$1x$1" -depth 8 -define png:color-type=6 -strip "$3"
}
emblem black "$work/emblem-black.png"
emblem white "$work/emblem-white.png"
rgba 64 "$work/emblem-black.png" tray-icon.png

convert -size 512x512 xc:none -fill '#1e3a5f' -draw 'roundrectangle 16,16 495,495 96,96' \
  \( "$work/emblem-white.png" -resize 75% \) -gravity center -composite "$work/app.png"
rgba 16 "$work/app.png" 16x16.png
rgba 32 "$work/app.png" 32x32.png
rgba 128 "$work/app.png" 128x128.png
rgba 256 "$work/app.png" 128x128@2x.png
