# The package end to end: every kind of array through every compression that fits it, options,
# appended pages, long rows, progress and stopping, threads, BigTIFF files and the 4 GiB of a
# classic one, and the refusals; every file read back with Pillow and compared with the colours
# that went in.
import os
import threading
import tracemalloc
import unittest

import numpy as np
from PIL import Image

import vavevar
from support import TempDirCase, pages, made_pixels, shown

COMPRESSION_TAGS = {"none": 1, "packbits": 32773, "mh": 2, "g3": 3, "g4": 4, "lzw": 5}
# kind, height, width (odd, and several blocks of rows), bits per sample, compressions that fit
KINDS = [
    ("bool", 600, 1999, (1,), ("none", "packbits", "mh", "g3", "g4")),
    ("pal16", 300, 601, (4,), ("none", "lzw")),
    ("pal256", 200, 701, (8,), ("none", "lzw")),
    ("grey", 200, 701, (8,), ("none", "lzw")),
    ("rgb", 100, 499, (8, 8, 8), ("none", "lzw")),
]


class RoundTrip(TempDirCase):
    def check_page(self, path, array, palette, **tags):
        (colours, got), = pages(path)
        np.testing.assert_array_equal(colours, shown(array, palette))
        for tag, value in tags.items():
            self.assertEqual(got.get(int(tag[1:])), value, tag)

    def test_every_kind_with_every_compression_that_fits(self):
        for kind, height, width, bits, schemes in KINDS:
            array, palette = made_pixels(kind, height, width, salt=height + width)
            for scheme in schemes + (None,):
                with self.subTest(kind=kind, compression=scheme):
                    path = self.path(f"{kind}-{scheme}.tif")
                    vavevar.write(path, array, compression=scheme, palette=palette)
                    self.check_page(path, array, palette, t258=bits,
                                    t259=COMPRESSION_TAGS[scheme or "none"])

    def test_the_names_of_pillow_and_tifffile(self):
        ink, _ = made_pixels("bool", 40, 77, salt=8)
        grey, _ = made_pixels("grey", 40, 77, salt=9)
        cases = [(ink, "group3", 3), (ink, "CCITTFAX3", 3), (ink, "group4", 4), (ink, "ccittfax4", 4),
                 (ink, "tiff_ccitt", 2), (ink, "PackBits", 32773), (grey, "tiff_lzw", 5),
                 (grey, "LZW", 5), (grey, "raw", 1)]
        for array, name, tag in cases:
            with self.subTest(compression=name):
                path = self.path(f"named-{name}.tif")
                vavevar.write(path, array, compression=name)
                self.check_page(path, array, None, t259=tag)
        with self.assertRaisesRegex(ValueError, "compression must be one of none, packbits, mh, "
                                                "g3, g4, lzw .*not 'group5'"):
            vavevar.write(self.path("group5.tif"), ink, compression="group5")

    def test_options_reach_the_tags(self):
        ink, _ = made_pixels("bool", 40, 77, salt=3)
        grey, _ = made_pixels("grey", 40, 77, salt=4)
        cases = [
            (ink, dict(compression="g4", fill_order=2), dict(t266=2, t259=4)),
            (ink, dict(compression="packbits", rows_per_strip=7), dict(t278=7)),
            (grey, dict(dpi=(150, 75)), dict(t282=150, t283=75, t296=2)),
            (grey, dict(dpi=96.4), dict(t282=96, t283=96)),
            (grey, dict(), dict(t282=300, t283=300)),
        ]
        for n, (array, options, tags) in enumerate(cases):
            with self.subTest(options=options):
                path = self.path(f"options-{n}.tif")
                vavevar.write(path, array, **options)
                self.check_page(path, array, None, **tags)

    def test_predictor_2_with_lzw(self):
        for kind in ("grey", "rgb"):
            with self.subTest(kind=kind):
                array, palette = made_pixels(kind, 64, 91, salt=5)
                path = self.path(f"predictor-{kind}.tif")
                vavevar.write(path, array, compression="lzw", predictor=2, palette=palette)
                self.check_page(path, array, palette, t317=2, t259=5)

    def test_rows_longer_than_a_16_bit_stride(self):
        for kind, width in (("rgb", 12000), ("grey", 40000)):
            array, palette = made_pixels(kind, 5, width, salt=width)
            for scheme in ("none", "lzw"):
                with self.subTest(kind=kind, compression=scheme):
                    path = self.path(f"wide-{kind}-{scheme}.tif")
                    vavevar.write(path, array, compression=scheme, palette=palette)
                    self.check_page(path, array, palette)

    def test_arrays_that_are_not_contiguous(self):
        array, _ = made_pixels("rgb", 60, 80, salt=6)
        views = {"fortran": np.asfortranarray(array), "strided": array[::2, 1::3],
                 "flipped": array[::-1, ::-1]}
        for name, view in views.items():
            with self.subTest(view=name):
                path = self.path(f"{name}.tif")
                vavevar.write(path, view)
                self.check_page(path, view, None)

    def test_memory_stays_with_the_block(self):
        array = np.zeros((4000, 4000), np.uint8)
        array[::7] = 200
        tracemalloc.start()
        try:
            vavevar.write(self.path("big.tif"), array, compression="lzw")
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        self.assertLess(peak, 1 << 20, "the 16 MB image was copied rather than streamed")
        self.check_page(self.path("big.tif"), array, None)


