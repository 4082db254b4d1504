"""PA on a planted corpus with a known answer: does every planted sub-topic come back?

The corpus: 200 documents of 40 tokens over 44 words; 4 sub-topics, each uniform over a block
of 10 words of its own, and 4 background words that every sub-topic emits with probability 0.1
(uniformly among them); even documents mix sub-topics 0 and 1, odd documents 2 and 3, each
document with its share of the first drawn uniformly (or from Beta(a, a) with --share-beta a;
with a = 2 the fits that shut a sub-topic out are more frequent). `PA(2, 4)` at its defaults (alpha 0.1,
beta 0.01) is fitted for each seed, sweep count and thread count.

A planted sub-topic's match is the largest Pearson correlation between its word distribution and
a fitted `topic_word` row; "worst" is the smallest match over the four planted sub-topics, so a
fit recovers them all when worst > 0.9. "dead" counts the fitted sub-topics that hold no token
(their `topic_word` row is the smoothing alone, 1 / V everywhere), "ll" is the fit's last trace
point.

    .venv/bin/python bench/bench_pa_planted.py [--seeds 1 .. 10] [--sweeps 60 200] [--threads 1 4]
        [--share-beta A] [--corpus-seed 0] [--references]

--references fits the same corpus, seeds and sweep counts (one thread) with merova's LDA over 4
topics (symmetric alpha 0.1, no re-estimation) and, when tomotopy is installed (a benchmark
venv that also sees the worktree), tomotopy's PAModel (k1 2, k2 4, alpha and subalpha 0.1, eta
0.01) and LDAModel (k 4, alpha 0.1): the fits that merge sub-topics 0 and 1 (they share every
document) into one are the collapsed Gibbs sampler's own mode, which these reach as well.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

import merova

BLOCK, SUBS, BACKGROUND, BACKGROUND_SHARE = 10, 4, 4, 0.1


def planted_corpus(num_docs: int = 200, length: int = 40, seed: int = 0, share_beta: float | None = None):
    """(documents, planted word distributions as rows over the word ids 0 .. 43)."""
    rng = np.random.default_rng(seed)
    vocab = SUBS * BLOCK + BACKGROUND
    phi = np.zeros((SUBS, vocab))
    for k in range(SUBS):
        phi[k, k * BLOCK:(k + 1) * BLOCK] = (1.0 - BACKGROUND_SHARE) / BLOCK
        phi[k, SUBS * BLOCK:] = BACKGROUND_SHARE / BACKGROUND
    docs = []
    for d in range(num_docs):
        pair = (0, 1) if d % 2 == 0 else (2, 3)
        share = rng.random() if share_beta is None else rng.beta(share_beta, share_beta)
        ks = np.where(rng.random(length) < share, pair[0], pair[1])
        docs.append([f"w{int(rng.choice(vocab, p=phi[k]))}" for k in ks])
    return docs, phi


def match_scores(topic_word: np.ndarray, vocabulary: list[str], phi: np.ndarray) -> np.ndarray:
    """Per planted sub-topic, the best correlation with a fitted row."""
    fitted = np.zeros((topic_word.shape[0], phi.shape[1]))
    for j, w in enumerate(vocabulary):
        fitted[:, int(w[1:])] = topic_word[:, j]
    # A row of the smoothing alone (a sub-topic holding no token) is constant: correlation 0.
    return np.array([max(0.0 if np.ptp(f) == 0 else np.corrcoef(p, f)[0, 1] for f in fitted) for p in phi])


def fit(docs, seed, sweeps, threads):
    t0 = time.perf_counter()
    m = merova.PA(2, SUBS, seed=seed, num_threads=threads).fit(docs, iters=sweeps, keep_theta_draws=False,
                                                                progress=False)
    return time.perf_counter() - t0, m


def peer_topic_word(model, k: int) -> np.ndarray:
    """A tomotopy model's topic-word rows over the word ids 0 .. 43."""
    rows = np.zeros((k, SUBS * BLOCK + BACKGROUND))
    vocab = list(model.used_vocabs)
    for t in range(k):
        for j, p in enumerate(model.get_topic_word_dist(t)):
            rows[t, int(vocab[j][1:])] = p
    return rows


def worst_of_rows(rows: np.ndarray, phi: np.ndarray) -> float:
    return float(match_scores(rows, [f"w{w}" for w in range(phi.shape[1])], phi).min())


def references(docs, phi, seeds, sweeps_list):
    try:
        import tomotopy as tp
    except ImportError:
        tp = None
    makers = {"merova LDA(4)": None}
    if tp is not None:
        makers["tomotopy PAModel(2, 4)"] = lambda s: tp.PAModel(k1=2, k2=SUBS, alpha=0.1, subalpha=0.1, eta=0.01, seed=s)
        makers["tomotopy LDAModel(4)"] = lambda s: tp.LDAModel(k=SUBS, alpha=0.1, eta=0.01, seed=s)
    for sweeps in sweeps_list:
        for name, make in makers.items():
            worst = []
            for seed in seeds:
                if make is None:
                    m = merova.LDA(SUBS, alpha_sum=SUBS * 0.1, beta=0.01, seed=seed, optimize_interval=0,
                                   use_symmetric_alpha=True).fit(docs, iters=sweeps, progress=False)
                    worst.append(float(match_scores(m.topic_word, m.vocabulary, phi).min()))
                else:
                    m = make(seed)
                    for doc in docs:
                        m.add_doc(doc)
                    m.train(sweeps, workers=1)
                    worst.append(worst_of_rows(peer_topic_word(m, SUBS), phi))
            passed = sum(w > 0.9 for w in worst)
            print(f"{name:>24} {sweeps:>4} sweeps: worst {' '.join(f'{w:.2f}' for w in worst)}; "
                  f"{passed} of {len(worst)} above 0.9", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, nargs="+", default=list(range(1, 11)))
    parser.add_argument("--sweeps", type=int, nargs="+", default=[60, 200])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--share-beta", type=float, default=None)
    parser.add_argument("--corpus-seed", type=int, default=0)
    parser.add_argument("--references", action="store_true")
    args = parser.parse_args()
    docs, phi = planted_corpus(seed=args.corpus_seed, share_beta=args.share_beta)
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'seed':>4} {'sweeps':>6} {'threads':>7} {'ll':>10} {'worst':>6} {'dead':>4} {'seconds':>7}")
    failures = 0
    for sweeps in args.sweeps:
        for threads in args.threads:
            for seed in args.seeds:
                seconds, m = fit(docs, seed, sweeps, threads)
                worst = match_scores(m.topic_word, m.vocabulary, phi).min()
                dead = int(sum(np.ptp(row) < 1e-12 for row in m.topic_word))
                failures += worst <= 0.9
                print(f"{seed:>4} {sweeps:>6} {threads:>7} {m.fit_history[-1][1]:>10.0f} {worst:>6.2f} {dead:>4} "
                      f"{seconds:>7.2f}", flush=True)
    runs = len(args.seeds) * len(args.sweeps) * len(args.threads)
    print(f"{runs - failures} of {runs} fits recover every planted sub-topic (worst correlation > 0.9)")
    if args.references:
        references(docs, phi, args.seeds, args.sweeps)


if __name__ == "__main__":
    main()
