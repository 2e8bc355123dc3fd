#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are missing, and
# says which ones it installs. Run as root (or with sudo available).
set -euo pipefail
needed=(g++ cmake ninja-build pkg-config googletest libgtest-dev libbenchmark-dev
        libtiff-dev libtiff-tools netpbm python3-pil python3-numpy python3-tifffile
        python3-venv python3-pip python3-setuptools python3-dask python3-distributed
        valgrind clang poppler-utils mupdf-tools
        libspng-dev libjpeg62-turbo-dev libgif-dev libjpeg-turbo-progs strace checkit-tiff
        libgs-common)
missing=()
for p in "${needed[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "deps: everything needed is installed"
    exit 0
fi
echo "deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
echo "deps: installed ${missing[*]}"