class Append(TempDirCase):
    def test_pages_of_every_kind_in_one_file(self):
        path = self.path("pages.tif")
        written = []
        for n, (kind, scheme) in enumerate([("bool", "g4"), ("pal16", "lzw"), ("grey", None),
                                            ("rgb", "lzw"), ("bool", "mh")]):
            array, palette = made_pixels(kind, 30 + n, 41 + 2 * n, salt=n)
            vavevar.write(path, array, compression=scheme, palette=palette, append=n > 0)
            written.append(shown(array, palette))
        got = pages(path)
        self.assertEqual(len(got), len(written))
        for n, ((colours, _), want) in enumerate(zip(got, written)):
            np.testing.assert_array_equal(colours, want, f"page {n}")

    def test_onto_a_file_that_pillow_wrote(self):
        first, _ = made_pixels("rgb", 20, 30, salt=7)
        second, palette = made_pixels("pal256", 25, 35, salt=8)
        for compression in ("raw", "tiff_lzw"):
            with self.subTest(compression=compression):
                path = self.path(f"pillow-{compression}.tif")
                Image.fromarray(first).save(path, compression=compression)
                vavevar.write(path, second, palette=palette, append=True)
                got = [colours for colours, _ in pages(path)]
                self.assertEqual(len(got), 2)
                np.testing.assert_array_equal(got[0], first)
                np.testing.assert_array_equal(got[1], shown(second, palette))

    def test_append_to_a_missing_file_makes_it(self):
        array, _ = made_pixels("bool", 10, 10, salt=9)
        vavevar.write(self.path("new.tif"), array, append=True)
        (colours, _), = pages(self.path("new.tif"))
        np.testing.assert_array_equal(colours, shown(array))


class Progress(TempDirCase):
    def test_percentages_rise_from_0_to_100(self):
        # 6000 rows: the filter's own reports, a hundredth of the rows apart, end at 99.
        cases = (("grey", made_pixels("grey", 500, 300, salt=10)[0]),
                 ("wide rgb", made_pixels("rgb", 50, 12000, 11)[0]),
                 ("tall ink", made_pixels("bool", 6000, 10, 17)[0]),
                 ("one row", np.zeros((1, 5), np.uint8)))
        for kind, image in cases:
            with self.subTest(kind=kind):
                seen = []
                vavevar.write(self.path(f"{kind}.tif"), image, progress=seen.append)
                self.assertEqual(seen, sorted(set(seen)), "percentages must rise")
                self.assertEqual(seen[0], 0)
                self.assertEqual(seen[-1], 100)
                if image.shape[0] > 1:
                    self.assertGreater(len(seen), 10)

    def test_stop_removes_a_new_file(self):
        array, _ = made_pixels("grey", 500, 300, salt=12)
        path = self.path("stopped.tif")
        # At 100 every row is in, but the page is not ended yet.
        for stop_at in (40, 100):
            with self.subTest(stop_at=stop_at):
                with self.assertRaises(vavevar.Stopped) as caught:
                    vavevar.write(path, array, progress=lambda percent: percent < stop_at)
                self.assertEqual(caught.exception.rows, 0)
                self.assertFalse(os.path.lexists(path))
                self.assertEqual(os.listdir(self.dir), [])

    def test_stop_in_an_append_keeps_the_rows_taken(self):
        first, _ = made_pixels("rgb", 20, 30, salt=13)
        array, _ = made_pixels("grey", 500, 300, salt=14)
        for stop_at, fewest, most in ((40, 150, 210), (100, 500, 500)):
            with self.subTest(stop_at=stop_at):
                path = self.path(f"stopped-{stop_at}.tif")
                vavevar.write(path, first)
                with self.assertRaises(vavevar.Stopped) as caught:
                    vavevar.write(path, array, append=True,
                                  progress=lambda percent: percent < stop_at)
                rows = caught.exception.rows
                self.assertTrue(fewest <= rows <= most, rows)
                got = pages(path)
                self.assertEqual(len(got), 2)
                np.testing.assert_array_equal(got[0][0], first)
                np.testing.assert_array_equal(got[1][0], shown(array[:rows]))

    def test_stop_before_the_first_row_adds_no_page(self):
        first, _ = made_pixels("rgb", 20, 30, salt=15)
        path = self.path("unchanged.tif")
        vavevar.write(path, first)
        before = open(path, "rb").read()
        # Stopped at 0, before the job: neither the file nor a missing one is touched.
        for name in ("unchanged.tif", "new.tif"):
            with self.subTest(name=name):
                seen = []
                with self.assertRaises(vavevar.Stopped) as caught:
                    vavevar.write(self.path(name), np.ones((300, 8), bool), append=True,
                                  progress=lambda p: seen.append(p) or False)
                self.assertEqual(caught.exception.rows, 0)
                self.assertEqual(seen, [0])
        self.assertEqual(open(path, "rb").read(), before)
        self.assertEqual(os.listdir(self.dir), ["unchanged.tif"])

    def test_an_exception_in_progress_stops_and_propagates(self):
        def fail(percent):
            raise KeyError(percent)
        path = self.path("raised.tif")
        with self.assertRaises(KeyError):
            vavevar.write(path, made_pixels("grey", 300, 300, salt=16)[0], progress=fail)
        self.assertFalse(os.path.lexists(path))


