"""KeyATM against merova's LDA and SeededLDA, in one run on one corpus.

There is no keyATM peer on PyPI, so the comparison is with the models a user would otherwise
reach for. The corpus (about a million tokens by default) is drawn from keyATM's own process:
K planted topics over a 5,000-word vocabulary, the first L of them keyword topics whose ten
keywords are the topic's most probable planted words; a keyword topic's token comes from a
Dirichlet(1) distribution over its keywords with the topic's planted keyword rate pi_k (0.2 to
0.6), else from the topic's full planted distribution. Scores, the same code for every model:

  keyword recovery  mean over the L keyword topics of the cosine similarity between the planted
                    row ((1 - pi) phi + pi keyword distribution) and the learned row of the same
                    topic (KeyATM and SeededLDA keep topic k on keyword list k); LDA, whose
                    topics are unordered, gets the best-matching learned row instead
  rate error        mean |pi_hat_k - pi_k| over the keyword topics (KeyATM only; "KeyATM-fa"
                    is KeyATM with estimate_alpha=False, without the alpha slice sampler)
  umass             mean UMass coherence of every topic's top-10 words over the training corpus
  perplexity        held-out perplexity by document completion (bench_lda_peers.py's estimator)

Every model runs the same number of sweeps with at most one trace point and no theta draws
(KeyATM: progress_interval = sweeps; LDA: one final sample; SeededLDA: check_every 0). Wall time
per thread count.

    .venv/bin/python bench/bench_keyatm.py [--tokens 1000000] [--topics 20] [--keyword-topics 10]
        [--threads 1 4] [--sweeps 200]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import warnings

import numpy as np

import merova

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lda_peers import full_topic_word, heldout_perplexity, top_lists  # noqa: E402


def keyatm_corpus(tokens, topics, keyword_topics, vocab=5000, length=80, keywords=10, seed=1):
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, 0.02), size=topics)
    pi = rng.uniform(0.2, 0.6, size=keyword_topics)
    kw_ids = [np.argsort(-phi[k], kind="stable")[:keywords] for k in range(keyword_topics)]
    kw_dist = [rng.dirichlet(np.ones(keywords)) for _ in range(keyword_topics)]
    planted = phi.copy()
    for k in range(keyword_topics):
        planted[k] *= 1.0 - pi[k]
        planted[k, kw_ids[k]] += pi[k] * kw_dist[k]
    docs = []
    for _ in range(tokens // length):
        theta = rng.dirichlet(np.full(topics, 0.2))
        counts = np.bincount(rng.choice(topics, size=length, p=theta), minlength=topics)
        words = []
        for k, c in enumerate(counts):
            if not c:
                continue
            if k < keyword_topics:
                from_keywords = int(rng.binomial(c, pi[k]))
                words.append(kw_ids[k][rng.choice(keywords, size=from_keywords, p=kw_dist[k])])
                c -= from_keywords
            words.append(rng.choice(vocab, size=c, p=phi[k]))
        words = np.concatenate(words)
        rng.shuffle(words)
        docs.append([f"w{w}" for w in words])
    keyword_dict = {f"kw{k}": [f"w{w}" for w in kw_ids[k]] for k in range(keyword_topics)}
    return docs, planted, pi, keyword_dict


def cosine_rows(a, b):
    a = a / np.linalg.norm(a, axis=1, keepdims=True)
    b = b / np.maximum(np.linalg.norm(b, axis=1, keepdims=True), 1e-300)
    return a @ b.T


def run_keyatm(corpus, keywords, k, threads, sweeps, **settings):
    model = merova.KeyATM(keywords, num_topics=k, seed=1, num_threads=threads, **settings)
    t0 = time.perf_counter()
    model.fit(corpus, iters=sweeps, progress_interval=sweeps, keep_theta_draws=False, progress=False)
    return time.perf_counter() - t0, model.topic_word, list(model.vocabulary), model.keyword_rate


def run_keyatm_fixed_alpha(corpus, keywords, k, threads, sweeps):
    """KeyATM without the slice sampler of its asymmetric alpha (alpha fixed at 1/K)."""
    return run_keyatm(corpus, keywords, k, threads, sweeps, estimate_alpha=False)


def run_lda(corpus, keywords, k, threads, sweeps):
    model = merova.LDA(k, num_threads=threads, seed=1)
    t0 = time.perf_counter()
    model.fit(corpus, iters=sweeps, num_samples=1, sample_interval=1, progress=False)
    return time.perf_counter() - t0, model.topic_word, list(model.vocabulary), None


def run_seeded(corpus, keywords, k, threads, sweeps):
    # The keywords as seed words, the remaining topics residual; the constructor's priors.
    model = merova.SeededLDA(keywords, residual=k - len(keywords), num_threads=threads, seed=1)
    t0 = time.perf_counter()
    model.fit(corpus, iters=sweeps, keep_theta_draws=False, check_every=0, progress=False)
    return time.perf_counter() - t0, model.topic_word, list(model.vocabulary), None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tokens", type=int, default=1_000_000)
    parser.add_argument("--topics", type=int, default=20)
    parser.add_argument("--keyword-topics", type=int, default=10)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--sweeps", type=int, default=200)
    args = parser.parse_args()

    docs, planted, pi, keywords = keyatm_corpus(args.tokens + args.tokens // 10, args.topics, args.keyword_topics)
    cut = len(docs) // 11
    heldout, docs = docs[:cut], docs[cut:]
    seen = {w for d in docs for w in d}
    heldout = [[w for w in d if w in seen] for d in heldout]
    corpus = merova.Corpus.from_documents(docs)
    tokens = sum(len(d) for d in docs)
    lk = args.keyword_topics
    print(f"corpus: {len(docs)} documents, {tokens} tokens, {args.topics} topics ({lk} keyword topics, "
          f"10 keywords each), {args.sweeps} sweeps")
    print(f"{'model':10} {'threads':>7} {'seconds':>8} {'Mtok/s':>7} {'recovery':>9} {'rate err':>9} "
          f"{'umass':>7} {'perplexity':>11}")
    runs = (("KeyATM", run_keyatm), ("KeyATM-fa", run_keyatm_fixed_alpha), ("SeededLDA", run_seeded),
            ("LDA", run_lda))
    for threads in args.threads:
        for name, fn in runs:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                seconds, tw, vocab, rates = fn(corpus, keywords, args.topics, threads, args.sweeps)
            full = full_topic_word(tw, vocab, planted.shape[1])
            sim = cosine_rows(planted[:lk], full)
            recovery = float(sim.max(axis=1).mean() if name == "LDA" else np.diag(sim[:, :lk]).mean())
            rate_err = f"{np.abs(rates[:lk] - pi).mean():9.3f}" if rates is not None else f"{'-':>9}"
            umass = float(merova.coherence(top_lists(tw, vocab), docs, coherence_type="u_mass", n=10).mean())
            perplexity = heldout_perplexity(full, heldout)
            print(f"{name:10} {threads:>7} {seconds:>8.2f} {tokens * args.sweeps / seconds / 1e6:>7.2f} "
                  f"{recovery:>9.3f} {rate_err} {umass:>7.2f} {perplexity:>11.1f}", flush=True)


if __name__ == "__main__":
    main()
