# vavevar: numpy arrays written as TIFF pages through the VAVEVAR export filter (libvavevar.so),
# driven through its C interface with ctypes: a page at a time, or many pages as one change.
import ctypes
import errno
import math
import numbers
import os
import threading

from . import _lib, _page, _tags
from ._lib import LibraryError

__all__ = ["write", "TiffWriter", "filter_version", "Error", "Stopped", "LibraryError"]
__version__ = "2.1.1"

# The TIFF Compression value of uncompressed pages.
_NONE = 1
# The rows' result while none is known: the passing of rows raised.
_BLOCK_RAISED = -1
# Each with its article, for "does not fit an 8-bit image".
_DEPTH_NAMES = {1: "a 1-bit", 4: "a 4-bit palette", 8: "an 8-bit", 24: "a 24-bit colour"}
# The keywords that describe a page, as write() and TiffWriter.write() take them.
_PAGE_KEYWORDS = ("compression", "predictor", "rows_per_strip", "dpi", "fill_order", "palette",
                  "progress") + tuple(_tags.KEYWORDS) + tuple(_tags.ALIASES)


class Error(Exception):
    """The filter refused the page or failed to write it.

    code is the filter's error code (1 to 4) when it reported one, else None; path is the file."""

    def __init__(self, what, path, code=None):
        text = _lib.MESSAGES.get(code)
        detail = f": {text} (filter error {code})" if text else ""
        if code == _lib.ERR_BIGTIFF:
            detail += ("; bigtiff=True makes a new file a BigTIFF file, which has no such limit "
                       "(a classic file that is appended to stays classic)")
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
    """The option entries of the compression, by any of its names (ours, Pillow's and
    tifffile's), from the filter's own table of schemes."""
    schemes = _lib.schemes()
    scheme = _lib.find_scheme(schemes, "none" if compression is None else str(compression))
    if scheme is None:
        names = ", ".join(s.name for s in schemes)
        others = ", ".join(alias for s in schemes for alias in s.names[1:])
        raise ValueError(f"compression must be one of {names} (or {others}) or None, "
                         f"not {compression!r}")
    if page.bit_count not in scheme.page_depths:
        raise ValueError(f"compression {scheme.name!r} does not fit "
                         f"{_DEPTH_NAMES[page.bit_count]} image")
    if predictor not in (None, 1, 2):
        raise ValueError(f"predictor must be None, 1 or 2, not {predictor!r}")
    entries = [] if scheme.compression == _NONE else [("COMPRESS", "ON")]
    if scheme.option_word is not None:
        entries.append(("TIFF_COMPRESS", scheme.option_word))
    if predictor != 2:
        return entries
    if not scheme.predictor_page_depths:
        takers = " or ".join(repr(s.name) for s in schemes if s.predictor_page_depths)
        raise ValueError(f"predictor 2 goes with compression {takers} only")
    return entries + [("TIFF_PREDICTOR", "2")]


def _options(page, compression=None, predictor=None, rows_per_strip=None, dpi=None,
             fill_order=None):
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
    if page.grey:
        options.append(("TIFF_GREY", "ON"))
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


def _bigtiff_options(bigtiff):
    """The option entry of the form asked of a new file: True a BigTIFF file, False a classic
    one, "auto" a BigTIFF file when its first page could pass 4 GiB uncompressed; None leaves
    the filter's default, classic. ValueError for anything else."""
    if bigtiff is None:
        return []
    if isinstance(bigtiff, bool):
        return [("TIFF_BIGTIFF", "ON" if bigtiff else "OFF")]
    if isinstance(bigtiff, str) and bigtiff.lower() == "auto":
        return [("TIFF_BIGTIFF", "AUTO")]
    raise ValueError(f"bigtiff must be True, False, 'auto' or None, not {bigtiff!r}")


