# Test support: the pixels a reader shows for an array handed to vavevar.write, and the pages
# of a TIFF file as Pillow decodes them.
import os
import tempfile
import unittest

import numpy as np
from PIL import Image, ImageSequence

GREY_RAMP = np.repeat(np.arange(256, dtype=np.uint8)[:, None], 3, axis=1)


def shown(array, palette=None):
    """The H x W x 3 colours that a reader should show for the array as written."""
    if array.dtype == np.bool_:
        return np.repeat(np.where(array, 255, 0).astype(np.uint8)[:, :, None], 3, axis=2)
    if array.ndim == 3:
        return array
    return (GREY_RAMP if palette is None else np.asarray(palette, np.uint8))[array]


def pages(path):
    """(colours, tags) of every page of the file: colours as Pillow shows them in RGB."""
    with Image.open(path) as image:
        return [(np.asarray(frame.convert("RGB")), dict(frame.tag_v2))
                for frame in ImageSequence.Iterator(image)]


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


class TempDirCase(unittest.TestCase):
    """A case with a fresh directory of its own, removed afterwards."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="vavevar-py-")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)
