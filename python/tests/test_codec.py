# vavevar.codec end to end: every scheme and option coded from every kind of array, put in a
# TIFF strip by libtiff's raw-strip writing and decoded by Pillow; streams coded block by block
# against the whole raster at once; the encoder's life; the refusals.
import os
import subprocess
import sys
import threading
import unittest

import numpy as np
from PIL import Image

from vavevar import codec
from rawstrip import write_strip
from support import TempDirCase, pack_samples, text_page

COMPRESSION = {"packbits": 32773, "mh": 2, "g3": 3, "g4": 4, "lzw": 5}


def runs_and_noise(rng, height, width, top):
    """Samples below top: the left half in runs of 1 to 40 repeats, the right half noise, so
    that PackBits codes both runs and literal stretches."""
    lengths = rng.integers(1, 41, width)
    runs = np.repeat(rng.integers(0, top, (height, width)), lengths, axis=1)[:, :width // 2]
    return np.hstack([runs, rng.integers(0, top, (height, width - width // 2))])


def made(kind):
    """(array for the codec, width, bits a pixel, samples, what Pillow should show)."""
    rng = np.random.default_rng(len(kind))
    if kind in ("ink", "dot", "wide"):
        height, width = {"ink": (300, 601), "dot": (1, 1), "wide": (3, 65535)}[kind]
        page = text_page(height, width, salt=width, noise=0.01)
        return page, width, 1, 1, page
    if kind == "grey":
        grey = runs_and_noise(rng, 200, 301, 256).astype(np.uint8)
        return grey, 301, 8, 1, grey
    if kind == "deep":
        deep = (runs_and_noise(rng, 120, 203, 4096) * 13).astype(np.uint16)
        return deep, 203, 16, 1, deep
    if kind == "rgb":
        rgb = np.dstack([runs_and_noise(rng, 100, 199, 256) for _ in range(3)]).astype(np.uint8)
        return rgb, 199, 24, 3, rgb
    bits = {"nibbles": 4, "crumbs": 2}[kind]
    samples = runs_and_noise(rng, 150, 301, 1 << bits).astype(np.uint8)
    return pack_samples(samples, bits), 301, bits, 1, samples * (255 // ((1 << bits) - 1))


# kind, scheme, options
CASES = [
    ("ink", "packbits", {}), ("ink", "lzw", {}),
    ("ink", "mh", {}), ("ink", "mh", {"black_is_1": True}),
    ("ink", "g3", {}), ("ink", "g3", {"byte_align": True}),
    ("ink", "g3", {"rtc": True, "black_is_1": True}),
    ("ink", "g3", {"byte_align": True, "rtc": True, "eol": True}),
    ("ink", "g4", {}), ("ink", "g4", {"eofb": True}), ("ink", "g4", {"black_is_1": True}),
    ("dot", "packbits", {}), ("dot", "mh", {}), ("dot", "g3", {}), ("dot", "g4", {}),
    ("dot", "lzw", {}),
    ("wide", "packbits", {}), ("wide", "mh", {}), ("wide", "g3", {}), ("wide", "g4", {}),
    ("grey", "packbits", {}), ("grey", "lzw", {}), ("grey", "lzw", {"predictor": True}),
    ("deep", "packbits", {}), ("deep", "packbits", {"big_endian": True}), ("deep", "lzw", {}),
    ("deep", "lzw", {"predictor": True}), ("deep", "lzw", {"predictor": True, "big_endian": True}),
    ("rgb", "packbits", {}), ("rgb", "lzw", {}), ("rgb", "lzw", {"predictor": True}),
    ("nibbles", "packbits", {}), ("nibbles", "lzw", {}),
    ("crumbs", "packbits", {}), ("crumbs", "lzw", {}),
]


def strip_tags(scheme, options):
    """The tags of a strip of the scheme with the options. A CCITT strip holds runs of white
    and black, which TIFF readers decode to 0 for white whatever the flags were: WhiteIsZero."""
    tags = {"t262": 0 if scheme in ("mh", "g3", "g4") else 1}
    if scheme == "g3":
        tags["t292"] = 4 if options.get("byte_align") else 0
    if scheme == "g4":
        tags["t293"] = 0
    if scheme == "lzw":
        tags["t317"] = 2 if options.get("predictor") else 1
    return tags


def coded(kind, scheme, options):
    """(stream, array, width, bits, samples, shown) of a case; the black-is-1 cases code the
    inverted page, which must show the same."""
    array, width, bits, samples, shown = made(kind)
    source = ~array if options.get("black_is_1") else array
    packed = {"width": width, "bits_per_pixel": bits} if kind in ("nibbles", "crumbs") else {}
    return codec.encode(source, scheme, **packed, **options), source, width, bits, samples, shown


class PillowDecodes(TempDirCase):
    def test_every_scheme_and_option_from_every_kind_of_array(self):
        for n, (kind, scheme, options) in enumerate(CASES):
            with self.subTest(kind=kind, scheme=scheme, **options):
                stream, _, width, bits, samples, shown = coded(kind, scheme, options)
                tags = strip_tags(scheme, options)
                if samples == 3:
                    tags["t262"] = 2
                path = self.path(f"case-{n}.tif")
                write_strip(path, stream, width, shown.shape[0], COMPRESSION[scheme],
                            bits // samples, samples=samples,
                            big_endian=options.get("big_endian", False), **tags)
                with Image.open(path) as image:
                    self.assertEqual(image.size, (width, shown.shape[0]))
                    np.testing.assert_array_equal(np.asarray(image), shown)

    def test_the_integer_constants_name_the_same_schemes(self):
        page = text_page(40, 77, salt=1, noise=0.02)
        constants = {"packbits": codec.PACKBITS, "mh": codec.CCITT_MH, "g3": codec.CCITT_G3,
                     "g4": codec.CCITT_G4, "lzw": codec.LZW}
        for name, value in constants.items():
            with self.subTest(scheme=name):
                self.assertEqual(value, COMPRESSION[name])
                self.assertEqual(codec.encode(page, value), codec.encode(page, name.upper()))

    def test_the_names_of_pillow_and_tifffile_give_the_same_streams(self):
        page = text_page(40, 77, salt=2, noise=0.02)
        grey = np.random.default_rng(4).integers(0, 256, (20, 33), dtype=np.uint8)
        for array, ours, theirs in [(page, "mh", "tiff_ccitt"), (page, "g3", "group3"),
                                    (page, "g3", "ccittfax3"), (page, "g4", "Group4"),
                                    (page, "g4", "ccittfax4"), (page, "packbits", "PACKBITS"),
                                    (grey, "lzw", "tiff_lzw")]:
            with self.subTest(scheme=theirs):
                self.assertEqual(codec.encode(array, theirs), codec.encode(array, ours))
        with self.assertRaisesRegex(ValueError, "scheme must be one of packbits, mh, g3, g4, lzw"):
            codec.encode(page, "raw")


def overlapping_rows():
    """(what, view, scheme): views whose rows lie closer together than a row's bytes, as numpy
    gives them for a single row or a strip of one."""
    grey = np.random.default_rng(6).integers(0, 256, 97, dtype=np.uint8)
    rgb = np.random.default_rng(7).integers(0, 256, (31, 3), dtype=np.uint8)
    deep = np.arange(45, dtype=np.uint16) * 1021
    return [
        ("one row by a new axis", grey[None], "packbits"),
        ("one row by a new axis", rgb[None], "lzw"), ("one row by a new axis", deep[None], "lzw"),
        ("one row repeated", np.broadcast_to(grey, (5, 97)), "lzw"),
        ("sliding window", np.lib.stride_tricks.sliding_window_view(grey, 40), "packbits"),
    ]


class RowLayouts(unittest.TestCase):
    def test_views_code_as_their_copies(self):
        page = text_page(90, 203, salt=2, noise=0.02)
        rgb = np.random.default_rng(3).integers(0, 256, (60, 90, 3), dtype=np.uint8)
        deep = np.arange(60 * 70, dtype=np.uint16).reshape(60, 70) * 7
        swapped = deep.byteswap().view(deep.dtype.newbyteorder())
        views = [
            ("flipped rows", page[::-1], "g4"), ("flipped rows", rgb[::-1], "lzw"),
            ("every other row flipped", page[-2::-2], "mh"),
            ("every other row", rgb[::2], "packbits"), ("columns", rgb[:, 5:80], "lzw"),
            ("mirrored", rgb[:, ::-1], "lzw"), ("fortran", np.asfortranarray(page), "g3"),
            ("fortran", np.asfortranarray(deep), "lzw"), ("big-endian", swapped, "lzw"),
        ] + overlapping_rows()
        for what, view, scheme in views:
            with self.subTest(view=what, scheme=scheme, dtype=str(view.dtype)):
                self.assertEqual(codec.encode(view, scheme),
                                 codec.encode(np.array(view, view.dtype.newbyteorder("=")),
                                              scheme))

    def test_the_encoder_takes_overlapping_rows_as_their_copies(self):
        for what, view, scheme in overlapping_rows():
            with self.subTest(view=what, scheme=scheme, dtype=str(view.dtype)):
                bits = view.dtype.itemsize * 8 * (view.shape[2] if view.ndim == 3 else 1)
                with codec.Encoder(scheme, view.shape[1], bits_per_pixel=bits) as encoder:
                    streamed = encoder.encode(view) + encoder.finish()
                self.assertEqual(streamed, codec.encode(view.copy(), scheme))

    def test_packed_rows_code_as_the_bool_array(self):
        page = text_page(70, 101, salt=4, noise=0.05)
        packed = np.packbits(page, axis=1)
        tail = packed.copy()
        tail[:, -1] |= np.random.default_rng(5).integers(0, 8, 70, dtype=np.uint8)
        # The CCITT schemes ignore the bits past the last pixel; PackBits and LZW code them.
        cases = [(scheme, "clear", packed) for scheme in COMPRESSION]
        cases += [(scheme, "bits past the last pixel", tail) for scheme in ("mh", "g3", "g4")]
        for scheme, tail_bits, rows in cases:
            with self.subTest(scheme=scheme, tail=tail_bits):
                self.assertEqual(codec.encode(rows, scheme, width=101), codec.encode(page, scheme))


def streamed(array, scheme, width, bits, splits, buffer_size, options):
    """The stream of an Encoder fed the array in blocks of the given heights, in turn."""
    pieces, top, n = [], 0, 0
    with codec.Encoder(scheme, width, bits, buffer_size=buffer_size, **options) as encoder:
        while top < array.shape[0]:
            count = splits[n % len(splits)]
            pieces.append(encoder.encode(array[top:top + count]))
            top, n = top + count, n + 1
        pieces.append(encoder.finish())
    return b"".join(pieces)


class Streaming(unittest.TestCase):
    def test_blocks_and_buffers_of_any_size_give_the_one_shot_stream(self):
        # (rows per block, in turn), output room of each call
        splits = [((1,), 1 << 16), ((7, 1, 30), 1 << 16), ((300,), 1), ((2, 13), 7),
                  ((0, 64), 64), ((299, 1), 3)]
        for kind, scheme, options in CASES:
            if kind in ("dot", "wide"):
                continue
            stream, source, width, bits, _, _ = coded(kind, scheme, options)
            for blocks, room in splits:
                with self.subTest(kind=kind, scheme=scheme, blocks=blocks, room=room, **options):
                    self.assertEqual(streamed(source, scheme, width, bits, blocks, room, options),
                                     stream)

    def test_the_encoder_after_finish_and_after_close(self):
        page = text_page(20, 33, salt=6)
        encoder = codec.Encoder("g4", 33)
        self.assertEqual(encoder.encode(page[:0]), b"")
        with self.assertRaisesRegex(ValueError, "finished before its first row"):
            encoder.finish()
        encoder.close()
        with codec.Encoder("g4", 33) as encoder:
            stream = encoder.encode(page) + encoder.finish()
            with self.assertRaisesRegex(ValueError, "has finished"):
                encoder.encode(page)
            with self.assertRaisesRegex(ValueError, "has finished"):
                encoder.finish()
        self.assertEqual(stream, codec.encode(page, "g4"))
        for call in (lambda: encoder.encode(page), encoder.finish):
            with self.assertRaisesRegex(ValueError, "closed"):
                call()
        encoder.close()

    def test_encoders_in_threads_at_once(self):
        pages = [text_page(400, 517, salt=n, noise=0.01) for n in range(4)]
        want = [codec.encode(page, "g4") for page in pages]
        got = {}

        def worker(n):
            got[n] = [streamed(pages[n], "g4", 517, 1, (n + 1,), 1 << 12, {}) for _ in range(3)]
            got[n].append(codec.encode(pages[n], "g4"))
        threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for n in range(4):
            self.assertEqual(got[n], [want[n]] * 4, f"thread {n}")


class Refusals(unittest.TestCase):
    def test_arrays_schemes_and_options_that_do_not_fit(self):
        ink = np.ones((4, 9), bool)
        grey = np.zeros((4, 9), np.uint8)
        cases = [
            (TypeError, "numpy array", ([[True]], "g4"), {}),
            (TypeError, "unknown option 'eols'", (ink, "g3"), dict(eols=False)),
            (ValueError, "scheme must be", (ink, "jpeg"), {}),
            (ValueError, "scheme must be", (ink, 6), {}),
            (ValueError, "scheme must be", (ink, True), {}),
            (ValueError, "H x W", (np.zeros((4, 9)), "lzw"), {}),
            (ValueError, "H x W", (np.zeros((4, 9, 3), bool), "lzw"), {}),
            (ValueError, "H x W", (np.zeros((4, 9, 4), np.uint8), "lzw"), {}),
            (ValueError, "H x W", (np.zeros(9, np.uint8), "lzw"), {}),
            (ValueError, "rtc goes with scheme g3 only", (ink, "g4"), dict(rtc=True)),
            (ValueError, "eofb goes with scheme g4", (ink, "g3"), dict(eofb=False)),
            (ValueError, "eol goes with scheme g3", (ink, "mh"), dict(eol=False)),
            (ValueError, "byte_align goes", (ink, "g4"), dict(byte_align=True)),
            (ValueError, "black_is_1 goes with scheme mh, g3, g4", (ink, "lzw"),
             dict(black_is_1=True)),
            (ValueError, "predictor goes with scheme lzw", (grey, "packbits"),
             dict(predictor=True)),
            (ValueError, "must be True or False", (grey, "lzw"), dict(predictor=2)),
            (ValueError, "16 bits a pixel only", (grey, "lzw"), dict(big_endian=True)),
            (ValueError, "are 2 bytes, not 3", (np.zeros((4, 3), np.uint8), "g4"),
             dict(width=9)),
            (ValueError, "no rows of 8 pixels", (ink, "g4"), dict(width=8)),
            (ValueError, "need width=", (grey, "lzw"), dict(bits_per_pixel=16)),
            (ValueError, "width must be", (grey, "g4"), dict(width=-1)),
            (ValueError, "width must be", (grey, "g4"), dict(width=2.0)),
            (ValueError, "bits_per_pixel must be", (grey, "lzw"), dict(bits_per_pixel="8")),
        ]
        for n, (error, words, args, options) in enumerate(cases):
            with self.subTest(case=n, words=words):
                with self.assertRaisesRegex(error, words):
                    codec.encode(*args, **options)

    def test_arguments_the_codec_refuses(self):
        # What only the codec knows: its limits, and which depths each scheme codes.
        out_of_range = "codec refused .* arguments out of range"
        cases = [
            (np.ones((2, 65536), bool), "g4", {}),
            (np.ones((2, 65536), bool), "packbits", {}),
            (np.ones((2, 0), bool), "mh", {}),
            (np.ones((0, 8), bool), "g3", {}),
            (np.zeros((2, 8), np.uint8), "g4", {}),
            (np.zeros((2, 8, 3), np.uint8), "mh", {}),
            (np.ones((2, 8), bool), "lzw", dict(predictor=True)),
            (np.zeros((2, 3), np.uint8), "packbits", dict(width=8, bits_per_pixel=3)),
            (np.zeros((2, 1), np.uint8), "lzw", dict(width=2, bits_per_pixel=4,
                                                     predictor=True)),
        ]
        for array, scheme, options in cases:
            with self.subTest(shape=array.shape, dtype=str(array.dtype), scheme=scheme,
                              **options):
                with self.assertRaisesRegex(ValueError, out_of_range):
                    codec.encode(array, scheme, **options)

    def test_encoders_the_codec_refuses(self):
        cases = [("g4", 0, 1, {}), ("g4", 65536, 1, {}), ("g3", 8, 8, {}),
                 ("packbits", 8, 5, {}), ("lzw", 8, 4, dict(predictor=True))]
        for scheme, width, bits, options in cases:
            with self.subTest(scheme=scheme, width=width, bits=bits):
                with self.assertRaisesRegex(ValueError, "codec refused an encoder"):
                    codec.Encoder(scheme, width, bits, **options)
        with codec.Encoder("g4", 9) as encoder:
            with self.assertRaisesRegex(ValueError, "no rows of 9 pixels"):
                encoder.encode(np.ones((2, 10), bool))
        with self.assertRaisesRegex(ValueError, "buffer_size"):
            codec.Encoder("g4", 9, buffer_size=0)

    def test_a_missing_codec_library_is_named(self):
        code = ("import vavevar.codec, numpy\n"
                "try:\n"
                "    vavevar.codec.encode(numpy.ones((2, 2), bool), 'g4')\n"
                "except vavevar.LibraryError as exc:\n"
                "    print('refused', 'VAVEVAR_CODEC_LIBRARY' in str(exc))\n")
        env = dict(os.environ, VAVEVAR_CODEC_LIBRARY="/nonexistent/libvavevar_codec.so")
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                             text=True, check=True).stdout
        self.assertEqual(out.strip(), "refused True")


if __name__ == "__main__":
    unittest.main()
