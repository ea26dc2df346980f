"""QuelmFile: a compressed file read or written as a binary file object, as bz2.BZ2File is."""

import builtins
import io
import os

from . import _quelm

# Compressed bytes read from the underlying file at a time, and the
# restored bytes that the buffered reader keeps.
_READ_SIZE = 128 * 1024
_BUFFER_SIZE = 128 * 1024
# Compressed bytes handed to the underlying file at a time when closing.
_WRITE_SIZE = 1024 * 1024

_READ_MODES = ("", "r", "rb")
_WRITE_MODES = ("w", "wb", "x", "xb", "a", "ab")


def _as_size(size):
    """An int from a size argument, as the io classes take it (TypeError otherwise)."""
    if isinstance(size, int):
        return size
    if not hasattr(size, "__index__"):
        raise TypeError("Integer argument expected")
    return size.__index__()


class _Reader(io.RawIOBase):
    """Restored bytes from a compressed file object, never more of it in memory than the reads ask for.

    Seeking forward restores and drops the bytes in between; seeking back
    starts again from the beginning of the file.
    """

    def __init__(self, fp, threads):
        self._fp = fp
        self._threads = threads
        self._pos = 0
        self._size = -1  # the restored length, once the end has been reached
        self._start()

    def _start(self):
        self._decompressor = _quelm.Decompressor(self._threads)
        self._input_ended = False
        self._ended = False

    def readable(self):
        return True

    def seekable(self):
        return self._fp.seekable()

    def close(self):
        self._decompressor = None
        super().close()

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as byte_view:
            data = self.read(len(byte_view))
            byte_view[:len(data)] = data
        return len(data)

    def read(self, size=-1):
        if size < 0:
            return self.readall()
        if size == 0 or self._ended:
            return b""
        decompressor = self._decompressor
        while True:
            if self._input_ended:
                data = decompressor.finish(size)
            elif decompressor.needs_input:
                compressed = self._fp.read(_READ_SIZE)
                if compressed:
                    data = decompressor.decompress(compressed, size)
                else:
                    self._input_ended = True
                    data = decompressor.finish(size)
            else:
                data = decompressor.decompress(b"", size)
            if data:
                self._pos += len(data)
                return data
            if decompressor.eof:
                self._ended = True
                self._size = self._pos
                return b""

    def readall(self):
        pieces = []
        while data := self.read(_BUFFER_SIZE):
            pieces.append(data)
        return b"".join(pieces)

    def _rewind(self):
        self._fp.seek(0)
        self._pos = 0
        self._start()

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._pos + offset
        elif whence == io.SEEK_END:
            if self._size < 0:
                while self.read(_BUFFER_SIZE):
                    pass
            target = self._size + offset
        else:
            raise ValueError("Invalid value for whence: {}".format(whence))
        target = max(target, 0)
        if target < self._pos:
            self._rewind()
        while self._pos < target:
            if not self.read(min(_BUFFER_SIZE, target - self._pos)):
                break
        return self._pos

    def tell(self):
        return self._pos


