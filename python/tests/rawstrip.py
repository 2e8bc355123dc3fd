# Test support: a one-strip TIFF file written by libtiff (libtiff.so.6 through ctypes) around
# bytes that are already coded, with TIFFWriteRawStrip, so that a reader decodes the codec's
# output as it stands.
import ctypes
import ctypes.util

IMAGE_WIDTH = 256
IMAGE_LENGTH = 257
BITS_PER_SAMPLE = 258
COMPRESSION = 259
PHOTOMETRIC = 262
SAMPLES_PER_PIXEL = 277
ROWS_PER_STRIP = 278
PLANAR_CONFIG = 284
T4_OPTIONS = 292
T6_OPTIONS = 293
PREDICTOR = 317

_libtiff = None


def libtiff():
    """libtiff, loaded once."""
    global _libtiff
    if _libtiff is None:
        lib = ctypes.CDLL(ctypes.util.find_library("tiff") or "libtiff.so.6")
        lib.TIFFOpen.restype = ctypes.c_void_p
        lib.TIFFOpen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        lib.TIFFSetField.restype = ctypes.c_int
        lib.TIFFWriteRawStrip.restype = ctypes.c_ssize_t
        lib.TIFFWriteRawStrip.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p,
                                          ctypes.c_ssize_t]
        lib.TIFFClose.argtypes = [ctypes.c_void_p]
        _libtiff = lib
    return _libtiff


def write_strip(path, data, width, height, compression, bits, samples=1, photometric=1,
                big_endian=False, **tags):
    """Writes a one-page TIFF whose one strip is data. tags: extra integer tags by number,
    such as t292=4 for T4Options. big_endian writes a file that begins "MM"."""
    lib = libtiff()
    tif = lib.TIFFOpen(path.encode(), b"wb" if big_endian else b"wl")
    if not tif:
        raise OSError(f"libtiff could not create {path}")
    try:
        fields = {IMAGE_WIDTH: width, IMAGE_LENGTH: height, BITS_PER_SAMPLE: bits,
                  SAMPLES_PER_PIXEL: samples, COMPRESSION: compression,
                  PHOTOMETRIC: photometric, ROWS_PER_STRIP: height, PLANAR_CONFIG: 1}
        fields.update({int(name[1:]): value for name, value in tags.items()})
        for tag, value in fields.items():
            # Every tag here is a 16- or 32-bit integer, which C's varargs pass as 32 bits.
            if lib.TIFFSetField(ctypes.c_void_p(tif), ctypes.c_uint32(tag),
                                ctypes.c_uint32(value)) != 1:
                raise OSError(f"libtiff refused tag {tag} = {value}")
        if lib.TIFFWriteRawStrip(tif, 0, data, len(data)) != len(data):
            raise OSError(f"libtiff could not write the strip of {path}")
    finally:
        lib.TIFFClose(tif)
