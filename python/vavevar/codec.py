# vavevar.codec: the library's encoders on their own (PackBits, CCITT MH, Group 3, Group 4,
# LZW) through its codec interface (vavevar_codec.h): numpy rows in, the coded stream out.
"""The library's encoders on their own, from numpy rows to the bytes of one coded stream.

encode(array, scheme, **options) codes a whole raster at once; Encoder(scheme, width, ...)
codes it block of rows by block of rows, giving the same bytes. The stream is one TIFF strip of
the scheme's Compression value, or the data of a PDF image (see the README for the tags and
/DecodeParms that go with each).

Schemes: "packbits", "mh", "g3", "g4", "lzw", the names that Pillow and tifffile give them
("tiff_ccitt", "group3", "ccittfax3", "group4", "ccittfax4", "tiff_lzw"), in any case, or the
constants PACKBITS, CCITT_MH, CCITT_G3, CCITT_G4 and LZW (their TIFF Compression values). The
library's table of schemes (vavevar_codec.h) decides them all.

Arrays (rows from the top):
  bool     H x W      1 bit a pixel: True is a 1 bit, white (as in Pillow's mode "1" and
                      vavevar.write); with black_is_1=True a True pixel is black
  uint8    H x W      8 bits a pixel
  uint16   H x W      16 bits a pixel, little-endian in the stream, big-endian with
                      big_endian=True
  uint8    H x W x 3  24 bits a pixel, three samples (red, green, blue)
  uint8    H x B      rows already packed, with width= (and bits_per_pixel=, default 1): each
                      row exactly (width * bits_per_pixel + 7) // 8 bytes, pixels from the most
                      significant bit; 16-bit samples in the order big_endian says

Options (True or False, each taken by the schemes named; the default is False but for eol):
  black_is_1  mh, g3, g4  a 1 bit (True) is black
  eol         g3          False: no EOLs (PDF's EndOfLine false)
  byte_align  g3          each EOL ends on a byte (each row begins on one without EOLs)
  rtc         g3          six EOLs after the last row
  eofb        g4          EOFB after the last row
  predictor   lzw         TIFF's Predictor 2 first (8, 16 and 24 bits a pixel)
  big_endian  packbits, lzw, at 16 bits a pixel: samples big-endian

Refusals: TypeError for what is no array or an unknown option; ValueError for an array, a
scheme or an option that does not fit, and for the arguments the codec refuses (a width of 0 or
above 65535, a depth the scheme does not take); MemoryError when the codec has no memory.

The library is the one named by VAVEVAR_CODEC_LIBRARY (libvavevar_codec.so, say), else by
VAVEVAR_LIBRARY, else libvavevar.so.2 through the dynamic linker. The calls release the GIL, so
several threads may code at once, each with its own Encoder.
"""
import ctypes
import numbers
import threading

import numpy as np

from . import _lib

__all__ = ["encode", "Encoder", "PACKBITS", "CCITT_MH", "CCITT_G3", "CCITT_G4", "LZW"]

# The schemes' TIFF Compression values, as vavevar_codec.h names them. Everything else about
# the schemes (their names, flags and depths) comes from the library's own table.
CCITT_MH = 2
CCITT_G3 = 3
CCITT_G4 = 4
LZW = 5
PACKBITS = 32773

# Options named for what they keep rather than for their flag: eol=False sets no_eol.
_INVERSES = {"no_eol": "eol"}

# The results that the calls branch on, as vavevar_codec.h defines them; their texts are the
# library's.
_OK = 0
_OUTPUT_FULL = 1
_E_ARGUMENT = -1
_E_MEMORY = -3
_E_STATE = -4
_MAX_U32 = 0xFFFFFFFF
# (dtype kind, item size) of a 2-D array's pixels -> bits a pixel; uint16 of either byte order
_DTYPE_BITS = {("b", 1): 1, ("u", 1): 8, ("u", 2): 16}
BUFFER_SIZE = 64 * 1024

