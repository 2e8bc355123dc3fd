# Times vavevar.codec.encode on a 2480 x 3508 1-bit text-like page (A4 at 300 dpi) against
# Pillow's own TIFF compressions of the same page, each the median of several runs, and checks
# that each codec stream decodes to the page. Run with the system's Python:
#     VAVEVAR_LIBRARY=build/libvavevar.so.2 /usr/bin/python3 bench/codec_pillow.py [runs]
import io
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "python"), os.path.join(HERE, "..", "python", "tests")]
if not (os.environ.get("VAVEVAR_CODEC_LIBRARY") or os.environ.get("VAVEVAR_LIBRARY")):
    os.environ["VAVEVAR_LIBRARY"] = os.path.join(HERE, "..", "build", "libvavevar.so.2")

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

from vavevar import codec  # noqa: E402
from rawstrip import write_strip  # noqa: E402
from support import text_page  # noqa: E402

WIDTH, HEIGHT = 2480, 3508
# codec scheme -> (Pillow's compression name, TIFF Compression, PhotometricInterpretation of
# the codec's strip: a CCITT strip decodes to 0 for white)
SCHEMES = {"g4": ("group4", 4, 0), "packbits": ("packbits", 32773, 1),
           "lzw": ("tiff_lzw", 5, 1)}


def median_seconds(call, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def pillow_tiff(image, compression):
    out = io.BytesIO()
    image.save(out, format="TIFF", compression=compression)
    return out.getvalue()


def decodes_to(stream, page, compression, photometric):
    with tempfile.TemporaryDirectory(prefix="vavevar-bench-") as folder:
        path = os.path.join(folder, "page.tif")
        write_strip(path, stream, WIDTH, HEIGHT, compression, 1, photometric=photometric)
        with Image.open(path) as image:
            return np.array_equal(np.asarray(image), page)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    page = text_page(HEIGHT, WIDTH, salt=1)
    image = Image.fromarray(page)
    figures = []
    for scheme, (pillow_name, compression, photometric) in SCHEMES.items():
        stream = codec.encode(page, scheme)
        if not decodes_to(stream, page, compression, photometric):
            sys.exit(f"the codec's {scheme} stream does not decode to the page")
        ours = median_seconds(lambda: codec.encode(page, scheme), runs)
        theirs = median_seconds(lambda: pillow_tiff(image, pillow_name), runs)
        print(f"{scheme:8s} codec {ours * 1e3:7.2f} ms ({len(stream)} bytes)   Pillow "
              f"{pillow_name} {theirs * 1e3:7.2f} ms ({len(pillow_tiff(image, pillow_name))} "
              f"bytes, whole file)   {theirs / ours:5.1f}x")
        figures.append(f"{scheme} {ours * 1e3:.1f} ms vs {theirs * 1e3:.1f} ms "
                       f"({theirs / ours:.1f}x)")
    print(f"[figures] codec vs Pillow, {WIDTH} x {HEIGHT} 1-bit page, median of {runs}: "
          + ", ".join(figures))


if __name__ == "__main__":
    main()
