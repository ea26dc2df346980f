"""Quelm's lossless compression for Python, in the shape of the standard bz2 module.

    import quelm
    packed = quelm.compress(data, model=5)
    assert quelm.decompress(packed) == data
    with quelm.open("notes.qlm") as f:
        for line in f: ...

compress() and decompress() work on whole bytes-like objects; open()
returns a file object (QuelmFile) that restores or compresses a file piece
by piece; Compressor and Decompressor take data in pieces. The library runs
with the GIL released, so other Python threads go on meanwhile.

Failures of the library raise quelm.Error, whose subclass and ``kind``
attribute say what went wrong: DamagedError ("damaged": the data was not
written by a Quelm compressor, or was changed or cut since), IoError ("io",
also an OSError), TooLargeError ("too_large": the format holds at most
4294967295 bytes per member), OutOfMemoryError ("memory", also a
MemoryError), RefusedError ("refused") and ExistsError ("exists", also a
FileExistsError). Bad arguments (a model outside 1 to 10) raise ValueError.
Data of a member without a check value (as some writers of the format make)
restores with a warning, quelm.UnverifiedWarning: it could not be verified.
"""

from . import _quelm
from ._file import QuelmFile, open
from ._quelm import Compressor, Decompressor, UnverifiedWarning

__all__ = [
    "compress", "decompress", "open", "QuelmFile", "Compressor", "Decompressor",
    "Error", "DamagedError", "IoError", "TooLargeError", "OutOfMemoryError", "RefusedError", "ExistsError",
    "UnverifiedWarning", "MIN_MODEL", "MAX_MODEL",
]

__version__ = _quelm.__version__
MIN_MODEL = _quelm.MIN_MODEL
MAX_MODEL = _quelm.MAX_MODEL


class Error(Exception):
    """A failure of the Quelm library; ``kind`` names it, ``file`` is the file concerned or None."""

    kind = None
    file = None


class DamagedError(Error):
    """The compressed data is damaged, cut short, or not Quelm's."""

    kind = "damaged"


class IoError(Error, OSError):
    """A file could not be opened, read or written."""

    kind = "io"


class TooLargeError(Error):
    """The input is too long for one compressed member (4 GiB or more)."""

    kind = "too_large"


class OutOfMemoryError(Error, MemoryError):
    """The library's working memory could not be allocated (a smaller model needs less)."""

    kind = "memory"


class RefusedError(Error):
    """The library refused the request as it stands."""

    kind = "refused"


class ExistsError(Error, FileExistsError):
    """The output exists and was not to be replaced."""

    kind = "exists"


_ERRORS = {cls.kind: cls for cls in (DamagedError, IoError, TooLargeError, OutOfMemoryError, RefusedError,
                                      ExistsError)}
_quelm._set_error_classes([_ERRORS[kind] for kind in _quelm.KINDS])


def compress(data, model=5, threads=0):
    """Compresses a bytes-like object and returns one compressed member as bytes.

    ``model`` (1 to 10) sets the chunk size, 2**(model + 18) bytes: larger
    compresses better and needs more memory. ``threads`` is the number of
    threads to use in all, 0 for one per processor the process may run on.
    The result does not depend on ``threads``.
    """
    return _quelm.compress(data, model, threads)


def decompress(data, threads=0):
    """Restores compressed data of any number of concatenated members and returns the bytes.

    Raises DamagedError when the data is damaged or cut short, and for
    ``b""``, which holds no member (the compressed form of ``b""`` is a
    member of 11 bytes). Warns with UnverifiedWarning when a member carries
    no check value: its data restored but could not be verified.
    """
    return _quelm.decompress(data, threads)
