# The extra tags of a page as write() and TiffWriter.write() take them: the keywords (tifffile's
# names where it has them, and tifffile's iccprofile beside icc_profile), each turned into the
# values of a tag of the filter's own table and checked by the filter before anything is touched.
import ctypes
import datetime as _datetime
import numbers

from . import _lib

# keyword -> the tag's name in the filter's table.
KEYWORDS = {
    "subfiletype": "NewSubfileType",
    "document_name": "DocumentName",
    "description": "ImageDescription",
    "make": "Make",
    "model": "Model",
    "orientation": "Orientation",
    "page_name": "PageName",
    "page_number": "PageNumber",
    "datetime": "DateTime",
    "artist": "Artist",
    "xmp": "XMP",
    "copyright": "Copyright",
    "icc_profile": "ICCProfile",
}
# Other names of keywords, as tifffile spells them -> ours.
ALIASES = {"iccprofile": "icc_profile"}

_TYPES = {_lib.TYPE_SHORT: ctypes.c_uint16, _lib.TYPE_LONG: ctypes.c_uint32}


class Refused(ValueError):
    """A tag that the open job's page does not take: the job was ended before its first row,
    adding no page and leaving the file, or a writer's run, as it was."""


class Tag:
    """One tag's values as the filter takes them: number, type, count and the buffer."""

    def __init__(self, number, kind, values):
        self.number, self.kind = number, kind
        if kind in _TYPES:
            self.count = len(values)
            self.buffer = (_TYPES[kind] * self.count)(*values)
        else:
            self.count = len(values)
            self.buffer = ctypes.create_string_buffer(bytes(values), self.count)


def named_as_ours(options):
    """The options with each other name put as ours; TypeError when both name one tag."""
    named = dict(options)
    for theirs, ours in ALIASES.items():
        if theirs in named:
            if ours in named:
                raise TypeError(f"{ours} and {theirs} are two names of one tag: give one")
            named[ours] = named.pop(theirs)
    return named


def _text(keyword, value):
    if keyword == "datetime" and value is True:
        value = _datetime.datetime.now()
    if isinstance(value, _datetime.datetime):
        value = value.strftime("%Y:%m:%d %H:%M:%S")
    if isinstance(value, str):
        try:
            value = value.encode("ascii")
        except UnicodeEncodeError:
            raise ValueError(f"{keyword} must be 7-bit ASCII text, not {value!r}") from None
    if not isinstance(value, bytes):
        raise TypeError(f"{keyword} must be text, not {type(value).__name__}")
    return value + b"\0"


def _numbers(keyword, value):
    values = value if isinstance(value, (tuple, list)) else (value,)
    if not all(isinstance(v, numbers.Integral) and not isinstance(v, bool) and 0 <= v < 2 ** 32
               for v in values):
        raise ValueError(f"{keyword} must be whole numbers, not {value!r}")
    return [int(v) for v in values]


def _tag(keyword, value, record):
    if record.type == _lib.TYPE_ASCII:
        return Tag(record.tag, record.type, _text(keyword, value))
    if record.type in _TYPES:
        return Tag(record.tag, record.type, _numbers(keyword, value))
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{keyword} must be bytes, not {type(value).__name__}")
    return Tag(record.tag, record.type, bytes(value))


def tags(keywords):
    """The tags of the given keywords (None leaves a tag out), each checked by the filter on its
    own; TypeError or ValueError with the filter's reason for what it does not take."""
    records = _lib.tag_records()
    made = []
    for keyword, value in keywords.items():
        if value is None:
            continue
        tag = _tag(keyword, value, records[KEYWORDS[keyword]])
        result = _lib.library().VLKDLSET_TAG(0, tag.number, tag.kind, tag.count, tag.buffer)
        if result != _lib.TAG_SET:
            raise ValueError(f"{keyword} {value!r}: {_lib.tag_text(result)}")
        made.append(tag)
    return made


def give(lib, job, made):
    """Gives the open job its tags: None, or the reason of the first that the page refuses."""
    for tag in made:
        result = lib.VLKDLSET_TAG(job, tag.number, tag.kind, tag.count, tag.buffer)
        if result != _lib.TAG_SET:
            return f"{tag_name(tag)}: {_lib.tag_text(result)}"
    return None


def tag_name(tag):
    return next(k for k, name in KEYWORDS.items() if _lib.tag_records()[name].tag == tag.number)
