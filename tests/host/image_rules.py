# What the test generators share: a PNG writer for the layouts Pillow cannot write (any colour
# type and depth, tRNS, interlacing), and the host's rules applied to Pillow's decoding of a PNG:
# alpha and tRNS keys laid on white as (v * a + 255 * (255 - a) + 127) // 255, 16-bit samples
# cut to their high byte.
import struct
import zlib

import numpy as np
from PIL import Image


def pack_row(row, depth):
    if depth >= 8:
        return row.astype(">u2" if depth == 16 else "u1").tobytes()
    per = 8 // depth
    flat = list(row.reshape(-1)) + [0] * (-row.size % per)
    return bytes(sum(int(v) << (8 - depth * (k + 1)) for k, v in enumerate(flat[i:i + per]))
                 for i in range(0, len(flat), per))


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def write_png(path, a, depth, ctype, plte=None, trns=None, interlace=False, phys=None):
    """Samples a (rows, columns[, channels]) as a PNG of the colour type and depth."""
    height, width = a.shape[:2]
    raw = b""
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    for x0, y0, dx, dy in passes:
        sub = a[y0::dy, x0::dx]
        if sub.size:
            raw += b"".join(b"\0" + pack_row(r, depth) for r in sub)
    png = b"\x89PNG\r\n\x1a\n" + chunk(
        b"IHDR", struct.pack(">IIBBBBB", width, height, depth, ctype, 0, 0, int(interlace)))
    if plte is not None:
        png += chunk(b"PLTE", bytes(plte))
    if trns is not None:
        png += chunk(b"tRNS", trns)
    if phys is not None:
        png += chunk(b"pHYs", struct.pack(">IIB", phys[0], phys[1], 1))
    png += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    open(path, "wb").write(png)


def on_white(c, a):
    c, a = c.astype(np.int64), a.astype(np.int64)
    return ((c * a + 255 * (255 - a) + 127) // 255).astype(np.uint8)


def expected_png(path):
    """The colours Pillow decodes from a PNG, by the host's rules, as RGBA."""
    im = Image.open(path)
    im.load()
    width, height = im.size
    key = im.info.get("transparency")
    if im.mode == "P":
        return np.array(im.convert("RGBA"))
    if im.mode in ("I", "I;16"):  # 16-bit grey: Pillow keeps the full samples
        v = np.array(im).astype(np.int64)
        alpha = np.where(v == key, 0, 255) if key is not None else np.full(v.shape, 255)
        grey = (v >> 8).astype(np.uint8)
        return np.dstack([grey, grey, grey, alpha])
    rgba = np.array(im.convert("RGBA"))
    if key is not None and im.mode in ("L", "RGB"):
        src = np.array(im).reshape(height, width, -1)
        rgba[..., 3] = np.where((src == np.array(key).reshape(-1)).all(axis=2), 0, 255)
    return rgba


def composited(rgba):
    """RGB on white of an RGBA array; an RGB array as it is."""
    return on_white(rgba[..., :3], rgba[..., 3:4]) if rgba.shape[2] == 4 else rgba


def unink(ink):
    """RGB of CMYK ink amounts (0 none, 255 full): (255 - C) * (255 - K) / 255 rounded."""
    ink = ink.astype(np.int64)
    return ((255 - ink[..., :3]) * (255 - ink[..., 3:4]) + 127) // 255
