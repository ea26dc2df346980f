"""quelm.compress and quelm.decompress: round trips, members, damage, arguments, threads."""

import array
import threading
import warnings

import pytest

import quelm
from conftest import INPUTS


@pytest.mark.parametrize("model", [1, 2, 5])
def test_round_trip_every_kind(sample, model):
    packed = quelm.compress(sample, model=model)
    assert isinstance(packed, bytes)
    assert quelm.decompress(packed) == sample


def test_thread_count_changes_no_compressed_byte():
    text = INPUTS["text"] * 20  # more than one chunk at model size 1
    one = quelm.compress(text, model=1, threads=1)
    assert quelm.compress(text, model=1, threads=3) == one
    assert quelm.compress(text, model=1) == one
    assert quelm.decompress(one, threads=1) == quelm.decompress(one, threads=3) == text


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, lambda b: array.array("B", b)],
                         ids=["bytes", "bytearray", "memoryview", "array"])
def test_any_buffer_is_taken(wrap):
    data = INPUTS["text"][:5000]
    packed = quelm.compress(wrap(data))
    assert quelm.decompress(wrap(packed)) == data


def test_concatenated_members_restore_one_after_another():
    parts = [INPUTS["text"], b"", INPUTS["one_byte"], INPUTS["random"][:1000]]
    packed = b"".join(quelm.compress(p, model=1) for p in parts)
    assert quelm.decompress(packed) == b"".join(parts)


def _damaged(packed):
    """Cut short at several places, one byte flipped in the header, the coded data and the check value, garbage after."""
    cases = {"cut_%d" % n: packed[:n] for n in (1, 5, len(packed) // 2, len(packed) - 1)}
    for name, at in (("header", 2), ("coded", len(packed) // 2), ("check", len(packed) - 3)):
        flipped = bytearray(packed)
        flipped[at] ^= 0x40
        cases["flip_" + name] = bytes(flipped)
    cases["garbage_after"] = packed + b"garbage!"
    cases["nothing"] = b""
    cases["not_quelm"] = b"BZh91AY&SY" + bytes(100)
    return cases


DAMAGED = _damaged(quelm.compress(INPUTS["text"], model=1))


@pytest.mark.parametrize("data", DAMAGED.values(), ids=DAMAGED.keys())
def test_damaged_data_raises_damaged_error(data):
    with pytest.raises(quelm.DamagedError) as caught:
        quelm.decompress(data)
    assert caught.value.kind == "damaged"
    assert isinstance(caught.value, quelm.Error)
    assert str(caught.value)


# A member's check value is its last 12 bytes; a writer of the format may leave it out.
_TEXT_PACKED = quelm.compress(INPUTS["text"], model=1)
_UNCHECKED = _TEXT_PACKED[:-12]


def _restore_in_pieces(packed):
    decompressor = quelm.Decompressor()
    return decompressor.decompress(packed[:1000]) + decompressor.decompress(packed[1000:]) + decompressor.finish()


def _restore_through_a_file(packed, tmp_path):
    path = tmp_path / "packed.qlm"
    path.write_bytes(packed)
    with quelm.open(path) as f:
        return f.read()


@pytest.mark.parametrize("restore", [lambda p, _: quelm.decompress(p), lambda p, _: _restore_in_pieces(p),
                                     _restore_through_a_file], ids=["decompress", "decompressor", "open"])
def test_data_without_a_check_value_restores_with_a_warning(restore, tmp_path):
    with pytest.warns(quelm.UnverifiedWarning, match="could not be verified"):
        assert restore(_UNCHECKED, tmp_path) == INPUTS["text"]
    # With its check value: no warning, and a warning made an error stops an unchecked restore.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert restore(_TEXT_PACKED, tmp_path) == INPUTS["text"]
        with pytest.raises(quelm.UnverifiedWarning):
            restore(_UNCHECKED, tmp_path)


def test_error_classes_carry_their_kind():
    expected = {quelm.DamagedError: "damaged", quelm.IoError: "io", quelm.TooLargeError: "too_large",
                quelm.OutOfMemoryError: "memory", quelm.RefusedError: "refused", quelm.ExistsError: "exists"}
    for cls, kind in expected.items():
        assert issubclass(cls, quelm.Error) and cls.kind == kind
    assert issubclass(quelm.IoError, OSError)
    assert issubclass(quelm.OutOfMemoryError, MemoryError)
    assert issubclass(quelm.ExistsError, FileExistsError)


@pytest.mark.parametrize("kwargs", [{"model": 0}, {"model": 11}, {"model": -5}, {"threads": -1},
                                    {"threads": 66}])
def test_bad_arguments_raise_value_error(kwargs):
    with pytest.raises(ValueError):
        quelm.compress(b"abc", **kwargs)


@pytest.mark.parametrize("data", ["text", 5, None, [1, 2]], ids=["str", "int", "None", "list"])
def test_objects_without_the_buffer_protocol_raise_type_error(data):
    with pytest.raises(TypeError):
        quelm.compress(data)
    with pytest.raises(TypeError):
        quelm.decompress(data)


def test_several_threads_at_once_each_get_their_own_result():
    inputs = [INPUTS["text"][i * 1000:] + bytes([i]) * 5000 for i in range(8)]
    results = [None] * len(inputs)
    failures = []

    def work(i):
        try:
            for _ in range(3):
                packed = quelm.compress(inputs[i], model=1, threads=1)
                results[i] = quelm.decompress(packed, threads=1) == inputs[i]
                if not results[i]:
                    return
        except Exception as e:  # reported below, on the main thread
            failures.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    assert all(results)
