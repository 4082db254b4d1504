"""PA against tomotopy's PAModel and HLDA against tomotopy's HLDAModel, in one run on the same
corpora with the same priors and sweep counts.

PA: the corpus is drawn from the pachinko process: 40 sub-topics over 5,000 words (each a
Dirichlet(0.02) draw), 10 super-topics each a sparse Dirichlet(0.1) mixture over the
sub-topics, every document a Dirichlet(0.1) mixture over the super-topics, 60 tokens a document.
Both models fit 10 super-topics over 40 sub-topics with alpha 0.1 (super-topics), sub-topic prior
0.1, beta/eta 0.01.

HLDA: the corpus is drawn from a planted depth-3 tree: a root topic, 4 level-1 topics and 3
leaves below each (17 topics over 3,000 words, each a Dirichlet(0.02) draw); document d follows a
uniformly drawn leaf, its level mixture a Dirichlet(5, 5, 5) draw, 80 tokens a document. Both
models fit depth 3 with gamma 1, alpha 5 per level and beta/eta 0.05, all held fixed (merova
re-estimates nothing; tomotopy's alpha optimisation, on every 10 sweeps by default, is turned off).

Quality, the estimators of bench_lda_peers.py for every model: "recovery" is the mean over the
planted topics (PA: sub-topics; HLDA: the 17 tree nodes) of the best cosine similarity with a
learned topic-word row (PA: sub-topic rows; HLDA: node rows); UMass is the mean coherence of the
top 10 words of the learned rows over the training documents; held-out perplexity is document
completion on 10% of the documents held out (theta fitted by EM on the first half of each
document with the rows fixed, the second half scored). "topics" is the number of rows (HLDA:
nodes). Mtok/s counts training tokens times sweeps per second of wall time.

Peers are installed for the benchmark only, in a venv of its own that also sees the worktree's
merova:
    python3 -m venv /work/bench-venv-pa-hlda
    /work/bench-venv-pa-hlda/bin/pip install numpy scipy tomotopy tqdm
    (plus a .pth file that adds the worktree venv's site-packages with site.addsitedir)
    /work/bench-venv-pa-hlda/bin/python bench/bench_pa_hlda.py [--part pa|hlda|both]
        [--pa-docs 4000] [--pa-sweeps 100] [--hlda-docs 3000] [--hlda-sweeps 100] [--threads 1 4]
        [--seeds 1 2 3 4 5 6 7 8 9 10]
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_hierarchical import split  # noqa: E402
from bench_lda_peers import full_topic_word, heldout_perplexity, recovery, top_lists  # noqa: E402

import merova  # noqa: E402


# ---- corpora ----------------------------------------------------------------------------------

def pa_corpus(num_docs: int, supers: int = 10, subs: int = 40, vocab: int = 5000, length: int = 60, seed: int = 1):
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, 0.02), size=subs)
    cumulative = np.cumsum(phi, axis=1)
    super_sub = rng.dirichlet(np.full(subs, 0.1), size=supers)
    docs = []
    for _ in range(num_docs):
        theta = rng.dirichlet(np.full(supers, 0.1))
        s = rng.choice(supers, size=length, p=theta)
        k = [rng.choice(subs, p=super_sub[j]) for j in s]
        docs.append([f"w{min(int(np.searchsorted(cumulative[t], rng.random())), vocab - 1)}" for t in k])
    return docs, phi


def hlda_corpus(num_docs: int, branches: int = 4, leaves: int = 3, vocab: int = 3000, length: int = 80, seed: int = 2):
    rng = np.random.default_rng(seed)
    nodes = 1 + branches + branches * leaves
    phi = rng.dirichlet(np.full(vocab, 0.02), size=nodes)
    cumulative = np.cumsum(phi, axis=1)
    docs = []
    for _ in range(num_docs):
        leaf = int(rng.integers(branches * leaves))
        path = (0, 1 + leaf // leaves, 1 + branches + leaf)
        levels = rng.choice(3, size=length, p=rng.dirichlet(np.full(3, 5.0)))
        docs.append([f"w{min(int(np.searchsorted(cumulative[path[l]], rng.random())), vocab - 1)}" for l in levels])
    return docs, phi


# ---- models -----------------------------------------------------------------------------------
# Each returns (seconds, topic-word rows, vocabulary).

def merova_pa(docs, sweeps, threads, seed=1):
    corpus = merova.Corpus.from_documents(docs)
    t0 = time.perf_counter()
    m = merova.PA(10, 40, alpha=0.1, beta=0.01, num_threads=threads, seed=seed).fit(
        corpus, iters=sweeps, keep_theta_draws=False, check_every=0, progress=False)
    return time.perf_counter() - t0, m.topic_word, list(m.vocabulary)


def tomotopy_pa(docs, sweeps, threads, seed=1):
    import tomotopy as tp

    m = tp.PAModel(k1=10, k2=40, alpha=0.1, subalpha=0.1, eta=0.01, seed=seed)
    for d in docs:
        m.add_doc(d)
    t0 = time.perf_counter()
    m.train(sweeps, workers=threads)
    seconds = time.perf_counter() - t0
    return seconds, np.array([m.get_topic_word_dist(k) for k in range(m.k2)]), list(m.used_vocabs)


def merova_hlda(docs, sweeps, threads, seed=1):
    corpus = merova.Corpus.from_documents(docs)
    t0 = time.perf_counter()
    m = merova.HLDA(depth=3, gamma=1.0, alpha=5.0, beta=0.05, seed=seed).fit(
        corpus, iters=sweeps, num_threads=threads, progress=False)
    return time.perf_counter() - t0, m.topic_word, list(m.vocabulary)


def tomotopy_hlda(docs, sweeps, threads, seed=1):
    import tomotopy as tp

    m = tp.HLDAModel(depth=3, alpha=5.0, eta=0.05, gamma=1.0, seed=seed)
    m.optim_interval = 0  # tomotopy re-estimates the level alphas every 10 sweeps by default
    for d in docs:
        m.add_doc(d)
    t0 = time.perf_counter()
    m.train(sweeps, workers=threads)
    seconds = time.perf_counter() - t0
    live = [k for k in range(m.k) if m.is_live_topic(k)]
    return seconds, np.array([m.get_topic_word_dist(k) for k in live]), list(m.used_vocabs)


# ---- report -----------------------------------------------------------------------------------

HEADER = (f"{'model':22} {'threads':>7} {'iters':>6} {'seconds':>9} {'Mtok/s':>8} {'topics':>7} {'recovery':>9} "
          f"{'umass':>8} {'perplexity':>11}")


def report(name, threads, iters, result, train, heldout, phi, tokens, index):
    seconds, tw, vocab = result
    umass = merova.coherence(top_lists(tw, vocab), train, coherence_type="u_mass", n=10).mean()
    full = full_topic_word(tw, vocab, index)
    row = (seconds, tokens * iters / seconds / 1e6, tw.shape[0], recovery(full, phi), umass,
           heldout_perplexity(full, heldout, index))
    print_row(name, threads, iters, row)
    return row


def print_row(name, threads, iters, row):
    seconds, mtok, topics, rec, umass, perplexity = row
    print(f"{name:22} {threads:>7} {iters:>6} {seconds:>9.2f} {mtok:>8.3f} {topics:>7.0f} {rec:>9.3f} {umass:>8.2f} "
          f"{perplexity:>11.1f}", flush=True)


def run_part(label, corpus, runs, sweeps, threads_list, seeds):
    docs, phi = corpus
    train, heldout = split(docs)
    index = {f"w{i}": i for i in range(phi.shape[1])}
    tokens = sum(map(len, train))
    print(f"{label}: {len(train)} documents, {tokens} tokens, {phi.shape[0]} planted topics, "
          f"{len(heldout)} held out")
    print(HEADER)
    for threads in threads_list:
        rows = {name: [] for name, _ in runs}
        for seed in seeds:
            for name, fn in runs:
                shown = name if len(seeds) == 1 else f"{name} s{seed}"
                rows[name].append(report(shown, threads, sweeps, fn(train, sweeps, threads, seed), train, heldout, phi,
                                         tokens, index))
        if len(seeds) > 1:
            # Recovery varies by several hundredths from seed to seed for both libraries: compare means.
            for name, _ in runs:
                print_row(f"{name} mean", threads, sweeps, tuple(np.mean(rows[name], axis=0)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--part", choices=["pa", "hlda", "both"], default="both")
    parser.add_argument("--pa-docs", type=int, default=4000)
    parser.add_argument("--pa-sweeps", type=int, default=100)
    parser.add_argument("--hlda-docs", type=int, default=3000)
    parser.add_argument("--hlda-sweeps", type=int, default=100)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--seeds", type=int, nargs="+", default=[1], help="one run per model and seed; with several, "
                        "a mean row per model follows")
    parser.add_argument("--skip-peers", action="store_true")
    args = parser.parse_args()
    if args.part in ("pa", "both"):
        runs = [("merova PA", merova_pa)] + ([] if args.skip_peers else [("tomotopy PAModel", tomotopy_pa)])
        run_part("PA corpus (10 super-topics over 40 sub-topics)", pa_corpus(args.pa_docs), runs, args.pa_sweeps,
                 args.threads, args.seeds)
    if args.part in ("hlda", "both"):
        runs = [("merova HLDA", merova_hlda)] + ([] if args.skip_peers else [("tomotopy HLDAModel", tomotopy_hlda)])
        run_part("HLDA corpus (planted depth-3 tree, 1 + 4 + 12 nodes)", hlda_corpus(args.hlda_docs), runs,
                 args.hlda_sweeps, args.threads, args.seeds)


if __name__ == "__main__":
    main()
