"""NMF and LSA against scikit-learn's NMF (multiplicative updates) and TruncatedSVD on the
same TF-IDF matrix of a synthetic corpus (Zipfian topics, D documents over V words).

Run by hand: python bench/bench_factorisation.py [num_docs] [vocab] [threads]
         or:  python bench/bench_factorisation.py --corpus FILE [--threads N] [--only nmf]
With --corpus the documents are real text, one a line (plain text or JSON lines, read as
real_corpus.py does). scikit-learn's BLAS is held to the same thread count as merova. Every
row shows the growth of the process's peak resident memory during the fit and the ratio
scikit-learn seconds / merova seconds (> 1: merova is faster).
Needs scikit-learn and scipy (benchmark only). Both sides run the same loss, the same
initialisation family (NNDSVD with zeros filled by the mean: scikit-learn's "nndsvda"),
the same number of sweeps with the tolerance off; LSA and TruncatedSVD both use four power
iterations with ten extra sketch columns. Losses are reported in one unit: 0.5 ||X - WH||^2
for Frobenius, the generalised KL divergence for KL, and ||X - U S V^T||_F for the SVD.
"""

import argparse
import os
import sys
import time
import warnings

import numpy as np

import merova
from bench_memory import peak_growth


def make_corpus(num_docs, vocab, num_topics=60, mean_len=120, seed=0):
    rng = np.random.default_rng(seed)
    zipf = 1.0 / np.arange(1, vocab + 1) ** 1.07
    topics = np.empty((num_topics, vocab))
    for k in range(num_topics):
        # Each topic: a Zipf law over its own shuffled word order, mixed with the global one.
        own = zipf[rng.permutation(vocab)]
        topics[k] = 0.7 * own / own.sum() + 0.3 * zipf / zipf.sum()
    # Row k's CDF shifted into [k, k + 1], so one sorted search draws words of any topic.
    cdf = (np.cumsum(topics, axis=1) / topics.sum(axis=1, keepdims=True) + np.arange(num_topics)[:, None]).ravel()
    lengths = np.maximum(5, rng.poisson(mean_len, size=num_docs))
    theta = rng.dirichlet(np.full(num_topics, 0.1), size=num_docs)
    docs = []
    for d in range(num_docs):
        z = rng.choice(num_topics, size=lengths[d], p=theta[d])
        ids = np.searchsorted(cdf, z + rng.random(lengths[d]) * 0.999999) - z * vocab
        docs.append([f"w{i}" for i in np.clip(ids, 0, vocab - 1)])
    return docs


def tfidf_for_sklearn(corpus):
    import scipy.sparse as sp
    from sklearn.feature_extraction.text import TfidfTransformer

    index = {w: i for i, w in enumerate(corpus.vocabulary)}
    rows, cols = [], []
    for d, doc in enumerate(corpus.documents()):
        rows.extend([d] * len(doc))
        cols.extend(index[w] for w in doc)
    counts = sp.csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(corpus.num_docs, len(index)))
    counts.sum_duplicates()
    # Same weights as merova: idf = ln((1 + D) / (1 + df)) + 1, rows scaled to unit L2 norm.
    return TfidfTransformer(smooth_idf=True, norm="l2").fit_transform(counts).tocsr(), counts.tocsr()


