# What an array becomes for the filter: the bit depth, the palette and the converter that turns
# a block of the array's rows (top-down) into the filter's rows (bottom-up, BGR for colour).
import functools
from typing import Callable, NamedTuple

import numpy as np

from ._lib import BITMAPINFOHEADER

MAX_SIDE = 65535
MAX_STRIDE = 32767
BLOCK_BYTES = 64 * 1024


class Page(NamedTuple):
    bit_count: int
    width: int
    height: int
    palette: np.ndarray                    # N x 3 uint8 (red, green, blue); 0 rows for 24-bit
    row_bytes: int
    convert: Callable[[np.ndarray], np.ndarray]  # block of rows -> C-contiguous rows x row_bytes
    grey: bool = False                     # grey levels over the ramp, written as a grey page


def _one_bit(block):
    # Pillow's mode "1" holds True for white, and so does the filter's 1 bit. The rows are
    # turned once packed, an eighth of the bytes, as numpy packs rows in memory order fastest.
    return np.ascontiguousarray(np.packbits(block, axis=1)[::-1])


def _four_bit(block):
    rows = block[::-1]
    if rows.shape[1] % 2:
        rows = np.pad(rows, ((0, 0), (0, 1)))
    return np.ascontiguousarray((rows[:, 0::2] << 4) | rows[:, 1::2])


def _eight_bit(block):
    return np.ascontiguousarray(block[::-1])


def _colour(block):
    rows = block[::-1, :, ::-1]
    return np.ascontiguousarray(rows).reshape(rows.shape[0], -1)


def _checked_palette(palette, array):
    colours = np.asarray(palette)
    if colours.ndim != 2 or colours.shape[1] != 3 or not 1 <= colours.shape[0] <= 256:
        raise ValueError(f"palette must be N x 3 with N from 1 to 256, not {colours.shape}")
    if not np.issubdtype(colours.dtype, np.integer) or colours.min() < 0 or colours.max() > 255:
        raise ValueError("palette entries must be integers from 0 to 255")
    if int(array.max()) >= colours.shape[0]:
        raise ValueError(f"index {int(array.max())} lies beyond the palette's "
                         f"{colours.shape[0]} colours")
    return colours.astype(np.uint8)


def describe(array, palette=None):
    """The page that the array makes; TypeError or ValueError for what cannot be written."""
    if not isinstance(array, np.ndarray):
        raise TypeError(f"array must be a numpy array, not {type(array).__name__}")
    if array.dtype != np.bool_ and array.dtype != np.uint8:
        raise TypeError(f"array must be of dtype bool or uint8, not {array.dtype}")
    colour = array.ndim == 3 and array.shape[2] == 3 and array.dtype == np.uint8
    if array.ndim != 2 and not colour:
        raise ValueError(f"array must be H x W (bool or uint8) or H x W x 3 (uint8), or a stack "
                         f"of pages P x H x W or P x H x W x 3, not of shape {array.shape}")
    height, width = array.shape[:2]
    if not (1 <= width <= MAX_SIDE and 1 <= height <= MAX_SIDE):
        raise ValueError(f"width and height must be 1 to {MAX_SIDE}, not {width} x {height}")
    if palette is not None and (colour or array.dtype == np.bool_):
        raise ValueError("a palette goes with a 2-D uint8 array of indices only")
    if colour:
        return Page(24, width, height, np.zeros((0, 3), np.uint8), width * 3, _colour)
    if array.dtype == np.bool_:
        black_white = np.array([[0, 0, 0], [255, 255, 255]], np.uint8)
        return Page(1, width, height, black_white, (width + 7) // 8, _one_bit)
    if palette is None:
        ramp = np.repeat(np.arange(256, dtype=np.uint8)[:, None], 3, axis=1)
        return Page(8, width, height, ramp, width, _eight_bit, grey=True)
    colours = _checked_palette(palette, array)
    if colours.shape[0] <= 16:
        return Page(4, width, height, colours, (width + 1) // 2, _four_bit)
    return Page(8, width, height, colours, width, _eight_bit)


def is_stack(array):
    """Whether the array holds pages, P x H x W or P x H x W x 3 (colour), rather than one page.
    An array whose third and last axis is 3 is one colour page, never pages 3 pixels wide."""
    return isinstance(array, np.ndarray) and (array.ndim == 4 or
                                              (array.ndim == 3 and array.shape[2] != 3))


def describe_stack(array, palette=None):
    """The page that every plane of the stack makes, the palette's indices checked in all of
    them; TypeError or ValueError for what cannot be written."""
    if array.ndim == 4 and (array.shape[3] != 3 or array.dtype == np.bool_):
        raise ValueError(f"a stack of colour pages must be P x H x W x 3 of uint8, not of shape "
                         f"{array.shape} and dtype {array.dtype}")
    if array.shape[0] == 0:
        raise ValueError("a stack of pages must hold at least one page")
    page = describe(array[0], palette)
    if palette is not None:
        _checked_palette(palette, array)
    return page


def header_bytes(page):
    """The 40-byte header followed by the palette, padded to the count the depth calls for."""
    return _header(page.bit_count, page.width, page.height, page.row_bytes,
                   page.palette.tobytes())


# Made once for the pages of a series that share their size and palette.
@functools.lru_cache(maxsize=64)
def _header(bit_count, width, height, row_bytes, palette):
    entries = {1: 2, 4: 16, 8: 256, 24: 0}[bit_count]
    header = BITMAPINFOHEADER(40, width, height, 1, bit_count, 0, row_bytes * height, 0, 0,
                              entries, 0)
    colours = np.frombuffer(palette, np.uint8).reshape(-1, 3)
    quads = np.zeros((entries, 4), np.uint8)
    quads[:colours.shape[0], :3] = colours[:, ::-1]
    return bytes(header) + quads.tobytes()


def blocks(page):
    """(first row, row count, stride) of each block: about BLOCK_BYTES each, one row per block
    when a row is longer than a 16-bit stride reaches. The stride doubles as the progress
    amount of a row, so it stays positive even where it is not needed to step between rows."""
    if page.row_bytes > MAX_STRIDE:
        per_block, stride = 1, MAX_STRIDE
    else:
        per_block, stride = max(1, min(MAX_SIDE, BLOCK_BYTES // page.row_bytes)), page.row_bytes
    for first in range(0, page.height, per_block):
        yield first, min(per_block, page.height - first), stride
