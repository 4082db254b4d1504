"""Wordfish and Wordshoal on planted counts, against merova's LSA as the baseline scale.

There is no PyPI peer (PyPI's "wordfish" is an unrelated term tool), so the reference is the
first component of merova's LSA (randomized truncated SVD of the count matrix) fitted on the
same documents. Counts are drawn from the Wordfish model with planted positions (one document
per author); |corr| is the absolute correlation of each method's positions with the planted
ones. Wordfish's time per Newton iteration comes from two fits that differ only in the number
of iterations (tolerance 0), so conversion and start values cancel; it evaluates 3 N V Poisson
rates per iteration (word block, author block, log-likelihood), which gives rates/s.

Wordshoal runs on the two-stage process (domains with loadings of both signs on a shared word
scale), against Wordfish with each speaker's documents pooled.

Each measurement runs in a child process with OMP_NUM_THREADS set, so the thread counts apply
to merova's own teams (Wordfish's word and author blocks). Run by hand, with the worktree's venv:
    .venv/bin/python bench/bench_text_scaling.py [--sizes 500x5000 2000x20000] [--threads 1 4]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
from scaling_util import planted_shoal, planted_wordfish  # noqa: E402


def wordfish_case(n, v, iters):
    import merova

    docs, _, theta = planted_wordfish(n, v, seed=7, word_mean=-3.0 if n * v > 10**7 else -1.5)
    tokens = sum(map(len, docs))
    timings = {}
    for k in (0, iters):
        started = time.perf_counter()
        m = merova.Wordfish(convergence_tol=0).fit(docs, iters=k, progress=False)
        timings[k] = time.perf_counter() - started
    per_iter = (timings[iters] - timings[0]) / iters
    started = time.perf_counter()
    full = merova.Wordfish().fit(docs, iters=100, progress=False)
    wall = time.perf_counter() - started
    corr = abs(np.corrcoef(full.author_positions[:, 0], theta)[0, 1])
    started = time.perf_counter()
    lsa = merova.LSA(2, weighting="count").fit(docs)
    lsa_wall = time.perf_counter() - started
    lsa_corr = abs(np.corrcoef(lsa.doc_topic[:, 0], theta)[0, 1])
    return dict(tokens=tokens, per_iter=per_iter, rates=3 * n * v / per_iter, wall=wall, iters_run=full.iters_run,
                corr=corr, lsa_wall=lsa_wall, lsa_corr=lsa_corr)


def wordshoal_case(speakers, domains, words):
    import merova

    docs, spk, dom, theta = planted_shoal(speakers, domains, words, seed=3)
    started = time.perf_counter()
    shoal = merova.Wordshoal().fit(docs, speakers=spk, domains=dom)
    shoal_wall = time.perf_counter() - started
    started = time.perf_counter()
    pooled = merova.Wordfish().fit(docs, group=spk, progress=False)
    fish_wall = time.perf_counter() - started
    return dict(docs=len(docs), shoal_wall=shoal_wall, fish_wall=fish_wall,
                shoal_corr=abs(np.corrcoef(shoal.author_positions[:, 0], theta)[0, 1]),
                fish_corr=abs(np.corrcoef(pooled.author_positions[:, 0], theta)[0, 1]))


def child(threads, what, args):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    code = f"import sys; sys.path.insert(0, {HERE!r}); import json, bench_text_scaling as b; " \
           f"print(json.dumps(b.{what}(*{args!r})))"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", nargs="+", default=["500x5000", "2000x20000"])
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 4])
    parser.add_argument("--iters", type=int, default=5)
    parser.add_argument("--shoal", default="100x10x500", help="speakers x domains x words")
    a = parser.parse_args()
    print("Wordfish (planted, one document per author; LSA = first component of merova.LSA on counts)")
    print("| N x V | tokens | threads | s/iteration | rates/s | Wordfish wall (iters) | |corr| | LSA wall | LSA |corr| |")
    print("|---|---|---|---|---|---|---|---|---|")
    for size in a.sizes:
        n, v = map(int, size.split("x"))
        for t in a.threads:
            r = child(t, "wordfish_case", (n, v, a.iters))
            print(f"| {n} x {v} | {r['tokens']:,} | {t} | {r['per_iter']:.4f} | {r['rates']:.3g} | "
                  f"{r['wall']:.2f} s ({r['iters_run']}) | {r['corr']:.3f} | {r['lsa_wall']:.2f} s | "
                  f"{r['lsa_corr']:.3f} |", flush=True)
    s, d, w = map(int, a.shoal.split("x"))
    print(f"\nWordshoal against pooled Wordfish ({s} speakers, {d} domains, {w} words)")
    print("| threads | documents | Wordshoal wall | Wordshoal |corr| | pooled Wordfish wall | pooled |corr| |")
    print("|---|---|---|---|---|---|")
    for t in a.threads:
        r = child(t, "wordshoal_case", (s, d, w))
        print(f"| {t} | {r['docs']} | {r['shoal_wall']:.2f} s | {r['shoal_corr']:.3f} | {r['fish_wall']:.2f} s | "
              f"{r['fish_corr']:.3f} |", flush=True)


if __name__ == "__main__":
    main()
