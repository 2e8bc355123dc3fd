# vavevar.dask: a dask array written as one TIFF page, its strips coded by the codec library on
# the workers of a dask.distributed cluster and put into the page in order by the caller.
"""A dask array written as one TIFF page, its strips coded on the workers.

    import dask.array as da, vavevar.dask
    vavevar.dask.write("big.tif", array, compression="lzw")      # array: a dask array

The array is H x W (bool: 1-bit, True white; uint8: grey) or H x W x 3 (uint8: RGB), as for
vavevar.write. The caller's process begins the page and learns its strip plan; the workers code
bands of whole strips (about one chunk of rows each) with vavevar.codec, a few bands at a time;
the caller puts their strips into the page in order, so its memory holds a few bands' coded
bytes whatever the height, and the file is byte for byte the one that vavevar.write makes of
the computed array. See the package's README for the arguments.
"""
import collections
import contextlib
import ctypes

import numpy as np

from . import _NONE, TiffWriter, _lib, _options, _page, codec
from ._cluster import connect, dask

__all__ = ["write"]

# The filter's Group 3 framing beside the codec's defaults, for every strip and for the last:
# EOLs that end on a byte, and the RTC that closes the image. Other schemes' strips are the
# codec's streams as they are.
_FILTER_FRAMING = {"g3": ({"byte_align": True}, {"byte_align": True, "rtc": True})}
# The forms of a new file, as TiffWriter's bigtiff= takes them.
_FORMS = {"AUTO": "auto", "OFF": False, "ON": True}
# Bands coded at once, for each thread of the cluster: one being coded, one waiting.
_BANDS_A_THREAD = 2


def _strip_coding(compression, predictor, bit_count):
    """(scheme, options, last strip's options) of the checked compression for a page of that
    depth, from the library's table of schemes; scheme None: rows as they are."""
    scheme = _lib.find_scheme(_lib.schemes(), "none" if compression is None else str(compression))
    if scheme.compression == _NONE:
        return None, {}, {}
    every, last = _FILTER_FRAMING.get(scheme.name, ({}, {}))
    if predictor == 2 and bit_count in scheme.predictor_page_depths:
        every, last = {**every, "predictor": True}, {**last, "predictor": True}
    return scheme.compression, every, last


def _file_form(bigtiff):
    """TiffWriter's keywords for the file's form ("AUTO", "OFF" or "ON", in any case)."""
    form = bigtiff.upper() if isinstance(bigtiff, str) else bigtiff
    if form not in _FORMS:
        raise ValueError(f"bigtiff must be one of {', '.join(map(repr, _FORMS))}, "
                         f"not {bigtiff!r}")
    return {"bigtiff": _FORMS[form]}


def _code_strip(rows, scheme, options):
    if scheme is not None:
        return codec.encode(rows, scheme, **options)
    return (np.packbits(rows, axis=1) if rows.dtype == np.bool_ else np.ascontiguousarray(rows)) \
        .tobytes()


def _code_band(rows, rows_per_strip, coding, last):
    """The strips of a band of the page's rows from the top, coded as the filter codes them
    (last: the band that ends the page), one after another in one array, and their sizes. An
    array goes to the caller without a copy of its bytes."""
    scheme, options, last_options = coding
    starts = range(0, len(rows), rows_per_strip)
    strips = [_code_strip(rows[top:top + rows_per_strip], scheme,
                          last_options if last and top == starts[-1] else options)
              for top in starts]
    return np.frombuffer(b"".join(strips), np.uint8), [len(strip) for strip in strips]


def _in_order(client, tasks, window):
    """The tasks' results in order, at most window of them computing at once; the rest are
    cancelled when the caller stops early."""
    pending = collections.deque()
    try:
        for task in tasks:
            pending.append(client.compute(task))
            if len(pending) >= window:
                yield pending.popleft().result()
        while pending:
            yield pending.popleft().result()
    finally:
        client.cancel(list(pending))


def _band_tasks(array, rows_per_strip, coding):
    """A task for each band of whole strips, about the array's chunk of rows in height."""
    strips = max(1, round(array.chunks[0][0] / rows_per_strip))
    bands = array.rechunk((strips * rows_per_strip,) + array.shape[1:]).to_delayed().ravel()
    code = dask.delayed(_code_band)
    return [code(band, rows_per_strip, coding, index == len(bands) - 1)
            for index, band in enumerate(bands)]


def _pass_strips(client, job, array, height, coding, report):
    """Puts the array's strips, coded on the workers, into the job in order; returns the last
    VLKDLWRITE_STRIP result (or a stop's) and the rows that went in."""
    lib = _lib.library()
    rows_per_strip = ctypes.c_uint16()
    lib.VLKDLSTRIP_PLAN(job, ctypes.byref(rows_per_strip))
    window = _BANDS_A_THREAD * max(1, sum(client.nthreads().values()))
    done = 0
    tasks = _band_tasks(array, rows_per_strip.value, coding)
    with contextlib.closing(_in_order(client, tasks, window)) as bands:
        for coded, sizes in bands:
            at = coded.ctypes.data
            for size in sizes:
                rows = min(rows_per_strip.value, height - done)
                if lib.VLKDLWRITE_STRIP(job, rows, at, size) != _lib.BLOCK_DONE:
                    return 0, done
                done, at = done + rows, at + size
            # The band goes before the next one comes.
            del coded
            if not report(done * 100 // height):
                return _lib.BLOCK_STOPPED, done
    return (_lib.BLOCK_DONE if report(100) else _lib.BLOCK_STOPPED), done


def write(path, array, compression=None, predictor=None, rows_per_strip=None, dpi=None,
          fill_order=None, bigtiff="AUTO", append=False, client=None, progress=None):
    """Writes the dask array as one TIFF page: a new file, or with append=True a page added to
    path. The options are vavevar.write's; bigtiff ("AUTO", "OFF", "ON") the file's form; client
    a distributed.Client, a scheduler's address or scheduler file, or None for the current
    client (else a local cluster made for the call). A page that fails or stops is not added:
    a new file is removed, an existing one left as it was."""
    if not isinstance(array, dask.array.Array):
        raise TypeError(f"array must be a dask array, not {type(array).__name__} (vavevar.write "
                        f"takes numpy arrays)")
    # A view of the array's shape and dtype that holds no pixels: the page it makes.
    shape = np.broadcast_to(np.zeros((), array.dtype), array.shape)
    if _page.is_stack(shape):
        raise ValueError(f"array must be H x W (bool or uint8) or H x W x 3 (uint8), one page, "
                         f"not of shape {array.shape}")
    page = _page.describe(shape)
    entries = _options(page, compression, predictor, rows_per_strip, dpi, fill_order)
    coding = _strip_coding(compression, predictor, page.bit_count)
    with TiffWriter(path, append, **_file_form(bigtiff)) as writer, connect(client) as connected:
        writer._add(page, entries, progress, lambda job, report: _pass_strips(
            connected, job, array, page.height, coding, report))
