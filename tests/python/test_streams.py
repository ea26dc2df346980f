"""quelm.Compressor and quelm.Decompressor: pieces against the one-call functions, the end, damage."""

import threading

import pytest

import quelm
from conftest import INPUTS

PIECE_SIZES = [1, 7, 4096, 1 << 20]


def pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def restore_in_pieces(packed, size, max_length=-1):
    """Every piece through decompress(), with calls on b"" while output waits, then finish()."""
    d = quelm.Decompressor()
    out = []
    for piece in pieces(packed, size):
        out.append(d.decompress(piece, max_length))
        while not d.needs_input:
            out.append(d.decompress(b"", max_length))
        assert not d.eof
    while not d.eof:
        out.append(d.finish(max_length))
    assert max_length < 0 or all(len(o) <= max_length for o in out)
    return b"".join(out)


@pytest.mark.parametrize("size", PIECE_SIZES)
def test_compressor_in_pieces_equals_compress(sample, size):
    c = quelm.Compressor(model=1)
    out = [c.compress(p) for p in pieces(sample, size)]
    out.append(c.flush())
    assert c.eof
    assert b"".join(out) == quelm.compress(sample, model=1)


def test_compressor_flush_in_limited_pieces():
    data = INPUTS["random"]
    c = quelm.Compressor(model=2)
    c.compress(data)
    out = []
    while not c.eof:
        piece = c.flush(1000)
        assert len(piece) <= 1000
        out.append(piece)
    assert b"".join(out) == quelm.compress(data, model=2)


@pytest.mark.parametrize("size", PIECE_SIZES)
def test_decompressor_in_pieces_equals_decompress(sample, size):
    packed = quelm.compress(sample, model=1)
    assert restore_in_pieces(packed, size) == sample


@pytest.mark.parametrize("piece", [5000, 1 << 30], ids=["pieces", "one_piece"])
@pytest.mark.parametrize("max_length", [0, 1, 100, 65536])
def test_decompressor_keeps_to_max_length(max_length, piece):
    data = INPUTS["text"] + INPUTS["runs"]
    packed = quelm.compress(data, model=1)
    if max_length == 0:
        d = quelm.Decompressor()
        assert d.decompress(packed, 0) == b""
        assert not d.needs_input
        assert d.decompress(b"") + d.finish() == data
        return
    assert restore_in_pieces(packed, piece, max_length) == data


def test_members_run_on_and_the_end_comes_from_finish():
    parts = [INPUTS["text"], INPUTS["one_byte"], INPUTS["empty"], INPUTS["binary"]]
    packed = b"".join(quelm.compress(p, model=1) for p in parts)
    d = quelm.Decompressor()
    out = d.decompress(packed)
    assert not d.eof and d.needs_input and d.unused_data == b""
    out += d.finish()
    assert d.eof and d.members == len(parts)
    assert out == b"".join(parts)
    assert d.finish() == b""


def test_after_the_end_no_data_is_taken():
    d = quelm.Decompressor()
    d.decompress(quelm.compress(b"abc"))
    d.finish()
    with pytest.raises(EOFError):
        d.decompress(b"more")
    c = quelm.Compressor()
    c.compress(b"abc")
    c.flush()
    with pytest.raises(ValueError):
        c.compress(b"more")


def _damaged_streams():
    packed = quelm.compress(INPUTS["text"], model=1)
    flipped = bytearray(packed)
    flipped[len(packed) // 2] ^= 0x10
    return {"cut_in_header": packed[:5], "cut_in_data": packed[:len(packed) // 2], "cut_in_check": packed[:-2],
            "flipped": bytes(flipped), "garbage_after": packed + b"!!", "nothing": b""}


DAMAGED = _damaged_streams()


@pytest.mark.parametrize("size", [1, 4096, 1 << 20])
@pytest.mark.parametrize("data", DAMAGED.values(), ids=DAMAGED.keys())
def test_damaged_stream_raises_damaged_error_and_then_again(data, size):
    d = quelm.Decompressor()
    with pytest.raises(quelm.DamagedError):
        for piece in pieces(data, size):
            d.decompress(piece)
        d.finish()
    assert not d.eof
    with pytest.raises(quelm.Error):
        d.finish()


@pytest.mark.parametrize("kwargs", [{"model": 0}, {"model": 11}, {"threads": -1}])
def test_bad_arguments_raise_value_error(kwargs):
    with pytest.raises(ValueError):
        quelm.Compressor(**kwargs)
    if "threads" in kwargs:
        with pytest.raises(ValueError):
            quelm.Decompressor(**kwargs)


def test_threads_each_with_their_own_objects():
    data = [INPUTS["text"][i * 997:] + bytes([i]) * 3000 for i in range(6)]
    packed = [quelm.compress(d, model=1) for d in data]
    failures = []

    def work(i):
        try:
            c = quelm.Compressor(model=1, threads=1)
            got = b"".join(c.compress(p) for p in pieces(data[i], 5000)) + c.flush()
            assert got == packed[i]
            assert restore_in_pieces(got, 3000) == data[i]
        except Exception as e:  # reported below, on the main thread
            failures.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(data))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures



def test_a_temporary_file_that_cannot_be_made_raises_io_error(tmp_path, monkeypatch):
    # More than half a chunk (256 KiB at model size 1) goes to a temporary file.
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    c = quelm.Compressor(model=1)
    with pytest.raises(quelm.IoError) as caught:
        c.compress(INPUTS["random"] * 8)
        c.flush()
    assert caught.value.kind == "io" and isinstance(caught.value, OSError)
