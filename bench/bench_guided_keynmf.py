"""GuidedNMF and KeyNMF on a planted corpus, against merova's NMF and scikit-learn's NMF.

GuidedNMF: the same TF-IDF matrix and the same number of multiplicative sweeps (tolerance
off, NNDSVD start) for GuidedNMF, merova.NMF and scikit-learn's NMF(solver="mu",
init="nndsvda"); the table shows wall time, NPMI and UMass of the top 10 words (both by
merova.coherence over the training documents), and for each seeded planted topic the share
of its topic's top 10 that are its planted words ("planted@10") and how many of its seed words
are there ("seeds@10"). For the unguided fits each group's topic is the one holding most of
its seed-word mass.
KeyNMF: merova.KeyNMF against the same keyword matrix built in NumPy and factorised by
scikit-learn's NMF (same top_n, K, start and sweeps); embeddings are planted around topic
centroids and passed as arrays. Best cosine of every planted topic with a fitted topic.

Run by hand: python bench/bench_guided_keynmf.py [--docs D] [--vocab V] [--threads 1,4]
Each thread count runs in a fresh process with OMP_NUM_THREADS and the BLAS limited to it.
Needs scikit-learn and threadpoolctl (benchmark only). Run it with the python of the build
being measured and put only the peers on PYTHONPATH: a path that also holds an installed merova
(e.g. a whole bench venv's site-packages) shadows the build's extension with that copy. The
header names the extension that was loaded.
"""

import argparse
import json
import os
import subprocess
import sys
import time
import warnings

import numpy as np

import merova

K, GROUPS, SEEDS_PER_GROUP, SWEEPS, TOP_N = 20, 5, 4, 100, 25


def planted_corpus(num_docs, vocab, seed=0):
    """K topics, each a Zipf law over its own block of vocab / K words (50%) mixed with a
    global Zipf background (50%); documents mix 1-3 topics drawn with prevalence 1 / (k + 1),
    so the seeded groups (the rarest topics) are the ones an unguided fit tends to lose."""
    rng = np.random.default_rng(seed)
    block = vocab // K
    words = [f"w{i}" for i in range(vocab)]
    zipf = 1.0 / np.arange(1, vocab + 1) ** 1.07
    background = zipf[rng.permutation(vocab)]
    background /= background.sum()
    topics = np.zeros((K, vocab))
    for k in range(K):
        own = 1.0 / np.arange(1, block + 1) ** 1.0
        topics[k, k * block:(k + 1) * block] = own / own.sum()
        topics[k] = 0.5 * topics[k] + 0.5 * background
    docs, thetas = [], np.zeros((num_docs, K))
    prevalence = 1.0 / np.arange(1, K + 1)
    prevalence /= prevalence.sum()
    for d in range(num_docs):
        ks = rng.choice(K, size=rng.integers(1, 4), replace=False, p=prevalence)
        theta = np.zeros(K)
        theta[ks] = rng.dirichlet(np.ones(len(ks)))
        thetas[d] = theta
        p = theta @ topics
        n = max(10, rng.poisson(120))
        docs.append([words[i] for i in rng.choice(vocab, size=n, p=p)])
    rare = range(K - GROUPS, K)
    seeds = {f"g{k}": [f"w{k * block + j}" for j in range(SEEDS_PER_GROUP)] for k in rare}
    planted = {f"g{k}": {f"w{k * block + j}" for j in range(block)} for k in rare}
    return docs, words, thetas, seeds, planted


def seed_alignment(top10, topic_word, vocabulary, seeds, planted, mapping=None):
    index = {w: i for i, w in enumerate(vocabulary)}
    planted_share, seed_hits = [], []
    for g, ws in seeds.items():
        if mapping is not None:
            t = mapping[g]
        else:
            t = int(np.argmax(topic_word[:, [index[w] for w in ws if w in index]].sum(axis=1)))
        planted_share.append(sum(w in planted[g] for w in top10[t]) / 10)
        seed_hits.append(sum(w in ws for w in top10[t]))
    return float(np.mean(planted_share)), float(np.mean(seed_hits))


def top_lists(topic_word, vocabulary, n=10):
    return [[vocabulary[i] for i in np.argsort(-row, kind="stable")[:n]] for row in topic_word]


def quality(top10, docs):
    npmi = float(np.mean(merova.coherence(top10, docs, coherence_type="c_npmi", n=10)))
    umass = float(np.mean(merova.coherence(top10, docs, coherence_type="u_mass", n=10)))
    return npmi, umass


def sk_tfidf(corpus_docs, vocabulary):
    import scipy.sparse as sp

    index = {w: i for i, w in enumerate(vocabulary)}
    rows, cols = [], []
    for d, doc in enumerate(corpus_docs):
        rows.extend([d] * len(doc))
        cols.extend(index[w] for w in doc)
    x = sp.csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(len(corpus_docs), len(vocabulary)))
    x.sum_duplicates()
    df = np.bincount(x.indices, minlength=x.shape[1])
    x = x @ sp.diags(np.log((x.shape[0] + 1.0) / (df + 1.0)) + 1.0)
    norms = np.sqrt(np.asarray(x.multiply(x).sum(axis=1)).ravel())
    norms[norms == 0] = 1.0
    return sp.csr_matrix(sp.diags(1.0 / norms) @ x)


def sk_nmf(x, threads):
    from sklearn.decomposition import NMF as SkNMF
    from threadpoolctl import threadpool_limits

    with warnings.catch_warnings(), threadpool_limits(limits=threads):
        warnings.simplefilter("ignore")
        t0 = time.perf_counter()
        m = SkNMF(K, solver="mu", init="nndsvda", max_iter=SWEEPS, tol=0.0, random_state=0)
        m.fit_transform(x)
        return time.perf_counter() - t0, m.components_