_P = ctypes.POINTER
_PROTOTYPES = {
    "vavevar_encode_bound": (ctypes.c_size_t, [ctypes.c_int, ctypes.c_uint32, ctypes.c_uint32,
                                               ctypes.c_uint32, ctypes.c_uint32]),
    "vavevar_encode": (ctypes.c_int64, [ctypes.c_int, ctypes.c_uint32, ctypes.c_uint32,
                                        ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p,
                                        ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_size_t]),
    "vavevar_encoder_new": (ctypes.c_int, [_P(ctypes.c_void_p), ctypes.c_int, ctypes.c_uint32,
                                           ctypes.c_uint32, ctypes.c_uint32]),
    "vavevar_encoder_rows": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ssize_t,
                                            ctypes.c_uint32, ctypes.c_void_p, ctypes.c_size_t,
                                            _P(ctypes.c_uint32), _P(ctypes.c_size_t)]),
    "vavevar_encoder_finish": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                              _P(ctypes.c_size_t)]),
    "vavevar_encoder_free": (None, [ctypes.c_void_p]),
}

_bind_lock = threading.Lock()
_library = None
_tables = None


class _Tables:
    """What the library's table of schemes says of its coders: the schemes that have one, by
    name and by value, and option -> (flag, the schemes that take it, the value that sets it)."""

    def __init__(self, lib):
        self.schemes = [s for s in _lib.read_schemes(lib) if s.depths]
        self.names = {s.compression: s.name for s in self.schemes}
        self.options = {}
        flags = _lib.read_flags(lib)
        self.predictor, self.big_endian = flags["predictor"], flags["big_endian"]
        for flag_name, flag in flags.items():
            # The byte order of 16-bit rows is this module's to lay out for every scheme that
            # takes them; the codec itself reads it only for the predictor.
            takes = (lambda s: 16 in s.depths) if flag == self.big_endian else (lambda s: s.flags & flag)
            takers = tuple(s.compression for s in self.schemes if takes(s))
            option = _INVERSES.get(flag_name, flag_name)
            self.options[option] = (flag, takers, flag_name not in _INVERSES)


def _codec():
    global _library, _tables
    with _bind_lock:
        if _library is None:
            lib = _lib.bind(("VAVEVAR_CODEC_LIBRARY", "VAVEVAR_LIBRARY"),
                            {**_PROTOTYPES, **_lib.TABLE_PROTOTYPES})
            _tables = _Tables(lib)
            _library = lib
        return _library


def _table():
    _codec()
    return _tables


def _refused(code, what):
    """The exception for a codec result: ValueError, MemoryError, or RuntimeError for one that
    the interface does not give for these calls."""
    text = f"{what}: {_codec().vavevar_result_text(code).decode()} (codec result {code})"
    if code == _E_MEMORY:
        return MemoryError(text)
    return (ValueError if code in (_E_ARGUMENT, _E_STATE) else RuntimeError)(text)


def _scheme(scheme):
    """The value of a scheme given by any of its names (ours, Pillow's, tifffile's) or value."""
    table = _table()
    if isinstance(scheme, str):
        found = _lib.find_scheme(table.schemes, scheme)
        if found is not None:
            return found.compression
    if isinstance(scheme, numbers.Integral) and not isinstance(scheme, bool) \
            and scheme in table.names:
        return int(scheme)
    raise ValueError(f"scheme must be one of {', '.join(table.names.values())} (or "
                     f"{', '.join(a for s in table.schemes for a in s.names[1:])}) or their "
                     f"constants, not {scheme!r}")


def _flags(scheme, bits, options):
    """The codec's flags for the options; the big-endian flag goes to the codec only with the
    predictor, the one step of its that reads 16-bit samples as numbers."""
    table = _table()
    flags = 0
    for name, value in options.items():
        if name not in table.options:
            raise TypeError(f"unknown option {name!r} (options: {', '.join(table.options)})")
        flag, schemes, setting = table.options[name]
        if not isinstance(value, (bool, np.bool_)):
            raise ValueError(f"{name} must be True or False, not {value!r}")
        if scheme not in schemes:
            names = ", ".join(table.names[taker] for taker in schemes)
            raise ValueError(f"{name} goes with scheme {names} only, not {table.names[scheme]}")
        if value == setting:
            flags |= flag
    if flags & table.big_endian and bits != 16:
        raise ValueError(f"big_endian goes with 16 bits a pixel only, not {bits}")
    return flags if flags & table.predictor else flags & ~table.big_endian


def _whole(value, name):
    if not isinstance(value, numbers.Integral) or isinstance(value, bool) \
            or not 0 <= value <= _MAX_U32:
        raise ValueError(f"{name} must be a whole number from 0 to {_MAX_U32}, not {value!r}")
    return int(value)


