# Test images for the table of transforms (test_transforms.cpp): every layout of every reader at
# each width, in colours that tell luminance errors apart (pure red against pure blue, yellow
# against cyan, greys on both sides of the thresholds), and what each page must show once read:
# Pillow's decoding (tifffile's for TIFF, whose 16-bit colour Pillow cuts rather than rounds),
# turned into the host's rules (alpha and tRNS on white, 16-bit PNG and grey TIFF samples cut to
# their high byte, 16-bit TIFF colour rounded, CMYK ink, the lighter colour of a 1-bit BMP white,
# transparent GIF pixels white).
# Usage: transform_images.py DIR; writes for every case NAME and width W the input NAME-W.EXT,
# NAME-W.rgb (the colours of every page, 8-bit RGB rows from the top, one page after another)
# and NAME-W.size (each page's width and height, a line a page).
import struct
import sys

import numpy as np
import tifffile
from PIL import Image, ImageSequence

from image_rules import composited, expected_png, unink, write_png

out = sys.argv[1]
WIDTHS = (1, 7, 9, 31, 2481)
HEIGHT = {1: 5, 7: 3, 9: 4, 31: 6, 2481: 3}

# Red comes more often than blue, so that a page that swaps them shows another mean grey.
COLOURS = [(255, 0, 0), (0, 0, 255), (255, 255, 255), (255, 0, 0), (0, 0, 0), (255, 255, 0),
           (0, 255, 255), (0, 255, 0), (255, 0, 255), (75, 75, 75), (200, 30, 10), (255, 0, 0),
           (128, 128, 128), (255, 160, 0), (250, 250, 250), (255, 0, 0)]
GREYS = [255, 0, 76, 75, 200, 199, 255, 128, 127, 254, 30, 255]
ALPHAS = [255, 0, 128, 255, 64, 200, 255]


def pattern(w, h, n, shift=0):
    """Indices 0..n-1 that differ from row to row and down every column."""
    y, x = np.mgrid[0:h, 0:w]
    return (x * 7 + y * 3 + (x * y) % 5 + shift) % n


def colour_array(w, h, shift=0):
    return np.array(COLOURS, dtype=np.uint8)[pattern(w, h, len(COLOURS), shift)]


def grey_array(w, h, shift=0):
    return np.array(GREYS, dtype=np.uint8)[pattern(w, h, len(GREYS), shift)]


def alpha_array(w, h):
    return np.array(ALPHAS, dtype=np.uint8)[pattern(w, h, len(ALPHAS), 2)]


def widen16(v8, w, h):
    """16-bit samples whose high byte is v8, with low bytes that differ."""
    y, x = np.mgrid[0:h, 0:w]
    low = (x * 37 + y * 101 + 13) % 256
    return v8.astype(np.uint16) * 256 + (low if v8.ndim == 2 else low[..., None]).astype(np.uint16)


def flat(colours):
    return [int(v) for c in colours for v in c]


# ---- BMP, written here (Pillow writes neither 4-bit nor bit-field files)

