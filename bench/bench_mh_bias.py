"""How far the approximate samplers' chains settle from the exact one: LDA's "warp" (WarpLDA,
counts delayed within a phase) and "lightlda" (word tables cached for a sweep) against "sparse"
(collapsed Gibbs, serial), on one corpus with the same fixed priors and one thread.

For each sampler and seed the fit reports the joint log-likelihood per token of its state every
10 sweeps; its level over the last third of the sweeps is where the chain settles. A sampler
whose stationary law is the posterior settles where the sparse one does (up to the spread over
seeds); a biased one settles elsewhere. Held-out perplexity (document completion with the
topic-word rows fixed, as bench_lda_peers.py scores it), planted recovery (a planted corpus) and
seconds per sweep are printed beside it.

    python bench/bench_mh_bias.py [--tokens 1000000] [--topics 50] [--sweeps 300] [--seeds 1 2]
    python bench/bench_mh_bias.py --corpus /tmp/debian.txt
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import merova  # noqa: E402
from bench_lda_peers import full_topic_word, heldout_perplexity, planted_corpus, recovery  # noqa: E402


def fit(corpus, sampler, k, sweeps, seed):
    trace = []

    def record(iteration, total, metrics):
        trace.append((iteration, metrics["ll"]))

    model = merova.LDA(k, sampler=sampler, alpha_sum=0.1 * k, beta=0.01, optimize_interval=0, num_threads=1,
                       seed=seed)
    t0 = time.perf_counter()
    model.fit(corpus, iters=sweeps, num_samples=1, sample_interval=0, keep_theta_draws=False, progress=record,
              progress_interval=10)
    seconds = time.perf_counter() - t0
    tail = [ll for s, ll in trace if s > sweeps * 2 // 3]
    return model, float(np.mean(tail)), seconds / sweeps


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tokens", type=int, default=1000000)
    parser.add_argument("--corpus", help="real text, one document a line (see real_corpus.py)")
    parser.add_argument("--topics", type=int, default=50)
    parser.add_argument("--sweeps", type=int, default=300)
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--samplers", nargs="+", default=["sparse", "warp", "lightlda"])
    args = parser.parse_args()

    if args.corpus:
        import real_corpus

        docs, heldout = real_corpus.read_documents(args.corpus)
        phi = None
    else:
        all_docs, phi = planted_corpus(args.tokens)
        docs = [d for i, d in enumerate(all_docs) if i % 10 != 9]
        heldout = [d for i, d in enumerate(all_docs) if i % 10 == 9]
        seen = {w for d in docs for w in d}
        heldout = [[w for w in d if w in seen] for d in heldout]
    corpus = merova.Corpus.from_documents(docs)
    vocab = sorted({w for d in docs for w in d})
    index = {w: i for i, w in enumerate(vocab)}
    print(f"{len(docs)} documents, {sum(map(len, docs))} tokens, {len(vocab)} words; K={args.topics}, "
          f"{args.sweeps} sweeps, alpha 0.1 per topic, beta 0.01, one thread")
    print(f"{'sampler':10} {'seed':>4} {'ll/token (last third)':>22} {'held-out ppl':>13} {'recovery':>9} {'s/sweep':>8}")
    for sampler in args.samplers:
        lls = []
        for seed in args.seeds:
            model, ll, per_sweep = fit(corpus, sampler, args.topics, args.sweeps, seed)
            lls.append(ll)
            learned = full_topic_word(np.asarray(model.topic_word), list(model.vocabulary), index)
            ppl = heldout_perplexity(learned, heldout, index)
            rec = recovery(full_topic_word(np.asarray(model.topic_word), list(model.vocabulary), phi.shape[1]), phi) \
                if phi is not None else float("nan")
            print(f"{sampler:10} {seed:>4} {ll:>22.5f} {ppl:>13.2f} {rec:>9.4f} {per_sweep:>8.3f}", flush=True)
        print(f"{sampler:10} mean {np.mean(lls):>22.5f}  (spread over seeds {np.ptp(lls):.5f})", flush=True)


if __name__ == "__main__":
    main()
