# vavevar.dask.write on a local cluster of worker processes: every kind of page, compression,
# strip plan and chunking gives the bytes that vavevar.write makes of the computed array; a
# 20000 x 20000 array too, with the client's memory far below the array's; a band that fails or
# a stop adds no page; the refusals.
import filecmp
import os
import shutil
import subprocess
import sys
import time
import unittest

import dask.array as da
import numpy as np
from PIL import Image

import vavevar
import vavevar.dask
from clusters import ClusterCase
from support import made_pixels, print_figures, text_page

HERE = os.path.dirname(os.path.abspath(__file__))
SIDE, CHUNK = 20000, 2048


def photo_rows(top, bottom, width):
    """Rows top to bottom of a grey picture of smooth ramps with a little texture, which LZW
    codes to about half its bytes."""
    y = np.arange(top, bottom, dtype=np.int32)[:, None]
    x = np.arange(width, dtype=np.int32)[None, :]
    return ((x // 7 + y // 11 + (x * 7 + y * 13) % 5) & 0xFF).astype(np.uint8)


def photo_block(block_info=None):
    (top, bottom), (left, right) = block_info[None]["array-location"]
    return photo_rows(top, bottom, right)[:, left:]


def fail_in_fourth_chunk(block, block_info=None):
    if block_info[0]["chunk-location"][0] == 3:
        raise RuntimeError("the fourth chunk of rows cannot be read")
    return block


# The client's side of the big page, in a process of its own so that its memory is its own.
BIG_PAGE = r"""
import sys, time
import dask.array as da, numpy as np
import vavevar.dask
from test_dask import CHUNK, SIDE, photo_block

def peak_kb():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM"))

address, path = sys.argv[1:]
rows = (CHUNK,) * (SIDE // CHUNK) + (SIDE % CHUNK,)
array = da.map_blocks(photo_block, chunks=(rows, (SIDE,)), dtype=np.uint8)
before, started = peak_kb(), time.monotonic()
vavevar.dask.write(path, array, compression="lzw", client=address)
print(before, peak_kb(), time.monotonic() - started)
"""


def page_cases():
    """(name, numpy array, chunks, options)"""
    ink = text_page(1200, 1001, salt=1, noise=0.01)
    grey, _ = made_pixels("grey", 700, 513, salt=2)
    rgb, _ = made_pixels("rgb", 300, 211, salt=3)
    cases = [(f"bool {scheme}", ink, (100, 1001), {"compression": scheme})
             for scheme in (None, "packbits", "mh", "g3", "g4", "group3")]
    cases += [
        ("bool g3, FillOrder 2, strips of 7", ink, (64, 500), {"compression": "g3",
                                                             "fill_order": 2,
                                                             "rows_per_strip": 7}),
        ("bool none, FillOrder 2", ink, (300, 1001), {"fill_order": 2}),
        ("bool g4, a strip a row, a tall page", text_page(5000, 40, salt=4), (1000, 40),
         {"compression": "g4", "rows_per_strip": 1}),
        ("bool g4, one strip", ink, (128, 1001), {"compression": "g4", "rows_per_strip": 32767}),
        ("grey none, chunks across the width", grey, (97, 200), {"dpi": (150, 200)}),
        ("grey lzw", grey, (97, 513), {"compression": "lzw"}),
        ("grey lzw predictor, chunks of 3 rows", grey, (3, 513),
         {"compression": "lzw", "predictor": 2, "rows_per_strip": 50}),
        ("grey lzw, one row", grey[:1], (1, 100), {"compression": "lzw"}),
        ("rgb none", rgb, (50, 211, 3), {}),
        ("rgb lzw", rgb, (61, 100, 3), {"compression": "lzw", "rows_per_strip": 9}),
        ("rgb lzw predictor", rgb, (300, 211, 3), {"compression": "lzw", "predictor": 2}),
    ]
    return cases


class Pages(ClusterCase):
    def write_both(self, array, chunks, append_to=None, client=None, **options):
        """(dask.write's file, write's file): a new file each, or copies of append_to with the
        page appended."""
        ours, theirs = self.path("dask.tif"), self.path("write.tif")
        for path in (ours, theirs):
            if os.path.exists(path):
                os.remove(path)
            if append_to:
                shutil.copyfile(append_to, path)
        vavevar.dask.write(ours, da.from_array(array, chunks=chunks), append=bool(append_to),
                           client=client, **options)
        vavevar.write(theirs, array, append=bool(append_to), **options)
        return ours, theirs

    def test_the_bytes_of_write(self):
        for name, array, chunks, options in page_cases():
            with self.subTest(name):
                ours, theirs = self.write_both(array, chunks, **options)
                self.assertTrue(filecmp.cmp(ours, theirs, shallow=False))

    def test_a_bigtiff_file_the_bytes_of_write(self):
        grey, _ = made_pixels("grey", 200, 97, salt=7)
        for form, theirs in (("ON", True), ("auto", "auto"), ("Off", False)):
            with self.subTest(bigtiff=form):
                ours, written = self.path(f"dask-{form}.tif"), self.path(f"write-{form}.tif")
                vavevar.dask.write(ours, da.from_array(grey, chunks=(30, 97)), compression="lzw",
                                   bigtiff=form)
                vavevar.write(written, grey, compression="lzw", bigtiff=theirs)
                self.assertTrue(filecmp.cmp(ours, written, shallow=False))
                with open(ours, "rb") as file:
                    self.assertEqual(file.read(4) == b"II+\0", form == "ON")

    def test_appended_the_bytes_of_write(self):
        base = self.path("pillow.tif")
        Image.fromarray(made_pixels("grey", 40, 30, salt=5)[0]).save(base)
        rgb, _ = made_pixels("rgb", 120, 90, salt=6)
        ours, theirs = self.write_both(rgb, (25, 90, 3), append_to=base, compression="lzw")
        self.assertTrue(filecmp.cmp(ours, theirs, shallow=False))
        with Image.open(ours) as image:
            self.assertEqual(image.n_frames, 2)

    def test_the_current_client_an_address_and_a_scheduler_file(self):
        grey, _ = made_pixels("grey", 200, 150, salt=7)
        scheduler_file = self.path("scheduler.json")
        self.client.write_scheduler_file(scheduler_file)
        for client in (None, self.cluster.scheduler_address, scheduler_file):
            with self.subTest(client):
                ours, theirs = self.write_both(grey, (40, 150), client=client,
                                               compression="lzw")
                self.assertTrue(filecmp.cmp(ours, theirs, shallow=False))

    def test_a_big_page_through_a_client_of_little_memory(self):
        path, reference = self.path("big.tif"), self.path("big_reference.tif")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(HERE), HERE]))
        line = subprocess.run([sys.executable, "-c", BIG_PAGE, self.cluster.scheduler_address,
                               path], env=env, capture_output=True, text=True, check=True).stdout
        before_kb, after_kb, seconds = line.split()
        array = np.empty((SIDE, SIDE), np.uint8)
        for top in range(0, SIDE, CHUNK):
            array[top:top + CHUNK] = photo_rows(top, min(SIDE, top + CHUNK), SIDE)
        started = time.monotonic()
        vavevar.write(reference, array, compression="lzw")
        alone = time.monotonic() - started
        self.assertTrue(filecmp.cmp(path, reference, shallow=False))
        grown = (int(after_kb) - int(before_kb)) * 1024
        self.assertLess(grown, array.nbytes / 4)
        print_figures(f"vavevar.dask.write {SIDE} x {SIDE} grey LZW in chunks of {CHUNK} rows "
                      f"on {self.WORKERS} workers: {float(seconds):.2f} s, the client's peak "
                      f"memory grew {grown / 2**20:.0f} MiB for an array of "
                      f"{array.nbytes / 2**20:.0f} MiB and a file of "
                      f"{os.path.getsize(path) / 2**20:.0f} MiB; vavevar.write of the computed "
                      f"array {alone:.2f} s, the same bytes")