def _page_options(options):
    """The page keywords given, each by our name of it; TypeError for any other, or for two
    names of one tag."""
    unknown = sorted(set(options) - set(_PAGE_KEYWORDS))
    if unknown:
        raise TypeError(f"unexpected keyword argument {unknown[0]!r} (a page takes "
                        f"{', '.join(_PAGE_KEYWORDS)})")
    return _tags.named_as_ours(options)


def _checked_progress(progress):
    # Found before the job, rather than at its first report, when a page may have been begun.
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be a callable or None, not {progress!r}")
    return progress


def _once(call):
    """call, passed over (as going on: True) when given the value of its last call."""
    last = []

    def once(value):
        if last and last[-1] == value:
            return True
        last[:] = [value]
        return call(value)
    return once


def _quiet(_percent):
    return 1


def _reporter(progress, failures):
    """progress as the job calls it: each percentage once, 1 to go on and 0 to stop (False, or
    an exception, which is kept to be raised once the job has ended); _quiet without one."""
    if _checked_progress(progress) is None:
        return _quiet

    def report(percent):
        try:
            return 0 if progress(percent) is False else 1
        except BaseException as exc:  # raised again by write() once the job is closed
            failures.append(exc)
            return 0
    return _once(report)


def _start(report, failures, name):
    """Reports 0, before anything is touched: stopped there, nothing is made or changed."""
    if not report(0):
        if failures:
            raise failures[0]
        raise Stopped(name, rows=0)


def _pass_rows(lib, job, array, page, report):
    """Passes every row; returns the last VLKDLWRITE_BLOCK result and the rows the filter took.

    The filter reports after each share of the rows, so neither the start nor the last rows
    are reported: 100 is given here once every row is in, before the job ends."""
    blocks = list(_page.blocks(page))
    stride = blocks[0][2]
    # Without a caller to tell, the filter is given no callback to make a hundred times a page.
    status = None if report is _quiet else _lib.STATUSINFO()
    if status is not None:
        status.lTotal = stride * page.height
        status.lStep = status.lTotal // 100
        status.lpfnProgress = _lib.PROGRESSPROC(lambda _zero, percent, _user: report(percent))
    for first, count, _ in blocks:
        rows = page.convert(array[first:first + count])
        result = lib.VLKDLWRITE_BLOCK(job, count, stride, rows.ctypes.data, status)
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


def _run_job(lib, name, header, block, existed, pass_rows, tags):
    """Begins the job, gives it its tags, passes the rows (pass_rows(job) returns the rows'
    result and the rows taken) and ends it, removing a new file whose rows did not all go in;
    returns the rows' result, the rows taken, the new file's identity (None for a file that
    existed) and the end's result. A tag that the page refuses ends the job before its first
    row, which adds no page: _tags.Refused, a ValueError (Error when even that end failed)."""
    _lib.take_error()
    job = lib.VLKDLBEGIN_WRITE(name, header, block, ctypes.byref(ctypes.c_uint32()))
    if job == 0:
        code = _lib.take_error()
        what = ("the filter refused" if code else
                "the filter could not describe the image (or had no memory) for")
        raise Error(what, name, code)
    refused = _tags.give(lib, job, tags)
    if refused is not None:
        if lib.VLKDLEND_WRITE(job, 0) != 1:
            raise Error("the filter could not take back the refused page of", name,
                        _lib.take_error())
        raise _tags.Refused(f"the page does not take {refused}")
    result, taken, identity = _BLOCK_RAISED, 0, None
    try:
        result, taken = pass_rows(job)
    finally:
        ended = lib.VLKDLEND_WRITE(job, 0)
        # A new file takes its name at the job's end, with the page of the rows it was given.
        if not existed and ended == 1:
            identity = _identity(name)
        if result not in (_lib.BLOCK_DONE, 0) and identity is not None:
            _remove_own(name, identity)
    return result, taken, identity, ended


