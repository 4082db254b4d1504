"""SAGE against merova's LDA on a corpus drawn from SAGE's process (no PyPI peer fits SAGE).

K topics over blocks of words; in each of G groups every topic also uses three words of its
own (the planted deviations), drawn 30% of the time. Reported per model: seconds per sweep
(one thread), held-out perplexity by the document completion of bench_lda_peers.py (SAGE scores
each held-out document with its group's rows), the recovery of the planted topics (best cosine;
SAGE's group-averaged rows), the same per group against each group's planted cells (SAGE's rows
of that group; LDA's rows), and the share of (topic, group) cells whose three top
`word_contrast` words are the planted ones (LDA has no deviations).

SAGE runs with its default schedule (deviation updates from sweep 250, every 50 sweeps).

    python bench/bench_sage.py [--docs 1500] [--length 80] [--topics 10] [--groups 3] [--sweeps 1000]
        [--seed 1]
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import merova  # noqa: E402
from bench_lda_peers import heldout_perplexity, recovery  # noqa: E402


def planted(k, g, docs, length, block=30, own_words=3, seed=0):
    rng = np.random.default_rng(seed)
    base = [[f"t{t}w{i}" for i in range(block)] for t in range(k)]
    own = [[[f"t{t}g{c}x{i}" for i in range(own_words)] for c in range(g)] for t in range(k)]
    out, groups = [], []
    for d in range(docs):
        c = d % g
        theta = rng.dirichlet([0.2] * k)
        doc = []
        for z in rng.choice(k, size=length, p=theta):
            words = own[z][c] if rng.random() < 0.3 else base[z]
            doc.append(words[rng.integers(len(words))])
        out.append(doc)
        groups.append(f"g{c}")
    return out, groups, base, own


def planted_rows(k, g, base, own, index):
    """The group-averaged planted topic-word rows over the benchmark's vocabulary."""
    rows = np.zeros((k, len(index)))
    for t in range(k):
        for w in base[t]:
            rows[t, index[w]] = 0.7 / len(base[t])
        for c in range(g):
            for w in own[t][c]:
                rows[t, index[w]] += 0.3 / (len(own[t][c]) * g)
    return rows


def planted_cells(k, g, base, own, index):
    """The planted rows of every (topic, group) cell, G x K x V."""
    cells = np.zeros((g, k, len(index)))
    for t in range(k):
        for c in range(g):
            for w in base[t]:
                cells[c, t, index[w]] += 0.7 / len(base[t])
            for w in own[t][c]:
                cells[c, t, index[w]] += 0.3 / len(own[t][c])
    return cells


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=1500)
    ap.add_argument("--length", type=int, default=80)
    ap.add_argument("--topics", type=int, default=10)
    ap.add_argument("--groups", type=int, default=3)
    ap.add_argument("--sweeps", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    k, g = a.topics, a.groups
    docs, groups, base, own = planted(k, g, a.docs, a.length)
    held = [i for i in range(len(docs)) if i % 10 == 0]
    train = [i for i in range(len(docs)) if i % 10]
    tr_docs, tr_groups = [docs[i] for i in train], [groups[i] for i in train]
    words = sorted({w for d in docs for w in d})
    index = {w: i for i, w in enumerate(words)}
    truth = planted_rows(k, g, base, own, index)
    cells = planted_cells(k, g, base, own, index)

    def full(rows, vocab):
        out = np.zeros((rows.shape[0], len(index)))
        out[:, [index[w] for w in vocab]] = rows
        return out

    results = []
    t0 = time.perf_counter()
    lda = merova.LDA(k, num_threads=1, seed=a.seed).fit(tr_docs, iters=a.sweeps, num_samples=1, sample_interval=0,
                                                   progress=False)
    lda_s = (time.perf_counter() - t0) / a.sweeps
    phi = full(lda.topic_word, lda.vocabulary)
    lda_cells = float(np.mean([recovery(cells[c], phi) for c in range(g)]))
    results.append(("LDA", lda_s, heldout_perplexity(phi, [docs[i] for i in held], index), recovery(truth, phi),
                    lda_cells, None))

    t0 = time.perf_counter()
    sage = merova.SAGE(k, seed=a.seed).fit(
        tr_docs, tr_groups, iters=a.sweeps, num_samples=1, sample_interval=0, progress=False)
    sage_s = (time.perf_counter() - t0) / a.sweeps
    tw = sage.topic_word  # K x G x V
    gi = {name: j for j, name in enumerate(sage.groups)}
    perp_ll, perp_n = 0.0, 0
    sage_cells = float(np.mean([recovery(cells[c], full(tw[:, gi[f"g{c}"], :], sage.vocabulary)) for c in range(g)]))
    for c in sage.groups:
        ids = [i for i in held if groups[i] == c]
        phi_g = full(tw[:, gi[c], :], sage.vocabulary)
        n = sum(len(docs[i]) - len(docs[i]) // 2 for i in ids)
        perp_ll += np.log(heldout_perplexity(phi_g, [docs[i] for i in ids], index)) * n
        perp_n += n
    marginal = full(sage.topic_word_marginal, sage.vocabulary)
    vocab = {w: i for i, w in enumerate(sage.vocabulary)}
    hits = 0
    for t in range(k):
        best = int(np.argmax([sage.topic_word_marginal[j, [vocab[w] for w in base[t]]].sum() for j in range(k)]))
        for c in range(g):
            other = f"g{(c + 1) % g}"
            top = {w for w, _ in sage.word_contrast(best, f"g{c}", other, n=len(own[t][c]))}
            hits += top == set(own[t][c])
    results.append(("SAGE", sage_s, float(np.exp(perp_ll / perp_n)), recovery(truth, marginal), sage_cells,
                    hits / (k * g)))

    # Sweep cost alone: SAGE with its deviation updates only after the main loop.
    t0 = time.perf_counter()
    merova.SAGE(k, seed=a.seed, optimize_interval=0).fit(tr_docs, tr_groups, iters=a.sweeps, num_samples=1,
                                                    sample_interval=0, progress=False)
    sweep_only = (time.perf_counter() - t0) / a.sweeps

    tokens = sum(map(len, tr_docs))
    print(f"corpus: {len(tr_docs)} training documents, {tokens} tokens, V={len(index)}, K={k}, G={g}, "
          f"{a.sweeps} sweeps, 1 thread")
    print(f"{'model':<6} {'s/sweep':>9} {'perplexity':>11} {'recovery':>9} {'cells':>6} {'deviations':>11}")
    for name, s, p, r, c, d in results:
        print(f"{name:<6} {s:9.5f} {p:11.2f} {r:9.3f} {c:6.3f} {'-' if d is None else f'{d:.2f}':>11}")
    print(f"SAGE sweep without deviation updates: {sweep_only:.5f} s; ratio to LDA {sweep_only / lda_s:.2f}, "
          f"with updates {sage_s / lda_s:.2f}")


if __name__ == "__main__":
    main()
