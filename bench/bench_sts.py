"""STS against merova's own STM (prevalence only), in one run on one corpus (no PyPI package
fits an STS).

The corpus is drawn from the STS process: K planted topics (Dirichlet(0.05) rows over the
vocabulary, the log of which is m + kappa_t); each topic tilts `tilt_words` of its 30 top words
up and as many down by +-`tilt` per unit of sentiment (kappa_s); document d has one planted
sentiment a_d ~ N(0, 1) for all its topics, its seed is sign(a_d) where |a_d| > 0.5, else 0 (three
groups: the seeds are correlated with the planted sentiment, not equal to it); a binary
prevalence covariate b_d shifts eta_d ~ N(gamma_0 + b_d gamma_1, 0.5 I); theta_d = softmax(eta_d, 0);
word rows of topic k for document d: softmax(log phi_k + a_d kappa_s_k). Every tenth document
is held out. Both models run the same number of EM iterations (no tolerance stop), with the
binary covariate as prevalence design, and are scored by the same code:

- "ppl": held-out perplexity by document completion, the estimator of bench_lda_peers.py
  (theta by EM on the first half of each held-out document with the rows fixed, the second half
  scored), with each model's `topic_word`;
- "ppl@seed": for STS only, the same with the rows a held-out document's seed selects: topic k
  read at the mean fitted sentiment of topic k over the training documents of that seed
  (`topic_word_at`), the use the seeds are for;
- "sent r": mean over topics of the correlation of the fitted sentiment with the planted a_d
  (the seeds alone reach the "seed r" printed above the table); STM has no sentiment;
- "s/iter": wall seconds per EM iteration of the fit (corpus building excluded).

Each fit runs in a fresh process, so the team size of STS (which has no num_threads option) is
set through OMP_NUM_THREADS; STM gets the same count as num_threads.

    python bench/bench_sts.py [--docs 2000] [--length 60] [--vocab 800] [--topics 6]
                              [--iters 30] [--threads 1 4]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

import merova

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lda_peers import full_topic_word, heldout_perplexity  # noqa: E402


def planted_sts(docs: int, length: int, vocab: int, topics: int, tilt: float = 1.0, tilt_words: int = 5, seed: int = 1):
    """The documents, the seeds, the planted sentiment a_d and the binary covariate."""
    rng = np.random.default_rng(seed)
    phi = np.maximum(rng.dirichlet(np.full(vocab, 0.05), size=topics), 1e-12)
    phi /= phi.sum(axis=1, keepdims=True)
    ks = np.zeros((topics, vocab))
    for k in range(topics):
        top = np.argsort(-phi[k])[:30]
        chosen = rng.permutation(top)[:2 * tilt_words]
        ks[k, chosen[:tilt_words]] = tilt
        ks[k, chosen[tilt_words:]] = -tilt
    a = rng.normal(size=docs)
    seeds = np.sign(a) * (np.abs(a) > 0.5)
    b = rng.integers(0, 2, docs).astype(float)
    gamma0, gamma1 = rng.normal(scale=0.3, size=topics - 1), np.where(np.arange(topics - 1) % 2 == 0, 1.0, -1.0)
    eta = gamma0 + b[:, None] * gamma1 + rng.normal(scale=np.sqrt(0.5), size=(docs, topics - 1))
    theta = np.exp(np.column_stack([eta, np.zeros(docs)]))
    theta /= theta.sum(axis=1, keepdims=True)
    log_phi = np.log(phi)
    out = []
    for d in range(docs):
        rows = np.exp(log_phi + a[d] * ks)
        rows /= rows.sum(axis=1, keepdims=True)
        z = rng.choice(topics, size=length, p=theta[d])
        counts = np.bincount(z, minlength=topics)
        words = np.concatenate([rng.choice(vocab, size=c, p=rows[k]) for k, c in enumerate(counts) if c])
        out.append([f"w{w}" for w in words])
    return out, seeds, a, b


def seed_rows(model, seeds_train, seed_value, index):
    """Topic k at the mean fitted sentiment of topic k over the training documents of one seed."""
    levels = model.sentiment[seeds_train == seed_value].mean(axis=0)
    rows = np.vstack([model.topic_word_at(float(level))[k] for k, level in enumerate(levels)])
    return full_topic_word(rows, model.vocabulary, index)


def child(args) -> dict:
    docs, seeds, a, b = planted_sts(args.docs, args.length, args.vocab, args.topics)
    held = np.arange(len(docs)) % 10 == 0
    train = [d for d, h in zip(docs, held) if not h]
    heldout = [d for d, h in zip(docs, held) if h]
    s_train, a_train, x_train = seeds[~held], a[~held], b[~held, None]
    index = {f"w{i}": i for i in range(args.vocab)}
    started = time.perf_counter()
    if args.model == "STS":
        model = merova.STS(args.topics).fit(train, s_train, x_train, iters=args.iters, convergence_tol=0.0,
                                            progress=False)
    else:
        model = merova.STM(args.topics).fit(train, x_train, iters=args.iters, convergence_tol=0.0,
                                            num_threads=args.child_threads, progress=False)
    seconds = time.perf_counter() - started
    iters = len(model.bound_history)
    # Held-out words the training corpus never saw are left out (as in bench_lda_peers.py).
    seen = set(model.vocabulary)
    heldout = [[w for w in d if w in seen] for d in heldout]
    out = {"model": args.model, "threads": args.child_threads, "s_iter": seconds / iters, "iters": iters,
           "ppl": heldout_perplexity(full_topic_word(model.topic_word, model.vocabulary, index), heldout, index)}
    if args.model == "STS":
        out["sent_r"] = float(np.mean([np.corrcoef(model.sentiment[:, k], a_train)[0, 1] for k in range(args.topics)]))
        s_held = seeds[held]
        total = 0.0
        for g in np.unique(s_held):
            docs_g = [d for d, s in zip(heldout, s_held) if s == g]
            n_g = sum(len(d) - len(d) // 2 for d in docs_g)
            total += n_g * np.log(heldout_perplexity(seed_rows(model, s_train, g, index), docs_g, index))
        out["ppl_seed"] = float(np.exp(total / sum(len(d) - len(d) // 2 for d in heldout)))
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--docs", type=int, default=2000)
    p.add_argument("--length", type=int, default=60)
    p.add_argument("--vocab", type=int, default=800)
    p.add_argument("--topics", type=int, default=6)
    p.add_argument("--iters", type=int, default=30)
    p.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    p.add_argument("--model", default=None)
    p.add_argument("--child-threads", type=int, default=1)
    args = p.parse_args()
    if args.model:
        print(json.dumps(child(args)))
        return
    _, seeds, a, _ = planted_sts(args.docs, args.length, args.vocab, args.topics)
    print(f"{args.docs} documents of {args.length} tokens, V={args.vocab}, K={args.topics}, {args.iters} EM "
          f"iterations; seed r = {np.corrcoef(seeds, a)[0, 1]:.3f}")
    print(f"{'model':6} {'threads':>7} {'s/iter':>8} {'ppl':>8} {'ppl@seed':>9} {'sent r':>7}")
    for threads in args.threads:
        for model in ("STS", "STM"):
            env = dict(os.environ, OMP_NUM_THREADS=str(threads))
            cmd = [sys.executable, __file__, "--docs", str(args.docs), "--length", str(args.length), "--vocab",
                   str(args.vocab), "--topics", str(args.topics), "--iters", str(args.iters), "--model", model,
                   "--child-threads", str(threads)]
            r = json.loads(subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout)
            seed_ppl = f"{r['ppl_seed']:9.1f}" if "ppl_seed" in r else f"{'-':>9}"
            sent = f"{r['sent_r']:7.3f}" if "sent_r" in r else f"{'-':>7}"
            print(f"{model:6} {threads:7d} {r['s_iter']:8.3f} {r['ppl']:8.1f} {seed_ppl} {sent}", flush=True)


if __name__ == "__main__":
    main()
