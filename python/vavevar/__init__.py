# vavevar: numpy arrays written as TIFF pages through the VAVEVAR export filter (libvavevar.so),
# driven through its C interface with ctypes.
import ctypes
import errno
import math
import numbers
import os

from . import _lib, _page
from ._lib import LibraryError

__all__ = ["write", "filter_version", "Error", "Stopped", "LibraryError"]
__version__ = "2.1.1"

# Compression name -> (option entries, the bit depths it fits).
_SCHEMES = {
    "none": ((), (1, 4, 8, 24)),
    "packbits": ((("COMPRESS", "ON"), ("TIFF_COMPRESS", "PACKBITS")), (1,)),
    "mh": ((("COMPRESS", "ON"), ("TIFF_COMPRESS", "MODCCITT")), (1,)),
    "g3": ((("COMPRESS", "ON"), ("TIFF_COMPRESS", "GROUP3")), (1,)),
    "g4": ((("COMPRESS", "ON"), ("TIFF_COMPRESS", "GROUP4")), (1,)),
    "lzw": ((("COMPRESS", "ON"),), (4, 8, 24)),
}
# The rows' result while none is known: the passing of rows raised.
_BLOCK_RAISED = -1
# Each with its article, for "does not fit an 8-bit image".
_DEPTH_NAMES = {1: "a 1-bit", 4: "a 4-bit palette", 8: "an 8-bit", 24: "a 24-bit colour"}


class Error(Exception):
    """The filter refused the page or failed to write it.

    code is the filter's error code (1 to 3) when it reported one, else None; path is the file."""

    def __init__(self, what, path, code=None):
        text = _lib.MESSAGES.get(code)
        detail = f": {text} (filter error {code})" if text else ""
        self.code = code
        self.path = os.fsdecode(path)
        super().__init__(f"{what} {self.path!r}{detail}")


class Stopped(Error):
    """The progress callback asked to stop. A new file is removed; a file appended to keeps a
    page of the rows the filter had taken, the top rows of the image: rows tells how many
    (0: no page was added)."""

    def __init__(self, path, rows):
        super().__init__("stopped writing", path)
        self.rows = rows


def filter_version():
    """The loaded filter's version text, such as "1.00"."""
    return _lib.library().VLKDLGET_VER().decode()


def _whole(value, name, low, high):
    whole = isinstance(value, numbers.Integral) and not isinstance(value, bool)
    if not whole or not low <= value <= high:
        raise ValueError(f"{name} must be a whole number from {low} to {high}, not {value!r}")
    return int(value)


def _dpi_pair(dpi):
    pair = dpi if isinstance(dpi, (tuple, list)) else (dpi, dpi)
    if len(pair) != 2:
        raise ValueError(f"dpi must be a number or an (x, y) pair, not {dpi!r}")
    rounded = []
    for value in pair:
        if (isinstance(value, bool) or not isinstance(value, numbers.Real)
                or not math.isfinite(value)):
            raise ValueError(f"dpi must be a number or an (x, y) pair, not {dpi!r}")
        rounded.append(_whole(round(value), "dpi", 1, 32767))
    return rounded


def _compression_options(page, compression, predictor):
    name = "none" if compression is None else str(compression).lower()
    if name not in _SCHEMES:
        raise ValueError(f"compression must be one of {', '.join(_SCHEMES)} or None, "
                         f"not {compression!r}")
    entries, depths = _SCHEMES[name]
    if page.bit_count not in depths:
        raise ValueError(f"compression {name!r} does not fit {_DEPTH_NAMES[page.bit_count]} "
                         f"image")
    if predictor not in (None, 1, 2):
        raise ValueError(f"predictor must be None, 1 or 2, not {predictor!r}")
    if predictor != 2:
        return list(entries)
    if name != "lzw":
        raise ValueError("predictor 2 goes with compression 'lzw' only")
    return list(entries) + [("TIFF_PREDICTOR", "2")]


def _options(page, compression, predictor, rows_per_strip, dpi, fill_order):
    """The option entries of the page; ValueError for a choice that does not fit it."""
    options = _compression_options(page, compression, predictor)
    if rows_per_strip is not None:
        rows = _whole(rows_per_strip, "rows_per_strip", 1, 32767)
        options.append(("TIFF_ROWSPERSTRIP", str(rows)))
    if dpi is not None:
        x, y = _dpi_pair(dpi)
        options += [("TIFF_XRES", str(x)), ("TIFF_YRES", str(y))]
    if fill_order not in (None, 1, 2):
        raise ValueError(f"fill_order must be None, 1 or 2, not {fill_order!r}")
    if fill_order == 2:
        if page.bit_count != 1:
            raise ValueError("fill_order 2 applies to 1-bit images only")
        options.append(("TIFF_FILLORDER", "2"))
    return options


