# Decompression bombs for the host's readers: files of a few hundred bytes whose headers claim
# pages of hundreds of millions of pixels or more, their data cut short (or, for GIF, a 1x1
# frame on a huge screen). Usage: bomb_images.py DIR; writes NAME.EXT for the names of
# test_bombs.cpp, and tiny.pgm, the 1x1 page that the others' peak memory is measured against.
import io
import struct
import sys
import zlib

from PIL import Image

out = sys.argv[1]


def write(name, data):
    assert len(data) < 1024, name
    open(f"{out}/{name}", "wb").write(data)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(side, ctype, channels, interlace):
    # Two rows of zeros, compressed, the stream cut before its end and no IEND.
    rows = zlib.compress(b"\0" * 2 * (1 + side * channels), 9)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, ctype, 0, 0, interlace)) +
            chunk(b"IDAT", rows[:len(rows) // 2]))


def gif(frames):
    # A 16384 x 16384 screen with a 2-colour table; each frame one pixel of colour 0: LZW codes
    # clear (4), 0, end (5) of 3 bits each.
    head = b"GIF89a" + struct.pack("<HHBBB", 16384, 16384, 0x80, 0, 0) + b"\0\0\0\xff\xff\xff"
    frame = b"," + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + b"\x02\x02\x44\x01\x00"
    return head + frame * frames + b";"


def tiff(width, height, photometric, samples, compression, data):
    # Little-endian, one strip at offset 8 holding data, the directory after it.
    bits_at = 8 + len(data)
    extra = struct.pack("<" + "H" * samples, *[8] * samples) if samples > 2 else b""
    ifd_at = bits_at + len(extra)
    strip_bytes = width * height * samples if compression == 1 else len(data)
    entries = [
        (256, 4, 1, width), (257, 4, 1, height),
        (258, 3, samples, bits_at if samples > 2 else 8), (259, 3, 1, compression),
        (262, 3, 1, photometric), (273, 4, 1, 8), (277, 3, 1, samples), (278, 4, 1, height),
        (279, 4, 1, strip_bytes), (284, 3, 1, 1),
    ]
    if photometric == 2 and samples == 4:
        entries.append((338, 3, 1, 2))  # unassociated alpha
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        packed = struct.pack("<H", value) + b"\0\0" if kind == 3 and count == 1 else struct.pack("<I", value)
        ifd += struct.pack("<HHI", tag, kind, count) + packed
    return b"II*\0" + struct.pack("<I", ifd_at) + data + extra + ifd + b"\0\0\0\0"


def jpeg(progressive):
    # A small grey image whose frame header is made to claim 65500 x 65500, cut after the start
    # of its scan.
    buf = io.BytesIO()
    Image.new("L", (16, 16), 128).save(buf, "JPEG", quality=10, progressive=progressive)
    data = bytearray(buf.getvalue())
    sof = data.index(b"\xff\xc2" if progressive else b"\xff\xc0")
    data[sof + 5:sof + 9] = struct.pack(">HH", 65500, 65500)
    sos = data.index(b"\xff\xda")
    return bytes(data[:sos + 16])


def bmp(width, height):
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 54, 0, 0, 54) + info


write("tiny.pgm", b"P5 1 1 255\n\x80")
write("png_65535_rgb.png", png(65535, 2, 3, 0))
write("png_20000_grey.png", png(20000, 0, 1, 0))
write("png_65535_rgb_interlaced.png", png(65535, 2, 3, 1))
write("png_20000_grey_interlaced.png", png(20000, 0, 1, 1))
write("gif_16384_one_frame.gif", gif(1))
write("gif_16384_30_frames.gif", gif(30))
write("tiff_65535_grey_raw.tif", tiff(65535, 65535, 1, 1, 1, b"\x80" * 64))
write("tiff_16000_rgba_raw.tif", tiff(16000, 16000, 2, 4, 1, b"\x80" * 64))
# PackBits: 128 copies of 0, twice, then the strip ends.
write("tiff_16000_cmyk_packbits.tif", tiff(16000, 16000, 5, 4, 32773, b"\x81\x00" * 2))
write("jpeg_65500.jpg", jpeg(False))
write("jpeg_65500_progressive.jpg", jpeg(True))
write("pnm_65535.pgm", b"P5 65535 65535 255\n")
write("bmp_60000.bmp", bmp(60000, 60000))
