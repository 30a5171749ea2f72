#!/usr/bin/env bash
# Draws the manager's icons (16 x 16 toolbar and row icons, the application
# icon in several sizes). Run it again after changing a drawing; the PNG files
# are kept in the tree so a build needs no ImageMagick.
set -euo pipefail
cd "$(dirname "$0")"
small() { convert -size 16x16 xc:none "$@"; }

# Toolbar: add, remove, start, stop, info, about.
small -fill '#2e8b2e' -draw 'rectangle 6,2 9,13' -draw 'rectangle 2,6 13,9' add.png
small -fill '#c02020' -draw 'rectangle 2,6 13,9' remove.png
small -fill '#1f8f1f' -stroke '#0f5f0f' -draw 'polygon 4,2 13,8 4,14' start.png
small -fill '#c02020' -stroke '#801010' -draw 'rectangle 3,3 12,12' stop.png
small -fill '#2060c0' -draw 'circle 8,8 8,1' -fill white -draw 'rectangle 7,7 8,12' -draw 'rectangle 7,4 8,5' info.png
small -fill '#606060' -draw 'circle 8,8 8,1' -fill white -draw 'rectangle 7,9 8,10' \
  -stroke white -fill none -draw 'arc 5,3 11,9 180,30' -draw 'line 8,7 8,8' about.png

# Rows: an instance (a server box with a globe dot), the mail server (an
# envelope), the chat server (a speech bubble).
small -fill '#d8d8d8' -stroke '#404040' -draw 'rectangle 3,1 12,14' -stroke none -fill '#2060c0' -draw 'circle 7,5 7,3' \
  -fill '#40a040' -draw 'rectangle 5,10 10,11' instance.png
small -fill '#f4e4a0' -stroke '#806020' -draw 'rectangle 1,3 14,12' -fill none -draw 'polyline 1,3 7,9 8,9 14,3' mail.png
small -fill '#a0d0f4' -stroke '#205080' -draw 'roundrectangle 1,2 14,10 3,3' -fill '#a0d0f4' -draw 'polygon 4,10 4,14 8,10' \
  -stroke none -fill '#205080' -draw 'rectangle 4,6 5,7' -draw 'rectangle 7,6 8,7' -draw 'rectangle 10,6 11,7' chat.png

# Application and tray icon: a blue rack with three server slots and a green light.
app() {
  local s=$1 out=$2
  convert -size 64x64 xc:none -fill '#2050a0' -stroke '#102850' -strokewidth 2 -draw 'roundrectangle 6,4 57,59 6,6' \
    -stroke none -fill '#d0dcf0' -draw 'rectangle 12,12 51,20' -draw 'rectangle 12,28 51,36' -draw 'rectangle 12,44 51,52' \
    -fill '#30c030' -draw 'circle 46,16 46,14' -draw 'circle 46,32 46,30' -fill '#c03030' -draw 'circle 46,48 46,46' \
    -resize "${s}x${s}" "$out"
}
app 16 qzmanager-16.png
app 32 qzmanager-32.png
app 64 qzmanager-64.png
app 128 qzmanager-128.png
