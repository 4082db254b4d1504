"""DMR against tomotopy's DMRModel, in one run on one corpus.

The corpus is drawn from DMR's generative process with categorical metadata: every document
belongs to one of G groups, and its topic proportions follow Dirichlet(exp(eta[:, g])) with a
planted log-prior eta (K x G). tomotopy takes the group as its metadata string (one weight per
topic and group); merova takes the same information as one-hot covariates (the first group
the reference, beside the intercept), so the log-prior of group g is intercept + effect_g.

Scores, computed by the same code for both models: topic "recovery" (mean over planted topics
of the best cosine similarity with a learned topic-word row), "effects" (RMSE of the learned
per-group log-priors against eta over topics matched by that similarity), UMass coherence of the
top-10 words over the training documents, and held-out perplexity by document completion with
the estimator of bench_lda_peers.py.

Both run the same number of Gibbs sweeps with the weights refitted every 10 sweeps from the
start (tomotopy's defaults). tomotopy is installed for this benchmark only, in a venv of its own:

    python bench/bench_dmr.py [--docs 6000] [--length 60] [--topics 20] [--groups 5] [--threads 1 4]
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


def planted_dmr(docs: int, length: int, vocab: int, topics: int, groups: int, seed: int = 1):
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, 0.02), size=topics)
    eta = np.log(0.1) + rng.normal(0.0, 1.0, size=(topics, groups))
    group = rng.integers(0, groups, size=docs)
    out = []
    for g in group:
        theta = rng.dirichlet(np.exp(eta[:, g]))
        z = rng.choice(topics, size=length, p=theta)
        counts = np.bincount(z, minlength=topics)
        words = np.concatenate([rng.choice(vocab, size=c, p=phi[k]) for k, c in enumerate(counts) if c])
        rng.shuffle(words)
        out.append([f"w{w}" for w in words])
    return out, group, phi, eta


def match_topics(full: np.ndarray, phi: np.ndarray) -> np.ndarray:
    """For every planted topic, the learned topic most similar to it."""
    a = phi / np.linalg.norm(phi, axis=1, keepdims=True)
    b = full / np.maximum(np.linalg.norm(full, axis=1, keepdims=True), 1e-300)
    return (a @ b.T).argmax(axis=1)


def effect_rmse(log_prior: np.ndarray, eta: np.ndarray, match: np.ndarray) -> float:
    """RMSE of the learned per-group log-priors (K x G) of the matched topics against eta."""
    return float(np.sqrt(np.mean((log_prior[match] - eta) ** 2)))


def run_merova(docs, group, k, groups, threads, sweeps, seed):
    corpus = merova.Corpus.from_documents(docs)
    x = np.eye(groups)[group][:, 1:]
    t0 = time.perf_counter()
    model = merova.DMR(k, optimize_interval=10, burn_in=0, num_threads=threads, seed=seed).fit(
        corpus, x, iters=sweeps, num_samples=1, sample_interval=1, progress=False)
    seconds = time.perf_counter() - t0
    lam = model.feature_effects
    log_prior = lam[:, :1] + np.concatenate([np.zeros((k, 1)), lam[:, 1:]], axis=1)
    return seconds, model.topic_word, list(model.vocabulary), log_prior


def run_tomotopy(docs, group, k, groups, threads, sweeps, seed):
    import tomotopy as tp

    model = tp.DMRModel(k=k, alpha=0.1, eta=0.01, sigma=1.0, seed=seed)
    for d, g in zip(docs, group):
        model.add_doc(d, metadata=f"g{g}")
    t0 = time.perf_counter()
    model.train(sweeps, workers=threads)
    seconds = time.perf_counter() - t0
    vocab = list(model.used_vocabs)
    tw = np.array([model.get_topic_word_dist(i) for i in range(k)])
    columns = [list(model.metadata_dict).index(f"g{g}") for g in range(groups)]
    log_prior = np.asarray(model.lambdas)[:, columns]
    return seconds, tw, vocab, log_prior


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=6000)
    parser.add_argument("--length", type=int, default=60)
    parser.add_argument("--vocab", type=int, default=5000)
    parser.add_argument("--topics", type=int, default=20)
    parser.add_argument("--groups", type=int, default=5)
    parser.add_argument("--sweeps", type=int, default=200)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3],
                        help="fit seeds; the table shows means (Gibbs fits land in different local optima)")
    args = parser.parse_args()

    docs, group, phi, eta = planted_dmr(args.docs + args.docs // 10, args.length, args.vocab, args.topics,
                                        args.groups)
    cut = args.docs // 10
    heldout, docs, group = docs[:cut], docs[cut:], group[cut:]
    seen = {w for d in docs for w in d}
    heldout = [[w for w in d if w in seen] for d in heldout]
    tokens = sum(len(d) for d in docs)
    print(f"corpus: {len(docs)} documents, {tokens} tokens, {args.topics} planted topics, {args.groups} groups; "
          f"{args.sweeps} sweeps; means over seeds {args.seeds}")
    print(f"{'model':18} {'threads':>7} {'seconds':>8} {'Mtok/s':>7} {'Mtok/s/thr':>10} {'recovery':>9} "
          f"{'effects':>8} {'umass':>7} {'perplexity':>11}")
    for threads in args.threads:
        for name, fn in (("merova DMR", run_merova), ("tomotopy DMRModel", run_tomotopy)):
            rows = []
            for seed in args.seeds:
                try:
                    seconds, tw, vocab, log_prior = fn(docs, group, args.topics, args.groups, threads, args.sweeps,
                                                       seed)
                except ImportError as e:
                    print(f"{name:18} skipped ({e})")
                    break
                full = full_topic_word(tw, vocab, phi.shape[1])
                umass = merova.coherence(top_lists(tw, vocab), docs, coherence_type="u_mass", n=10).mean()
                rows.append((seconds, recovery(full, phi), effect_rmse(log_prior, eta, match_topics(full, phi)),
                             umass, heldout_perplexity(full, heldout)))
            if not rows:
                continue
            seconds, rec, eff, umass, ppl = np.mean(rows, axis=0)
            rate = tokens * args.sweeps / seconds / 1e6
            print(f"{name:18} {threads:>7} {seconds:>8.2f} {rate:>7.2f} {rate / threads:>10.2f} {rec:>9.3f} "
                  f"{eff:>8.3f} {umass:>7.2f} {ppl:>11.1f}", flush=True)

if __name__ == "__main__":
    main()