class Threads(TempDirCase):
    def test_jobs_and_refusals_in_threads_at_once(self):
        # The pages are read after the threads end: Pillow 9.4's libtiff decoder closes file
        # descriptors while other threads may be using them.
        errors = []
        written = {}

        def writer(n):
            try:
                for round_ in range(8):
                    array, palette = made_pixels("pal256", 90, 170, salt=n * 100 + round_)
                    path = self.path(f"t{n}-{round_}.tif")
                    vavevar.write(path, array, compression="lzw", palette=palette)
                    written[path] = shown(array, palette)
            except BaseException as exc:
                errors.append(exc)

        def refused():
            try:
                for _ in range(40):
                    with self.assertRaises(vavevar.Error) as caught:
                        vavevar.write(self.path("no-such-dir/x.tif"), np.ones((4, 4), bool))
                    self.assertEqual(caught.exception.code, 1)
            except BaseException as exc:
                errors.append(exc)

        threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
        threads.append(threading.Thread(target=refused))
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])
        self.assertEqual(len(written), 32)
        for path, want in written.items():
            (colours, _), = pages(path)
            np.testing.assert_array_equal(colours, want, path)


def form(path):
    """"BigTIFF" or "classic", as the file's header says."""
    with open(path, "rb") as file:
        return "BigTIFF" if file.read(4) in (b"II+\0", b"MM\0+") else "classic"


