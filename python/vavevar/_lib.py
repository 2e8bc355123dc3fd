# The C interface of libvavevar through ctypes: the records, the entry points' prototypes, the
# library found and bound once per process, and the filter's error reports kept per thread.
import ctypes
import os
import sysconfig
import threading
from typing import NamedTuple

MESSAGES = {
    1: "Unable to open file.",
    2: "Error writing export file header.",
    3: "Error writing export file.",
    4: "Export file would pass the 4 GiB of a classic TIFF file: a BigTIFF file is needed "
       "(option TIFF_BIGTIFF).",
}
ERR_BIGTIFF = 4
REPLY = 252
BLOCK_DONE = 1
BLOCK_STOPPED = 23
SONAME = "libvavevar.so.2"

ERRORPROC = ctypes.CFUNCTYPE(ctypes.c_int16, ctypes.c_uint16, ctypes.c_uint16, ctypes.c_char_p,
                             ctypes.c_char_p)
PROGRESSPROC = ctypes.CFUNCTYPE(ctypes.c_int16, ctypes.c_int16, ctypes.c_int16, ctypes.c_uint32)


class FILTERINFO(ctypes.Structure):
    _fields_ = [("dwReply", ctypes.c_uint32), ("lpfnError", ERRORPROC),
                ("hHostInst", ctypes.c_uint16)]


class STATUSINFO(ctypes.Structure):
    _fields_ = [("lHostReserved0", ctypes.c_int32), ("lDone", ctypes.c_int32),
                ("lTotal", ctypes.c_int32), ("lHostReserved12", ctypes.c_int32),
                ("lStep", ctypes.c_int32), ("lPending", ctypes.c_int32),
                ("dwUserData", ctypes.c_uint32), ("lpfnProgress", PROGRESSPROC)]


class BITMAPINFOHEADER(ctypes.Structure):
    _fields_ = [("biSize", ctypes.c_uint32), ("biWidth", ctypes.c_int32),
                ("biHeight", ctypes.c_int32), ("biPlanes", ctypes.c_uint16),
                ("biBitCount", ctypes.c_uint16), ("biCompression", ctypes.c_uint32),
                ("biSizeImage", ctypes.c_uint32), ("biXPelsPerMeter", ctypes.c_int32),
                ("biYPelsPerMeter", ctypes.c_int32), ("biClrUsed", ctypes.c_uint32),
                ("biClrImportant", ctypes.c_uint32)]


class SCHEME(ctypes.Structure):
    _fields_ = [("compression", ctypes.c_int), ("name", ctypes.c_char_p),
                ("label", ctypes.c_char_p), ("aliases", ctypes.c_char_p),
                ("option_word", ctypes.c_char_p), ("flags", ctypes.c_uint32),
                ("depths", ctypes.c_uint64), ("predictor_depths", ctypes.c_uint64),
                ("page_depths", ctypes.c_uint64), ("predictor_page_depths", ctypes.c_uint64),
                ("default_depths", ctypes.c_uint64), ("bilevel_photometric", ctypes.c_int)]


class Scheme:
    """One record of the library's table of schemes, its texts decoded and its depth sets as
    frozensets of bits a pixel."""

    def __init__(self, record):
        self.compression = record.compression
        self.name = record.name.decode()
        self.label = record.label.decode()
        self.names = (self.name,) + tuple(record.aliases.decode().split())
        self.option_word = record.option_word.decode() if record.option_word else None
        self.flags = record.flags
        self.depths = _bits(record.depths)
        self.predictor_depths = _bits(record.predictor_depths)
        self.page_depths = _bits(record.page_depths)
        self.predictor_page_depths = _bits(record.predictor_page_depths)


def _bits(mask):
    return frozenset(n for n in range(64) if mask >> n & 1)


# The queries of the table of schemes, which both libraries carry.
TABLE_PROTOTYPES = {
    "vavevar_scheme_at": (ctypes.POINTER(SCHEME), [ctypes.c_size_t]),
    "vavevar_flag_name": (ctypes.c_char_p, [ctypes.c_uint32]),
    "vavevar_result_text": (ctypes.c_char_p, [ctypes.c_int]),
    "vavevar_version": (ctypes.c_char_p, []),
}


def read_schemes(lib):
    """The library's table of schemes, in its order."""
    schemes = []
    while record := lib.vavevar_scheme_at(len(schemes)):
        schemes.append(Scheme(record.contents))
    return schemes


def read_flags(lib):
    """Flag name -> value, for each of the 32 bits that the library names."""
    named = ((lib.vavevar_flag_name(1 << bit), 1 << bit) for bit in range(32))
    return {name.decode(): flag for name, flag in named if name}


def find_scheme(schemes, name):
    """The scheme of which name is one of the names, in any case, or None."""
    wanted = name.lower()
    return next((s for s in schemes if wanted in s.names), None)


# The extra tags' types and the result that sets one (vavevar.h).
TYPE_ASCII, TYPE_SHORT, TYPE_LONG = 2, 3, 4
TAG_SET = 0


class TAGRECORD(ctypes.Structure):
    _fields_ = [("tag", ctypes.c_uint16), ("type", ctypes.c_uint16), ("min_count", ctypes.c_uint32),
                ("max_count", ctypes.c_uint32), ("name", ctypes.c_char_p)]


class Tag(NamedTuple):
    tag: int
    type: int
    name: str


class LibraryError(OSError):
    """libvavevar could not be loaded, or is not the filter this package drives."""