def keyword_matrix_numpy(docs, doc_e, word_e, vocabulary):
    import scipy.sparse as sp

    index = {w: i for i, w in enumerate(vocabulary)}
    wn = np.linalg.norm(word_e, axis=1)
    rows, cols, vals = [], [], []
    for d, doc in enumerate(docs):
        cand = np.array(sorted({index[w] for w in doc if w in index}), dtype=np.int64)
        s = word_e[cand] @ doc_e[d] / (wn[cand] * np.linalg.norm(doc_e[d]))
        order = np.lexsort((cand, -s))[:TOP_N]
        keep = order[s[order] > 0]
        rows.extend([d] * len(keep))
        cols.extend(cand[keep])
        vals.extend(s[keep])
    return sp.csr_matrix((vals, (rows, cols)), shape=(len(docs), len(vocabulary)))


def run_one(args, threads):
    docs, words, thetas, seeds, planted = planted_corpus(args.docs, args.vocab)
    corpus = merova.Corpus.from_documents(docs)
    vocab = corpus.vocabulary
    out = {"threads": threads, "docs": args.docs, "vocab": len(vocab), "extension": merova._merova.__file__,
           "tokens": int(sum(len(d) for d in docs)), "rows": []}

    def record(name, seconds, topic_word, mapping=None):
        top10 = top_lists(topic_word, vocab)
        npmi, umass = quality(top10, docs)
        share, hits = seed_alignment(top10, topic_word, vocab, seeds, planted, mapping)
        out["rows"].append([name, seconds, npmi, umass, share, hits])

    t0 = time.perf_counter()
    g = merova.GuidedNMF(K, seeds, init="nndsvd").fit(corpus, iters=SWEEPS, num_threads=threads)
    record("GuidedNMF", time.perf_counter() - t0, g.topic_word, g.seed_topic_map)
    t0 = time.perf_counter()
    n = merova.NMF(K, init="nndsvd", convergence_tol=0).fit(corpus, iters=SWEEPS, num_threads=threads)
    record("merova NMF", time.perf_counter() - t0, n.topic_word)
    t_x = time.perf_counter()
    x = sk_tfidf(corpus.documents(), vocab)
    t_x = time.perf_counter() - t_x
    seconds, comps = sk_nmf(x, threads)
    record("sklearn NMF (mu)", seconds + t_x, comps)

    # KeyNMF: word embeddings around their block's centroid (background words around the
    # origin), document embeddings around the theta-weighted centroids.
    rng = np.random.default_rng(1)
    dim, block = 64, args.vocab // K
    centroids = rng.normal(size=(K, dim))
    index = {w: i for i, w in enumerate(words)}
    word_e = np.array([centroids[min(index[w] // block, K - 1)] for w in vocab]) + 0.5 * rng.normal(size=(len(vocab), dim))
    doc_e = thetas @ centroids + 0.3 * rng.normal(size=(len(docs), dim))
    t0 = time.perf_counter()
    kn = merova.KeyNMF(K, top_n=TOP_N).fit(docs, doc_e, word_embeddings=word_e, vocabulary=vocab, iters=SWEEPS)
    t_kn = time.perf_counter() - t0
    t0 = time.perf_counter()
    kx = keyword_matrix_numpy(docs, doc_e, word_e, vocab)
    t_kx = time.perf_counter() - t0
    sk_seconds, sk_comps = sk_nmf(kx, threads)
    truth = np.zeros((K, len(vocab)))
    for i, w in enumerate(vocab):
        truth[min(index[w] // block, K - 1), i] = 1.0

    def best_cos(tw):
        tw = tw / np.maximum(np.linalg.norm(tw, axis=1, keepdims=True), 1e-300)
        tr = truth / np.linalg.norm(truth, axis=1, keepdims=True)
        return float((tr @ tw.T).max(axis=1).mean())

    for name, seconds, tw in [("merova KeyNMF", t_kn, kn.topic_word),
                              ("numpy keywords + sklearn NMF", t_kx + sk_seconds, sk_comps)]:
        npmi, umass = quality(top_lists(tw, vocab), docs)
        out["rows"].append([name, seconds, npmi, umass, best_cos(tw), None])
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=4000)
    ap.add_argument("--vocab", type=int, default=4000)
    ap.add_argument("--threads", default="1,4")
    ap.add_argument("--one", type=int, default=0)
    args = ap.parse_args()
    if args.one:
        run_one(args, args.one)
        return
    for t in [int(v) for v in args.threads.split(",")]:
        env = dict(os.environ, OMP_NUM_THREADS=str(t), OPENBLAS_NUM_THREADS=str(t))
        res = subprocess.run([sys.executable, __file__, "--one", str(t), "--docs", str(args.docs), "--vocab",
                              str(args.vocab)], env=env, capture_output=True, text=True, check=True)
        r = json.loads(res.stdout.strip().splitlines()[-1])
        print(f"\n{r['docs']} documents, {r['vocab']} words, {r['tokens']} tokens, K={K}, {SWEEPS} sweeps, "
              f"{t} thread(s); merova extension {r['extension']}")
        print(f"| model | seconds | NPMI@10 | UMass@10 | planted@10 / best cosine | seeds@10 (of {SEEDS_PER_GROUP}) |")
        print("|---|---:|---:|---:|---:|---:|")
        for name, sec, npmi, umass, share, hits in r["rows"]:
            hits_s = "" if hits is None else f"{hits:.1f}"
            print(f"| {name} | {sec:.3f} | {npmi:.3f} | {umass:.2f} | {share:.2f} | {hits_s} |")


if __name__ == "__main__":
    main()
