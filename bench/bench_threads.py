"""The cost of a thread count far above the machine's: LDA's parallel sampler on many short
documents with num_threads = 1, the machine's threads, 8x that, and a typo (100000).

Run by hand: python bench/bench_threads.py [num_docs] [iters] [repeats]
The document blocks follow num_threads (min(documents, num_threads) blocks, so the results do
too), but no team is larger than the machine: a typo pays for many small blocks, not for
thousands of OS threads and a copy of the model per block. Prints the median fit time of each
count and its ratio to the machine's count. No peer runs here: the comparison is merova with
itself. Other work on the machine distorts every parallel timing: run it on an idle one.
"""

import os
import statistics
import sys
import time

import numpy as np

import merova


def short_docs(num_docs, vocab=2000, seed=0):
    rng = np.random.default_rng(seed)
    return [[f"w{i}" for i in rng.integers(0, vocab, size=rng.integers(3, 12))] for _ in range(num_docs)]


def fit_seconds(corpus, threads, iters, repeats):
    times = []
    for _ in range(repeats):
        model = merova.LDA(4, num_threads=threads, seed=3)
        start = time.perf_counter()
        model.fit(corpus, iters=iters, progress=False)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    num_docs = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    iters = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    machine = os.cpu_count() or 1
    corpus = merova.Corpus.from_documents(short_docs(num_docs))
    print(f"LDA(4).fit(iters={iters}) on {num_docs} documents of 3-11 tokens; machine threads {machine}")
    counts = [1, machine, 8 * machine, 100000]
    results = {t: fit_seconds(corpus, t, iters, repeats) for t in counts}
    print(f"{'num_threads':>12} {'blocks':>8} {'seconds':>9} {'vs machine':>11}")
    for t in counts:
        print(f"{t:>12} {min(t, num_docs):>8} {results[t]:>9.3f} {results[t] / results[machine]:>10.2f}x")


if __name__ == "__main__":
    main()
