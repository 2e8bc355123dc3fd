# Test images for the PNG and JPEG readers, and what each must show once read: written by Pillow
# where it can, the PNG layouts it cannot write (2- and 4-bit grey, 16-bit colour and alpha,
# interlaced) by image_rules.py's writer; the expected colours always come from Pillow's own
# decoding, turned into the host's rules: alpha and tRNS keys laid on white as
# (v * a + 255 * (255 - a) + 127) // 255, 16-bit samples cut to their high byte, CMYK ink as
# (255 - C) * (255 - K) / 255 rounded.
# Usage: png_jpeg_images.py DIR; writes NAME.png / NAME.jpg, NAME.rgb (the colours, 8-bit RGB
# rows from the top) and, for palette images, NAME.idx (the palette index of every pixel).
import struct
import sys
import zlib

import numpy as np
from PIL import Image

from image_rules import chunk, composited, expected_png, unink, write_png

W, H = 37, 23
rng = np.random.default_rng(7)
out = sys.argv[1]


def samples(depth, channels):
    top = (1 << depth) - 1
    a = rng.integers(0, top + 1, size=(H, W, channels), dtype=np.uint32)
    a[0, :, :] = top  # a full row and a zero column, whatever the draw
    a[:, 0, :] = 0
    return a


def save_expected(name, rgba, indices=None):
    rgb = composited(rgba)
    open(f"{out}/{name}.rgb", "wb").write(np.ascontiguousarray(rgb, dtype=np.uint8).tobytes())
    if indices is not None:
        open(f"{out}/{name}.idx", "wb").write(np.asarray(indices, dtype=np.uint8).tobytes())


def palette(n):
    return [int(v) for v in rng.integers(0, 256, size=3 * n)]


def pillow_png(name, im, **opts):
    path = f"{out}/{name}.png"
    im.save(path, **opts)
    p = Image.open(path)
    save_expected(name, expected_png(path), np.array(p) if p.mode == "P" else None)


def own_png(name, depth, ctype, **opts):
    path = f"{out}/{name}.png"
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
    a = samples(depth, channels)
    if "alpha" in opts:  # transparent, opaque and in-between pixels in every image
        a[..., -1][1, :] = 0
        a[..., -1][2, :] = (1 << depth) - 1
        del opts["alpha"]
    write_png(path, a.squeeze(axis=2) if channels == 1 else a, depth, ctype, **opts)
    p = Image.open(path)
    save_expected(name, expected_png(path), np.array(p) if p.mode == "P" else None)


def grey_image(mode):
    return Image.fromarray(samples(8, 1)[..., 0].astype(np.uint8)).convert(mode)


def p_image(colours):
    im = Image.fromarray(rng.integers(0, colours, size=(H, W), dtype=np.uint8), "P")
    im.putpalette(palette(colours))
    return im


rgb8 = Image.fromarray(samples(8, 3).astype(np.uint8), "RGB")
rgba8 = samples(8, 4).astype(np.uint8)
rgba8[1, :, 3] = 0
pillow_png("grey1", grey_image("1"))
pillow_png("grey8", grey_image("L"), dpi=(300, 150))
pillow_png("grey8_trns", grey_image("L"), transparency=0)
pillow_png("grey16", Image.fromarray(samples(16, 1)[..., 0].astype(np.uint16), "I;16"))
pillow_png("grey_alpha8", Image.fromarray(rgba8[..., ::3].copy(), "LA"))
pillow_png("rgb8", rgb8)
pillow_png("rgb8_trns", rgb8, transparency=tuple(int(v) for v in np.array(rgb8)[3, 5]))
pillow_png("rgba8", Image.fromarray(rgba8, "RGBA"))
for bits in (1, 2, 4, 8):
    pillow_png(f"palette{bits}", p_image(1 << bits), bits=bits)
pillow_png("palette8_trns", p_image(200), transparency=bytes(range(0, 250, 2)))
pillow_png("palette2_trns", p_image(4), bits=2, transparency=bytes([0, 128]))
own_png("grey2", 2, 0)
own_png("grey4", 4, 0, phys=(11811, 3937))
own_png("grey16_trns", 16, 0, trns=struct.pack(">H", 65535))
own_png("grey_alpha16", 16, 4, alpha=True)
own_png("rgb16", 16, 2)
own_png("rgba16", 16, 6, alpha=True)
own_png("grey1_interlaced", 1, 0, interlace=True)
own_png("palette4_interlaced", 4, 3, plte=palette(16), interlace=True)
own_png("rgba16_interlaced", 16, 6, alpha=True, interlace=True)
own_png("rgb8_interlaced", 8, 2, interlace=True)
# An interlaced header of 40000 by 40000 16-bit RGBA pixels: too much to hold whole.
open(f"{out}/huge_interlaced.png", "wb").write(
    b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 40000, 40000, 16, 6, 0, 0, 1)) +
    chunk(b"IDAT", zlib.compress(b"")) + chunk(b"IEND", b""))
# Noise over several IDAT chunks, to be cut short in the middle of its rows.
Image.fromarray(rng.integers(0, 256, (300, 200, 3), dtype=np.uint8)).save(f"{out}/noise.png")


def pillow_jpeg(name, im, strip_adobe=False, **opts):
    path = f"{out}/{name}.jpg"
    im.save(path, quality=90, **opts)
    data = open(path, "rb").read()
    if strip_adobe:  # a CMYK file without Adobe's marker stores the ink itself
        at = data.index(b"\xff\xee")
        data = data[:at] + data[at + 2 + struct.unpack(">H", data[at + 2:at + 4])[0]:]
        open(path, "wb").write(data)
    decoded = Image.open(path)
    if decoded.mode == "CMYK":
        ink = np.array(decoded).astype(np.int64)
        if strip_adobe:  # Pillow takes every CMYK file for Adobe's inverted one
            ink = 255 - ink
        save_expected(name, unink(ink))
    else:
        save_expected(name, np.array(decoded.convert("RGB")))


smooth = np.fromfunction(lambda y, x, c: (x * 5 + y * 3 + c * 70) % 256, (H * 2, W * 2, 4))
smooth = smooth.astype(np.uint8)
pillow_jpeg("jpeg_grey", Image.fromarray(smooth[..., 0], "L"), dpi=(200, 200))
pillow_jpeg("jpeg_colour", Image.fromarray(smooth[..., :3], "RGB"), subsampling=2)
pillow_jpeg("jpeg_colour444", Image.fromarray(smooth[..., :3], "RGB"), subsampling=0)
pillow_jpeg("jpeg_progressive", Image.fromarray(smooth[..., :3], "RGB"), progressive=True)
pillow_jpeg("jpeg_cmyk", Image.fromarray(smooth, "CMYK"))
pillow_jpeg("jpeg_cmyk_plain", Image.fromarray(smooth, "CMYK"), strip_adobe=True)
