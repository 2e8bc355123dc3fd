# Test support: the pixels a reader shows for an array handed to vavevar.write, the pages of a
# TIFF file as Pillow decodes them, made images (random pixels, text-like 1-bit pages), and the
# figures line of a test.
import os
import tempfile
import unittest

import numpy as np
from PIL import Image

GREY_RAMP = np.repeat(np.arange(256, dtype=np.uint8)[:, None], 3, axis=1)


def shown(array, palette=None):
    """The H x W x 3 colours that a reader should show for the array as written."""
    if array.dtype == np.bool_:
        return np.repeat(np.where(array, 255, 0).astype(np.uint8)[:, :, None], 3, axis=2)
    if array.ndim == 3:
        return array
    return (GREY_RAMP if palette is None else np.asarray(palette, np.uint8))[array]


def pages(path):
    """(colours, tags) of every page of the file: colours as Pillow shows them in RGB. Each page
    is reached from a file opened afresh: Pillow 9.4 keeps a palette page's palette for the grey
    page after it and shows that one's levels through it."""
    with Image.open(path) as image:
        count = image.n_frames
    shown_pages = []
    for index in range(count):
        with Image.open(path) as image:
            image.seek(index)
            shown_pages.append((np.asarray(image.convert("RGB")), dict(image.tag_v2)))
    return shown_pages


def made_pixels(kind, height, width, salt):
    """(array, palette) of a kind: 'bool', 'grey', 'pal16' (5 colours), 'pal256' (200), 'rgb'."""
    rng = np.random.default_rng(salt)
    if kind == "bool":
        return rng.random((height, width)) < 0.3, None
    if kind == "rgb":
        return rng.integers(0, 256, (height, width, 3), dtype=np.uint8), None
    colours = {"grey": 256, "pal16": 5, "pal256": 200}[kind]
    array = rng.integers(0, colours, (height, width), dtype=np.uint8)
    palette = None if kind == "grey" else rng.integers(0, 256, (colours, 3), dtype=np.uint8)
    return array, palette


def _glyphs(rng, count, height, width):
    """count ink shapes of height x width (True is ink): two to four random strokes each, the
    first of them blank for the space between words."""
    glyphs = np.zeros((count, height, width), bool)
    for glyph in glyphs[1:]:
        for _ in range(rng.integers(2, 5)):
            top, left = rng.integers(2, height - 6), rng.integers(1, width - 7)
            if rng.random() < 0.5:
                glyph[top:top + 3, left:width - rng.integers(3, 6)] = True
            else:
                glyph[top:height - rng.integers(2, 5), left:left + rng.integers(2, 4)] = True
    return glyphs


def text_page(height, width, salt, noise=0.0):
    """A bool page of text-like lines (True is white): lines of words of glyphs 28 x 18 with
    ragged ends between margins, paragraphs apart, and noise, the share of pixels flipped."""
    rng = np.random.default_rng(salt)
    glyphs = _glyphs(rng, 60, 28, 18)
    ink = np.zeros((height, width), bool)
    margin = max(1, width // 16)
    per_line = (width - 2 * margin) // 18
    for top in range(margin, height - 28 - margin, 40):
        if rng.random() < 0.12:
            continue
        count = per_line if rng.random() < 0.8 else rng.integers(1, per_line + 1)
        letters = rng.integers(1, 60, count) * (rng.random(count) > 0.18)
        ink[top:top + 28, margin:margin + 18 * count] = glyphs[letters].transpose(1, 0, 2) \
            .reshape(28, 18 * count)
    if noise:
        ink ^= rng.random((height, width)) < noise
    return ~ink


def pack_samples(samples, bits):
    """H x W samples of 1, 2 or 4 bits packed into rows of bytes, the first pixel in the most
    significant bits."""
    shifts = np.arange(bits - 1, -1, -1, dtype=np.uint8)
    bit_planes = (samples[:, :, None] >> shifts) & 1
    return np.packbits(bit_planes.reshape(samples.shape[0], -1).astype(bool), axis=1)


class TempDirCase(unittest.TestCase):
    """A case with a fresh directory of its own, removed afterwards."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="vavevar-py-")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)


def print_figures(line):
    """A test's figures line: on standard output, and appended whole to the file of the run's
    gathered figures that VAVEVAR_FIGURES names (tests run as parallel processes)."""
    print(f"[figures] {line}", flush=True)
    gathered = os.environ.get("VAVEVAR_FIGURES")
    if gathered:
        with open(gathered, "a") as lines:
            lines.write(line + "\n")