def bmp(path, bits, pixels, palette=None, header=40, masks=None, top_down=False):
    h, w = pixels.shape[:2]
    stride = (w * bits + 31) // 32 * 4
    rows = []
    for r in pixels:
        if bits <= 8:
            data = bytes(sum(int(v) << (8 - bits - bits * k) for k, v in enumerate(r[i:i + 8 // bits]))
                         for i in range(0, w, 8 // bits))
        elif bits == 24:
            data = r[:, ::-1].tobytes()
        else:
            data = b"".join(struct.pack("<I", p) for p in r)
        rows.append(data + b"\0" * (stride - len(data)))
    if not top_down:
        rows.reverse()
    entry = 3 if header == 12 else 4
    pal = b"".join(bytes([b, g, r] + [0] * (entry - 3)) for r, g, b in (palette or []))
    if header == 12:
        info = struct.pack("<IHHHH", 12, w, h, 1, bits)
    else:
        info = struct.pack("<IiiHHIIiiII", header, w, -h if top_down else h, 1, bits,
                           3 if masks else 0, stride * h, 3780, 3780, len(palette or []), 0)
        info += struct.pack("<III", *masks) if masks else b""
        info += b"\0" * (header - len(info))
    offset = 14 + len(info) + len(pal)
    data = b"".join(rows)
    head = b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset)
    open(path, "wb").write(head + info + pal + data)


def bmp_expected(path):
    im = Image.open(path)
    if im.mode == "1" or (im.mode == "P" and len(im.getpalette()) == 6):
        # Of a 1-bit file's two colours the lighter one is white, the other black.
        rgb = np.array(im.convert("RGB")).astype(np.int64)
        luma = (299 * rgb[..., 0] + 587 * rgb[..., 1] + 114 * rgb[..., 2] + 500) // 1000
        white = luma == luma.max() if luma.min() != luma.max() else luma >= 128
        return [np.repeat(np.where(white, 255, 0)[..., None], 3, axis=2)]
    return [np.array(im.convert("RGB"))]


DARK_LIGHT = [(20, 40, 160), (240, 230, 60)]


def case_bmp(name, w, h, bits, header=40, masks=None, top_down=False):
    path = f"{out}/{name}-{w}.bmp"
    if bits <= 8:
        palette = DARK_LIGHT if bits == 1 else COLOURS[:1 << bits] if bits == 4 else \
            COLOURS * 16
        bmp(path, bits, pattern(w, h, len(palette) if bits < 8 else 256, 1) % len(palette),
            palette, header, top_down=top_down)
    else:
        c = colour_array(w, h).astype(np.uint32)
        if bits == 32:
            shifts = [24, 16, 8] if masks else [16, 8, 0]
            pixels = (c[..., 0] << shifts[0]) | (c[..., 1] << shifts[1]) | (c[..., 2] << shifts[2])
            bmp(path, bits, pixels, None, header, masks, top_down)
        else:
            bmp(path, bits, c.astype(np.uint8), None, header, None, top_down)
    return bmp_expected(path)


# ---- PNM, written here: plain and raw, maximum values that scale without rounding

def pnm_bytes(kind, a, maxval):
    h, w = a.shape[:2]
    magic = {"pbm": 1, "pgm": 2, "ppm": 3}[kind[:3]] + (3 if kind.endswith("raw") else 0)
    head = f"P{magic}\n# {kind}\n{w} {h}\n" + ("" if magic in (1, 4) else f"{maxval}\n")
    if magic == 4:
        body = b"".join(bytes(sum(int(v) << (7 - k) for k, v in enumerate(r[i:i + 8]))
                              for i in range(0, w, 8)) for r in a)
    elif magic > 4:
        body = a.astype(">u2" if maxval > 255 else "u1").tobytes()
    else:
        body = "\n".join(" ".join(str(int(v)) for v in r.reshape(-1)) for r in a).encode() + b"\n"
    return head.encode() + body


def pnm_image(kind, w, h, maxval, shift=0):
    """Samples out of maxval, with the colours they scale to exactly."""
    if kind.startswith("pbm"):
        ink = pattern(w, h, 3, shift) == 0  # PBM 1 is black
        shown = np.where(ink, 0, 255).astype(np.uint8)
        return ink.astype(np.uint8), np.repeat(shown[..., None], 3, axis=2)
    v8 = grey_array(w, h, shift) if kind.startswith("pgm") else colour_array(w, h, shift)
    scale = maxval // 255 if maxval >= 255 else None
    if scale is None:  # 255 / maxval levels a step: keep the levels that are multiples of it
        step = 255 // maxval
        v8 = (v8 // step * step).astype(np.uint8)
        samples = v8 // step
    else:
        samples = v8.astype(np.uint32) * scale
    shown = v8 if v8.ndim == 3 else np.repeat(v8[..., None], 3, axis=2)
    return samples, shown


def pnm_expected(path, pages, maxval):
    """Pillow decodes the first image (the later ones of a stream it does not read)."""
    im = Image.open(path)
    first = np.array(im.convert("RGB"))
    if im.mode == "I":  # samples above 255 are kept as they are
        first = np.repeat(((np.array(im) * 255 + maxval // 2) // maxval)[..., None], 3, axis=2)
    assert (first == pages[0]).all(), path
    return pages


def case_pnm(name, w, h, parts):
    path = f"{out}/{name}-{w}.pnm"
    data, pages = b"", []
    for i, (kind, maxval) in enumerate(parts):
        samples, shown = pnm_image(kind, w, h, maxval, i)
        data += pnm_bytes(kind, samples, maxval) + b"\n"
        pages.append(shown)
    open(path, "wb").write(data)
    return pnm_expected(path, pages, parts[0][1])


# ---- PNG, written by image_rules' writer and decoded by Pillow

def png_samples(ctype, depth, w, h):
    if ctype == 3:
        return pattern(w, h, 1 << depth, 1)
    if ctype in (0, 4):
        v = grey_array(w, h)
        if depth < 8:
            v = pattern(w, h, 1 << depth, 1)
        elif depth == 16:
            v = widen16(v, w, h)
    else:
        v = colour_array(w, h)
        v = widen16(v, w, h) if depth == 16 else v
    if ctype in (4, 6):
        a = alpha_array(w, h)
        a = widen16(a, w, h) if depth == 16 else a
        v = np.dstack([v, a])
    return v


def case_png(name, w, h, ctype, depth, trns=None, interlace=False):
    path = f"{out}/{name}-{w}.png"
    a = png_samples(ctype, depth, w, h)
    plte = flat((COLOURS * 16)[:1 << depth]) if ctype == 3 else None
    if ctype == 3 and trns is not None:
        trns = bytes(ALPHAS[i % len(ALPHAS)] for i in range(1 << depth))
    elif trns is not None:  # the key is the colour of the second pixel of the first row
        first = a[0, 1 % w]
        trns = struct.pack(">" + "H" * np.size(first), *np.atleast_1d(first).tolist())
    write_png(path, a, depth, ctype, plte=plte, trns=trns, interlace=interlace)
    return [composited(expected_png(path))]


# ---- JPEG, written and decoded by Pillow

def case_jpeg(name, w, h, mode):
    path = f"{out}/{name}-{w}.jpg"
    c = colour_array(w, h)
    if mode == "L":
        im = Image.fromarray(grey_array(w, h), "L")
    elif mode == "CMYK":
        im = Image.fromarray(np.dstack([255 - c, np.array(ALPHAS, np.uint8)[pattern(w, h, 7)] // 4]),
                             "CMYK")
    else:
        im = Image.fromarray(c, "RGB")
    im.save(path, quality=95, subsampling=0)
    decoded = Image.open(path)
    if decoded.mode == "CMYK":  # Pillow's CMYK is ink, its file Adobe's inverted samples
        return [unink(np.array(decoded))]
    return [np.array(decoded.convert("RGB"))]


# ---- TIFF, written (uncompressed or with Deflate, the schemes it codes without imagecodecs) and
# decoded by tifffile

def tiff_page(layout, w, h, shift):
    """The samples of a page, its tifffile options and how its colours follow from them."""
    if layout == "bilevel":
        v = pattern(w, h, 3, shift) != 0
        return v, {"photometric": "minisblack", "compression": None}, \
            lambda s: np.repeat(np.where(s, 255, 0)[..., None], 3, axis=2)
    if layout in ("grey8", "grey16"):
        v = grey_array(w, h, shift)
        v = widen16(v, w, h) if layout == "grey16" else v
        return v, {"photometric": "minisblack", "compression": "adobe_deflate"}, \
            lambda s: np.repeat((s >> 8 if s.dtype == np.uint16 else s)[..., None], 3, axis=2)
    if layout == "palette8":
        v = pattern(w, h, 256, shift).astype(np.uint8)
        cmap = np.array(COLOURS * 16, np.uint16).T * 257
        return v, {"photometric": "palette", "colormap": cmap, "compression": "adobe_deflate"}, \
            lambda s: (cmap[:, s] >> 8).transpose(1, 2, 0)
    c = colour_array(w, h, shift)
    if layout == "rgb16":
        y, x = np.mgrid[0:h, 0:w]
        v = (c.astype(np.int64) * 257 + ((x * 53 + y * 29) % 257 - 128)[..., None]).clip(0, 65535)
        return v.astype(np.uint16), {"photometric": "rgb"}, \
            lambda s: ((s.astype(np.int64) * 255 + 32767) // 65535)
    if layout == "rgba8":
        v = np.dstack([c, alpha_array(w, h)])
        return v, {"photometric": "rgb", "extrasamples": ["unassalpha"]}, \
            lambda s: composited(s)
    return c, {"photometric": "rgb", "compression": "adobe_deflate"}, lambda s: s


def case_tiff(name, w, h, layouts):
    path = f"{out}/{name}-{w}.tif"
    colours = []
    with tifffile.TiffWriter(path) as tif:
        for i, layout in enumerate(layouts):
            samples, opts, shown = tiff_page(layout, w, h, i)
            tif.write(samples, rowsperstrip=2, **opts)
            colours.append(shown)
    decoded = [page.asarray() for page in tifffile.TiffFile(path).pages]
    return [shown(s) for shown, s in zip(colours, decoded)]


# ---- GIF, written and decoded by Pillow: transparent pixels in every frame

def case_gif(name, w, h, frames):
    path = f"{out}/{name}-{w}.gif"
    ims = []
    for i in range(frames):
        im = Image.fromarray(pattern(w, h, len(COLOURS), 3 * i).astype(np.uint8), "P")
        im.putpalette(flat(COLOURS))
        ims.append(im)
    # Index 1 (blue) is transparent: white on the first frame, on the later ones what is under.
    ims[0].save(path, save_all=True, append_images=ims[1:], transparency=1, disposal=1,
                duration=40, optimize=False, loop=0)
    pages = []
    for frame in ImageSequence.Iterator(Image.open(path)):
        pages.append(composited(np.array(frame.convert("RGBA"))))
    assert len(pages) == frames, path
    return pages


# Every case: its name, its writer and what the writer is given besides the name and size.
CASES = [
    ("bmp1", case_bmp, dict(bits=1)),
    ("bmp4", case_bmp, dict(bits=4, top_down=True)),
    ("bmp8_core", case_bmp, dict(bits=8, header=12)),
    ("bmp24", case_bmp, dict(bits=24)),
    ("bmp24_topdown", case_bmp, dict(bits=24, top_down=True)),
    ("bmp32", case_bmp, dict(bits=32, header=124)),
    ("bmp32_bitfields", case_bmp, dict(bits=32, header=108, masks=(0xFF000000, 0xFF0000, 0xFF00))),
    ("pbm_plain", case_pnm, dict(parts=[("pbm", 1)])),
    ("pbm_raw", case_pnm, dict(parts=[("pbm_raw", 1)])),
    ("pgm_plain", case_pnm, dict(parts=[("pgm", 85)])),
    ("pgm_raw16", case_pnm, dict(parts=[("pgm_raw", 65535)])),
    ("ppm_plain", case_pnm, dict(parts=[("ppm", 255)])),
    ("ppm_raw", case_pnm, dict(parts=[("ppm_raw", 51)])),
    ("pnm_stream", case_pnm, dict(parts=[("ppm_raw", 1020), ("pgm_raw", 255), ("pbm_raw", 1)])),
    ("png_grey1", case_png, dict(ctype=0, depth=1)),
    ("png_grey2", case_png, dict(ctype=0, depth=2)),
    ("png_grey4", case_png, dict(ctype=0, depth=4)),
    ("png_grey8", case_png, dict(ctype=0, depth=8)),
    ("png_grey8_trns", case_png, dict(ctype=0, depth=8, trns=True)),
    ("png_grey16", case_png, dict(ctype=0, depth=16)),
    ("png_grey_alpha8", case_png, dict(ctype=4, depth=8)),
    ("png_grey_alpha16", case_png, dict(ctype=4, depth=16)),
    ("png_rgb8", case_png, dict(ctype=2, depth=8)),
    ("png_rgb8_trns", case_png, dict(ctype=2, depth=8, trns=True)),
    ("png_rgb16", case_png, dict(ctype=2, depth=16)),
    ("png_rgba8", case_png, dict(ctype=6, depth=8)),
    ("png_rgba16", case_png, dict(ctype=6, depth=16)),
    ("png_rgba8_interlaced", case_png, dict(ctype=6, depth=8, interlace=True)),
    ("png_palette1", case_png, dict(ctype=3, depth=1)),
    ("png_palette2", case_png, dict(ctype=3, depth=2)),
    ("png_palette2_trns", case_png, dict(ctype=3, depth=2, trns=True)),
    ("png_palette4", case_png, dict(ctype=3, depth=4)),
    ("png_palette8_trns", case_png, dict(ctype=3, depth=8, trns=True)),
    ("jpeg_grey", case_jpeg, dict(mode="L")),
    ("jpeg_colour", case_jpeg, dict(mode="RGB")),
    ("jpeg_cmyk", case_jpeg, dict(mode="CMYK")),
    ("tiff_bilevel", case_tiff, dict(layouts=["bilevel"])),
    ("tiff_grey8", case_tiff, dict(layouts=["grey8"])),
    ("tiff_grey16", case_tiff, dict(layouts=["grey16"])),
    ("tiff_palette8", case_tiff, dict(layouts=["palette8"])),
    ("tiff_rgb8", case_tiff, dict(layouts=["rgb8"])),
    ("tiff_rgba8", case_tiff, dict(layouts=["rgba8"])),
    ("tiff_rgb16", case_tiff, dict(layouts=["rgb16"])),
    ("tiff_pages", case_tiff, dict(layouts=["rgb16", "palette8", "bilevel", "grey16", "rgba8"])),
    ("gif_single", case_gif, dict(frames=1)),
    ("gif_frames", case_gif, dict(frames=3)),
]

for name, make, opts in CASES:
    for w in WIDTHS:
        pages = make(name, w, HEIGHT[w], **opts)
        rgb = b"".join(np.ascontiguousarray(p, dtype=np.uint8).tobytes() for p in pages)
        open(f"{out}/{name}-{w}.rgb", "wb").write(rgb)
        open(f"{out}/{name}-{w}.size", "w").write(
            "".join(f"{p.shape[1]} {p.shape[0]}\n" for p in pages))
