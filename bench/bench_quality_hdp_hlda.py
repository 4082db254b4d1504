"""HDP and HLDA on real text beside tomotopy's HDPModel and HLDAModel, in one run on the same
documents with the same priors and sweep counts.

The corpus is the Debian package descriptions as real_corpus.py's `read_documents` builds them
(about 55,000 training documents, 2.1M tokens, 31,000 words; every tenth document held out).

HDP: alpha 0.1, gamma 0.1, beta/eta 0.01 in both, on the first 10k, 20k and 40k training
documents and on all of them. merova resamples its concentrations (its default), tomotopy
optimises them (its default, every 10 sweeps). HLDA: the first 5,000 training documents, depth
3, alpha 0.1 per level, beta/eta 0.01, gamma 1.0, all held fixed in both (tomotopy's level-alpha
optimisation is turned off). HDP runs on one thread; HLDA on each of --hlda-threads (1 and 4),
merova and tomotopy alternating, --hlda-repeats times each, with the median of the seconds
(the fits are the same every time for a given seed; the load average before and after is shown).

Every model is scored the same way from its topic-word rows (HLDA: one row per tree node):
"topics" counts the live topics (HDP) or the nodes of the tree (HLDA, with the count per level
after it); held-out perplexity is document completion on the held-out documents (their words
restricted to the training vocabulary of the run): theta fitted by EM on the first half of each
document with the rows fixed, the second half scored; UMass is the coherence of the top 10 words
of each row over the training documents, per ranked word pair (merova.coherence sums the 45
pairs), averaged over the rows; seconds are the wall time of the sweeps
(tomotopy: of `train`; merova: of `fit`, which also builds the corpus record and the estimates).

tomotopy is installed for the benchmark only, in a venv of its own that also sees the
worktree's merova through a .pth file:
    python3 -m venv /work/bench-venv-quality
    /work/bench-venv-quality/bin/pip install tomotopy numpy scipy tqdm
    echo "import site; site.addsitedir('<worktree>/.venv/lib/python3.11/site-packages')" \\
        > /work/bench-venv-quality/lib/python3.11/site-packages/merova_worktree.pth
    /work/bench-venv-quality/bin/python bench/bench_quality_hdp_hlda.py [--part hdp|hlda|both]
        [--corpus /work/data/debian_descriptions.txt] [--hdp-sizes 10000 20000 40000 0]
        [--hdp-sweeps 100] [--hlda-docs 5000] [--hlda-sweeps 100] [--hlda-threads 1 4]
        [--hlda-repeats 3] [--seed 1]
(an HDP size of 0 means every training document).
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lda_peers import full_topic_word, heldout_perplexity, top_lists  # noqa: E402
from real_corpus import read_documents  # noqa: E402

import merova  # noqa: E402

# ---- models -----------------------------------------------------------------------------------
# Each returns (seconds, topic-word rows, vocabulary, topic count as shown, detail).


def merova_hdp(docs, sweeps, seed):
    corpus = merova.Corpus.from_documents(docs)
    t0 = time.perf_counter()
    m = merova.HDP(alpha=0.1, gamma=0.1, beta=0.01, seed=seed).fit(corpus, iters=sweeps, keep_theta_draws=False)
    seconds = time.perf_counter() - t0
    return seconds, m.topic_word, list(m.vocabulary), str(m.num_topics), f"alpha {m.alpha:.3g} gamma {m.gamma:.3g}"


def train_tomotopy(m, docs, sweeps, workers=1):
    """Trains a tomotopy model (one thread by default): (seconds, live topic ids, their topic-word rows)."""
    for d in docs:
        m.add_doc(d)
    t0 = time.perf_counter()
    m.train(sweeps, workers=workers)
    seconds = time.perf_counter() - t0
    live = [k for k in range(m.k) if m.is_live_topic(k)]
    return seconds, live, np.array([m.get_topic_word_dist(k) for k in live])


def tomotopy_hdp(docs, sweeps, seed):
    import tomotopy as tp

    m = tp.HDPModel(alpha=0.1, gamma=0.1, eta=0.01, seed=seed)
    seconds, live, tw = train_tomotopy(m, docs, sweeps)
    return seconds, tw, list(m.used_vocabs), str(len(live)), f"alpha {m.alpha:.3g} gamma {m.gamma:.3g}"


def levels_text(levels) -> str:
    return "+".join(str(c) for c in np.bincount(np.asarray(levels, dtype=np.int64)))


def merova_hlda(docs, sweeps, seed, threads=1):
    corpus = merova.Corpus.from_documents(docs)
    t0 = time.perf_counter()
    m = merova.HLDA(depth=3, gamma=1.0, alpha=0.1, beta=0.01, seed=seed).fit(
        corpus, iters=sweeps, num_threads=threads, progress=False)
    seconds = time.perf_counter() - t0
    return seconds, m.topic_word, list(m.vocabulary), str(m.num_nodes), levels_text(m.node_levels)


def tomotopy_hlda(docs, sweeps, seed, threads=1):
    import tomotopy as tp

    m = tp.HLDAModel(depth=3, alpha=0.1, eta=0.01, gamma=1.0, seed=seed)
    m.optim_interval = 0  # tomotopy re-estimates the level alphas every 10 sweeps by default
    seconds, live, tw = train_tomotopy(m, docs, sweeps, threads)
    return seconds, tw, list(m.used_vocabs), str(len(live)), levels_text([m.level(k) for k in live])


# ---- report -----------------------------------------------------------------------------------

HEADER = (f"{'model':22} {'docs':>6} {'sweeps':>6} {'topics':>7} {'perplexity':>10} {'umass':>7} {'seconds':>8} "
          f"{'s/sweep':>8}  detail")


def report(name, docs, heldout, sweeps, result):
    seconds, tw, vocab, topics, detail = result
    index = {w: i for i, w in enumerate(sorted({w for d in docs for w in d}))}
    held = [d for d in ([w for w in doc if w in index] for doc in heldout) if len(d) >= 2]
    umass = merova.coherence(top_lists(tw, vocab), docs, coherence_type="u_mass", n=10).mean() / 45
    perplexity = heldout_perplexity(full_topic_word(tw, vocab, index), held, index)
    print(f"{name:22} {len(docs):>6} {sweeps:>6} {topics:>7} {perplexity:>10.1f} {umass:>7.3f} {seconds:>8.1f} "
          f"{seconds / max(sweeps, 1):>8.3f}  {detail}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--part", choices=["hdp", "hlda", "both"], default="both")
    parser.add_argument("--corpus", default="/work/data/debian_descriptions.txt")
    parser.add_argument("--hdp-sizes", type=int, nargs="+", default=[10000, 20000, 40000, 0])
    parser.add_argument("--hdp-sweeps", type=int, default=100)
    parser.add_argument("--hlda-docs", type=int, default=5000)
    parser.add_argument("--hlda-sweeps", type=int, default=100)
    parser.add_argument("--hlda-threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--hlda-repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--skip-peers", action="store_true")
    args = parser.parse_args()
    train, heldout = read_documents(args.corpus)
    print(f"{args.corpus}: {len(train)} training documents, {sum(map(len, train))} tokens, "
          f"{len({w for d in train for w in d})} words, {len(heldout)} held out")
    print(HEADER)
    if args.part in ("hdp", "both"):
        runs = [("merova HDP", merova_hdp)] + ([] if args.skip_peers else [("tomotopy HDPModel", tomotopy_hdp)])
        for size in args.hdp_sizes:
            docs = train if size <= 0 else train[:size]
            for name, fn in runs:
                report(name, docs, heldout, args.hdp_sweeps, fn(docs, args.hdp_sweeps, args.seed))
    if args.part in ("hlda", "both"):
        runs = [("merova HLDA", merova_hlda)] + ([] if args.skip_peers else [("tomotopy HLDAModel", tomotopy_hlda)])
        docs = train[: args.hlda_docs]
        print(f"HLDA: load average {os.getloadavg()[0]:.1f} before", flush=True)
        for threads in args.hlda_threads:
            results = {name: [] for name, _ in runs}
            for _ in range(args.hlda_repeats):
                for name, fn in runs:
                    results[name].append(fn(docs, args.hlda_sweeps, args.seed, threads))
            for name, _ in runs:
                seconds = float(np.median([r[0] for r in results[name]]))
                report(f"{name} {threads}t", docs, heldout, args.hlda_sweeps, (seconds,) + results[name][-1][1:])
        print(f"HLDA: load average {os.getloadavg()[0]:.1f} after", flush=True)


if __name__ == "__main__":
    main()
