# The codec's streams as PDF image data: a one-page PDF made here around each stream, with the
# /Filter and /DecodeParms that the codec's header gives, drawn by poppler (pdftoppm and
# pdftocairo) and MuPDF (mutool draw) at one device pixel per image pixel and compared pixel by
# pixel with the source.
import os
import shutil
import subprocess
import unittest

import numpy as np
from PIL import Image

from vavevar import codec
from support import TempDirCase, text_page

# A width that is no multiple of 8, so that the rows end inside a byte.
WIDTH, HEIGHT = 1001, 350


def stream_object(entries, data):
    return b"<< %s /Length %d >>\nstream\n%s\nendstream" % (entries, len(data), data)


def one_image_pdf(width, height, image_entries, data):
    """A PDF of one page width x height points filled by one image XObject: its entries after
    /Width and /Height, and its stream data."""
    content = b"q %d 0 0 %d 0 0 cm /Im Do Q" % (width, height)
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject "
        b"<< /Im 5 0 R >> >> /Contents 4 0 R >>" % (width, height),
        stream_object(b"", content),
        stream_object(b"/Type /XObject /Subtype /Image /Width %d /Height %d %s"
                      % (width, height, image_entries), data),
    ]
    pdf = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(pdf))
        pdf += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(pdf)
    # Each entry of the table is exactly 20 bytes, its end of line included.
    pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    pdf += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    pdf += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1,
                                                                            xref)
    return bytes(pdf)


def pdf_bool(value):
    return b"true" if value else b"false"


def ccitt_entries(scheme, options, width, height, mask):
    """The image's entries for a CCITT stream: /Filter and /DecodeParms as the codec's header
    states, as an image mask (0 paints) or a DeviceGray image (0 is black). BlackIs1 true makes
    the decoded samples the codec's bits, 1 for black, so those read 1 as black: /Decode [1 0]."""
    parms = {"g4": {b"K": b"-1", b"EndOfBlock": pdf_bool(options.get("eofb"))},
             "g3": {b"K": b"0", b"EndOfLine": pdf_bool(options.get("eol", True)),
                    b"EncodedByteAlign": pdf_bool(options.get("byte_align")),
                    b"EndOfBlock": pdf_bool(options.get("rtc"))},
             "mh": {b"K": b"0", b"EndOfLine": b"false", b"EncodedByteAlign": b"true",
                    b"EndOfBlock": b"false"}}[scheme]
    parms.update({b"Columns": b"%d" % width, b"Rows": b"%d" % height,
                  b"BlackIs1": pdf_bool(options.get("black_is_1"))})
    listed = b" ".join(b"/%s %s" % item for item in parms.items())
    kind = b"/ImageMask true" if mask else b"/ColorSpace /DeviceGray /BitsPerComponent 1"
    decode = b" /Decode [1 0]" if options.get("black_is_1") else b""
    return kind + decode + b" /Filter /CCITTFaxDecode /DecodeParms << %s >>" % listed


def other_entries(scheme, options, width, colours):
    """The image's entries for an 8-bit PackBits or LZW stream, as the codec's header states."""
    space = b"/ColorSpace /%s /BitsPerComponent 8 " % (b"DeviceRGB" if colours == 3
                                                      else b"DeviceGray")
    if scheme == "packbits":
        return space + b"/Filter /RunLengthDecode"
    parms = (b" /DecodeParms << /Predictor 2 /Colors %d /BitsPerComponent 8 /Columns %d >>"
             % (colours, width) if options.get("predictor") else b"")
    return space + b"/Filter /LZWDecode" + parms


def draw_splash(pdf, base, colour):
    command = ["pdftoppm", "-r", "72", "-aa", "no", "-aaVector", "no", "-singlefile"]
    return command + ([] if colour else ["-gray"]) + [pdf, base], base + (".ppm" if colour
                                                                             else ".pgm")


def draw_cairo(pdf, base, colour):
    command = ["pdftocairo", "-r", "72", "-png", "-singlefile"]
    return command + ([] if colour else ["-gray"]) + [pdf, base], base + ".png"


def draw_mupdf(pdf, base, colour):
    out = base + (".ppm" if colour else ".pgm")
    return ["mutool", "draw", "-q", "-r", "72", "-A", "0", "-c", "rgb" if colour else "gray",
            "-o", out, pdf], out


# name -> (program, command, draws images 1:1). Poppler's own rasteriser smooths an image drawn
# at less than four times its size, so it draws the 1-bit streams as image masks only, which it
# places as they are.
RENDERERS = {"poppler": ("pdftoppm", draw_splash, False), "poppler-cairo": ("pdftocairo",
                                                                             draw_cairo, True),
             "mupdf": ("mutool", draw_mupdf, True)}
