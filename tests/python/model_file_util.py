"""Shared helpers of the model-file tests: damaged copies of a saved file, and where in a saved
file a fit's stored weights lie."""

import math
import random
import struct

import numpy as np


def corrupted_copies(data, trials=300, seed=1):
    """`trials` copies of `data`, each with one to four body bytes (after the 8-byte header)
    damaged: replaced by a random byte on odd trials, one bit flipped on even ones."""
    rng = random.Random(seed)
    for trial in range(trials):
        bad = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            i = rng.randrange(8, len(bad))
            bad[i] = rng.randrange(256) if trial % 2 else bad[i] ^ (1 << rng.randrange(8))
        yield bytes(bad)


class InPlaceFile:
    """A file whose contents are replaced in place, for tests that load thousands of variants:
    truncating an open file is far cheaper than creating it anew each time."""

    def __init__(self, path):
        self.path = str(path)
        self._file = open(self.path, "w+b")

    def write(self, data):
        self._file.seek(0)
        self._file.truncate()
        self._file.write(data)
        self._file.flush()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._file.close()


def header_cases(data, cls_name, other_kind=1, other_name="LDA"):
    """(damaged copy, start of the ValueError message) for the faults every model file's load
    refuses the same way: a short or foreign header, another version or kind, a cut body."""
    return [
        (data[:7], "not a merova model file (unrecognized header"),
        (b"MEROVX" + data[6:], "not a merova model file (unrecognized header"),
        (data[:6] + b"\x02" + data[7:], "unsupported save-format version 2 (this build supports version 1)"),
        (data[:7] + bytes([other_kind]) + data[8:],
         f"file was saved by model {other_name} but you are trying to load it as {cls_name}"),
        (data[:8], "not a valid merova model file: io error: unexpected end of file"),
        (data[:-1], "not a valid merova model file: io error: unexpected end of file"),
    ]


def load_damaged_copies(cls, data, path, probes, allowed=("model is not fitted yet",), trials=300):
    """Writes each damaged copy of `data` to `path` and loads it with `cls.load`: a refusal
    must be the ValueError of a corrupt model file, and a copy that loads must answer every
    `probe(model)` with a result or with a RuntimeError or ValueError whose text holds one of
    `allowed`. Returns how many copies loaded."""
    loaded = 0
    with InPlaceFile(path) as f:
        for bad in corrupted_copies(data, trials=trials):
            f.write(bad)
            try:
                model = cls.load(f.path)
            except ValueError as e:
                assert str(e).startswith(("not a valid merova model file", "corrupt saved")), str(e)
                continue
            loaded += 1
            for probe in probes:
                try:
                    probe(model)
                except (RuntimeError, ValueError) as e:
                    assert any(text in str(e) for text in allowed), str(e)
    return loaded


def check_damaged_copies(path, data, load, uses, allowed=("model is not fitted yet",), trials=300):
    """`load_damaged_copies` for a class's `load`, also asserting that some copies load and
    some are refused."""
    loader = type("Loader", (), {"load": staticmethod(load)})
    loaded = load_damaged_copies(loader, data, path, uses, allowed, trials)
    assert 0 < loaded < trials


def assert_load_refuses(path, load, cases):
    """Writes each damaged copy of `cases` ((bytes, message) pairs) to `path` and expects
    `load` to raise ValueError with that message."""
    import re

    import pytest

    for bad, message in cases:
        path.write_bytes(bad)
        with pytest.raises(ValueError, match=re.escape(message)):
            load(str(path))


def with_double(data, old, new):
    """`data` with the one little-endian float64 `old` it holds (a setting saved with a
    distinctive value) replaced by `new`."""
    import struct

    assert data.count(struct.pack("<d", old)) == 1
    return data.replace(struct.pack("<d", old), struct.pack("<d", new))


# ---- where a fit's stored weights lie in its saved file ----

# The refusal of a weight overwritten by NaN or an infinity, after "not a valid merova model file: "
# and up to the position.
NON_FINITE = "{what} holds a non-finite value ({value} at "


def row_offset(prop):
    """The offset of the middle value of a row of the fitted `prop` that the file holds once;
    where every row repeats (one-hot rows), of the first row's middle value in the whole
    matrix, kept once as its rows, each after its length."""
    def locate(model, data):
        rows = np.asarray(getattr(model, prop), dtype=np.float64)
        rows = rows.reshape(-1, rows.shape[-1])
        half = len(rows) // 2
        for row in list(rows[half:]) + list(rows[:half]):
            packed = row.astype("<f8").tobytes()
            if data.count(packed) == 1:
                return data.index(packed) + 8 * (len(row) // 2)
        whole = b"".join(struct.pack("<Q", len(row)) + row.astype("<f8").tobytes() for row in rows)
        if data.count(whole) == 1:
            return data.index(whole) + 8 + 8 * (rows.shape[1] // 2)
        raise AssertionError(f"no row of {prop} is stored once")
    locate.__name__ = prop
    return locate


def hidden_layer_weights(model, data):
    """The offset of the second hidden-layer weight of the (first) network: the only sequence of
    hidden_size^2 fractional doubles the file holds."""
    n = model.settings["hidden_size"] ** 2
    count = struct.pack("<Q", n)
    start = data.find(count)
    while start >= 0:
        values = struct.unpack_from(f"<{n}d", data, start + 8)
        if all(math.isfinite(x) and x != int(x) for x in values):
            return start + 16
        start = data.find(count, start + 1)
    raise AssertionError("no hidden-layer weights found")


# The refusal of a weight no fit leaves negative (a probability) overwritten by -0.5.
NEGATIVE = "{what} holds a negative value ({value} at "


def stored_row(prop, what=None, nonnegative=False):
    """A row of the fitted `prop`, and the refusal naming it `what` (by default `prop`); with
    `nonnegative`, also the refusal of a negative value there."""
    what = what or prop
    return (row_offset(prop), NON_FINITE.replace("{what}", what)) + \
        ((NEGATIVE.replace("{what}", what),) if nonnegative else ())


def doc_topic(what="doc_topic", nonnegative=False):
    return stored_row("doc_topic", what, nonnegative)


def topic_word(what="topic_word", nonnegative=False):
    return stored_row("topic_word", what, nonnegative)


NETWORK = (hidden_layer_weights, NON_FINITE.replace("{what}", "network hidden-layer weights"))
NEURAL_DOC_TOPIC = doc_topic("neural document-topic matrix")
