"""quelm.open and QuelmFile: every way of reading, writing, seeking, damage, and bz2.open's behaviour."""

import bz2
import io
import os
import threading

import pytest

import quelm
from conftest import INPUTS

TEXT = INPUTS["text"]
# Several chunks at model size 1 (512 KiB each), with lines.
LONG = TEXT * 12


def write_file(path, data, model=1, **kwargs):
    with quelm.open(path, "wb", model=model, **kwargs) as f:
        assert f.write(data) == len(data)
    return path


@pytest.fixture
def text_file(tmp_path):
    return write_file(tmp_path / "text.qlm", TEXT)


def test_round_trip_every_kind_through_files(tmp_path, sample):
    path = write_file(tmp_path / "f.qlm", sample)
    assert path.read_bytes() == quelm.compress(sample, model=1)
    with quelm.open(path) as f:
        assert f.read() == sample
        assert f.read() == b""


@pytest.mark.parametrize("size", [1, 2, 7, 4096, 65536, 1 << 20, -1, None])
def test_every_read_size(tmp_path, size):
    data = LONG if size not in (1, 2) else TEXT
    path = write_file(tmp_path / "f.qlm", data)
    out = []
    with quelm.open(path) as f:
        while piece := f.read(size):
            assert size in (-1, None) or len(piece) <= size
            out.append(piece)
    assert b"".join(out) == data


@pytest.mark.parametrize("size", [1, 7, 4096, 1 << 20])
def test_readinto_and_read1(tmp_path, size):
    path = write_file(tmp_path / "f.qlm", LONG)
    got = bytearray()
    with quelm.open(path) as f:
        buffer = bytearray(size)
        while n := f.readinto(buffer):
            got += buffer[:n]
    assert got == LONG
    got = bytearray()
    with quelm.open(path) as f:
        while piece := f.read1(size):
            got += piece
    assert got == LONG


def test_lines_iteration_and_readlines(tmp_path):
    path = write_file(tmp_path / "f.qlm", LONG)
    lines = LONG.splitlines(keepends=True)
    with quelm.open(path) as f:
        assert list(f) == lines
    with quelm.open(path) as f:
        assert f.readline() == lines[0]
        assert f.readline(5) == lines[1][:5]
        assert f.readlines() == [lines[1][5:]] + lines[2:]


def test_seek_and_tell(tmp_path):
    path = write_file(tmp_path / "f.qlm", LONG)
    with quelm.open(path) as f:
        assert f.seekable() and f.tell() == 0
        assert f.seek(1_000_000) == 1_000_000
        assert f.read(10) == LONG[1_000_000:1_000_010]
        assert f.tell() == 1_000_010
        assert f.seek(-600_000, io.SEEK_CUR) == 400_010  # backward: from the beginning again
        assert f.read(5) == LONG[400_010:400_015]
        assert f.seek(-3, io.SEEK_END) == len(LONG) - 3
        assert f.read() == LONG[-3:]
        assert f.seek(len(LONG) + 100) == len(LONG)
        assert f.read(1) == b""
        assert f.seek(0) == 0
        assert f.read(4) == LONG[:4]


def test_concatenated_members_and_appending(tmp_path):
    path = write_file(tmp_path / "f.qlm", TEXT)
    with quelm.open(path, "ab", model=2) as f:
        f.write(INPUTS["random"])
    with open(path, "ab") as raw:
        raw.write(quelm.compress(b"third"))
    with quelm.open(path) as f:
        assert f.read() == TEXT + INPUTS["random"] + b"third"


def test_exclusive_creation(tmp_path):
    path = tmp_path / "new.qlm"
    with quelm.open(path, "xb") as f:
        f.write(b"once")
    with pytest.raises(FileExistsError):
        quelm.open(path, "xb")
    assert quelm.decompress(path.read_bytes()) == b"once"


def test_file_objects_in_and_out_stay_open(tmp_path):
    target = io.BytesIO()
    with quelm.open(target, "wb", model=1) as f:
        f.writelines([TEXT[:100], memoryview(TEXT[100:])])
        assert f.tell() == len(TEXT)
    assert not target.closed
    assert target.getvalue() == quelm.compress(TEXT, model=1)
    target.seek(0)
    with quelm.open(target) as f:
        assert f.read() == TEXT
    assert not target.closed


def test_text_mode(tmp_path):
    path = tmp_path / "t.qlm"
    with quelm.open(path, "wt", encoding="utf-8") as f:
        f.write("grüße\nzwei\n")
    with quelm.open(path, "rt", encoding="utf-8") as f:
        assert f.readlines() == ["grüße\n", "zwei\n"]


def test_writing_is_compressed_at_close_in_one_member(tmp_path):
    path = tmp_path / "w.qlm"
    with quelm.open(path, "wb", model=1) as f:
        for piece in range(0, len(LONG), 100_000):
            f.write(LONG[piece:piece + 100_000])
    assert path.read_bytes() == quelm.compress(LONG, model=1)