class QuelmFile(io.BufferedIOBase):
    """A compressed file as a binary file object, as bz2.BZ2File is.

    ``filename`` is a path (str, bytes or os.PathLike), or a binary file
    object to read from or write to (left open when this file is closed).
    ``mode`` is "r"/"rb" to read, "w"/"wb" to write (replacing the file),
    "x"/"xb" to create it (FileExistsError when it exists) or "a"/"ab" to
    append a member to what is there.

    Reading restores the file piece by piece, in memory bounded by the
    model size and the reads' sizes, and reads any number of members one
    after another; damaged or cut data raises quelm.DamagedError from the
    read that reaches it (bytes handed out before it are unverified until
    the read that reaches the end). seek() restores forward from where it
    is, or from the start for a position behind it, and so can be slow;
    SEEK_END restores the whole file first.

    Writing compresses with ``model`` (1 to 10) on ``threads`` threads (0:
    one per processor). The compressed member states its length before its
    data, so the data written is kept (in memory up to half a chunk, then
    in a temporary file of $TMPDIR) until close(), which writes the member;
    4 GiB or more is written as several members of less than 4 GiB each.
    """

    def __init__(self, filename, mode="r", *, model=5, threads=0):
        self._fp = None
        self._own_fp = False
        self._mode = None
        _quelm._check_arguments(model, threads)
        if mode in _READ_MODES:
            mode, reading = "rb", True
        elif mode in _WRITE_MODES:
            mode, reading = mode[0] + "b", False
        else:
            raise ValueError("Invalid mode: {!r}".format(mode))

        if isinstance(filename, (str, bytes, os.PathLike)):
            self._fp = builtins.open(filename, mode)
            self._own_fp = True
        elif hasattr(filename, "read" if reading else "write"):
            self._fp = filename
        else:
            raise TypeError("filename must be a str, bytes, file or PathLike object")

        if reading:
            self._buffer = io.BufferedReader(_Reader(self._fp, threads), buffer_size=_BUFFER_SIZE)
            self._mode = "r"
        else:
            self._compressor = _quelm.Compressor(model, threads, any_length=True)
            self._pos = 0
            self._mode = "w"

    # Open, closed, and what the file may do.

    @property
    def closed(self):
        """True once the file was closed."""
        return self._mode is None

    def close(self):
        """Writes the rest of the compressed data (writing mode) and closes the file; again does nothing."""
        if self._mode is None:
            return
        try:
            if self._mode == "r":
                self._buffer.close()
            else:
                while not self._compressor.eof:
                    self._fp.write(self._compressor.flush(_WRITE_SIZE))
        finally:
            try:
                if self._own_fp:
                    self._fp.close()
            finally:
                self._fp = None
                self._own_fp = False
                self._buffer = None
                self._compressor = None
                self._mode = None

    def _check_open(self):
        if self._mode is None:
            raise ValueError("I/O operation on closed file")

    def _check_reading(self):
        self._check_open()
        if self._mode != "r":
            raise io.UnsupportedOperation("File not open for reading")

    def _check_writing(self):
        self._check_open()
        if self._mode != "w":
            raise io.UnsupportedOperation("File not open for writing")

    def fileno(self):
        """The descriptor of the underlying file."""
        self._check_open()
        return self._fp.fileno()

    def readable(self):
        """True in reading mode."""
        self._check_open()
        return self._mode == "r"

    def writable(self):
        """True in writing mode."""
        self._check_open()
        return self._mode == "w"

    def seekable(self):
        """True in reading mode when the underlying file can seek."""
        self._check_open()
        return self._mode == "r" and self._buffer.seekable()

    # Reading.

    def read(self, size=-1):
        """Restored bytes: at most ``size``, or up to the end for a negative size; b"" at the end."""
        self._check_reading()
        return self._buffer.read(size)

    def read1(self, size=-1):
        """Restored bytes with at most one restoring step behind them; b"" only at the end."""
        self._check_reading()
        if size < 0:
            size = _BUFFER_SIZE
        return self._buffer.read1(size)

    def readinto(self, b):
        """Restores into a writable bytes-like object; returns the bytes put there."""
        self._check_reading()
        return self._buffer.readinto(b)

    def readinto1(self, b):
        """As readinto, with at most one restoring step behind it."""
        self._check_reading()
        return self._buffer.readinto1(b)

    def peek(self, n=0):
        """Restored bytes from the current position without moving it (at least one unless at the end)."""
        self._check_reading()
        return self._buffer.peek(n)

    def readline(self, size=-1):
        """One line, with its b"\\n" (at most ``size`` bytes)."""
        self._check_reading()
        size = _as_size(size)
        return self._buffer.readline(size)

    def readlines(self, size=-1):
        """The lines up to the end (or until ``size`` bytes are passed)."""
        self._check_reading()
        size = _as_size(size)
        return self._buffer.readlines(size)

    def __iter__(self):
        self._check_reading()
        return self

    def __next__(self):
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    # Writing.

    def write(self, data):
        """Compresses a bytes-like object; returns the bytes taken (all of them)."""
        self._check_writing()
        with memoryview(data) as view:
            length = view.nbytes
        self._fp.write(self._compressor.compress(data))
        self._pos += length
        return length

    def writelines(self, seq):
        """Writes each bytes-like object of ``seq``."""
        for data in seq:
            self.write(data)

    # Position.

    def seek(self, offset, whence=io.SEEK_SET):
        """Moves to a position of the restored data (reading mode only); returns it."""
        self._check_reading()
        if not self._buffer.seekable():
            raise io.UnsupportedOperation("The underlying file object does not support seeking")
        return self._buffer.seek(offset, whence)

    def tell(self):
        """The position in the restored data (reading), or the bytes written so far (writing)."""
        self._check_open()
        if self._mode == "r":
            return self._buffer.tell()
        return self._pos


def open(filename, mode="rb", model=5, threads=0, encoding=None, errors=None, newline=None):
    """Opens a compressed file in binary or text mode; returns a QuelmFile, or an io.TextIOWrapper over one.

    ``mode`` is one of "r", "rb", "w", "wb", "x", "xb", "a", "ab" for binary
    and "rt", "wt", "xt", "at" for text (``encoding``, ``errors`` and
    ``newline`` then apply, as in io.TextIOWrapper). ``filename`` is a
    path or a binary file object; ``model`` and ``threads`` as in
    QuelmFile.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError("Invalid mode: %r" % (mode,))
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")
    binary = QuelmFile(filename, mode.replace("t", ""), model=model, threads=threads)
    if "t" in mode:
        encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary, encoding, errors, newline)
    return binary