def _pixel_bits(array):
    """The bits a pixel of an array of pixels (a 2-D uint8 array counts as 8 bits a pixel)."""
    kind = (array.dtype.kind, array.dtype.itemsize)
    if array.ndim == 2 and kind in _DTYPE_BITS:
        return _DTYPE_BITS[kind]
    if array.ndim == 3 and array.shape[2] == 3 and kind == ("u", 1):
        return 24
    raise ValueError(f"array must be H x W (bool, uint8 or uint16) or H x W x 3 (uint8), not "
                     f"{array.dtype} of shape {array.shape}")


def _checked_array(array):
    if not isinstance(array, np.ndarray):
        raise TypeError(f"array must be a numpy array, not {type(array).__name__}")
    _pixel_bits(array)
    return array


def _row_bytes(width, bits):
    return (width * bits + 7) // 8


def _is_bytes(array):
    return array.ndim == 2 and array.dtype == np.uint8


def _packed_pixels(pixels):
    """A bool array's rows packed 8 pixels a byte. np.packbits is quick only reading memory
    forward, so rows that a view turns over (a bottom-up bitmap) are packed the right way up and
    handed on turned over again: a negative stride, which the codec takes."""
    if pixels.strides[0] < 0:
        return np.packbits(pixels[::-1], axis=1)[::-1]
    return np.packbits(pixels, axis=1)


def _packed(array, width, bits, big_endian):
    """The array's rows as the codec reads them: a uint8 array whose rows are whole, still the
    caller's memory where it can be."""
    if _is_bytes(array) and bits != 8:
        if array.shape[1] != _row_bytes(width, bits):
            raise ValueError(f"packed rows of width {width} at {bits} bits a pixel are "
                             f"{_row_bytes(width, bits)} bytes, not {array.shape[1]}")
        return array
    if _pixel_bits(array) != bits or array.shape[1] != width:
        raise ValueError(f"an array of {array.dtype} of shape {array.shape} is no rows of "
                         f"{width} pixels at {bits} bits a pixel")
    if bits == 1:
        return _packed_pixels(array)
    if bits == 16:
        order = np.dtype(">u2" if big_endian else "<u2")
        return np.ascontiguousarray(array, order).view(np.uint8)
    return array


def _rows(array, width, bits, big_endian):
    """The array's rows as the codec takes them, each in one piece: rows.ctypes.data is the
    first row, rows.strides[0] (negative for a flipped view) the step to the next."""
    rows = _packed(_checked_array(array), width, bits, big_endian)
    # A new axis, a broadcast or a sliding window leaves rows closer together than a row's
    # bytes, which the codec refuses as a stride; numpy keeps such a one-row array as it is
    # even when asked for a contiguous one, so only a copy spaces them out.
    if rows.shape[0] and (not rows[0].flags.c_contiguous or abs(rows.strides[0]) < rows[0].nbytes):
        rows = rows.copy()
    return rows


def _geometry(array, width, bits_per_pixel):
    """(width, bits a pixel) of encode's rows: the array's own, or the ones given for packed
    rows (1 bit a pixel unless bits_per_pixel says otherwise)."""
    bits = None if bits_per_pixel is None else _whole(bits_per_pixel, "bits_per_pixel")
    if width is not None:
        if bits is None:
            bits = 1 if _is_bytes(array) else _pixel_bits(array)
        return _whole(width, "width"), bits
    own = _pixel_bits(array)
    if bits not in (None, own):
        raise ValueError(f"an array of {array.dtype} of shape {array.shape} is {own} bits a "
                         f"pixel, not {bits}; packed rows need width=")
    return array.shape[1], own


def encode(array, scheme, width=None, bits_per_pixel=None, **options):
    """The array coded with the scheme as one complete stream (one TIFF strip), as bytes.

    width and bits_per_pixel are taken from an array of pixels; packed uint8 rows need width
    (bits_per_pixel defaults to 1 for them). See the module's text for the arrays and options."""
    code = _scheme(scheme)
    columns, bits = _geometry(_checked_array(array), width, bits_per_pixel)
    flags = _flags(code, bits, options)
    rows = _rows(array, columns, bits, options.get("big_endian", False))
    height = rows.shape[0]
    what = f"the codec refused {_table().names[code]} of {columns} x {height} at {bits} bits"
    lib = _codec()
    bound = lib.vavevar_encode_bound(code, flags, columns, height, bits)
    if bound == 0:
        raise _refused(_E_ARGUMENT, what)
    out = np.empty(bound, np.uint8)
    written = lib.vavevar_encode(code, flags, columns, height, bits, rows.ctypes.data,
                                 rows.strides[0], out.ctypes.data, bound)
    if written < 1:
        raise _refused(written, what)
    return out[:written].tobytes()


