"""HDP at scale beside tomotopy's HDPModel: the same documents, priors and sweep counts, one
thread each, run in one process and in turn (merova, then tomotopy, `--pairs` times).

The corpus is the Debian package descriptions as real_corpus.py's `read_documents` builds them;
the sizes are the first 5,400 and 18,000 training documents and all of them (`--sizes`, 0 for
all). Both models start from alpha 0.1, gamma 0.1 and beta/eta 0.01: merova resamples its
concentrations (its default), tomotopy optimises them (its default).

For each run the table shows the documents and tokens, the sweeps, the topic count after the
first half of the sweeps and at the end ("live" topics for tomotopy) and its change between the
two, the seconds of the sweeps (merova: of `fit`, which also builds the estimates; tomotopy: of
its two `train` calls), held-out perplexity (document completion on the held-out documents,
bench_lda_peers.heldout_perplexity) and UMass per ranked pair of the top 10 words, and the final
concentrations. The load average is printed before every run: timings taken while others work
are noisy, so compare the pairs run by run and take medians.

tomotopy lives in a benchmark venv that also sees a merova build through a .pth file:
    python3 -m venv /work/bench-venv-hdp
    /work/bench-venv-hdp/bin/pip install tomotopy numpy scipy tqdm
    echo "import site; site.addsitedir('<worktree>/.venv/lib/python3.11/site-packages')" \\
        > /work/bench-venv-hdp/lib/python3.11/site-packages/merova_worktree.pth
    /work/bench-venv-hdp/bin/python bench/bench_hdp.py [--sizes 5400 18000 0] [--sweeps 200]
        [--pairs 1] [--seed 1] [--skip-peers | --only-peers] [--corpus /work/data/debian_descriptions.txt]
(--skip-peers runs merova alone, e.g. under another merova build for a before/after table).

`--defaults` prints instead the table behind HDP's docstring and README note, merova alone: for
each size and each beta of `--betas` (default 0.01 0.1 0.5) one fit with the default
keep_theta_draws=True and one with keep_theta_draws=False, same seed and sweeps (both fits run
the same chain, so the difference in seconds is the cost of the 25 draws). It shows the topics
at the end, the topics holding over 1 % of the tokens (a topic's tokens estimated as the sum
over documents of length x doc_topic share) and the seconds of each `fit`:
    python bench/bench_hdp.py --defaults --sizes 4860 --sweeps 200
    python bench/bench_hdp.py --defaults --sizes 10000 --sweeps 50 --betas 0.01

Two runs of those (and of --sizes 10000 --sweeps 150 --betas 0.01), seed 13, on 15 cores shared
with other work (load 8-18); seconds without / with the draws:

| documents (tokens) | sweeps | beta | topics | over 1 % of tokens | seconds |
|---|---|---|---|---|---|
| 4,860 (180k) | 200 | 0.01 | 445 | 14 | 15.0-15.3 / 22.1-23.5 |
| 4,860 (180k) | 200 | 0.1 | 62 | 18 | 8.8-11.0 / 10.0-11.7 |
| 4,860 (180k) | 200 | 0.5 | 10 | 5 | 6.3-6.9 / 6.3-7.4 |
| 10,000 (382k) | 50 | 0.01 | 537 | 10 | 8.2-10.0 / 22.3-30.1 |
| 10,000 (382k) | 150 | 0.01 | 574 | 15 | 29.3-33.4 / 43.4-55.5 |

A run (one thread, 200 sweeps, seed 1, load 4-9 on 8 cores; "before" is the HDP whose token draw
weighed every topic, "after" the sparse bucketed draw and table moves):

| documents (tokens) | fit | topics at 100 -> 200 | seconds | held-out perplexity |
|---|---|---|---|---|
| 5,400 (157k) | merova before | 456 -> 461 | 112.6 | 1,639 |
| 5,400 (157k) | merova after | 469 -> 467 | 16.2 | 1,622 |
| 5,400 (157k) | tomotopy | 99 -> 105 | 14.0 | 2,316 |
| 18,000 (568k) | merova before | 565 -> 589 | 404.8 | 1,522 |
| 18,000 (568k) | merova after | 546 -> 577 | 79.6 | 1,503 |
| 18,000 (568k) | tomotopy | 51 -> 52 | 36.9 | 2,254 |
| 55,638 (2.09M) | merova before | 552 -> 581 | 1,400.9 | 1,139 |
| 55,638 (2.09M) | merova after | 544 -> 585 | 225.5 | 1,148 |
| 55,638 (2.09M) | tomotopy | 29 -> 33 | 82.1 | 1,864 |
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lda_peers import full_topic_word, heldout_perplexity, top_lists  # noqa: E402
from real_corpus import read_documents  # noqa: E402

import merova  # noqa: E402


def load() -> str:
    return "load %.1f" % os.getloadavg()[0]


def merova_hdp(docs, sweeps, seed):
    """(seconds, topic-word rows, vocabulary, topics at the half, topics at the end, detail)."""
    corpus = merova.Corpus.from_documents(docs)
    t0 = time.perf_counter()
    m = merova.HDP(alpha=0.1, gamma=0.1, beta=0.01, seed=seed).fit(corpus, iters=sweeps, keep_theta_draws=False)
    seconds = time.perf_counter() - t0
    # The trace point at or just before the half (every max(sweeps / 50, 1) sweeps by default).
    half = [k for s, k in m.topic_count_history if s <= sweeps // 2][-1:] or [m.num_topics]
    half = half[0]
    return seconds, m.topic_word, list(m.vocabulary), half, m.num_topics, f"alpha {m.alpha:.3g} gamma {m.gamma:.3g}"


def tomotopy_hdp(docs, sweeps, seed):
    import tomotopy as tp

    m = tp.HDPModel(alpha=0.1, gamma=0.1, eta=0.01, seed=seed)
    for d in docs:
        m.add_doc(d)
    live = lambda: [k for k in range(m.k) if m.is_live_topic(k)]  # noqa: E731
    t0 = time.perf_counter()
    m.train(sweeps // 2, workers=1)
    seconds = time.perf_counter() - t0
    half = len(live())
    t0 = time.perf_counter()
    m.train(sweeps - sweeps // 2, workers=1)
    seconds += time.perf_counter() - t0
    topics = live()
    tw = np.array([m.get_topic_word_dist(k) for k in topics])
    return seconds, tw, list(m.used_vocabs), half, len(topics), f"alpha {m.alpha:.3g} gamma {m.gamma:.3g}"


def defaults_row(docs, sweeps, seed, beta):
    """One line of the --defaults table: both fits of one beta (seed None: the class default)."""
    corpus = merova.Corpus.from_documents(docs)
    seconds, topics = {}, {}
    for keep in (False, True):
        print(f"# {load()}", flush=True)
        t0 = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the draws' memory warning
            m = merova.HDP(beta=beta, **({} if seed is None else {"seed": seed})).fit(
                corpus, iters=sweeps, keep_theta_draws=keep)
        seconds[keep] = time.perf_counter() - t0
        topics[keep] = m.num_topics
    assert topics[False] == topics[True], "the draws must not change the chain"
    lengths = np.asarray(m.doc_lengths, dtype=float)
    share = (lengths[:, None] * m.doc_topic).sum(axis=0) / lengths.sum()
    print(f"{len(docs):>9} {int(lengths.sum()):>9} {sweeps:>6} {beta:>5} {m.num_topics:>6} {int((share > 0.01).sum()):>6} "
          f"{seconds[False]:>10.1f} {seconds[True]:>10.1f} {seconds[True] / seconds[False]:>6.2f}", flush=True)


HEADER = (f"{'model':18} {'docs':>6} {'tokens':>8} {'sweeps':>6} {'half':>5} {'topics':>6} {'change':>7} "
          f"{'seconds':>8} {'perplexity':>10} {'umass':>7}  detail")


def report(name, docs, heldout, sweeps, result):
    seconds, tw, vocab, half, topics, detail = result
    index = {w: i for i, w in enumerate(sorted({w for d in docs for w in d}))}
    held = [d for d in ([w for w in doc if w in index] for doc in heldout) if len(d) >= 2]
    umass = merova.coherence(top_lists(tw, vocab), docs, coherence_type="u_mass", n=10).mean() / 45
    perplexity = heldout_perplexity(full_topic_word(tw, vocab, index), held, index)
    change = (topics - half) / max(half, 1)
    print(f"{name:18} {len(docs):>6} {sum(map(len, docs)):>8} {sweeps:>6} {half:>5} {topics:>6} {change:>+7.1%} "
          f"{seconds:>8.1f} {perplexity:>10.1f} {umass:>7.3f}  {detail}", flush=True)
    return seconds


DEFAULTS_HEADER = (f"{'documents':>9} {'tokens':>9} {'sweeps':>6} {'beta':>5} {'topics':>6} {'>1%':>6} "
                   f"{'no draws s':>10} {'draws s':>10} {'ratio':>6}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", default="/work/data/debian_descriptions.txt")
    parser.add_argument("--sizes", type=int, nargs="+", default=[5400, 18000, 0])
    parser.add_argument("--sweeps", type=int, default=200)
    parser.add_argument("--pairs", type=int, default=1)
    parser.add_argument("--seed", type=int, default=None, help="default 1; with --defaults the class's own")
    parser.add_argument("--skip-peers", action="store_true")
    parser.add_argument("--only-peers", action="store_true")
    parser.add_argument("--defaults", action="store_true")
    parser.add_argument("--betas", type=float, nargs="+", default=[0.01, 0.1, 0.5])
    args = parser.parse_args()
    train, heldout = read_documents(args.corpus)
    print(f"{args.corpus}: {len(train)} training documents, {sum(map(len, train))} tokens, "
          f"{len({w for d in train for w in d})} words, {len(heldout)} held out; merova {merova.__version__}; "
          f"{os.cpu_count()} cores")
    if args.defaults:
        print(DEFAULTS_HEADER)
        for size in args.sizes:
            for beta in args.betas:
                defaults_row(train if size <= 0 else train[:size], args.sweeps, args.seed, beta)
        return
    print(HEADER)
    seed = 1 if args.seed is None else args.seed
    runs = ([] if args.only_peers else [("merova HDP", merova_hdp)]) + (
        [] if args.skip_peers else [("tomotopy HDPModel", tomotopy_hdp)])
    for size in args.sizes:
        docs = train if size <= 0 else train[:size]
        times = {name: [] for name, _ in runs}
        for _ in range(args.pairs):
            for name, fn in runs:
                print(f"# {load()}", flush=True)
                times[name].append(report(name, docs, heldout, args.sweeps, fn(docs, args.sweeps, seed)))
        if args.pairs > 1:
            print("# median seconds: " + ", ".join(f"{n} {statistics.median(t):.1f}" for n, t in times.items()),
                  flush=True)


if __name__ == "__main__":
    main()
