"""tokenize_many against a plain Python loop of re.findall over lower-cased texts.

Run by hand: python bench/bench_tokenize.py [num_texts]. Prints both times and the ratio.
"""

import os
import random
import re
import sys
import time

import merova


def make_texts(n, seed=0):
    rng = random.Random(seed)
    words = [
        "model", "topic", "Corpus", "the", "of", "Data", "learning", "don't", "co-op", "U.S.A.",
        "café", "naïve", "Straße", "ΟΔΟΣ", "inference", "sampling", "Dirichlet", "allocation",
    ]
    return [" ".join(rng.choice(words) for _ in range(rng.randint(8, 30))) + "." for _ in range(n)]


def best_of(f, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    texts = make_texts(n)
    pattern = re.compile(r"\w\w+")
    t_python = best_of(lambda: [pattern.findall(t.lower()) for t in texts])
    t_merova = best_of(lambda: merova.tokenize_many(texts))
    print(f"texts: {n}, cores: {os.cpu_count()}")
    print(f"python re.findall loop: {t_python:.3f} s")
    print(f"merova.tokenize_many:   {t_merova:.3f} s")
    print(f"speed-up: {t_python / t_merova:.2f}x")


if __name__ == "__main__":
    main()
