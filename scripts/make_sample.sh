#!/usr/bin/env bash
# Writes the README demo's sample images into DIR: a colour PPM, a grey PGM and a PBM of
# 320 x 200 pixels (a gradient with a disc and a frame), generated here instead of committed.
# Usage: make_sample.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
for kind in ppm pgm pbm; do
    awk -v kind="$kind" 'BEGIN {
        w = 320; h = 200
        magic = kind == "ppm" ? "P3" : kind == "pgm" ? "P2" : "P1"
        printf "%s\n# VAVEVAR demo sample\n%d %d\n", magic, w, h
        if (kind != "pbm") print 255
        for (y = 0; y < h; y++) {
            line = ""
            for (x = 0; x < w; x++) {
                dx = x - 200; dy = y - 90
                disc = dx * dx + dy * dy < 60 * 60
                frame = x < 6 || y < 6 || x >= w - 6 || y >= h - 6
                r = int(x * 255 / (w - 1)); g = int(y * 255 / (h - 1)); b = 128
                if (disc) { r = 250; g = 200; b = 40 }
                if (frame) { r = 20; g = 30; b = 90 }
                grey = int((299 * r + 587 * g + 114 * b) / 1000)
                if (kind == "ppm") line = line r " " g " " b " "
                else if (kind == "pgm") line = line grey " "
                else line = line (grey < 128 ? "1" : "0")
            }
            print line
        }
    }' > "$dir/sample.$kind"
done
echo "sample: $dir/sample.ppm, $dir/sample.pgm, $dir/sample.pbm"
