# Times 1000 bilevel pages of 1728 x 100 (bands of text-like fax pages, Group 4) written from
# numpy into one new file: through vavevar.TiffWriter (one run), through vavevar.write a page at
# a time (a job, its lock and its syncs each), and through Pillow's save_all; runs interleaved,
# medians; every page of our file is checked against its array before a figure is printed.
# Run with the system's Python (scripts/bench.sh runs it after the benchmark against libtiff):
#     VAVEVAR_LIBRARY=build/libvavevar.so.2 /usr/bin/python3 bench/writer_pillow.py [runs]
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "python"), os.path.join(HERE, "..", "python", "tests")]
if not os.environ.get("VAVEVAR_LIBRARY"):
    os.environ["VAVEVAR_LIBRARY"] = os.path.join(HERE, "..", "build", "libvavevar.so.2")

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

import vavevar  # noqa: E402
from support import pages, text_page  # noqa: E402

COUNT, HEIGHT, WIDTH = 1000, 100, 1728
BAR = 5.0  # the writer's speed over Pillow's save_all


def made_pages():
    """COUNT bands of HEIGHT rows cut from text-like pages (True is white)."""
    rows = COUNT * HEIGHT
    tall = np.concatenate([text_page(10000, WIDTH, salt) for salt in range(-(-rows // 10000))])
    return tall[:rows].reshape(COUNT, HEIGHT, WIDTH)


def with_writer(path, stack):
    with vavevar.TiffWriter(path, compression="g4") as writer:
        for page in stack:
            writer.write(page)


def page_by_page(path, stack):
    for n, page in enumerate(stack):
        vavevar.write(path, page, compression="g4", append=n > 0)


def with_pillow(path, images):
    images[0].save(path, save_all=True, append_images=images[1:], compression="group4")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    stack = made_pages()
    # Pillow is given its images made beforehand; making them is not timed.
    images = [Image.fromarray(page) for page in stack]
    ways = {"vavevar.TiffWriter": lambda path: with_writer(path, stack),
            "vavevar.write, a page a time": lambda path: page_by_page(path, stack),
            "Pillow save_all": lambda path: with_pillow(path, images)}
    times = {name: [] for name in ways}
    sizes = {}
    with tempfile.TemporaryDirectory(prefix="vavevar-bench-") as folder:
        for run in range(runs):
            # Each run turns the order, so that none of the ways always follows the same one.
            order = list(ways)[run % len(ways):] + list(ways)[:run % len(ways)]
            for name in order:
                path = os.path.join(folder, f"{run}-{list(ways).index(name)}.tif")
                start = time.perf_counter()
                ways[name](path)
                times[name].append(time.perf_counter() - start)
                sizes[name] = os.path.getsize(path)
        ours = pages(os.path.join(folder, "0-0.tif"))
        if len(ours) != COUNT or not all(np.array_equal(colours[:, :, 0] == 255, page)
                                         for (colours, _), page in zip(ours, stack)):
            sys.exit("the writer's file does not hold the pages")
        print(f"{COUNT} pages of {WIDTH} x {HEIGHT}, G4, into one new file in {folder} "
              f"(median of {runs}):")
    medians = {name: statistics.median(values) for name, values in times.items()}
    pillow = medians["Pillow save_all"]
    for name, seconds in medians.items():
        print(f"  {name:30s} {seconds * 1e3:8.1f} ms  {seconds * 1e6 / COUNT:7.1f} us a page  "
              f"{sizes[name]:9d} bytes  {pillow / seconds:5.2f}x Pillow")
    ratio = pillow / medians["vavevar.TiffWriter"]
    print(f"[figures] TiffWriter vs Pillow save_all, {COUNT} G4 pages of {WIDTH} x {HEIGHT}: "
          f"{medians['vavevar.TiffWriter'] * 1e3:.0f} ms vs {pillow * 1e3:.0f} ms ({ratio:.1f}x, "
          f"bar {BAR:.0f}x {'met' if ratio >= BAR else 'MISSED'}); a page at a time "
          f"{medians['vavevar.write, a page a time'] * 1e3:.0f} ms")


if __name__ == "__main__":
    main()
