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