_PROTOTYPES = {
    "VLKDLGET_EXT": (ctypes.c_char_p, [ctypes.POINTER(FILTERINFO)]),
    "VLKDLGET_VER": (ctypes.c_char_p, []),
    "VLKDLBEGIN_WRITE": (ctypes.c_uint16, [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint16,
                                           ctypes.POINTER(ctypes.c_uint32)]),
    "VLKDLWRITE_BLOCK": (ctypes.c_int16, [ctypes.c_uint16, ctypes.c_uint16, ctypes.c_int16,
                                          ctypes.c_void_p, ctypes.POINTER(STATUSINFO)]),
    "VLKDLEND_WRITE": (ctypes.c_int16, [ctypes.c_uint16, ctypes.c_uint32]),
    "VLKDLSTRIP_PLAN": (ctypes.c_uint16, [ctypes.c_uint16, ctypes.POINTER(ctypes.c_uint16)]),
    "VLKDLWRITE_STRIP": (ctypes.c_int16, [ctypes.c_uint16, ctypes.c_uint16, ctypes.c_void_p,
                                          ctypes.c_uint64]),
    "VLKDLBEGIN_RUN": (ctypes.c_uint16, [ctypes.c_char_p, ctypes.c_uint16]),
    "VLKDLEND_RUN": (ctypes.c_int16, [ctypes.c_uint16, ctypes.c_uint16]),
    "VLKDLSET_TAG": (ctypes.c_int16, [ctypes.c_uint16, ctypes.c_uint16, ctypes.c_uint16,
                                      ctypes.c_uint32, ctypes.c_void_p]),
    "vavevar_tag_at": (ctypes.POINTER(TAGRECORD), [ctypes.c_size_t]),
    "vavevar_tag_result_text": (ctypes.c_char_p, [ctypes.c_int]),
    "OptBlkCreate": (ctypes.c_uint16, [ctypes.c_char_p]),
    "OptBlkSet": (ctypes.c_uint16, [ctypes.c_uint16, ctypes.c_char_p, ctypes.c_char_p]),
    "OptBlkFree": (ctypes.c_uint16, [ctypes.c_uint16]),
    **TABLE_PROTOTYPES,
}

_bind_lock = threading.Lock()
_library = None
_schemes = None
_tags = None
_reports = threading.local()


@ERRORPROC
def _on_error(_inst, code, _module, _file):
    # The filter reports in the thread of the call that failed, so each thread's jobs see
    # only their own codes.
    if not hasattr(_reports, "codes"):
        _reports.codes = []
    _reports.codes.append(code)
    return 0


def take_error():
    """The first error code the filter reported to this thread since the last call, or None."""
    codes = getattr(_reports, "codes", [])
    _reports.codes = []
    return codes[0] if codes else None


def installed_beside():
    """The library that `cmake --install` put under the prefix that holds this package
    (PREFIX/lib/pythonX.Y/site-packages/vavevar), where one of its library folders has it;
    else None. A prefix of one's own is no folder that the dynamic linker searches."""
    site = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    versioned = os.path.dirname(site)
    if not os.path.basename(versioned).startswith("python"):
        return None
    prefix = os.path.dirname(os.path.dirname(versioned))
    # lib below a prefix of one's own, the multiarch folder below /usr, lib64 elsewhere.
    folders = ["lib", os.path.join("lib", sysconfig.get_config_var("MULTIARCH") or ""), "lib64"]
    found = (os.path.join(prefix, folder, SONAME) for folder in folders)
    return next((path for path in found if os.path.isfile(path)), None)


def bind(variables, prototypes):
    """The library named by the first of the environment variables that is set, else the one
    installed beside the package, else the filter's soname through the dynamic linker, with the
    prototypes set; LibraryError when it cannot be loaded or lacks one of them."""
    path = next((os.environ[name] for name in variables if os.environ.get(name)), None)
    path = path or installed_beside() or SONAME
    try:
        lib = ctypes.CDLL(path)
    except OSError as exc:
        raise LibraryError(f"cannot load the filter library {path!r} (set {' or '.join(variables)} "
                           f"to its path, or install {SONAME} under the prefix of this package "
                           f"or where the dynamic linker finds it): {exc}") from exc
    for name, (restype, argtypes) in prototypes.items():
        try:
            function = getattr(lib, name)
        except AttributeError as exc:
            raise LibraryError(f"{path!r} has no entry point {name}") from exc
        function.restype = restype
        function.argtypes = argtypes
    return lib


def library():
    """The loaded filter, bound to this module's error callback and the toolkit's option lookup.

    The binding is the library's, for every thread, so it is made once, under a lock."""
    global _library
    with _bind_lock:
        if _library is None:
            lib = bind(("VAVEVAR_LIBRARY",), _PROTOTYPES)
            # A nonzero host instance binds the option lookup; the process exports no
            # "VeltOptBlkGet", so the filter reads the toolkit's blocks made below.
            info = FILTERINFO(0, _on_error, 1)
            lib.VLKDLGET_EXT(ctypes.byref(info))
            if info.dwReply != REPLY:
                raise LibraryError("the library did not answer as the VAVEVAR filter")
            _library = lib
        return _library


def schemes():
    """The loaded filter's table of schemes."""
    global _schemes
    lib = library()
    with _bind_lock:
        if _schemes is None:
            _schemes = read_schemes(lib)
        return _schemes


def tag_records():
    """The loaded filter's table of extra tags, by name."""
    global _tags
    lib = library()
    with _bind_lock:
        if _tags is None:
            _tags, index = {}, 0
            while lib.vavevar_tag_at(index):
                record = lib.vavevar_tag_at(index).contents
                _tags[record.name.decode()] = Tag(record.tag, record.type, record.name.decode())
                index += 1
        return _tags


def tag_text(result):
    return library().vavevar_tag_result_text(result).decode()
