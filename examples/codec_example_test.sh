#!/bin/sh
# Runs the codec example, then has MuPDF draw its PDF page at one pixel per image pixel and
# compares the pixels with the page the example drew. Usage: codec_example_test.sh EXAMPLE OUTDIR
set -eu
pdf=$2/codec_example.pdf
pbm=$2/codec_example.pbm
drawn=$2/codec_example_drawn.pbm
"$1" "$pdf" "$pbm"
if ! command -v mutool >/dev/null; then
    echo "codec_example_test: mutool missing (mupdf-tools), the page is not drawn" >&2
    exit 77
fi
mutool draw -q -r 72 -o "$drawn" "$pdf" 1 2>/dev/null
# Both are binary PBM files of the same size with the same header, 1 bits black.
cmp "$pbm" "$drawn" || { echo "codec_example_test: the drawn page differs from the page" >&2; exit 1; }
echo "codec_example_test: MuPDF draws the Group 4 page exactly"