def _option_block(lib, options):
    block = lib.OptBlkCreate(None)
    for key, value in options:
        grown = lib.OptBlkSet(block, key.encode(), value.encode()) if block else 0
        if grown == 0:
            # A refused entry leaves the block as it was, to be freed here.
            if block:
                lib.OptBlkFree(block)
            raise MemoryError("the filter's toolkit could not make the option block")
        block = grown
    if block == 0:
        raise MemoryError("the filter's toolkit could not make the option block")
    return block


def _reporter(progress, failures):
    """progress as the job calls it: each percentage once, 1 to go on and 0 to stop (False, or
    an exception, which is kept to be raised once the job has ended)."""
    if progress is None:
        return lambda percent: 1
    if not callable(progress):
        # Found here, before the job, rather than at its first report, when a page may have
        # been begun already.
        raise TypeError(f"progress must be a callable or None, not {progress!r}")
    last = []

    def report(percent):
        if last and last[-1] == percent:
            return 1
        last[:] = [percent]
        try:
            return 0 if progress(percent) is False else 1
        except BaseException as exc:  # raised again by write() once the job is closed
            failures.append(exc)
            return 0
    return report


def _pass_rows(lib, job, array, page, report):
    """Passes every row; returns the last VLKDLWRITE_BLOCK result and the rows the filter took.

    The filter reports after each share of the rows, so neither the start nor the last rows
    are reported: 100 is given here once every row is in, before the job ends."""
    blocks = list(_page.blocks(page))
    stride = blocks[0][2]
    status = _lib.STATUSINFO()
    status.lTotal = stride * page.height
    status.lStep = status.lTotal // 100
    status.lpfnProgress = _lib.PROGRESSPROC(lambda _zero, percent, _user: report(percent))
    for first, count, _ in blocks:
        rows = page.convert(array[first:first + count])
        result = lib.VLKDLWRITE_BLOCK(job, count, stride, rows.ctypes.data, ctypes.byref(status))
        if result == _lib.BLOCK_STOPPED:
            # The row whose report stopped the call is counted done but was not taken.
            return result, max(0, status.lDone // stride - 1)
        if result != _lib.BLOCK_DONE:
            return result, 0
    return (_lib.BLOCK_DONE if report(100) else _lib.BLOCK_STOPPED), page.height


def _identity(path):
    info = os.stat(path)
    return info.st_dev, info.st_ino


def _remove_own(path, identity):
    """Removes the file the job created, unless the name now stands for another file."""
    try:
        if _identity(path) == identity:
            os.unlink(path)
    except FileNotFoundError:
        pass


def _run_job(lib, name, header, block, existed, array, page, report):
    """Begins the job, passes the rows and ends it, removing a new file whose rows did not all
    go in; returns the rows' result, the rows taken, the new file's identity (None for a file
    that existed) and the end's result."""
    _lib.take_error()
    job = lib.VLKDLBEGIN_WRITE(name, header, block, ctypes.byref(ctypes.c_uint32()))
    if job == 0:
        code = _lib.take_error()
        what = ("the filter refused" if code else
                "the filter could not describe the image (or had no memory) for")
        raise Error(what, name, code)
    result, taken, identity = _BLOCK_RAISED, 0, None
    try:
        # Still locked by the job, so the name stands for the file the filter made.
        identity = None if existed else _identity(name)
        result, taken = _pass_rows(lib, job, array, page, report)
    finally:
        ended = lib.VLKDLEND_WRITE(job, 0)
        if result not in (_lib.BLOCK_DONE, 0) and identity is not None:
            _remove_own(name, identity)
    return result, taken, identity, ended


def write(path, array, compression=None, predictor=None, rows_per_strip=None, dpi=None,
          fill_order=None, append=False, palette=None, progress=None):
    """Writes array as one TIFF page: a new file, or with append=True one more page of path.

    See the package's README for the kinds of array, the options and the exceptions."""
    page = _page.describe(array, palette)
    options = _options(page, compression, predictor, rows_per_strip, dpi, fill_order)
    name = os.fsencode(path)
    existed = os.path.lexists(name)
    if existed and not append:
        raise FileExistsError(errno.EEXIST,
                              "the file exists; pass append=True to add a page to it",
                              os.fsdecode(name))
    lib = _lib.library()
    header = ctypes.create_string_buffer(_page.header_bytes(page))
    failures = []
    report = _reporter(progress, failures)
    # 0 before anything is touched: stopped there, no file is made or changed.
    if not report(0):
        if failures:
            raise failures[0]
        raise Stopped(name, rows=0)
    block = _option_block(lib, options)
    try:
        result, taken, identity, ended = _run_job(lib, name, header, block, existed, array, page,
                                                  report)
    finally:
        lib.OptBlkFree(block)
    if failures:
        raise failures[0]
    if result == _lib.BLOCK_STOPPED:
        raise Stopped(name, rows=taken if identity is None and ended == 1 else 0)
    if result != _lib.BLOCK_DONE or ended != 1:
        raise Error("the filter could not write", name, _lib.take_error())
