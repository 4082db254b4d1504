"""TensorLDA against merova's LDA, in one run on one corpus (TensorLDA has no peer on PyPI).

The corpus is drawn from an LDA generative process (bench_lda_peers.planted_corpus), so every
fit is scored against the planted topics with the estimators of bench_lda_peers.py, the same
code for every model: "recovery" (mean best cosine similarity of a planted topic-word row with
a learned one), UMass coherence of the top-10 words over the training documents, and held-out
perplexity by document completion.

Runs, each in a fresh process so that its peak memory (growth of the resident set during the
fit) is measured alone:
  - merova LDA: collapsed Gibbs ("sparse"), `--sweeps` sweeps;
  - TensorLDA batch: `fit` with `--epochs` epochs;
  - TensorLDA streamed: `partial_fit` over batches of `--batch-docs` documents, one pass to
    build the whitening and `--passes` passes to train, then `finalize`.
TensorLDA keeps the counts sparse, so its memory grows with the non-zero counts; the "dense
D x V MB" line gives what one dense D x V float64 array of the corpus would take.

Thread count: OMP_NUM_THREADS is set to --threads for every run (TensorLDA has no
num_threads option and uses the default team; LDA gets num_threads).

    python bench/bench_tensor_lda.py [--tokens 300000] [--vocab 5000] [--topics 20] [--threads 4]
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import merova  # noqa: E402
from bench_lda_peers import full_topic_word, heldout_perplexity, planted_corpus, recovery, top_lists  # noqa: E402
from bench_memory import peak_growth  # noqa: E402


def run_lda(docs, k, args):
    t0 = time.perf_counter()
    m = merova.LDA(k, num_threads=args.threads, seed=1, alpha_sum=0.1 * k).fit(
        docs, iters=args.sweeps, num_samples=1, sample_interval=0, progress=False, keep_theta_draws=False)
    return time.perf_counter() - t0, m.topic_word, list(m.vocabulary)


def run_tensor(docs, k, args):
    merova.enable_experimental()
    t0 = time.perf_counter()
    m = merova.TensorLDA(k, n_iter_train=args.epochs, seed=1).fit(docs, progress=False)
    return time.perf_counter() - t0, m.topic_word, list(m.vocabulary)


def run_tensor_streamed(docs, k, args):
    merova.enable_experimental()
    batches = [docs[i:i + args.batch_docs] for i in range(0, len(docs), args.batch_docs)]
    vocabulary = sorted({w for d in docs for w in d})
    t0 = time.perf_counter()
    m = merova.TensorLDA(k, seed=1)
    for sighting in range(1 + args.passes):
        for i, batch in enumerate(batches):
            m.partial_fit(batch, i, vocabulary=vocabulary if sighting == 0 and i == 0 else None)
    m.finalize()
    return time.perf_counter() - t0, m.topic_word, list(m.vocabulary)


def measured(fn, docs, k, args):
    (seconds, tw, vocab), peak = peak_growth(lambda: fn(docs, k, args))
    return seconds, tw, vocab, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tokens", type=int, default=300000)
    parser.add_argument("--vocab", type=int, default=5000)
    parser.add_argument("--topics", type=int, default=20)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--sweeps", type=int, default=200, help="LDA Gibbs sweeps")
    parser.add_argument("--epochs", type=int, default=100, help="TensorLDA fit epochs")
    parser.add_argument("--passes", type=int, default=3, help="TensorLDA streamed training passes")
    parser.add_argument("--batch-docs", type=int, default=1000, help="documents per streamed batch")
    args = parser.parse_args()
    os.environ["OMP_NUM_THREADS"] = str(args.threads)

    all_docs, phi = planted_corpus(args.tokens + args.tokens // 10, vocab=args.vocab, topics=args.topics)
    heldout, docs = all_docs[: len(all_docs) // 11], all_docs[len(all_docs) // 11:]
    seen = {w for d in docs for w in d}
    heldout = [[w for w in d if w in seen] for d in heldout]
    index = {f"w{i}": i for i in range(phi.shape[1])}
    tokens = sum(len(d) for d in docs)
    nnz = sum(len(set(d)) for d in docs)
    print(f"corpus: {len(docs)} documents, {tokens} tokens, {len(seen)} words, {nnz} non-zero counts, "
          f"{phi.shape[0]} planted topics; threads {args.threads}; load average {os.getloadavg()[0]:.1f}")
    print(f"dense D x V MB: {len(docs) * len(seen) * 8 / 1e6:.0f} (one float64 array of the counts)")
    print(f"{'model':24} {'K':>4} {'iters':>6} {'seconds':>8} {'peak MB':>8} {'recovery':>9} {'umass':>8} "
          f"{'perplexity':>11}")
    runs = [("merova LDA", run_lda, args.sweeps), ("TensorLDA batch", run_tensor, args.epochs),
            ("TensorLDA streamed", run_tensor_streamed, args.passes)]
    ctx = multiprocessing.get_context("spawn")
    k = args.topics
    for name, fn, iters in runs:
        with ctx.Pool(1) as pool:
            seconds, tw, vocab, peak = pool.apply(measured, (fn, docs, k, args))
        full = full_topic_word(tw, vocab, index)
        umass = merova.coherence(top_lists(tw, vocab), docs, coherence_type="u_mass", n=10).mean()
        print(f"{name:24} {k:>4} {iters:>6} {seconds:>8.2f} {peak:>8.0f} {recovery(full, phi):>9.3f} "
              f"{umass:>8.2f} {heldout_perplexity(full, heldout, index):>11.1f}", flush=True)


if __name__ == "__main__":
    main()
