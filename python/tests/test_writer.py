# Pages added as one change: vavevar.TiffWriter and vavevar.write of a stack of pages. Every file
# is read back with Pillow; a writer left by an exception, or that writes nothing, must leave
# the file's bytes as they were (a new file absent); the syncs of a whole writer are counted.
import os
import shutil
import subprocess
import sys
import threading
import unittest

import numpy as np
from PIL import Image

import vavevar
from support import TempDirCase, made_pixels, pages, shown

HERE = os.path.dirname(os.path.abspath(__file__))
# kind, compression, palette kept: the pages of the mixed writer
MIXED = [("bool", "g4"), ("pal16", "lzw"), ("grey", None), ("rgb", "lzw"), ("pal256", None),
         ("bool", "mh")]


def file_bytes(path):
    """The file's bytes, None for no file."""
    if not os.path.lexists(path):
        return None
    with open(path, "rb") as file:
        return file.read()


def run_python(code, *args, under=()):
    """Runs code with args in a fresh interpreter that imports this package, under the command
    given (strace); its standard output."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(HERE), HERE]))
    return subprocess.run([*under, sys.executable, "-c", code, *args], env=env,
                          capture_output=True, text=True, check=True).stdout


class Pages(TempDirCase):
    def expect_pages(self, path, wanted):
        got = [colours for colours, _ in pages(path)]
        self.assertEqual(len(got), len(wanted), path)
        for n, (colours, want) in enumerate(zip(got, wanted)):
            np.testing.assert_array_equal(colours, want, f"page {n}")

    def test_every_kind_in_one_writer(self):
        path = self.path("mixed.tif")
        wanted = []
        with vavevar.TiffWriter(path) as writer:
            for n, (kind, scheme) in enumerate(MIXED):
                array, palette = made_pixels(kind, 40 + n, 53 + 3 * n, salt=n)
                writer.write(array, compression=scheme, palette=palette)
                wanted.append(shown(array, palette))
        self.expect_pages(path, wanted)

    def test_defaults_and_overrides(self):
        ink, _ = made_pixels("bool", 30, 70, salt=20)
        grey, _ = made_pixels("grey", 30, 70, salt=21)
        # (the page, what it overrides, the tags it must carry)
        cases = [
            (ink, {}, {259: 4, 282: 200, 278: 5, 266: 2}),
            (ink, dict(compression="packbits"), {259: 32773, 282: 200, 278: 5, 266: 2}),
            (ink, dict(compression=None, dpi=(120, 60)), {259: 1, 282: 120, 283: 60}),
            (ink, dict(fill_order=1, rows_per_strip=30), {259: 4, 278: 30, 266: None}),
            (grey, dict(compression="lzw", fill_order=None), {259: 5, 282: 200, 278: 5}),
        ]
        path = self.path("defaults.tif")
        with vavevar.TiffWriter(path, compression="g4", dpi=200, rows_per_strip=5,
                                fill_order=2) as writer:
            # A default that does not fit the page is refused before the page is begun, and
            # the writer goes on.
            with self.assertRaisesRegex(ValueError, "does not fit an 8-bit image"):
                writer.write(grey)
            for array, overrides, _ in cases:
                writer.write(array, **overrides)
        got = pages(path)
        self.assertEqual(len(got), len(cases))
        for (colours, tags), (array, overrides, wanted) in zip(got, cases):
            with self.subTest(overrides=overrides):
                np.testing.assert_array_equal(colours, shown(array))
                self.assertEqual({tag: tags.get(tag) for tag in wanted}, wanted)

    def test_append_onto_a_file(self):
        first, _ = made_pixels("rgb", 20, 30, salt=22)
        added = [made_pixels("bool", 25, 35, salt=23 + n)[0] for n in range(3)]
        for maker in ("pillow", "vavevar", "missing"):
            with self.subTest(maker=maker):
                path = self.path(f"append-{maker}.tif")
                if maker == "pillow":
                    Image.fromarray(first).save(path, compression="tiff_lzw")
                elif maker == "vavevar":
                    vavevar.write(path, first)
                with vavevar.TiffWriter(path, append=True, compression="g4") as writer:
                    for array in added:
                        writer.write(array)
                old = [] if maker == "missing" else [first]
                self.expect_pages(path, old + [shown(array) for array in added])

    def test_a_stack_of_pages(self):
        rng = np.random.default_rng(24)
        palette = rng.integers(0, 256, (7, 3), dtype=np.uint8)
        indices = rng.integers(0, 7, (4, 21, 33), dtype=np.uint8)
        # (the array, write's keywords, the pages it makes)
        cases = [
            (rng.random((5, 30, 41)) < 0.4, dict(compression="g4"), None),
            (rng.integers(0, 256, (3, 20, 17), dtype=np.uint8), dict(compression="lzw"), None),
            (indices, dict(palette=palette), [palette[plane] for plane in indices]),
            (rng.integers(0, 256, (4, 9, 12, 3), dtype=np.uint8), dict(compression="lzw"), None),
            # Pages one pixel wide, one page 4 wide: the last axis is not 3.
            (rng.random((2, 6, 1)) < 0.5, {}, None),
            (rng.random((1, 6, 4)) < 0.5, {}, None),
        ]
        for n, (array, options, wanted) in enumerate(cases):
            with self.subTest(shape=array.shape, dtype=str(array.dtype)):
                path = self.path(f"stack-{n}.tif")
                vavevar.write(path, array, **options)
                self.expect_pages(path, wanted or [shown(plane) for plane in array])

    def test_a_3d_array_ending_in_3_is_one_colour_page(self):
        rgb, _ = made_pixels("rgb", 3, 5, salt=25)
        path = self.path("rgb.tif")
        vavevar.write(path, rgb)
        self.expect_pages(path, [rgb])
        # A bilevel array ending in 3 is no colour page, and is refused as before.
        with self.assertRaisesRegex(ValueError, "shape"):
            vavevar.write(self.path("ink.tif"), np.zeros((3, 5, 3), bool))
        self.assertFalse(os.path.lexists(self.path("ink.tif")))

    def test_stack_progress_rises_over_the_whole(self):
        for count in (1, 3, 250):
            with self.subTest(pages=count):
                seen = []
                vavevar.write(self.path(f"progress-{count}.tif"),
                              np.zeros((count, 400, 30), np.uint8), progress=seen.append)
                self.assertEqual(seen, sorted(set(seen)), "percentages must rise, each once")
                self.assertEqual((seen[0], seen[-1]), (0, 100))
                self.assertGreater(len(seen), 50)


class TakenBack(TempDirCase):
    def make_old(self, path):
        vavevar.write(path, made_pixels("grey", 30, 40, salt=30)[0], compression="lzw")

    def each_start(self, name):
        """For a new name and an existing file: (path, the state that must stay)."""
        for existing in (False, True):
            path = self.path(f"{name}-{'old' if existing else 'new'}.tif")
            if existing:
                self.make_old(path)
            yield path, file_bytes(path)

    def expect_untouched(self, path, before):
        self.assertEqual(file_bytes(path), before, path)
        if before is None:
            self.assertEqual([entry for entry in os.listdir(self.dir)
                              if not entry.endswith("old.tif")], [], "a file was left")

    def test_leaving_by_an_exception(self):
        ink, _ = made_pixels("bool", 300, 200, salt=31)

        def raises_in_block(writer):
            raise KeyError("the caller's")

        def bad_page(writer):
            writer.write(np.zeros((4, 4), np.float32))

        def stopped(writer):
            writer.write(ink, progress=lambda percent: percent < 50)

        def stopped_at_100(writer):
            writer.write(ink, progress=lambda percent: percent < 100)

        def progress_raises(writer):
            writer.write(ink, progress=lambda percent: 1 / (percent < 30))

        cases = [(raises_in_block, KeyError), (bad_page, TypeError), (stopped, vavevar.Stopped),
                 (stopped_at_100, vavevar.Stopped), (progress_raises, ZeroDivisionError)]
        for leave, error in cases:
            for path, before in self.each_start(leave.__name__):
                with self.subTest(case=leave.__name__, existing=before is not None):
                    with self.assertRaises(error) as caught:
                        with vavevar.TiffWriter(path, append=True, compression="g4") as writer:
                            writer.write(ink)
                            writer.write(~ink, compression="packbits")
                            leave(writer)
                    if error is vavevar.Stopped:
                        self.assertEqual(caught.exception.rows, 0, "no page of it is kept")
                    self.expect_untouched(path, before)

    def test_a_page_that_the_filter_fails(self):
        # The process may not grow a file past a few kilobytes beyond the old file: a page of
        # noise fails in the filter's writes (EFBIG, SIGXFSZ ignored).
        code = ("import resource, signal, sys, numpy as np, vavevar\n"
                "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
                "path, room = sys.argv[1], int(sys.argv[2])\n"
                "resource.setrlimit(resource.RLIMIT_FSIZE, (room, room))\n"
                "noise = np.random.default_rng(1).integers(0, 256, (200, 300), dtype=np.uint8)\n"
                "try:\n"
                "    with vavevar.TiffWriter(path, append=True) as writer:\n"
                "        for _ in range(10):\n"
                "            writer.write(noise)\n"
                "except vavevar.Error as exc:\n"
                "    print(exc.code)\n")
        for path, before in self.each_start("failed"):
            with self.subTest(existing=before is not None):
                room = (0 if before is None else len(before)) + 150000
                out = run_python(code, path, str(room))
                self.assertEqual(out.strip(), "3", "the filter's write error")
                self.expect_untouched(path, before)

    def test_a_writer_that_writes_nothing(self):
        for path, before in self.each_start("nothing"):
            with self.subTest(existing=before is not None):
                # Not even touched: the modification time stays too.
                stamp = before and os.stat(path).st_mtime_ns
                with vavevar.TiffWriter(path, append=True, compression="g4"):
                    pass
                writer = vavevar.TiffWriter(path, append=True)
                # A stop at 0 begins nothing, and the writer goes on.
                with self.assertRaises(vavevar.Stopped):
                    writer.write(np.ones((8, 8), bool), progress=lambda percent: False)
                writer.close()
                self.expect_untouched(path, before)
                self.assertEqual(before and os.stat(path).st_mtime_ns, stamp)

    def test_a_writer_dropped_unclosed(self):
        for path, before in self.each_start("dropped"):
            with self.subTest(existing=before is not None):
                writer = vavevar.TiffWriter(path, append=True)
                writer.write(np.ones((8, 8), bool))
                del writer
                self.expect_untouched(path, before)
                # The run's lock went with it: the file takes a page at once.
                vavevar.write(path, np.ones((8, 8), bool), append=True)

    def test_a_page_caught_in_the_block_spoils_the_writer(self):
        ink, _ = made_pixels("bool", 300, 200, salt=32)
        for path, before in self.each_start("spoiled"):
            with self.subTest(existing=before is not None):
                with self.assertRaisesRegex(vavevar.Error, "no page was added"):
                    with vavevar.TiffWriter(path, append=True) as writer:
                        writer.write(ink)
                        with self.assertRaises(vavevar.Stopped):
                            writer.write(ink, progress=lambda percent: percent < 50)
                        with self.assertRaisesRegex(vavevar.Error, "earlier page failed"):
                            writer.write(ink)
                self.expect_untouched(path, before)

    def test_a_stack_stopped_or_refused(self):
        rng = np.random.default_rng(33)
        palette = np.zeros((4, 3), np.uint8)
        indices = rng.integers(0, 4, (5, 30, 20), dtype=np.uint8)
        indices[4, 29, 19] = 4
        cases = [
            # Stopped in its third page of five.
            ("stopped", rng.random((5, 300, 20)) < 0.5,
             dict(progress=lambda percent: percent < 50), vavevar.Stopped),
            # An index beyond the palette in the last page: refused before anything.
            ("index", indices, dict(palette=palette), ValueError),
        ]
        for name, array, options, error in cases:
            for path, before in self.each_start(f"stack-{name}"):
                with self.subTest(case=name, existing=before is not None):
                    with self.assertRaises(error):
                        vavevar.write(path, array, append=True, **options)
                    self.expect_untouched(path, before)


class Rules(TempDirCase):
    def test_a_name_taken_after_the_writer_was_made(self):
        path = self.path("late.tif")
        writer = vavevar.TiffWriter(path)
        with open(path, "wb") as file:
            file.write(b"another's")
        with self.assertRaises(FileExistsError):
            writer.write(np.ones((4, 4), bool))
        writer.close()
        self.assertEqual(file_bytes(path), b"another's")

    def test_close_and_use_after_it(self):
        path = self.path("closed.tif")
        writer = vavevar.TiffWriter(path)
        writer.write(np.ones((4, 4), bool))
        writer.close()
        writer.close()
        with self.assertRaisesRegex(ValueError, "closed"):
            writer.write(np.ones((4, 4), bool))
        with self.assertRaisesRegex(ValueError, "closed"):
            with writer:
                pass
        self.assertEqual(len(pages(path)), 1)

    def test_unknown_keywords(self):
        with self.assertRaisesRegex(TypeError, "'compresion'"):
            vavevar.TiffWriter(self.path("x.tif"), compresion="g4")
        writer = vavevar.TiffWriter(self.path("x.tif"))
        for keyword in ("append", "path"):
            with self.assertRaisesRegex(TypeError, repr(keyword)):
                writer.write(np.ones((4, 4), bool), **{keyword: True})
        writer.close()
        self.assertEqual(os.listdir(self.dir), [])

    def test_other_threads_are_refused(self):
        path = self.path("threads.tif")
        ink, _ = made_pixels("bool", 20, 30, salt=40)
        refusals = []

        def use(call):
            try:
                call()
            except RuntimeError as exc:
                refusals.append(str(exc))

        with vavevar.TiffWriter(path, compression="g4") as writer:
            writer.write(ink)
            for call in (lambda: writer.write(~ink), writer.close, lambda: writer.__enter__()):
                thread = threading.Thread(target=use, args=(call,))
                thread.start()
                thread.join()
            writer.write(~ink)
        self.assertEqual(len(refusals), 3)
        self.assertTrue(all("thread that made it" in text for text in refusals), refusals)
        self.assertEqual([colours for colours, _ in pages(path)][1].tolist(),
                         shown(~ink).tolist())


@unittest.skipUnless(shutil.which("strace"), "strace is not installed (scripts/deps.sh)")
class Syncs(TempDirCase):
    def test_fifty_pages_take_a_few_syncs(self):
        code = ("import sys, numpy as np, vavevar\n"
                "with vavevar.TiffWriter(sys.argv[1], append=True, compression='g4') as w:\n"
                "    for n in range(50):\n"
                "        w.write(np.eye(40, 64, n, dtype=bool))\n")
        for existing in (False, True):
            with self.subTest(existing=existing):
                path = self.path(f"synced-{existing}.tif")
                trace = self.path("trace")
                if existing:
                    vavevar.write(path, np.ones((4, 4), bool))
                run_python(code, path,
                           under=("strace", "-f", "-qq", "-o", trace, "-e", "trace=fsync,fdatasync"))
                with open(trace) as file:
                    syncs = [line for line in file if "sync(" in line]
                os.unlink(trace)
                self.assertTrue(2 <= len(syncs) <= 3, syncs)
                self.assertEqual(len(pages(path)), 50 + existing)


if __name__ == "__main__":
    unittest.main()
