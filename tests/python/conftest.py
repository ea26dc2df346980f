"""Inputs shared by the Python tests: one of each kind, small enough to code quickly."""

import random

import pytest

_rng = random.Random(27)
_TEXT = b"".join(b"line %d of a text that repeats itself with small changes\n" % i for i in range(3000))

INPUTS = {
    "empty": b"",
    "one_byte": b"q",
    "text": _TEXT,
    "random": _rng.randbytes(70000),
    "runs": b"a" * 50000 + b"b" * 3 + b"\0" * 40000,
    "binary": bytes(range(256)) * 300,
}


@pytest.fixture(params=sorted(INPUTS), ids=sorted(INPUTS))
def sample(request):
    """One input of each kind."""
    return INPUTS[request.param]
