"""HDP against tomotopy's HDPModel and gensim's HdpModel, and PT against tomotopy's PTModel,
in one run on the same corpora.

HDP: the corpus (300k tokens by default) is drawn from a finite hierarchical Dirichlet
process: 20 planted topics over 5,000 words (each a Dirichlet(0.02) draw), corpus-level topic
weights from a Dirichlet(2), every document's mixture a sparse Dirichlet around them
(concentration 0.2 x K), 60 tokens a document. merova and tomotopy run the same number of
Gibbs sweeps on one thread with the same priors (alpha 0.1, gamma 0.1, beta/eta 0.01; merova
resamples its concentrations, tomotopy optimises them every 10 iterations by default). Both
samplers start from (nearly) one topic and open topics slowly at these priors: a few hundred
sweeps pass before the topic count settles, hence the 1,000 sweeps by default. gensim
runs its online variational HDP for a number of passes over the corpus (single-threaded).
tomotopy runs twice: with its default start (initial_k=2) and, given a head start, with
initial_k=20 (the planted count). "topics" is the number of topics holding at least 1% of the
training tokens (and, after the slash, every topic the model keeps).

PT: 100,000 short texts (5 to 14 tokens) drawn from 500 planted pseudo-documents, each a sparse
Dirichlet(0.1) mixture of 20 topics over 5,000 words; both models use 300 pseudo-documents,
alpha 0.1, beta/eta 0.01, and the same number of sweeps, on 1 and on 4 threads.

Quality, the same estimators for every model (those of bench_lda_peers.py): "recovery" is the
mean over the planted topics of the best cosine similarity with a learned topic-word row; UMass
is the mean coherence of the top 10 words of the counted topics over the training documents;
held-out perplexity is document completion on 10% of the documents held out (theta fitted by
EM on the first half of each document with the topic-word rows fixed, the second half scored).

Peers are installed for the benchmark only, in a venv of its own that also sees the worktree's
merova:
    python3 -m venv /work/bench-venv-hdp-pt
    /work/bench-venv-hdp-pt/bin/pip install numpy scipy gensim tomotopy tqdm
    (plus a .pth file that adds the worktree venv's site-packages with site.addsitedir)
    /work/bench-venv-hdp-pt/bin/python bench/bench_hierarchical.py [--part hdp|pt|both]
        [--hdp-tokens 300000] [--hdp-sweeps 1000] [--gensim-passes 5] [--pt-docs 100000]
        [--pt-sweeps 100] [--threads 1 4]
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lda_peers import full_topic_word, heldout_perplexity, recovery, top_lists  # noqa: E402

import merova  # noqa: E402


# ---- corpora ----------------------------------------------------------------------------------

def hdp_corpus(tokens: int, topics: int = 20, vocab: int = 5000, length: int = 60, seed: int = 1):
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, 0.02), size=topics)
    weights = rng.dirichlet(np.full(topics, 2.0))
    docs = []
    for _ in range(tokens // length):
        theta = rng.dirichlet(0.2 * topics * weights)
        counts = rng.multinomial(length, theta)
        words = np.concatenate([rng.choice(vocab, size=c, p=phi[k]) for k, c in enumerate(counts) if c])
        docs.append([f"w{w}" for w in rng.permutation(words)])
    return docs, phi


def pt_corpus(num_docs: int, topics: int = 20, pseudo: int = 500, vocab: int = 5000, seed: int = 2):
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, 0.02), size=topics)
    cumulative = np.cumsum(phi, axis=1)
    theta = rng.dirichlet(np.full(topics, 0.1), size=pseudo)
    docs = []
    for p in rng.integers(pseudo, size=num_docs):
        z = rng.choice(topics, size=rng.integers(5, 15), p=theta[p])
        words = [min(int(np.searchsorted(cumulative[k], rng.random())), vocab - 1) for k in z]
        docs.append([f"w{w}" for w in words])
    return docs, phi


def split(docs):
    """10% held out (restricted to the training words), 90% for training."""
    heldout, train = docs[: len(docs) // 10], docs[len(docs) // 10:]
    seen = {w for d in train for w in d}
    heldout = [[w for w in d if w in seen] for d in heldout]
    return train, [d for d in heldout if len(d) >= 2]


# ---- models -----------------------------------------------------------------------------------
# Each returns (seconds, topic-word rows, vocabulary, share of the training tokens per topic).

def merova_hdp(docs, sweeps, threads, seed=1):
    corpus = merova.Corpus.from_documents(docs)
    t0 = time.perf_counter()
    m = merova.HDP(seed=seed).fit(corpus, iters=sweeps, keep_theta_draws=False)
    seconds = time.perf_counter() - t0
    lengths = np.array(m.doc_lengths, dtype=float)
    share = (m.doc_topic * lengths[:, None]).sum(0) / lengths.sum()
    return seconds, m.topic_word, list(m.vocabulary), share


def tomotopy_hdp(docs, sweeps, threads, seed=1, initial_k=2):
    import tomotopy as tp

    m = tp.HDPModel(initial_k=initial_k, alpha=0.1, eta=0.01, gamma=0.1, seed=seed)
    for d in docs:
        m.add_doc(d)
    t0 = time.perf_counter()
    m.train(sweeps, workers=threads)
    seconds = time.perf_counter() - t0
    live = [k for k in range(m.k) if m.is_live_topic(k)]
    counts = np.array(m.get_count_by_topics(), dtype=float)[live]
    tw = np.array([m.get_topic_word_dist(k) for k in live])
    return seconds, tw, list(m.used_vocabs), counts / counts.sum()


def gensim_hdp(docs, passes, threads, seed=1):
    from gensim.corpora import Dictionary
    from gensim.models import HdpModel

    dictionary = Dictionary(docs)
    bow = [dictionary.doc2bow(d) for d in docs]
    t0 = time.perf_counter()
    # max_chunks bounds the online updates to `passes` passes over the corpus.
    m = HdpModel(bow, id2word=dictionary, chunksize=256, max_chunks=passes * (len(bow) + 255) // 256,
                 random_state=seed)
    seconds = time.perf_counter() - t0
    alpha, beta = m.hdp_to_lda()
    tw = beta / beta.sum(axis=1, keepdims=True)
    vocab = [dictionary[i] for i in range(len(dictionary))]
    return seconds, tw, vocab, alpha / alpha.sum()


def merova_pt(docs, sweeps, threads, k=20, p=300, seed=1):
    corpus = merova.Corpus.from_documents(docs)
    t0 = time.perf_counter()
    m = merova.PT(k, num_pseudo=p, num_threads=threads, seed=seed).fit(
        corpus, iters=sweeps, keep_theta_draws=False, check_every=0, progress=False)
    seconds = time.perf_counter() - t0
    lengths = np.array(m.doc_lengths, dtype=float)
    share = (m.doc_topic * lengths[:, None]).sum(0) / lengths.sum()
    return seconds, m.topic_word, list(m.vocabulary), share


def tomotopy_pt(docs, sweeps, threads, k=20, p=300, seed=1):
    import tomotopy as tp

    m = tp.PTModel(k=k, p=p, alpha=0.1, eta=0.01, seed=seed)
    for d in docs:
        m.add_doc(d)
    t0 = time.perf_counter()
    m.train(sweeps, workers=threads)
    seconds = time.perf_counter() - t0
    counts = np.array(m.get_count_by_topics(), dtype=float)
    tw = np.array([m.get_topic_word_dist(i) for i in range(k)])
    return seconds, tw, list(m.used_vocabs), counts / counts.sum()


# ---- report -----------------------------------------------------------------------------------

def report(name, threads, iters, result, train, heldout, phi, tokens):
    seconds, tw, vocab, share = result
    counted = share >= 0.01
    umass = merova.coherence(top_lists(tw[counted], vocab), train, coherence_type="u_mass", n=10).mean()
    index = {f"w{i}": i for i in range(phi.shape[1])}
    full = full_topic_word(tw, vocab, index)
    rate = tokens * iters / seconds / 1e6
    found = f"{int(counted.sum())}/{len(share)}"
    print(f"{name:22} {threads:>7} {iters:>6} {seconds:>9.2f} {rate:>8.2f} {found:>8} {recovery(full, phi):>9.3f} "
          f"{umass:>8.2f} {heldout_perplexity(full, heldout, index):>11.1f}", flush=True)


HEADER = (f"{'model':22} {'threads':>7} {'iters':>6} {'seconds':>9} {'Mtok/s':>8} {'topics':>8} {'recovery':>9} "
          f"{'umass':>8} {'perplexity':>11}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--part", choices=["hdp", "pt", "both"], default="both")
    parser.add_argument("--hdp-tokens", type=int, default=300000)
    parser.add_argument("--hdp-sweeps", type=int, default=1000)
    parser.add_argument("--gensim-passes", type=int, default=5)
    parser.add_argument("--pt-docs", type=int, default=100000)
    parser.add_argument("--pt-sweeps", type=int, default=100)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4], help="PT thread counts")
    parser.add_argument("--skip-peers", action="store_true")
    args = parser.parse_args()

    if args.part in ("hdp", "both"):
        docs, phi = hdp_corpus(args.hdp_tokens)
        train, heldout = split(docs)
        tokens = sum(map(len, train))
        print(f"HDP corpus: {len(train)} documents, {tokens} tokens, {phi.shape[0]} planted topics; 1 thread")
        print(HEADER)
        runs = [("merova HDP", merova_hdp, args.hdp_sweeps)]
        if not args.skip_peers:
            runs += [("tomotopy HDPModel", tomotopy_hdp, args.hdp_sweeps),
                     ("tomotopy initial_k=20", lambda d, i, t: tomotopy_hdp(d, i, t, initial_k=20), args.hdp_sweeps),
                     ("gensim HdpModel", gensim_hdp, args.gensim_passes)]
        for name, fn, iters in runs:
            report(name, 1, iters, fn(train, iters, 1), train, heldout, phi, tokens)

    if args.part in ("pt", "both"):
        docs, phi = pt_corpus(args.pt_docs)
        train, heldout = split(docs)
        tokens = sum(map(len, train))
        print(f"PT corpus: {len(train)} short documents, {tokens} tokens, {phi.shape[0]} planted topics, "
              f"500 planted pseudo-documents; 300 fitted")
        print(HEADER)
        for threads in args.threads:
            runs = [("merova PT", merova_pt)] + ([] if args.skip_peers else [("tomotopy PTModel", tomotopy_pt)])
            for name, fn in runs:
                report(name, threads, args.pt_sweeps, fn(train, args.pt_sweeps, threads), train, heldout, phi, tokens)


if __name__ == "__main__":
    main()
