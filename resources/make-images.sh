#!/bin/bash
# Draws the pictures the program compiles in (Images/AppIcon.ico, Images/Background.png,
# Images/HelpIcon.png, each with its variants for higher screen densities) and the icon a desktop
# menu shows for it (kelvane.png). Needs ImageMagick 6 ("convert"). Run it from anywhere; the
# outputs land in the Images folder beside this script and are committed, so a build never needs
# ImageMagick.
#
# Densities: 100 % is the plain name; 125, 150 and 200 % add "@1.25x", "@1.5x" and "@2x" before
# the extension ("@2x" is also the name Qt's style sheets look for). The window icon's 125 %
# sizes (20 and 40 pixels), which the .ico does not hold, come as AppIcon-20.png and
# AppIcon-40.png.
#
# Each picture is drawn large and scaled down: small sizes then come out antialiased rather than
# as hand-placed pixels, and reshaping a picture means editing one drawing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out="$here/Images"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

accent_light='#4f9ae8'
accent_dark='#1d4f9e'

# The application glyph: a rounded blue tile with sound bars flowing into an arrow,
# i.e. "audio in, audio out".
draw_app_glyph() {
    local master="$work/glyph-512.png"
    convert -size 512x512 gradient:"$accent_light"-"$accent_dark" \
        \( -size 512x512 xc:none -fill white -draw "roundrectangle 16,16 495,495 104,104" \) \
        -alpha off -compose CopyOpacity -composite \
        -fill none -stroke 'rgba(255,255,255,0.18)' -strokewidth 6 \
        -draw "roundrectangle 22,22 489,489 98,98" \
        -stroke white -strokewidth 40 \
        -draw "stroke-linecap round line 112,216 112,296" \
        -draw "stroke-linecap round line 176,160 176,352" \
        -draw "stroke-linecap round line 240,192 240,320" \
        -draw "stroke-linecap round stroke-linejoin round line 304,256 400,256" \
        -draw "stroke-linecap round stroke-linejoin round polyline 344,188 412,256 344,324" \
        "PNG32:$master"

    local frames=()
    for size in 128 96 72 64 48 32 24 16; do
        convert "$master" -filter Lanczos -resize "${size}x${size}" -strip \
            "PNG32:$work/glyph-$size.png"
        frames+=("$work/glyph-$size.png")
    done
    # ICO frames below 256 pixels are stored as BMP; with an alpha channel that is 32 bits each.
    convert "${frames[@]}" "$out/AppIcon.ico"
    # The same glyph for desktop menus, which take PNG icons rather than .ico files.
    cp "$work/glyph-128.png" "$here/kelvane.png"
    for size in 20 40; do
        convert "$master" -filter Lanczos -resize "${size}x${size}" -strip \
            "PNG32:$out/AppIcon-$size.png"
    done
}

# The window background: a calm light gradient over the 190 pixels the window shows, a faint
# accent rule between the file row and the format row, and a quiet wave near the bottom edge.
# Below the visible part the picture simply continues its last colour trend.
draw_background() {
    local scale=$1 name=$2
    local wave=""
    # The window has a fixed size: each picture holds only the 601 x 190 that its label shows
    # (at its density), a quarter of the memory of the whole drawing once decoded.
    local crop=(-crop "$((601 * scale))x$((190 * scale))+0+0" +repage)
    local x
    for x in $(seq 0 8 800); do
        wave+=" $((x * scale)),$(awk -v x="$x" -v s="$scale" \
            'BEGIN { printf "%.1f", s * (176 + 7 * sin(x / 38.0) * sin(x / 230.0)) }')"
    done

    convert \
        \( -size "$((800 * scale))x$((190 * scale))" gradient:'#fbfdff'-'#e3ebf5' \) \
        \( -size "$((800 * scale))x$((410 * scale))" gradient:'#e3ebf5'-'#d6e0ec' \) \
        -append \
        -fill '#2f74c8' -draw "rectangle 0,0 $((800 * scale - 1)),$((3 * scale - 1))" \
        -fill 'rgba(47,116,200,0.14)' \
        -draw "rectangle $((10 * scale)),$((65 * scale)) $((593 * scale - 1)),$((66 * scale - 1))" \
        -fill none -stroke 'rgba(47,116,200,0.10)' -strokewidth "$((2 * scale))" \
        -draw "polyline$wave" \
        "${crop[@]}" -alpha off -strip "PNG24:$out/$name"
}

# The help pictogram: a white question mark on a blue disc.
draw_help_icon() {
    convert -size 256x256 xc:none \
        -fill "$accent_dark" -draw "circle 128,128 128,6" \
        -fill "$accent_light" -draw "circle 128,128 128,22" \
        -fill white -font DejaVu-Sans-Bold -pointsize 190 -gravity center \
        -annotate +0+6 '?' \
        "PNG32:$work/help-256.png"
    local variant
    for variant in 16: 20:@1.25x 24:@1.5x 32:@2x; do
        convert "$work/help-256.png" -filter Lanczos -resize "${variant%%:*}x${variant%%:*}" -strip \
            "PNG32:$out/HelpIcon${variant#*:}.png"
    done
}

draw_app_glyph
# Qt's style sheets take whole-number variants only: at 125 and 150 % the background is drawn
# from its 200 % picture, reduced.
draw_background 1 Background.png
draw_background 2 Background@2x.png
draw_help_icon

identify "$out"/*