def _damaged(packed):
    flipped = bytearray(packed)
    flipped[len(packed) // 2] ^= 0x08
    return {"cut": packed[:len(packed) * 2 // 3], "cut_check": packed[:-1], "flipped": bytes(flipped),
            "garbage_after": packed + b"x", "empty": b""}


DAMAGED = _damaged(quelm.compress(LONG, model=1))


@pytest.mark.parametrize("read_size", [7, 65536, -1])
@pytest.mark.parametrize("data", DAMAGED.values(), ids=DAMAGED.keys())
def test_damaged_files_raise_damaged_error(tmp_path, data, read_size):
    path = tmp_path / "d.qlm"
    path.write_bytes(data)
    with quelm.open(path) as f:
        with pytest.raises(quelm.DamagedError):
            while f.read(read_size):
                pass


def test_bad_arguments(tmp_path):
    with pytest.raises(ValueError):
        quelm.open(tmp_path / "m.qlm", "wb", model=11)
    with pytest.raises(ValueError):
        quelm.open(tmp_path / "m.qlm", "wb", threads=-2)
    assert not (tmp_path / "m.qlm").exists()
    with pytest.raises(TypeError):
        quelm.open(42.0)


# The same calls on a quelm file and on a bz2 file of the same data: the same
# results, or exceptions of the same type.
CALLS = {
    "read_all": ["f.read()"],
    "read_sizes": ["f.read(0)", "f.read(1)", "f.read(100)", "f.read(-1)", "f.read(5)"],
    "read1": ["f.read1(10)", "f.read1(0)", "len(f.read1()) > 0"],
    "readinto": ["f.readinto(bytearray(10))", "f.readinto(memoryview(bytearray(3)))"],
    "lines": ["f.readline()", "f.readline(3)", "f.readline(0)", "f.readlines(200)", "next(f)"],
    "peek": ["len(f.peek()) > 0", "f.read(2)"],
    "seek_tell": ["f.seek(10)", "f.tell()", "f.seek(5, 1)", "f.tell()", "f.seek(-4, 2)", "f.read()", "f.seek(2)",
                  "f.read(3)", "f.seek(-10)", "f.tell()", "f.seek(0, 7)"],
    "flags": ["f.readable()", "f.writable()", "f.seekable()", "f.closed"],
    "write_on_reader": ["f.write(b'x')"],
    "close_twice": ["f.close()", "f.close()", "f.closed"],
    "after_close": ["f.close()", "f.read()"],
    "after_close_readline": ["f.close()", "f.readline()"],
    "after_close_seek": ["f.close()", "f.seek(0)"],
    "after_close_tell": ["f.close()", "f.tell()"],
    "after_close_flags": ["f.close()", "f.readable()"],
    "after_close_iter": ["f.close()", "next(f)"],
    "read_wrong_type": ["f.read('x')"],
    "readline_wrong_type": ["f.readline(1.5)"],
}
WRITE_CALLS = {
    "write": ["f.write(b'abc')", "f.write(bytearray(b'de'))", "f.tell()", "f.close()"],
    "flags": ["f.readable()", "f.writable()", "f.seekable()"],
    "read_on_writer": ["f.read()"],
    "seek_on_writer": ["f.seek(0)"],
    "after_close": ["f.close()", "f.write(b'x')"],
    "write_str": ["f.write('text')"],
}


def _run(f, calls):
    """The value of each call on `f` in turn, or the type of what it raised."""
    out = []
    for call in calls:
        try:
            out.append(("value", eval(call, {"f": f})))
        except Exception as e:
            out.append(("raises", type(e)))
    return out


@pytest.mark.parametrize("calls", CALLS.values(), ids=CALLS.keys())
def test_reading_behaves_as_bz2(tmp_path, calls):
    data = TEXT[:20_000]
    write_file(tmp_path / "q", data)
    with bz2.open(tmp_path / "b", "wb") as f:
        f.write(data)
    with quelm.open(tmp_path / "q") as q, bz2.open(tmp_path / "b") as b:
        assert _run(q, calls) == _run(b, calls)


@pytest.mark.parametrize("calls", WRITE_CALLS.values(), ids=WRITE_CALLS.keys())
def test_writing_behaves_as_bz2(tmp_path, calls):
    with quelm.open(tmp_path / "q", "wb") as q, bz2.open(tmp_path / "b", "wb") as b:
        assert _run(q, calls) == _run(b, calls)


@pytest.mark.parametrize("mode", ["rw", "r+", "wr", "br", "rbt", "z", "rt+", "wbt"])
def test_bad_modes_raise_as_bz2(tmp_path, mode):
    write_file(tmp_path / "q", b"x")
    with pytest.raises(ValueError):
        bz2.open(tmp_path / "q", mode)
    with pytest.raises(ValueError):
        quelm.open(tmp_path / "q", mode)


def test_binary_mode_refuses_text_arguments_as_bz2(tmp_path):
    for kwargs in ({"encoding": "utf-8"}, {"errors": "strict"}, {"newline": "\n"}):
        with pytest.raises(ValueError):
            bz2.open(tmp_path / "b", "wb", **kwargs)
        with pytest.raises(ValueError):
            quelm.open(tmp_path / "q", "wb", **kwargs)


def test_names_of_every_kind_open(tmp_path):
    path = write_file(tmp_path / "f.qlm", b"named")
    for name in (path, str(path), os.fsencode(path)):
        with quelm.open(name) as f:
            assert f.read() == b"named"
    with open(path, "rb") as raw, quelm.open(raw) as f:
        assert f.fileno() == raw.fileno()
        assert f.read() == b"named"


def test_threads_reading_and_writing_files_at_once(tmp_path):
    datas = [TEXT[i * 5000:] + bytes([i]) * 20_000 for i in range(6)]
    failures = []

    def work(i):
        try:
            path = write_file(tmp_path / ("%d.qlm" % i), datas[i], threads=1)
            with quelm.open(path, threads=1) as f:
                got = b"".join(iter(lambda: f.read(3000), b""))
            assert got == datas[i]
        except Exception as e:  # reported below, on the main thread
            failures.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(datas))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
