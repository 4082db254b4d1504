"""CTM against tomotopy's CTModel, in one run on one corpus.

The corpus is drawn from the correlated topic model's generative process: K planted topics
(Dirichlet(0.02) rows over the vocabulary), eta_d ~ N(0, Sigma) over K-1 free components with a
planted correlation structure, theta_d = softmax(eta_d, 0), `length` tokens per document. Every
fit is scored by the same code: topic "recovery" (mean over planted topics of the best cosine
similarity with a learned topic-word row), "corr" (Pearson correlation, over topic pairs, between
the planted and the learned correlation of the training documents' topic proportions, topics
matched by that similarity), UMass coherence of the top-10 words over the training documents, and
held-out perplexity by document completion with the estimator of bench_lda_peers.py.

Each model runs a fixed number of its own iterations: variational EM iterations for merova's
batch inference, epochs for its stochastic inference, Gibbs sweeps for tomotopy (which samples
topic assignments and the logistic-normal proportions). tomotopy is installed for this benchmark
only, in a venv of its own. Besides the wall time the table gives the process CPU time, which on a
shared machine says more about the work per thread:

    python bench/bench_ctm.py [--docs 10000] [--length 60] [--topics 20 50] [--threads 1 4]
                              [--models batch svi tomotopy]
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

import merova

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lda_peers import full_topic_word, heldout_perplexity, recovery, top_lists  # noqa: E402


def planted_ctm(docs: int, length: int, vocab: int, topics: int, seed: int = 1):
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, 0.02), size=topics)
    k1 = topics - 1
    # A correlation with positive and negative pairs: a few shared factors plus noise.
    a = rng.normal(size=(k1, 3))
    cov = a @ a.T + np.eye(k1)
    d = np.sqrt(np.diag(cov))
    sigma = 2.0 * cov / np.outer(d, d)
    eta = rng.multivariate_normal(np.zeros(k1), sigma, size=docs)
    theta = np.exp(np.column_stack([eta, np.zeros(docs)]))
    theta /= theta.sum(axis=1, keepdims=True)
    out = []
    for row in theta:
        counts = rng.multinomial(length, row)
        words = np.concatenate([rng.choice(vocab, size=c, p=phi[k]) for k, c in enumerate(counts) if c])
        rng.shuffle(words)
        out.append([f"w{w}" for w in words])
    return out, phi, theta


def match_topics(full: np.ndarray, phi: np.ndarray) -> np.ndarray:
    a = phi / np.linalg.norm(phi, axis=1, keepdims=True)
    b = full / np.maximum(np.linalg.norm(full, axis=1, keepdims=True), 1e-300)
    return (a @ b.T).argmax(axis=1)


def correlation_recovery(theta_fit: np.ndarray, theta_planted: np.ndarray, match: np.ndarray) -> float:
    """Pearson correlation over topic pairs of the planted and learned proportion correlations."""
    planted = np.corrcoef(theta_planted.T)
    learned = np.corrcoef(theta_fit.T)[np.ix_(match, match)]
    upper = np.triu_indices(len(match), 1)
    return float(np.corrcoef(planted[upper], learned[upper])[0, 1])


def run_merova(docs, k, threads, iters, inference, batch_size):
    corpus = merova.Corpus.from_documents(docs)
    t0, c0 = time.perf_counter(), time.process_time()
    model = merova.CTM(k).fit(corpus, iters=iters, convergence_tol=0.0, inference=inference, batch_size=batch_size,
                              num_threads=threads, progress=False)
    seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
    return seconds, cpu, model.topic_word, list(model.vocabulary), model.doc_topic


def run_tomotopy(docs, k, threads, iters):
    import tomotopy as tp

    model = tp.CTModel(k=k, seed=1)
    for d in docs:
        model.add_doc(d)
    t0, c0 = time.perf_counter(), time.process_time()
    model.train(iters, workers=threads)
    seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
    vocab = list(model.used_vocabs)
    tw = np.array([model.get_topic_word_dist(i) for i in range(k)])
    theta = np.array([d.get_topic_dist() for d in model.docs])
    return seconds, cpu, tw, vocab, theta


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=10000)
    parser.add_argument("--length", type=int, default=60)
    parser.add_argument("--vocab", type=int, default=5000)
    parser.add_argument("--topics", type=int, nargs="+", default=[20, 50])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--em-iters", type=int, default=30, help="merova batch EM iterations")
    parser.add_argument("--epochs", type=int, default=10, help="merova SVI epochs")
    parser.add_argument("--batch-size", type=int, default=256, help="merova SVI minibatch")
    parser.add_argument("--sweeps", type=int, default=200, help="tomotopy Gibbs sweeps")
    parser.add_argument("--models", nargs="+", default=["batch", "svi", "tomotopy"], help="the runs to make")
    args = parser.parse_args()

    for k in args.topics:
        all_docs, phi, theta = planted_ctm(args.docs + args.docs // 10, args.length, args.vocab, k)
        cut = args.docs // 10
        heldout, docs, theta = all_docs[:cut], all_docs[cut:], theta[cut:]
        seen = {w for d in docs for w in d}
        heldout = [[w for w in d if w in seen] for d in heldout]
        tokens = sum(len(d) for d in docs)
        print(f"K={k}: {len(docs)} documents, {tokens} tokens, {args.vocab} words")
        print(f"{'model':24} {'threads':>7} {'iters':>6} {'seconds':>9} {'cpu s':>8} {'recovery':>9} {'corr':>6} "
              f"{'umass':>7} {'perplexity':>11}")
        runs = [("batch", "merova CTM batch", lambda t: run_merova(docs, k, t, args.em_iters, "batch", args.batch_size),
                 args.em_iters),
                ("svi", "merova CTM svi", lambda t: run_merova(docs, k, t, args.epochs, "svi", args.batch_size), args.epochs),
                ("tomotopy", "tomotopy CTModel", lambda t: run_tomotopy(docs, k, t, args.sweeps), args.sweeps)]
        for threads in args.threads:
            for key, name, run, iters in runs:
                if key not in args.models:
                    continue
                try:
                    seconds, cpu, tw, vocab, doc_topic = run(threads)
                except ImportError as e:
                    print(f"{name:24} skipped ({e})")
                    continue
                full = full_topic_word(tw, vocab, phi.shape[1])
                umass = merova.coherence(top_lists(tw, vocab), docs, coherence_type="u_mass", n=10).mean()
                corr = correlation_recovery(doc_topic, theta, match_topics(full, phi))
                print(f"{name:24} {threads:>7} {iters:>6} {seconds:>9.2f} {cpu:>8.2f} {recovery(full, phi):>9.3f} {corr:>6.3f} "
                      f"{umass:>7.2f} {heldout_perplexity(full, heldout):>11.1f}", flush=True)


if __name__ == "__main__":
    main()
