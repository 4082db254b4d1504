"""STM against merova's own CTM, in one run on one corpus (no PyPI package fits an STM).

The corpus is drawn from the structural topic model's generative process: K planted topics
(Dirichlet(0.05) rows over the vocabulary); prevalence x_d = (binary b_d, continuous c_d) with
eta_d ~ N([1, x_d] gamma, 0.5 I) over K-1 free components, a few planted effects in gamma;
theta_d = softmax(eta_d, 0); two content levels "A" and "B" (alternating documents), level A
multiplying the weight of `contrast_words` of each topic's top words by `contrast` and level B
another `contrast_words`. Topics are scored against the equal-weight average of the two levels'
rows, the quantity both models' topic_word estimates. Both models run the same number of EM iterations (no tolerance stop)
and are scored by the same code:

- "recovery": mean over planted topics of the best cosine similarity with a fitted topic-word row
  (the group-averaged rows for STM);
- "ppl": held-out perplexity by document completion with the estimator of bench_lda_peers.py
  (theta fitted by EM on the first half of each held-out document, the second half scored), the
  pseudo-counts of the EM drawn toward each document's prior proportions: softmax(mu, 0) for CTM (mu, the average training eta mean),
  softmax([1, x_d] prevalence_effects, 0) for STM (its covariate prior), `--prior-strength`
  pseudo-counts in all;
- "effects": for STM, the largest absolute error of the fitted prevalence effects (covariate rows)
  against the planted ones, in the fitted topics' frame (topics matched one to one by cosine), and
  the share of the planted effects larger than 0.5 whose sign it recovers; CTM has none;
- "s/iter": wall seconds per EM iteration (and process CPU seconds per iteration).

    python bench/bench_stm.py [--docs 10000] [--length 60] [--vocab 2000] [--topics 10]
                              [--iters 50] [--threads 1 4]
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np
from scipy.optimize import linear_sum_assignment

import merova

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lda_peers import full_topic_word, recovery  # noqa: E402


def planted_stm(docs: int, length: int, vocab: int, topics: int, concentration: float = 0.02, contrast: float = 3.0,
                contrast_words: int = 3, seed: int = 1):
    """The documents, the covariates (D x 2), the levels, the planted topic-word rows (the
    equal-weight average of the two levels' rows, which is what topic_word estimates) and gamma."""
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, concentration), size=topics)
    k1 = topics - 1
    gamma = np.zeros((3, k1))
    gamma[0] = rng.normal(scale=0.3, size=k1)
    for j in range(0, k1, 3):
        gamma[1, j] = 1.0 if (j // 3) % 2 == 0 else -1.0
    for j in range(1, k1, 4):
        gamma[2, j] = 0.8 if (j // 4) % 2 == 0 else -0.8
    x = np.column_stack([rng.integers(0, 2, docs), rng.normal(size=docs)]).astype(float)
    eta = np.column_stack([np.ones(docs), x]) @ gamma + rng.normal(scale=np.sqrt(0.5), size=(docs, k1))
    theta = np.exp(np.column_stack([eta, np.zeros(docs)]))
    theta /= theta.sum(axis=1, keepdims=True)
    levels = np.arange(docs) % 2
    rows = np.stack([phi.copy(), phi.copy()])
    for t in range(topics):
        top = np.argsort(-phi[t], kind="stable")[: 2 * contrast_words]
        rows[0, t, top[:contrast_words]] *= contrast
        rows[1, t, top[contrast_words:]] *= contrast
    rows /= rows.sum(axis=2, keepdims=True)
    cdf = np.cumsum(rows, axis=2)
    out = []
    for d in range(docs):
        z = np.minimum(np.searchsorted(np.cumsum(theta[d]), rng.random(length), side="right"), topics - 1)
        u = rng.random(length)
        words = [min(int(np.searchsorted(cdf[levels[d], t], ui, side="right")), vocab - 1) for t, ui in zip(z, u)]
        out.append([f"w{w}" for w in words])
    return out, x, ["A" if g == 0 else "B" for g in levels], rows.mean(axis=0), gamma


def softmax0(eta: np.ndarray) -> np.ndarray:
    full = np.column_stack([eta, np.zeros(len(eta))])
    full = np.exp(full - full.max(axis=1, keepdims=True))
    return full / full.sum(axis=1, keepdims=True)


def heldout_perplexity_prior(phi: np.ndarray, heldout: list[list[str]], prior: np.ndarray, strength: float,
                             em_iters: int = 30) -> float:
    """bench_lda_peers' document completion with the EM's pseudo-counts (`strength` in all) spread
    as each document's prior proportions (one row of `prior` per held-out document)."""
    phi = np.maximum(phi, 1e-12)
    total_ll, total_n = 0.0, 0
    for doc, p0 in zip(heldout, prior):
        ids = np.array([int(w[1:]) for w in doc])
        first, second = ids[: len(ids) // 2], ids[len(ids) // 2:]
        theta = p0.copy()
        p = phi[:, first]
        for _ in range(em_iters):
            r = theta[:, None] * p
            r /= r.sum(axis=0, keepdims=True)
            theta = (r.sum(axis=1) + strength * p0) / (len(first) + strength)
        total_ll += float(np.log(theta @ phi[:, second]).sum())
        total_n += len(second)
    return float(np.exp(-total_ll / total_n))


def effects_scores(model, phi: np.ndarray, gamma: np.ndarray) -> tuple[float, float]:
    """Largest error and sign share of the covariate effects in the fitted topics' frame."""
    full = full_topic_word(model.topic_word, list(model.vocabulary), phi.shape[1])
    a = phi / np.linalg.norm(phi, axis=1, keepdims=True)
    b = full / np.linalg.norm(full, axis=1, keepdims=True)
    fitted, planted = linear_sum_assignment(-(b @ a.T))  # fitted topic i is planted topic match[i]
    match = planted[np.argsort(fitted)]
    k = len(match)
    gamma_full = np.column_stack([gamma, np.zeros(len(gamma))])
    expected = gamma_full[:, match[: k - 1]] - gamma_full[:, [match[k - 1]]]
    got = model.prevalence_effects
    error = float(np.abs(got[1:] - expected[1:]).max())
    strong = np.abs(expected[1:]) > 0.5
    signs = float(np.mean(np.sign(got[1:][strong]) == np.sign(expected[1:][strong]))) if strong.any() else float("nan")
    return error, signs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=10000)
    parser.add_argument("--length", type=int, default=60)
    parser.add_argument("--vocab", type=int, default=2000)
    parser.add_argument("--topics", type=int, nargs="+", default=[10])
    parser.add_argument("--iters", type=int, default=50, help="EM iterations of every fit")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--prior-strength", type=float, default=None,
                        help="pseudo-counts of the held-out EM (default: K, as Dirichlet(1) would give)")
    args = parser.parse_args()

    for k in args.topics:
        cut = args.docs // 10
        all_docs, all_x, all_levels, phi, gamma = planted_stm(args.docs + cut, args.length, args.vocab, k)
        heldout, docs = all_docs[:cut], all_docs[cut:]
        x_held, x = all_x[:cut], all_x[cut:]
        levels = all_levels[cut:]
        seen = {w for d in docs for w in d}
        heldout = [[w for w in d if w in seen] for d in heldout]
        strength = float(k) if args.prior_strength is None else args.prior_strength
        corpus = merova.Corpus.from_documents(docs)
        tokens = sum(len(d) for d in docs)
        print(f"K={k}: {len(docs)} documents, {tokens} tokens, {args.vocab} words, {args.iters} EM iterations, "
              f"held-out {len(heldout)} documents (prior strength {strength:g})")
        print(f"{'model':26} {'threads':>7} {'s/iter':>8} {'cpu/iter':>9} {'recovery':>9} {'ppl':>8} "
              f"{'effects err':>12} {'signs':>6}")
        ctm_per_iter = {}
        for threads in args.threads:
            for name in ("CTM", "STM prevalence+content"):
                common = dict(iters=args.iters, convergence_tol=0.0, num_threads=threads, progress=False)
                t0, c0 = time.perf_counter(), time.process_time()
                if name == "CTM":
                    model = merova.CTM(k).fit(corpus, **common)
                else:
                    model = merova.STM(k).fit(corpus, x, prevalence_names=["binary", "continuous"], content=levels,
                                              **common)
                seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
                n = max(1, len(model.bound_history))
                full = full_topic_word(model.topic_word, list(model.vocabulary), phi.shape[1])
                if name == "CTM":
                    # The fitted prior mean mu is the average of the training eta means (its M-step).
                    prior = softmax0(np.tile(model.eta_mean.mean(axis=0), (len(heldout), 1)))
                    effects = f"{'-':>12} {'-':>6}"
                    ctm_per_iter[threads] = seconds / n
                else:
                    prior = softmax0(np.column_stack([np.ones(len(heldout)), x_held]) @ model.prevalence_effects)
                    error, signs = effects_scores(model, phi, gamma)
                    effects = f"{error:>12.3f} {signs:>6.2f}"
                ppl = heldout_perplexity_prior(full, heldout, prior, strength)
                print(f"{name:26} {threads:>7} {seconds / n:>8.3f} {cpu / n:>9.3f} {recovery(full, phi):>9.3f} "
                      f"{ppl:>8.1f} {effects}", flush=True)
            if threads in ctm_per_iter:
                print(f"{'':26} {'':>7} STM/CTM per iteration: {seconds / n / ctm_per_iter[threads]:.2f}x", flush=True)


if __name__ == "__main__":
    main()