class BigTiff(TempDirCase):
    def test_every_kind_new_and_appended(self):
        # bigtiff True makes the file BigTIFF whatever its first page; the pages appended keep
        # its form, whatever they ask; "auto" keeps a small page classic, as no option does.
        for asked, wanted in ((True, "BigTIFF"), (False, "classic"), ("auto", "classic"),
                              ("AUTO", "classic"), (None, "classic")):
            with self.subTest(bigtiff=asked):
                path = self.path(f"form-{asked}.tif")
                want = []
                for n, (kind, height, width, _, schemes) in enumerate(KINDS):
                    array, palette = made_pixels(kind, height // 4, width // 4, salt=n)
                    vavevar.write(path, array, compression=schemes[-1], palette=palette,
                                  append=n > 0, bigtiff=asked if n == 0 else wanted != "BigTIFF")
                    want.append(shown(array, palette))
                self.assertEqual(form(path), wanted)
                got = [colours for colours, _ in pages(path)]
                self.assertEqual(len(got), len(want))
                for colours, wanted_colours in zip(got, want):
                    np.testing.assert_array_equal(colours, wanted_colours)

    def test_a_writer_and_a_stack(self):
        stack = np.stack([made_pixels("rgb", 20, 30, salt=n)[0] for n in range(3)])
        for way in ("writer", "stack"):
            with self.subTest(way=way):
                path = self.path(f"{way}.tif")
                if way == "writer":
                    with vavevar.TiffWriter(path, bigtiff=True, compression="lzw") as writer:
                        for page in stack:
                            writer.write(page)
                else:
                    vavevar.write(path, stack, compression="lzw", bigtiff=True)
                self.assertEqual(form(path), "BigTIFF")
                for (colours, tags), page in zip(pages(path), stack):
                    np.testing.assert_array_equal(colours, page)
                # A writer onto the file adds pages of its form, whatever it asks.
                with vavevar.TiffWriter(path, append=True, bigtiff=False) as writer:
                    writer.write(stack[0])
                self.assertEqual(form(path), "BigTIFF")
                self.assertEqual(len(pages(path)), 4)

    def test_past_four_gibibytes(self):
        # A sparse file a few hundred bytes short of 4 GiB: a classic one refuses the page with
        # error 4, which names the argument, and is left as it was; a BigTIFF one takes it.
        page, _ = made_pixels("grey", 30, 40, salt=9)
        for bigtiff in (False, True):
            with self.subTest(bigtiff=bigtiff):
                path = self.path(f"near-4g-{bigtiff}.tif")
                vavevar.write(path, page, bigtiff=bigtiff)
                with open(path, "rb") as file:
                    head = file.read()
                os.truncate(path, 0xFFFFFF00)
                if bigtiff:
                    vavevar.write(path, page, append=True)
                    self.assertGreater(os.path.getsize(path), 0xFFFFFF00)
                    np.testing.assert_array_equal(pages(path)[1][0], shown(page))
                else:
                    with self.assertRaises(vavevar.Error) as caught:
                        vavevar.write(path, page, append=True)
                    self.assertEqual(caught.exception.code, 4)
                    self.assertIn("4 GiB of a classic TIFF file", str(caught.exception))
                    self.assertIn("bigtiff=True makes a new file a BigTIFF file",
                                  str(caught.exception))
                    self.assertEqual(os.path.getsize(path), 0xFFFFFF00)
                    with open(path, "rb") as file:
                        self.assertEqual(file.read(len(head)), head)
                os.remove(path)


class Refusals(TempDirCase):
    def test_arguments_refused_before_anything_is_written(self):
        grey = np.zeros((4, 4), np.uint8)
        ink = np.zeros((4, 4), bool)
        rgb = np.zeros((4, 4, 3), np.uint8)
        cases = [
            (TypeError, "dtype", (np.zeros((4, 4)),), {}),
            (TypeError, "numpy array", ([[0, 1], [1, 0]],), {}),
            (TypeError, "dtype", (np.zeros((4, 4, 3), np.uint16),), {}),
            (ValueError, "shape", (np.zeros((2, 2, 4, 4, 3), np.uint8),), {}),
            (ValueError, "shape", (np.zeros((4, 4, 3), bool),), {}),
            (ValueError, "colour pages", (np.zeros((2, 4, 4, 4), np.uint8),), {}),
            (ValueError, "colour pages", (np.zeros((2, 4, 4, 3), bool),), {}),
            (ValueError, "at least one page", (np.zeros((0, 4, 4), bool),), {}),
            (TypeError, "dtype", (np.zeros((2, 4, 4)),), {}),
            (ValueError, "0 x 4", (np.zeros((2, 4, 0), np.uint8),), {}),
            (ValueError, "shape", (np.zeros(16, np.uint8),), {}),
            (ValueError, "0 x 4", (np.zeros((4, 0), np.uint8),), {}),
            (ValueError, "1 to 65535", (np.zeros((65536, 1), bool),), {}),
            (ValueError, "does not fit a 24-bit colour image", (rgb,), dict(compression="g4")),
            (ValueError, "does not fit an 8-bit image", (grey,), dict(compression="packbits")),
            (ValueError, "does not fit a 1-bit image", (ink,), dict(compression="lzw")),
            (ValueError, "compression must be", (grey,), dict(compression="jpeg")),
            (ValueError, "predictor 2", (grey,), dict(predictor=2)),
            (ValueError, "predictor must", (grey,), dict(compression="lzw", predictor=3)),
            (ValueError, "rows_per_strip", (grey,), dict(rows_per_strip=0)),
            (ValueError, "rows_per_strip", (grey,), dict(rows_per_strip=2.5)),
            (ValueError, "dpi", (grey,), dict(dpi=0)),
            (ValueError, "dpi", (grey,), dict(dpi=(100, 200, 300))),
            (ValueError, "dpi", (grey,), dict(dpi=float("inf"))),
            (ValueError, "dpi", (grey,), dict(dpi=(300, float("-inf")))),
            (TypeError, "progress must be", (grey,), dict(progress=5)),
            (ValueError, "fill_order 2", (grey,), dict(fill_order=2)),
            (ValueError, "palette must be", (grey,), dict(palette=np.zeros((257, 3), np.uint8))),
            (ValueError, "palette must be", (grey,), dict(palette=np.zeros((4, 4), np.uint8))),
            (ValueError, "0 to 255", (grey,), dict(palette=np.full((4, 3), 256))),
            (ValueError, "beyond the palette", (grey + 3,),
             dict(palette=np.zeros((3, 3), np.uint8))),
            (ValueError, "2-D uint8", (ink,), dict(palette=np.zeros((2, 3), np.uint8))),
            (ValueError, "bigtiff must be", (ink,), dict(bigtiff="on")),
            (ValueError, "bigtiff must be", (ink,), dict(bigtiff=1)),
            (ValueError, "bigtiff must be", (np.zeros((2, 4, 4), bool),), dict(bigtiff="yes")),
        ]
        for n, (error, words, args, options) in enumerate(cases):
            with self.subTest(case=n, words=words):
                path = self.path(f"refused-{n}.tif")
                with self.assertRaisesRegex(error, words):
                    vavevar.write(path, *args, **options)
                self.assertFalse(os.path.lexists(path))

    def test_refusals_leave_an_appended_file_alone(self):
        path = self.path("kept.tif")
        vavevar.write(path, np.zeros((4, 4), bool))
        before = open(path, "rb").read()
        for options in (dict(progress=5), dict(dpi=float("nan"))):
            with self.subTest(**{key: str(value) for key, value in options.items()}):
                with self.assertRaises((TypeError, ValueError)):
                    vavevar.write(path, np.zeros((300, 300), np.uint8), append=True, **options)
                self.assertEqual(open(path, "rb").read(), before)

    def test_an_existing_name_without_append(self):
        path = self.path("kept.tif")
        with open(path, "wb") as file:
            file.write(b"the user's bytes")
        # A link to nothing is a name taken too, not one to create its target through.
        dangling = self.path("dangling.tif")
        os.symlink("gone.tif", dangling)
        # A page, a stack of pages and a writer of pages, refused before anything.
        ways = {"page": lambda name, report: vavevar.write(name, np.zeros((4, 4), bool),
                                                           progress=report),
                "stack": lambda name, report: vavevar.write(name, np.zeros((2, 4, 4), bool),
                                                            progress=report),
                "writer": lambda name, report: vavevar.TiffWriter(name, progress=report)}
        for name in (path, dangling):
            for way, call in ways.items():
                with self.subTest(name=os.path.basename(name), way=way):
                    reports = []
                    with self.assertRaisesRegex(FileExistsError, "append=True"):
                        call(name, reports.append)
                    self.assertEqual(reports, [], "a job began")
        self.assertEqual(open(path, "rb").read(), b"the user's bytes")
        self.assertEqual(os.readlink(dangling), "gone.tif")
        self.assertEqual(sorted(os.listdir(self.dir)), ["dangling.tif", "kept.tif"])

    def test_the_filters_refusals_carry_its_message(self):
        not_tiff = self.path("notes.txt")
        with open(not_tiff, "wb") as file:
            file.write(b"not a TIFF file at all")
        locked_dir = self.path("read-only")
        os.mkdir(locked_dir, 0o500)
        cases = [
            (not_tiff, True, "not a TIFF file"),
            (self.dir, True, "a directory"),
            (self.path("missing/x.tif"), False, "a missing directory"),
            (self.path("notes.txt/x.tif"), False, "below a file"),
        ]
        if os.geteuid() != 0:  # root writes into read-only directories
            cases.append((os.path.join(locked_dir, "x.tif"), False, "an unwritable directory"))
        for path, append, what in cases:
            with self.subTest(what=what):
                with self.assertRaises(vavevar.Error) as caught:
                    vavevar.write(path, np.zeros((4, 4), np.uint8), append=append)
                self.assertEqual(caught.exception.code, 1)
                self.assertIn("Unable to open file.", str(caught.exception))
                self.assertIn(path, str(caught.exception))
        self.assertEqual(open(not_tiff, "rb").read(), b"not a TIFF file at all")
        self.assertEqual(os.listdir(locked_dir), [])

    def test_a_missing_library_is_named(self):
        code = ("import os, vavevar, numpy\n"
                "try:\n"
                "    vavevar.write('/nonexistent/x.tif', numpy.ones((2, 2), bool))\n"
                "except vavevar.LibraryError as exc:\n"
                "    print('refused', 'VAVEVAR_LIBRARY' in str(exc))\n")
        import subprocess
        import sys
        env = dict(os.environ, VAVEVAR_LIBRARY=self.path("libnothing.so"))
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                             text=True, check=True).stdout
        self.assertEqual(out.strip(), "refused True")


if __name__ == "__main__":
    unittest.main()