class Failures(ClusterCase):
    WORKERS = 2

    def failing(self):
        grey, _ = made_pixels("grey", 400, 64, salt=8)
        return da.map_blocks(fail_in_fourth_chunk, da.from_array(grey, chunks=(50, 64)),
                             dtype=np.uint8)

    def test_a_band_that_fails_adds_no_page(self):
        path = self.path("failed.tif")
        with self.assertRaisesRegex(RuntimeError, "fourth chunk"):
            vavevar.dask.write(path, self.failing(), compression="lzw", rows_per_strip=10)
        self.assertFalse(os.path.lexists(path))
        vavevar.write(path, made_pixels("rgb", 30, 40, salt=9)[0])
        with open(path, "rb") as file:
            before = file.read()
        with self.assertRaisesRegex(RuntimeError, "fourth chunk"):
            vavevar.dask.write(path, self.failing(), append=True, rows_per_strip=10)
        with open(path, "rb") as file:
            self.assertEqual(file.read(), before)

    def test_progress_rises_and_a_stop_adds_no_page(self):
        grey, _ = made_pixels("grey", 400, 64, salt=10)
        array = da.from_array(grey, chunks=(50, 64))
        seen = []
        vavevar.dask.write(self.path("whole.tif"), array, rows_per_strip=25, progress=seen.append)
        # 0 first, then once a band: two strips, the chunk's 50 rows.
        self.assertEqual(seen, [0] + [rows * 100 // 400 for rows in range(50, 401, 50)])
        path = self.path("stopped.tif")
        with self.assertRaises(vavevar.Stopped) as stopped:
            vavevar.dask.write(path, array, rows_per_strip=25, progress=lambda p: p < 50)
        self.assertEqual(stopped.exception.rows, 0)
        self.assertFalse(os.path.lexists(path))

    def test_refusals_before_anything_is_written(self):
        grey = da.zeros((30, 40), dtype=np.uint8, chunks=10)
        path = self.path("refused.tif")
        cases = [
            ((np.zeros((30, 40), np.uint8),), {}, TypeError, "dask array"),
            ((da.zeros((3, 30, 40), dtype=np.uint8),), {}, ValueError, "one page"),
            ((da.zeros((30, 40), dtype=np.uint16),), {}, TypeError, "dtype"),
            ((grey,), {"compression": "g4"}, ValueError, "does not fit"),
            ((grey,), {"bigtiff": "SOMETIMES"}, ValueError, "bigtiff must be"),
            ((grey,), {"client": 8786}, TypeError, "client must be"),
        ]
        for args, options, error, text in cases:
            with self.subTest(options=options, error=error):
                with self.assertRaisesRegex(error, text):
                    vavevar.dask.write(path, *args, **options)
                self.assertFalse(os.path.lexists(path))
        for form in ("AUTO", "off"):
            vavevar.dask.write(self.path(f"{form}.tif"), grey, bigtiff=form)
        vavevar.write(path, np.zeros((2, 2), np.uint8))
        with self.assertRaises(FileExistsError):
            vavevar.dask.write(path, grey)


if __name__ == "__main__":
    unittest.main()