def _write_page(lib, name, page, block, pass_rows, failures, existed, joins_run=False,
                tags=()):
    """Writes the checked page as one job; raises what went wrong: the exception that progress
    raised, Stopped or Error. The page of a job that joins a run goes or stays with the run, so
    its Stopped keeps no rows."""
    result, taken, identity, ended = _run_job(lib, name, _page.header_bytes(page), block,
                                              existed or joins_run, pass_rows, tags)
    if failures:
        raise failures[0]
    if result == _lib.BLOCK_STOPPED:
        kept = identity is None and ended == 1 and not joins_run
        raise Stopped(name, rows=taken if kept else 0)
    if result != _lib.BLOCK_DONE or ended != 1:
        raise Error("the filter could not write", name, _lib.take_error())


def _refuse_taken(name, append):
    """Whether the name is taken (a dangling link too); FileExistsError when it is and append
    is not asked for."""
    existed = os.path.lexists(name)
    if existed and not append:
        raise FileExistsError(errno.EEXIST,
                              "the file exists; pass append=True to add pages to it",
                              os.fsdecode(name))
    return existed


def _page_tags(settings):
    """The tags among the page's settings, taken out of them and checked."""
    return _tags.tags({k: settings.pop(k) for k in _tags.KEYWORDS if k in settings})


def write(path, array, compression=None, predictor=None, rows_per_strip=None, dpi=None,
          fill_order=None, append=False, palette=None, progress=None, bigtiff=None, **tags):
    """Writes array as one TIFF page, or a stack of pages (P x H x W, P x H x W x 3) as pages
    added as one change: a new file, or with append=True more pages of path. bigtiff chooses
    the form of a new file (True, False, "auto"); a file appended to keeps its own. The
    keywords description, datetime, icc_profile (or tifffile's name, iccprofile), orientation,
    subfiletype, page_number, page_name, document_name, make, model, artist, copyright and xmp
    give the page's extra tags.

    See the package's README for the kinds of array, the options and the exceptions."""
    stack = _page.is_stack(array)
    page = (_page.describe_stack if stack else _page.describe)(array, palette)
    options = _options(page, compression, predictor, rows_per_strip, dpi, fill_order)
    made = _page_tags(dict(_page_options(tags)))
    options += _bigtiff_options(bigtiff)
    name = os.fsencode(path)
    existed = _refuse_taken(name, append)
    if stack:
        _write_stack(name, array, append, bigtiff, _checked_progress(progress),
                     dict(compression=compression, predictor=predictor,
                          rows_per_strip=rows_per_strip, dpi=dpi, fill_order=fill_order,
                          palette=palette, **tags))
        return
    lib = _lib.library()
    failures = []
    report = _reporter(progress, failures)
    _start(report, failures, name)
    block = _option_block(lib, options)
    try:
        _write_page(lib, name, page, block, lambda job: _pass_rows(lib, job, array, page, report),
                    failures, existed, tags=made)
    finally:
        lib.OptBlkFree(block)


