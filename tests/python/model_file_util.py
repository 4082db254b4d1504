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


def load_damaged_copies(path, data, load, uses, trials=300):
    """Writes each damaged copy of `data` to `path` and loads it with `load(path)`: a refusal
    must be a ValueError "not a valid merova model file: ..."; every call that `uses(model)`
    returns must work on a loaded model or raise the not-fitted RuntimeError. Returns how many
    copies loaded."""
    loaded = 0
    for bad in corrupted_copies(data, trials):
        path.write_bytes(bad)
        try:
            model = load(str(path))
        except ValueError as e:
            assert str(e).startswith("not a valid merova model file"), str(e)
            continue
        loaded += 1
        for call in uses(model):
            try:
                call()
            except RuntimeError as e:
                assert "model is not fitted yet" in str(e)
    return loaded
