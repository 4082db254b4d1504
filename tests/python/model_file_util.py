"""Shared helper of the model-file tests: damaged copies of a saved file."""

import random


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


def load_damaged_copies(cls, data, path, probes, allowed=("model is not fitted yet",), trials=300):
    """Writes each damaged copy of `data` to `path` and loads it with `cls.load`: a refusal
    must be the ValueError of a corrupt model file, and a copy that loads must answer every
    `probe(model)` with a result or with a RuntimeError whose text holds one of `allowed`.
    Returns how many copies loaded."""
    loaded = 0
    for bad in corrupted_copies(data, trials=trials):
        path.write_bytes(bad)
        try:
            model = cls.load(str(path))
        except ValueError as e:
            assert str(e).startswith(("not a valid merova model file", "corrupt saved")), str(e)
            continue
        loaded += 1
        for probe in probes:
            try:
                probe(model)
            except RuntimeError as e:
                assert any(text in str(e) for text in allowed), str(e)
    return loaded
