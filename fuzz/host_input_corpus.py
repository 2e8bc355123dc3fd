# Writes the starting corpus of fuzz_host_input: a small file of every kind and layout the host
# reads, each behind the target's three leading bytes (transform, level, rows per block), the
# transforms taken in turn so that every reader starts with each of them somewhere.
# Usage: /usr/bin/python3 fuzz/host_input_corpus.py fuzz/corpus/host_input (netpbm and tiffcp
# on PATH); run once, the files are kept.
import io
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

W, H = 13, 7
out = sys.argv[1]
tmp = tempfile.mkdtemp()
made = []


def pattern(channels, top=255):
    step = 1 if top == 255 else 251
    a = np.fromfunction(lambda y, x, c: (x * 37 + y * 91 + c * 53) * step % (top + 1), (H, W, channels))
    return a.astype(np.uint16 if top > 255 else np.uint8)


def grey():
    return Image.fromarray(pattern(1)[..., 0], "L")


def rgb():
    return Image.fromarray(pattern(3), "RGB")


def palette(colours):
    im = Image.fromarray((pattern(1)[..., 0] % colours).astype(np.uint8), "P")
    im.putpalette([v * 29 % 256 for v in range(3 * colours)])
    return im


def pillow(im, fmt, **opts):
    buf = io.BytesIO()
    im.save(buf, fmt, **opts)
    return buf.getvalue()


def run(cmd, data):
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True).stdout


def pam(a, tupltype, maxval=255):
    depth = a.shape[2]
    head = f"P7\nWIDTH {W}\nHEIGHT {H}\nDEPTH {depth}\nMAXVAL {maxval}\nTUPLTYPE {tupltype}\nENDHDR\n"
    return head.encode() + a.astype(">u2" if maxval > 255 else "u1").tobytes()


def tiled(data):
    src, dst = os.path.join(tmp, "in.tif"), os.path.join(tmp, "out.tif")
    open(src, "wb").write(data)
    subprocess.run(["tiffcp", "-t", "-w", "16", "-l", "16", "-c", "lzw", src, dst], check=True)
    return open(dst, "rb").read()


def add(name, data):
    made.append((name, data))


for bits, im in ((1, palette(2)), (4, palette(16)), (24, rgb())):
    add(f"bmp{bits}.bmp", run(["ppmtobmp", f"-bpp={bits}"], pillow(im.convert("RGB"), "PPM")))
add("bmp8.bmp", pillow(palette(40), "BMP"))
add("bmp32.bmp", pillow(Image.fromarray(pattern(4), "RGBA"), "BMP"))
for name, im in (("pbm", grey().convert("1")), ("pgm", grey()), ("ppm", rgb())):
    raw = pillow(im, "PPM")
    add(f"{name}_raw.{name}", raw)
    add(f"{name}_plain.{name}", run(["pnmtoplainpnm"], pillow(im.crop((0, 0, 6, 4)), "PPM")))
add("pgm16_raw.pgm", run(["pamtopnm"], pam(pattern(1, 65535), "GRAYSCALE", 65535)))
add("grey8.png", pillow(grey(), "PNG"))
add("grey1.png", pillow(grey().convert("1"), "PNG"))
add("palette2.png", pillow(palette(4), "PNG", bits=2))
add("palette8_trns.png", pillow(palette(40), "PNG", transparency=bytes(range(0, 200, 8))))
add("rgb8_trns.png", pillow(rgb(), "PNG", transparency=(37, 91, 53)))
add("rgba8.png", pillow(Image.fromarray(pattern(4), "RGBA"), "PNG"))
add("rgba16.png", run(["pamtopng"], pam(pattern(4, 65535), "RGB_ALPHA", 65535)))
add("rgb16_interlaced.png", run(["pnmtopng", "-interlace"], pam(pattern(3, 65535), "RGB", 65535)))
add("palette_interlaced.png", run(["pnmtopng", "-interlace"], pillow(palette(12).convert("RGB"), "PPM")))
frames = [palette(8), palette(8).transpose(Image.Transpose.FLIP_LEFT_RIGHT)]
add("two_frames_trns.gif", pillow(frames[0], "GIF", save_all=True, append_images=frames[1:],
                                  transparency=0, disposal=2, duration=10))
add("one_frame.gif", pillow(palette(4), "GIF"))
add("grey.jpg", pillow(grey(), "JPEG", quality=20, optimize=True))
add("colour.jpg", pillow(rgb(), "JPEG", quality=20, optimize=True))
add("cmyk.jpg", pillow(Image.fromarray(pattern(4), "CMYK"), "JPEG", quality=20, optimize=True))
add("bilevel_g4.tif", pillow(grey().convert("1"), "TIFF", compression="group4"))
add("grey.tif", pillow(grey(), "TIFF"))
add("palette4.tif", run(["pnmtotiff", "-indexbits=4", "-packbits"], pillow(palette(16).convert("RGB"), "PPM")))
add("rgb.tif", pillow(rgb(), "TIFF", compression="tiff_lzw"))
add("cmyk.tif", pillow(Image.fromarray(pattern(4), "CMYK"), "TIFF"))
add("rgb_tiled.tif", tiled(pillow(rgb(), "TIFF")))
add("two_pages.tif", pillow(grey(), "TIFF", save_all=True, append_images=[rgb()],
                            compression="tiff_lzw"))

os.makedirs(out, exist_ok=True)
for i, (name, data) in enumerate(made):
    open(os.path.join(out, name), "wb").write(bytes([i % 3, 96 + i * 7 % 64, i % 4]) + data)
