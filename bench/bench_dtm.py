"""The dynamic topic model against its peers, in one run on the same corpora.

The corpora are drawn from a dynamic topic model's own process: K topics with random
log-weights over the vocabulary, five of each topic's frequent words rising and five falling
linearly (in log-weight) through the T slices, documents mixing topics with Dirichlet(0.1)
proportions. Every tenth document of each slice is held out. Scores, the same code for every
model:

- perplexity: held-out perplexity per slice by document completion (the estimator of
  bench_lda_peers.py) with the model's topic-word rows of that slice; the mean over slices;
- umass: UMass coherence of each slice's top-10 words over the training documents, averaged;
- recovery: mean over planted topics and slices of the best cosine similarity with a learned
  topic of that slice;
- drift: for each planted topic, its best-matching learned topic's ten most rising and ten
  most falling words (last slice minus first) against the five planted rising and five
  falling words: the fraction found, averaged over topics.

Peers (installed in a venv of their own, never among merova's requirements): tomotopy's
DTModel (Gibbs sampling with SGLD steps on the chains) and gensim's LdaSeqModel (variational
EM written in Python; run on the small corpus only). Each fit runs in a fresh process with
OMP_NUM_THREADS set to its thread count; tomotopy gets the same count as `workers`.

    python bench/bench_dtm.py [--threads 1 4] [--iters 20] [--tomotopy-iters 500]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

CORPORA = {
    # name: (documents per slice, slices, vocabulary, topics, document length)
    "main": (1000, 5, 3000, 10, 60),
    "small": (60, 5, 300, 5, 40),
}


def planted_dtm(docs_per_slice, slices, vocab_size, topics, length, seed=1, drifting=5, slope=0.6):
    rng = np.random.default_rng(seed)
    base = rng.standard_normal((topics, vocab_size)) * 1.5
    vocab = [f"w{i}" for i in range(vocab_size)]
    rising = np.zeros((topics, drifting), dtype=int)
    falling = np.zeros((topics, drifting), dtype=int)
    for k in range(topics):
        pick = rng.choice(np.argsort(-base[k])[:60], size=2 * drifting, replace=False)
        rising[k], falling[k] = pick[:drifting], pick[drifting:]
    phis, train, held, train_times = [], [], [], []
    for t in range(slices):
        logw = base.copy()
        shift = slope * (t - (slices - 1) / 2)
        for k in range(topics):
            logw[k, rising[k]] += shift
            logw[k, falling[k]] -= shift
        p = np.exp(logw - logw.max(1, keepdims=True))
        p /= p.sum(1, keepdims=True)
        phis.append(p)
        cdf = np.cumsum(p, axis=1)
        held.append([])
        for d in range(docs_per_slice):
            z = rng.choice(topics, size=length, p=rng.dirichlet([0.1] * topics))
            ids = np.minimum([np.searchsorted(cdf[k], u) for k, u in zip(z, rng.random(length))], vocab_size - 1)
            doc = [vocab[i] for i in ids]
            if d % 10 == 9:
                held[t].append(doc)
            else:
                train.append(doc)
                train_times.append(t)
    return train, train_times, held, vocab, np.array(phis), rising, falling


def run_merova(docs, times, k, slices, threads, iters):
    import merova

    corpus = merova.Corpus.from_documents(docs)
    t0 = time.perf_counter()
    model = merova.DTM(k, seed=1).fit(corpus, times, iters=iters, progress=False)
    seconds = time.perf_counter() - t0
    return seconds, [model.topic_word(t) for t in range(slices)], list(model.vocabulary), len(model.fit_history)


def run_tomotopy(docs, times, k, slices, threads, iters):
    import tomotopy as tp

    model = tp.DTModel(k=k, t=slices, seed=1)
    for d, t in zip(docs, times):
        model.add_doc(d, timepoint=t)
    t0 = time.perf_counter()
    model.train(iters, workers=threads)
    seconds = time.perf_counter() - t0
    tw = [np.array([model.get_topic_word_dist(i, timepoint=t) for i in range(k)]) for t in range(slices)]
    return seconds, tw, list(model.used_vocabs), iters


def run_gensim(docs, times, k, slices, threads, iters):
    from gensim.corpora import Dictionary
    from gensim.models import LdaSeqModel

    dictionary = Dictionary(docs)
    bow = [dictionary.doc2bow(d) for d in docs]
    time_slice = [times.count(t) for t in range(slices)]
    t0 = time.perf_counter()
    model = LdaSeqModel(corpus=bow, id2word=dictionary, time_slice=time_slice, num_topics=k, chain_variance=0.005,
                        em_min_iter=min(6, iters), em_max_iter=iters, random_state=1)
    seconds = time.perf_counter() - t0
    tw = []
    for t in range(slices):
        _, topic_term, _, _, vocab = model.dtm_vis(t, bow)
        tw.append(np.asarray(topic_term))
    return seconds, tw, [str(w) for w in vocab], iters


RUNS = {"merova": run_merova, "tomotopy": run_tomotopy, "gensim": run_gensim}


def child(args):
    """One fit in this process; prints its scores as JSON."""
    import merova
    from bench_lda_peers import full_topic_word, heldout_perplexity, top_lists

    docs, times, held, vocab, phis, rising, falling = planted_dtm(*CORPORA[args.corpus])
    k, slices = phis.shape[1], phis.shape[0]
    iters = args.iters if args.model != "tomotopy" else args.tomotopy_iters
    seconds, tw, learned_vocab, ran = RUNS[args.model](docs, times, k, slices, args.child_threads, iters)
    index = {w: i for i, w in enumerate(vocab)}
    full = [full_topic_word(np.asarray(m, dtype=float), learned_vocab, index) for m in tw]
    perplexity = [heldout_perplexity(full[t], held[t], index) for t in range(slices)]
    umass = float(np.mean([merova.coherence(top_lists(full[t], vocab), docs, coherence_type="u_mass", n=10).mean()
                           for t in range(slices)]))
    recovery, drift = [], []
    mean_full = np.mean(full, axis=0)
    for t in range(slices):
        a = full[t] / np.linalg.norm(full[t], axis=1, keepdims=True)
        b = phis[t] / np.linalg.norm(phis[t], axis=1, keepdims=True)
        recovery.append(float((b @ a.T).max(axis=1).mean()))
    mean_planted = phis.mean(axis=0)
    match = (mean_planted / np.linalg.norm(mean_planted, axis=1, keepdims=True)) @ \
        (mean_full / np.linalg.norm(mean_full, axis=1, keepdims=True)).T
    for p in range(k):
        j = int(match[p].argmax())
        delta = full[-1][j] - full[0][j]
        order = np.argsort(-delta, kind="stable")
        found = len(set(order[:10]) & set(rising[p])) + len(set(order[::-1][:10]) & set(falling[p]))
        drift.append(found / (len(rising[p]) + len(falling[p])))
    print(json.dumps({"seconds": seconds, "perplexity": perplexity, "umass": umass,
                      "recovery": float(np.mean(recovery)), "drift": float(np.mean(drift)), "iters": ran}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--iters", type=int, default=20, help="EM iterations of merova and gensim (at most)")
    parser.add_argument("--tomotopy-iters", type=int, default=500, help="tomotopy Gibbs iterations")
    parser.add_argument("--corpora", nargs="+", default=["main", "small"])
    parser.add_argument("--models", nargs="+", default=["merova", "tomotopy", "gensim"])
    parser.add_argument("--run", dest="model", help=argparse.SUPPRESS)
    parser.add_argument("--corpus", help=argparse.SUPPRESS)
    parser.add_argument("--child-threads", type=int, default=1, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.model:
        child(args)
        return

    for name in args.corpora:
        per_slice, slices, v, k, length = CORPORA[name]
        tokens = per_slice * slices * length * 9 // 10
        print(f"corpus {name}: {slices} slices x {per_slice} documents (10% held out), {tokens} training tokens, "
              f"{v} words, K={k}")
        print(f"{'model':10} {'threads':>7} {'iters':>6} {'seconds':>9} {'recovery':>9} {'drift':>6} {'umass':>7} "
              f"{'perplexity (mean; per slice)':>30}")
        for threads in args.threads:
            for model in args.models:
                if model == "gensim" and (name != "small" or threads != 1):
                    continue  # LdaSeqModel is single-threaded Python: the small corpus only
                env = dict(os.environ, OMP_NUM_THREADS=str(threads))
                cmd = [sys.executable, __file__, "--run", model, "--corpus", name, "--child-threads", str(threads),
                       "--iters", str(args.iters), "--tomotopy-iters", str(args.tomotopy_iters)]
                out = subprocess.run(cmd, env=env, capture_output=True, text=True)
                if out.returncode != 0:
                    print(f"{model:10} {threads:>7} failed: {out.stderr.strip().splitlines()[-1:]}")
                    continue
                r = json.loads(out.stdout.strip().splitlines()[-1])
                per = " ".join(f"{p:.0f}" for p in r["perplexity"])
                print(f"{model:10} {threads:>7} {r['iters']:>6} {r['seconds']:>9.2f} {r['recovery']:>9.3f} "
                      f"{r['drift']:>6.2f} {r['umass']:>7.2f} {np.mean(r['perplexity']):>8.1f}; {per}", flush=True)


if __name__ == "__main__":
    main()