def timed(f):
    """f's result, its seconds and the growth of the peak resident memory (MB) while it ran."""
    t = time.perf_counter()
    out, peak = peak_growth(f)
    return out, time.perf_counter() - t, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("num_docs", type=int, nargs="?", default=20000)
    parser.add_argument("vocab", type=int, nargs="?", default=12000)
    parser.add_argument("threads_pos", type=int, nargs="?", default=None, metavar="threads")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--corpus", help="real text, one document a line (.txt or .jsonl)")
    parser.add_argument("--only", choices=["nmf", "lsa"], help="run only NMF or only LSA")
    parser.add_argument("--iters-scale", type=float, default=1.0, help="scales every NMF iteration count")
    args = parser.parse_args()
    threads = args.threads_pos if args.threads_pos is not None else args.threads
    from sklearn.decomposition import NMF as SkNMF
    from sklearn.decomposition import TruncatedSVD
    from threadpoolctl import threadpool_limits

    t0 = time.perf_counter()
    if args.corpus:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import real_corpus

        docs, _ = real_corpus.read_documents(args.corpus, heldout_every=0)
        source = os.path.basename(args.corpus)
    else:
        docs = make_corpus(args.num_docs, args.vocab)
        source = "synthetic"
    corpus = merova.Corpus.from_documents(docs)
    x, _ = tfidf_for_sklearn(corpus)
    print(f"corpus: {source} D={corpus.num_docs} V={corpus.num_words} nnz={x.nnz} "
          f"(built in {time.perf_counter() - t0:.1f}s); load average {os.getloadavg()[0]:.1f}")
    print(f"merova threads={threads}; scikit-learn's BLAS limited to {threads} threads\n")

    header = (f"{'model':<28} {'K':>4} {'iters':>5} {'side':<14} {'s/iter':>9} {'total s':>9} {'peak MB':>8} "
              f"{'ratio':>6} {'final loss':>16}")
    print(header)
    print("-" * len(header))

    def row(model, k, iters, side, total, peak, loss, ours=None):
        per = f"{total / iters:9.4f}" if iters else f"{'-':>9}"
        ratio = f"{total / ours:6.2f}" if ours else f"{'':>6}"
        print(f"{model:<28} {k:>4} {iters:>5} {side:<14} {per} {total:9.2f} {peak:8.0f} {ratio} {loss:16.6f}",
              flush=True)

    configs = [(loss, k, max(1, round(iters * args.iters_scale)))
               for loss, k, iters in [("frobenius", 20, 100), ("frobenius", 100, 50), ("kullback-leibler", 20, 30)]]
    for loss, k, iters in configs if args.only != "lsa" else []:
        name = f"NMF {loss}"
        m, t, mb = timed(lambda: merova.NMF(k, beta_loss=loss, convergence_tol=0).fit(corpus, iters=iters,
                                                                                       num_threads=threads))
        row(name, k, iters, f"merova x{threads}", t, mb, m.reconstruction_error)
        if k == 20 and loss == "frobenius" and threads != 1:
            m1, t1, mb1 = timed(lambda: merova.NMF(k, beta_loss=loss, convergence_tol=0).fit(corpus, iters=iters,
                                                                                           num_threads=1))
            row(name, k, iters, "merova x1", t1, mb1, m1.reconstruction_error)
        sk = SkNMF(n_components=k, solver="mu", beta_loss=loss, init="nndsvda", max_iter=iters, tol=0.0)
        with warnings.catch_warnings(), threadpool_limits(limits=threads):
            warnings.simplefilter("ignore")
            _, ts, mbs = timed(lambda: sk.fit(x))
        row(name, k, iters, "scikit-learn", ts, mbs, 0.5 * sk.reconstruction_err_ ** 2, ours=t)
    if args.only == "nmf":
        return

    x2 = float(x.multiply(x).sum())
    from scipy.sparse.linalg import svds

    exact = np.sort(svds(x, k=10, return_singular_vectors=False))[::-1]  # reference top 10
    for k in (20, 100):
        m, t, mb = timed(lambda: merova.LSA(k).fit(corpus, num_threads=threads))
        row("LSA / TruncatedSVD", k, 0, f"merova x{threads}", t, mb, m.reconstruction_error)
        ours = np.max(np.abs(m.singular_values[:10] - exact) / exact)
        svd = TruncatedSVD(n_components=k, algorithm="randomized", n_iter=4, n_oversamples=10, random_state=0)
        with threadpool_limits(limits=threads):
            _, ts, mbs = timed(lambda: svd.fit(x))
        err = np.sqrt(max(x2 - float((svd.singular_values_ ** 2).sum()), 0.0))
        row("LSA / TruncatedSVD", k, 0, "scikit-learn", ts, mbs, err, ours=t)
        theirs = np.max(np.abs(svd.singular_values_[:10] - exact) / exact)
        print(f"{'':<28} {'':>4} {'':>5} top-10 singular values vs exact: merova {ours:.1e}, scikit-learn {theirs:.1e}")

if __name__ == "__main__":
    main()