# What MuPDF says on every run when it was built without colour management.
QUIET = {"warning: ICC support is not available"}
# MuPDF looks for the first EOL in the first 12 bits, so the fill bits that end it on a byte
# draw a warning; it finds the EOL four bits on and decodes the rows all the same.
FILLED_FIRST_EOL = "warning: faxd stream doesn't start with EOL"


def made():
    """(name, array for the codec, what the page must show) of the test images."""
    rng = np.random.default_rng(8)
    page = text_page(HEIGHT, WIDTH, salt=7, noise=0.01)
    grey = np.clip(np.add.outer(np.arange(HEIGHT), np.arange(WIDTH)) // 5
                   + rng.integers(0, 9, (HEIGHT, WIDTH)) * (rng.random((HEIGHT, WIDTH)) < 0.3),
                   0, 255).astype(np.uint8)
    rgb = np.dstack([grey, grey[::-1], rng.integers(0, 256, (HEIGHT, WIDTH), dtype=np.uint8)])
    return {"ink": page, "grey": grey, "rgb": rgb}


# image, scheme, options
CASES = [
    ("ink", "g4", {}), ("ink", "g4", {"eofb": True, "black_is_1": True}),
    ("ink", "g3", {}), ("ink", "g3", {"byte_align": True, "rtc": True}),
    ("ink", "g3", {"eol": False}), ("ink", "g3", {"eol": False, "byte_align": True}),
    ("ink", "g3", {"black_is_1": True}), ("ink", "mh", {}),
    ("grey", "packbits", {}), ("grey", "lzw", {}), ("grey", "lzw", {"predictor": True}),
    ("rgb", "lzw", {"predictor": True}), ("rgb", "packbits", {}),
]


class RenderersDraw(TempDirCase):
    def pdf_of(self, n, image, scheme, options, mask):
        source = ~image if options.get("black_is_1") else image
        stream = codec.encode(source, scheme, **options)
        if image.dtype == np.bool_:
            entries = ccitt_entries(scheme, options, WIDTH, HEIGHT, mask)
        else:
            entries = other_entries(scheme, options, WIDTH, 3 if image.ndim == 3 else 1)
        # No PackBits length byte is 128, so the byte 128 closes the stream as RunLengthDecode's
        # end of data.
        data = stream + b"\x80" if scheme == "packbits" else stream
        path = self.path(f"case-{n}{'-mask' if mask else ''}.pdf")
        with open(path, "wb") as file:
            file.write(one_image_pdf(WIDTH, HEIGHT, entries, data))
        return path

    def check_drawn(self, renderer, pdf, image, allowed=()):
        tool, command, _ = RENDERERS[renderer]
        if shutil.which(tool) is None:
            self.skipTest(f"{tool} is not installed (bash scripts/deps.sh installs it)")
        argv, out = command(pdf, os.path.splitext(pdf)[0] + "-" + renderer, image.ndim == 3)
        done = subprocess.run(argv, capture_output=True, text=True)
        # The renderers report a damaged xref table, a stream that decodes short or long and
        # any other flaw on stderr, even when they draw the page all the same.
        said = [line for line in done.stderr.splitlines()
                if line not in QUIET and line not in allowed]
        self.assertEqual((done.returncode, said), (0, []), argv)
        with Image.open(out) as drawn:
            got = np.asarray(drawn)
        want = np.where(image, 255, 0).astype(np.uint8) if image.dtype == np.bool_ else image
        self.assertEqual(got.shape, want.shape)
        wrong = np.argwhere(got != want)
        self.assertEqual(len(wrong), 0, f"{len(wrong)} pixels differ, first at row, column "
                                        f"{wrong[:1].tolist()}")

    def test_every_stream_drawn_pixel_for_pixel(self):
        images = made()
        for n, (name, scheme, options) in enumerate(CASES):
            for mask in (True, False) if images[name].dtype == np.bool_ else (False,):
                pdf = self.pdf_of(n, images[name], scheme, options, mask)
                filled = scheme == "g3" and options.get("byte_align") and options.get("eol", True)
                for renderer, (_, _, images_one_to_one) in RENDERERS.items():
                    if not (mask or images_one_to_one):
                        continue
                    with self.subTest(renderer=renderer, image=name, scheme=scheme, mask=mask,
                                      **options):
                        self.check_drawn(renderer, pdf, images[name],
                                         [FILLED_FIRST_EOL] if filled else [])


if __name__ == "__main__":
    unittest.main()