def _write_stack(name, array, append, bigtiff, progress, options):
    """Every plane a page, through one writer; progress sees the whole stack's percentages."""
    once = None if progress is None else _once(progress)
    count = len(array)

    def share(index):
        return None if once is None else lambda percent: once((index * 100 + percent) // count)
    with TiffWriter(name, append, bigtiff=bigtiff, **options) as writer:
        for index, plane in enumerate(array):
            writer.write(plane, progress=share(index))


class TiffWriter:
    """Pages added to one TIFF file as one change, through one run of the filter.

    with vavevar.TiffWriter(path, append=False, bigtiff=None, **defaults) as writer:
        writer.write(array, **options)     # a page; options override the defaults

    The page options are those of write(); bigtiff, as write() takes it, chooses the form of a
    new file, which its first page gives it. The run begins at the first page: a writer that
    writes none leaves no file and does not touch an existing one. close() (the end of the
    with block) adds every page at once; leaving the block by an exception, or dropping the
    writer unclosed, adds none (a new file is removed, an existing one is left as it was). A
    page that fails or stops once its job has begun spoils the writer: it writes no more pages
    and its close() adds none and raises Error; a tag that the begun page refuses (ValueError)
    adds no page and leaves the writer as it was. The writer is used only by the thread that
    made it (the filter's run belongs to that thread); others get RuntimeError."""

    def __init__(self, path, append=False, bigtiff=None, **defaults):
        self._closed = True  # until made: nothing for __del__ to take back
        self._form = _bigtiff_options(bigtiff)
        self._defaults = _page_options(defaults)
        self._name = os.fsencode(path)
        self._append = append
        _refuse_taken(self._name, append)
        self._lib = _lib.library()
        self._thread = threading.current_thread()
        self._run = 0
        self._spoiled = False
        self._blocks = {}  # option entries -> the option block made for them
        self._closed = False

    def __enter__(self):
        self._check_use()
        return self

    def __exit__(self, exc_type, _exc, _tb):
        if exc_type is None:
            self.close()
        elif not self._closed:
            self._check_use()
            self._finish(commit=False)
        return False

    def __del__(self):
        if not self._closed:
            self._finish(commit=False)

    def write(self, array, **options):
        """Adds the array as a page of the run; the options of write() (but append) override
        the writer's defaults for this page. TypeError, ValueError, FileExistsError and a stop
        at 0 leave the writer as it was: all but a tag that the page refuses come before the
        page is begun, and that one's job is ended before its first row."""
        self._check_use()
        if self._spoiled:
            raise Error("an earlier page failed, so no more pages are written to", self._name)
        settings = {**self._defaults, **_page_options(options)}
        palette, progress = settings.pop("palette", None), settings.pop("progress", None)
        made = _page_tags(settings)
        page = _page.describe(array, palette)
        self._add(page, _options(page, **settings), progress,
                  lambda job, report: _pass_rows(self._lib, job, array, page, report), made)

    def _add(self, page, entries, progress, pass_rows, tags=()):
        """Adds the described page, its rows passed by pass_rows(job, report) (which returns the
        rows' result and the rows taken) and with the checked tags, as write() adds an array."""
        failures = []
        report = _reporter(progress, failures)
        block = self._block(entries + self._form)
        _start(report, failures, self._name)
        if self._run == 0:
            self._begin()
        try:
            _write_page(self._lib, self._name, page, block, lambda job: pass_rows(job, report),
                        failures, existed=True, joins_run=True, tags=tags)
        except _tags.Refused:
            raise
        except BaseException:
            self._spoiled = True
            raise

    def close(self):
        """Adds every page written (nothing when there is none) and ends the writer; again, it
        does nothing. Error when a page failed (and none was added) or the filter could not add
        them (the file is then left as it was)."""
        if self._closed:
            return
        self._check_use()
        spoiled = self._spoiled
        self._finish(commit=not spoiled)
        if spoiled:
            raise Error("a page failed, so no page was added to", self._name)

    def _check_use(self):
        if threading.current_thread() is not self._thread:
            raise RuntimeError("a TiffWriter is used only by the thread that made it: the "
                               "filter's run on the file belongs to that thread")
        if self._closed:
            raise ValueError("the TiffWriter is closed")

    def _block(self, entries):
        # One block for each set of options, made at its first page and freed at the end.
        key = tuple(entries)
        if key not in self._blocks:
            self._blocks[key] = _option_block(self._lib, entries)
        return self._blocks[key]

    def _begin(self):
        # The name is looked at again: it may have been taken since the writer was made.
        _refuse_taken(self._name, self._append)
        _lib.take_error()
        self._run = self._lib.VLKDLBEGIN_RUN(self._name, 0)
        if self._run == 0:
            raise Error("the filter refused", self._name, _lib.take_error())

    def _finish(self, commit):
        self._closed = True
        for block in self._blocks.values():
            self._lib.OptBlkFree(block)
        self._blocks.clear()
        run, self._run = self._run, 0
        if run == 0:
            return
        _lib.take_error()
        if self._lib.VLKDLEND_RUN(run, 1 if commit else 0) != 1:
            what = "the filter could not write" if commit else "the filter could not take back"
            raise Error(what, self._name, _lib.take_error())