class Encoder:
    """A stream coded block of rows by block of rows: encode(rows) returns the bytes ready so
    far, finish() the rest; all of them joined are the bytes that encode() gives for the whole
    raster, however the rows are split.

    rows are arrays of the kinds the module's text lists, width pixels at bits_per_pixel bits
    a pixel (default 1): a bool array or packed uint8 rows at 1 bit, uint8 at 8, uint16 (or
    packed) at 16, H x W x 3 uint8 (or packed) at 24, packed rows at 2, 4 and 32. buffer_size
    is the room of each call's output; the encoder calls again while the room fills up.

    Close it (close(), or a with block) to free the codec's memory (LZW: about 2 MB); one
    thread at a time may use it."""

    def __init__(self, scheme, width, bits_per_pixel=1, buffer_size=BUFFER_SIZE, **options):
        self._handle = None
        self.scheme = _scheme(scheme)
        self.width = _whole(width, "width")
        self.bits_per_pixel = _whole(bits_per_pixel, "bits_per_pixel")
        if not isinstance(buffer_size, numbers.Integral) or buffer_size < 1:
            raise ValueError(f"buffer_size must be a whole number of at least 1, "
                             f"not {buffer_size!r}")
        self._big_endian = options.get("big_endian", False)
        flags = _flags(self.scheme, self.bits_per_pixel, options)
        self._lib = _codec()
        handle = ctypes.c_void_p()
        code = self._lib.vavevar_encoder_new(ctypes.byref(handle), self.scheme, flags, self.width,
                                             self.bits_per_pixel)
        if code != _OK:
            raise _refused(code, f"the codec refused an encoder of {_table().names[self.scheme]} "
                                 f"{self.width} wide at {self.bits_per_pixel} bits")
        self._handle = handle
        self._out = np.empty(int(buffer_size), np.uint8)
        self._written = ctypes.c_size_t()
        self._taken = ctypes.c_uint32()

    def _open_handle(self):
        if self._handle is None:
            raise ValueError("the encoder is closed")
        return self._handle

    def _drain(self, call, what):
        """Calls call(room) until it stops reporting a full buffer; the bytes it stored."""
        pieces = []
        while True:
            code = call(self._out.ctypes.data, self._out.size)
            pieces.append(self._out[:self._written.value].tobytes())
            if code == _OK:
                return b"".join(pieces)
            if code != _OUTPUT_FULL:
                raise _refused(code, what)
            if self._written.value == 0 and self._taken.value == 0:
                raise RuntimeError(f"{what}: the codec filled no byte of {self._out.size}")

    def encode(self, rows):
        """Codes the rows, top row first; returns the bytes of the stream they completed."""
        handle = self._open_handle()
        rows = _rows(rows, self.width, self.bits_per_pixel, self._big_endian)
        first, stride, count = rows.ctypes.data, rows.strides[0], rows.shape[0]
        done = 0

        def call(out, room):
            nonlocal done
            self._taken.value = 0
            code = self._lib.vavevar_encoder_rows(
                handle, first + done * stride, stride, count - done, out, room,
                ctypes.byref(self._taken), ctypes.byref(self._written))
            done += self._taken.value
            return code
        if count == 0:
            return b""
        return self._drain(call, "the codec refused the rows")

    def finish(self):
        """Ends the stream; returns its last bytes. The encoder takes no rows after it."""
        handle = self._open_handle()

        def call(out, room):
            self._taken.value = 0
            return self._lib.vavevar_encoder_finish(handle, out, room,
                                                    ctypes.byref(self._written))
        return self._drain(call, "the codec could not finish the stream")

    def close(self):
        """Frees the codec's encoder; calling it again does nothing."""
        if self._handle is not None:
            self._lib.vavevar_encoder_free(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def __del__(self):
        self.close()
