#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds a tiny host against the installed
# copy twice, through pkg-config and through find_package, as plain programs that export no
# symbol; each writes an LZW page (asked for through a toolkit option block) that libtiff's
# tifftopnm must decode to the pixels the host meant. Also runs the installed command-line host,
# and the Python package installed under the same prefix (a virtual environment), which must
# load the installed library with no variable set.
# Usage: install_test.sh BUILD_DIR [SANITIZE]; SANITIZE ON builds the consumers with the
# sanitizers that the installed library needs.
set -euo pipefail
build=$1
cflags=""
[ "${2:-OFF}" = ON ] && cflags="-fsanitize=address,undefined"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install test: $*" >&2; exit 1; }
lib=$(find "$prefix" -name libvavevar.so.2.1.1)
[ -n "$lib" ] || fail "libvavevar.so.2.1.1 not installed"
libdir=$(dirname "$lib")
[ "$(readlink "$libdir/libvavevar.so.2")" = libvavevar.so.2.1.1 ] || fail "no libvavevar.so.2 link"
[ "$(readlink "$libdir/libvavevar.so")" = libvavevar.so.2 ] || fail "no libvavevar.so link"
readelf -d "$lib" | grep -q 'SONAME.*\[libvavevar.so.2\]' || fail "SONAME is not libvavevar.so.2"
for f in include/vavevar.h bin/vavevar share/man/man1/vavevar.1; do
    [ -f "$prefix/$f" ] || fail "$f not installed"
done

# Runs a consumer binary and checks what it prints and writes.
check() {
    local exe=$1 name=$2
    LD_LIBRARY_PATH=$libdir "$exe" "$work/$name.tif" "$work/$name.ppm" > "$work/$name.txt" ||
        fail "$name: the consumer failed"
    [ "$(cat "$work/$name.txt")" = "1.00 2.01.001 ok" ] || fail "$name: printed $(cat "$work/$name.txt")"
    tifftopnm "$work/$name.tif" 2>/dev/null | pnmtoplainpnm > "$work/$name.got"
    pnmtoplainpnm "$work/$name.ppm" > "$work/$name.want"
    cmp -s "$work/$name.got" "$work/$name.want" || fail "$name: the page does not hold the pixels"
    tiffinfo "$work/$name.tif" 2>/dev/null | grep -q "Compression Scheme: LZW" ||
        fail "$name: the option block's COMPRESS=ON was not honoured"
}

export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion vavevar)" = 2.1.1 ] || fail "pkg-config does not know vavevar 2.1.1"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror $cflags "$here/consumer/consumer.c" $(pkg-config --cflags --libs vavevar) \
    -o "$work/consumer-pc"
check "$work/consumer-pc" pkgconfig

cmake -S "$here/consumer" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$cflags" >/dev/null
cmake --build "$work/build" >/dev/null
check "$work/build/consumer" cmake

"$prefix/bin/vavevar" --version | grep -q "$libdir/libvavevar.so.2: version 1.00" ||
    fail "the installed vavevar does not load the installed filter"

# As the README installs both into one virtual environment: an instrumented library cannot be
# loaded into the interpreter, and a Python without venv or numpy cannot take the package.
python=/usr/bin/python3
if [ "${2:-OFF}" = ON ] || ! "$python" -c 'import ensurepip, numpy, setuptools' 2>/dev/null; then
    echo "install test: the Python package under the prefix left out (sanitizers, or no venv)"
else
    venv=$work/venv
    "$python" -m venv --system-site-packages "$venv"
    cmake --install "$build" --prefix "$venv" >/dev/null
    mkdir "$work/python"  # a copy, so that pip's build files land outside the source tree
    cp -r "$here/../../python/pyproject.toml" "$here/../../python/vavevar" "$work/python"
    "$venv/bin/pip" install -q --no-build-isolation --no-index "$work/python" >/dev/null ||
        fail "pip could not install the package"
    loaded=$(cd "$work" && env -u VAVEVAR_LIBRARY -u VAVEVAR_CODEC_LIBRARY -u LD_LIBRARY_PATH \
             "$venv/bin/python" -c 'import vavevar, vavevar._lib as l
print(vavevar.filter_version(), l.library()._name)') || fail "the package does not load"
    [ "$loaded" = "1.00 $venv/lib/libvavevar.so.2" ] ||
        fail "the package loaded '$loaded', not the library under its prefix"
fi
echo "install test: passed"
