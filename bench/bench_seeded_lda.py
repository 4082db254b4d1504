"""SeededLDA against tomotopy's LDAModel with set_word_prior, in one run on one corpus.

The corpus (about a million tokens by default) is drawn from the seeded generative process:
K planted topics over a 10,000-word vocabulary (phi_k ~ Dirichlet(0.02)), documents from the
LDA process with theta ~ Dirichlet(0.1). The first S planted topics are the seeded ones: each
gets its planted row's top words as seeds, and every seed word carries the pseudo-count m in
its topic's prior (merova: seed_prior "uniform" with weight m / 100; tomotopy: the word's prior
row set to beta + m in the seeded topic and beta elsewhere, the same model). The remaining
K - S topics are residual.

Scores, computed by the same code for both models: "aligned", the share of seeded topics whose
learned row is most similar (cosine) to their own planted topic, and "seed cos", the mean of
those similarities; "recovery", the mean over all planted topics of the best cosine with any
learned topic; UMass coherence of the top-10 words over the training documents; held-out
perplexity by document completion with the estimator of bench_lda_peers.py.

Both run the same number of collapsed-Gibbs sweeps with alpha (per topic) and beta fixed
(tomotopy's hyper-parameter optimisation off); merova keeps no trace or theta draws during the
timed fit. tomotopy is installed for the benchmark only, in a venv of its own that also sees
the worktree's merova:
    python3 -m venv /work/bench-venv-seeded-lda
    /work/bench-venv-seeded-lda/bin/pip install numpy scipy tqdm tomotopy
    (plus a .pth file that adds the worktree venv's site-packages with site.addsitedir)
    /work/bench-venv-seeded-lda/bin/python bench/bench_seeded_lda.py [--tokens 1000000]
        [--topics 50] [--seeded 20] [--threads 1 4] [--sweeps 200] [--seeds 1 2]
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

import merova

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lda_peers import full_topic_word, heldout_perplexity, planted_corpus, recovery, top_lists  # noqa: E402

ALPHA, BETA = 0.1, 0.01


def seeded_corpus(tokens: int, topics: int, seeded: int, seeds_per_topic: int):
    """The planted corpus of bench_lda_peers.py, each document's tokens shuffled (it lists them
    topic by topic, which document completion would misread); the first `seeded` topics' top
    words are the seeds."""
    docs, phi = planted_corpus(tokens, topics=topics)
    rng = np.random.default_rng(7)
    for d in docs:
        rng.shuffle(d)
    seeds = {f"seeded{k:02d}": [f"w{w}" for w in np.argsort(-phi[k])[:seeds_per_topic]] for k in range(seeded)}
    return docs, seeds, phi


def scores(topic_word, vocab, phi, seeded, docs, heldout):
    full = full_topic_word(topic_word, vocab, phi.shape[1])
    a = full / np.linalg.norm(full, axis=1, keepdims=True)
    b = phi / np.linalg.norm(phi, axis=1, keepdims=True)
    sim = a[:seeded] @ b.T
    aligned = float((sim.argmax(axis=1) == np.arange(seeded)).mean())
    seed_cos = float(sim[np.arange(seeded), np.arange(seeded)].mean())
    umass = float(merova.coherence(top_lists(topic_word, vocab), docs, coherence_type="u_mass", n=10).mean())
    return aligned, seed_cos, recovery(full, phi), umass, heldout_perplexity(full, heldout)


def run_merova(docs, seeds, k, mass, threads, sweeps, seed):
    corpus = merova.Corpus.from_documents(docs)
    model = merova.SeededLDA(seeds, residual=k - len(seeds), alpha=ALPHA, beta=BETA, weight=mass / 100,
                             seed_prior="uniform", seed=seed, num_threads=threads)
    t0 = time.perf_counter()
    model.fit(corpus, iters=sweeps, keep_theta_draws=False, check_every=0, progress=False)
    seconds = time.perf_counter() - t0
    return seconds, model.topic_word, list(model.vocabulary)


def run_tomotopy(docs, seeds, k, mass, threads, sweeps, seed):
    import tomotopy as tp

    model = tp.LDAModel(k=k, alpha=ALPHA, eta=BETA, seed=seed)
    model.optim_interval = 0
    for d in docs:
        model.add_doc(d)
    for t, words in enumerate(seeds.values()):
        for w in words:
            model.set_word_prior(w, [BETA + mass if j == t else BETA for j in range(k)])
    t0 = time.perf_counter()
    model.train(sweeps, workers=threads)
    seconds = time.perf_counter() - t0
    tw = np.array([model.get_topic_word_dist(i) for i in range(k)])
    return seconds, tw, list(model.used_vocabs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tokens", type=int, default=1_000_000)
    parser.add_argument("--topics", type=int, default=50)
    parser.add_argument("--seeded", type=int, default=20)
    parser.add_argument("--seed-words", type=int, default=5, help="seed words per seeded topic")
    parser.add_argument("--mass", type=float, default=5.0, help="pseudo-count of a seed word in its topic")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--sweeps", type=int, default=200)
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2],
                        help="fit seeds; the table shows means (Gibbs fits land in different local optima)")
    args = parser.parse_args()

    docs, seeds, phi = seeded_corpus(args.tokens + args.tokens // 10, args.topics, args.seeded, args.seed_words)
    cut = len(docs) // 11
    heldout, docs = docs[:cut], docs[cut:]
    seen = {w for d in docs for w in d}
    heldout = [[w for w in d if w in seen] for d in heldout]
    tokens = sum(len(d) for d in docs)
    print(f"corpus: {len(docs)} documents, {tokens} tokens, {args.topics} planted topics ({args.seeded} seeded with "
          f"{args.seed_words} words, pseudo-count {args.mass:g}); {args.sweeps} sweeps; means over seeds {args.seeds}")
    print(f"{'model':20} {'threads':>7} {'seconds':>8} {'Mtok/s':>7} {'Mtok/s/thr':>10} {'vs tomotopy':>11} "
          f"{'aligned':>8} {'seed cos':>8} {'recovery':>9} {'umass':>7} {'perplexity':>11}")
    for threads in args.threads:
        times = {}
        for name, fn in (("tomotopy LDAModel", run_tomotopy), ("merova SeededLDA", run_merova)):
            rows = []
            for seed in args.seeds:
                try:
                    seconds, tw, vocab = fn(docs, seeds, args.topics, args.mass, threads, args.sweeps, seed)
                except ImportError as e:
                    print(f"{name:20} skipped ({e})")
                    break
                rows.append((seconds, *scores(tw, vocab, phi, args.seeded, docs, heldout)))
            if not rows:
                continue
            seconds, aligned, seed_cos, rec, umass, ppl = np.mean(rows, axis=0)
            times[name] = seconds
            rate = tokens * args.sweeps / seconds / 1e6
            ratio = times.get("tomotopy LDAModel", float("nan")) / seconds
            print(f"{name:20} {threads:>7} {seconds:>8.2f} {rate:>7.2f} {rate / threads:>10.2f} {ratio:>10.2f}x "
                  f"{aligned:>8.2f} {seed_cos:>8.3f} {rec:>9.3f} {umass:>7.2f} {ppl:>11.1f}", flush=True)


if __name__ == "__main__":
    main()
