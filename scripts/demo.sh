#!/usr/bin/env bash
# The README's main job on a fresh Debian machine: installs what is missing, builds the filter
# and its command-line host, generates a sample and writes it as a four-page TIFF file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVAVEVAR_TESTS=OFF -DVAVEVAR_BENCH=OFF \
    >/dev/null
cmake --build build
out=build/demo
bash scripts/make_sample.sh "$out"
./build/vavevar --force -c lzw "$out/sample.ppm" "$out/sample.pgm" -o "$out/sample.tif"
./build/vavevar -a -c g4 "$out/sample.pbm" -o "$out/sample.tif"
./build/vavevar -a -c mh --threshold 160 --dpi 200 "$out/sample.ppm" -o "$out/sample.tif"
echo "demo: $out/sample.tif"
tiffinfo "$out/sample.tif" 2>/dev/null |
    grep -E "TIFF Directory|Image Width|Bits/Sample|Compression Scheme|Photometric"
