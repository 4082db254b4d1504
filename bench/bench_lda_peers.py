"""LDA against the peers users know, in one run on one corpus.

The corpus (600k tokens by default) is drawn from an LDA generative process, so the quality
of every fit can be scored against the planted topics: "recovery" is the mean, over the
planted topics, of the best cosine similarity between a planted topic-word row and a learned
one. UMass coherence of each model's top-10 words over the training documents, and held-out
perplexity of each model's topic-word matrix by document completion (theta fitted by EM on the
first half of each held-out document, the second half scored), are computed by the same code
for every model.

With --corpus FILE the documents are real text instead (one document a line, plain text or JSON
lines; see real_corpus.py): every tenth document is held out, and there is no recovery score.
Every fit runs in a fresh process, so its peak memory (the growth of the resident set over
the process before the corpus is handed to the library) is measured alone.

Peers (installed for this benchmark only): scikit-learn's LatentDirichletAllocation (batch
variational EM), gensim's LdaMulticore (online variational Bayes) and tomotopy's LDAModel
(collapsed Gibbs). Each runs a fixed number of its own iterations: Gibbs sweeps for merova
and tomotopy, EM iterations for scikit-learn, passes for gensim.

    python bench/bench_lda_peers.py [--tokens 600000] [--threads 8] [--topics 50 100]
    python bench/bench_lda_peers.py --corpus /tmp/debian.txt --threads 1 4 --topics 50 100 \
        --sweeps 100 --only merova tomotopy
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

import merova
from bench_memory import peak_growth


def planted_corpus(tokens: int, vocab: int = 10000, topics: int = 50, length: int = 60, seed: int = 1):
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, 0.02), size=topics)
    docs = []
    for _ in range(tokens // length):
        theta = rng.dirichlet(np.full(topics, 0.1))
        z = rng.choice(topics, size=length, p=theta)
        counts = np.bincount(z, minlength=topics)
        words = np.concatenate([rng.choice(vocab, size=c, p=phi[k]) for k, c in enumerate(counts) if c])
        docs.append([f"w{w}" for w in words])
    return docs, phi


def recovery(full: np.ndarray, phi: np.ndarray) -> float:
    """Mean over planted topics of the best cosine similarity with a learned topic."""
    a = phi / np.linalg.norm(phi, axis=1, keepdims=True)
    b = full / np.maximum(np.linalg.norm(full, axis=1, keepdims=True), 1e-300)
    return float((a @ b.T).max(axis=1).mean())


def full_topic_word(learned: np.ndarray, learned_vocab: list[str], index: dict[str, int] | int) -> np.ndarray:
    """A model's topic-word rows over the benchmark's vocabulary (unseen words get 0): `index` maps
    words to columns, or is the size n of a planted vocabulary "w0" ... "w{n-1}"."""
    if isinstance(index, int):
        index = {f"w{i}": i for i in range(index)}
    cols = np.array([index[w] for w in learned_vocab])
    full = np.zeros((learned.shape[0], len(index)))
    full[:, cols] = learned
    return full / full.sum(axis=1, keepdims=True)


def heldout_perplexity(phi: np.ndarray, heldout: list[list[str]], index: dict[str, int], em_iters: int = 30) -> float:
    """Document completion, the same for every model: theta of each held-out document is fitted
    by EM with the topic-word rows fixed on its first half, and the second half is scored.
    Words no model saw in training are left out of both halves."""
    phi = np.maximum(phi, 1e-12)
    total_ll, total_n = 0.0, 0
    for doc in heldout:
        ids = np.array([index[w] for w in doc])
        first, second = ids[: len(ids) // 2], ids[len(ids) // 2:]
        theta = np.full(phi.shape[0], 1.0 / phi.shape[0])
        p = phi[:, first]
        for _ in range(em_iters):
            r = theta[:, None] * p
            r /= r.sum(axis=0, keepdims=True)
            theta = (r.sum(axis=1) + 0.01) / (len(first) + 0.01 * phi.shape[0])
        total_ll += float(np.log(theta @ phi[:, second]).sum())
        total_n += len(second)
    return float(np.exp(-total_ll / total_n))


def top_lists(topic_word: np.ndarray, vocab: list[str], n: int = 10) -> list[list[str]]:
    return [[vocab[i] for i in np.argsort(-row, kind="stable")[:n]] for row in topic_word]


def run_merova(docs, k, threads, iters, alpha_sum=None, fixed_priors=False, draws=True):
    corpus = merova.Corpus.from_documents(docs)
    t0 = time.perf_counter()
    settings = {"alpha_sum": 0.1 * k, "beta": 0.01, "optimize_interval": 0} if fixed_priors else {"alpha_sum": alpha_sum}
    # One final sample and no sweeps between samples, so the sweep count matches the peers'
    # (the default sampling phase would average snapshots over extra sweeps).
    model = merova.LDA(k, num_threads=threads, seed=1, **settings).fit(
        corpus, iters=iters, num_samples=1, sample_interval=0, progress=False, keep_theta_draws=draws)
    return time.perf_counter() - t0, model.topic_word, list(model.vocabulary)


def run_merova_matched(docs, k, threads, iters, fixed_priors=False):
    """merova with tomotopy's default priors (alpha 0.1 per topic, beta 0.01)."""
    return run_merova(docs, k, threads, iters, alpha_sum=0.1 * k, fixed_priors=fixed_priors)


def run_merova_fixed(docs, k, threads, iters, fixed_priors=True):
    """alpha 0.1 per topic, beta 0.01, no re-estimation, no theta draws kept."""
    return run_merova(docs, k, threads, iters, fixed_priors=True, draws=False)


def run_merova_fixed_draws(docs, k, threads, iters, fixed_priors=True):
    """The same with the default 25 theta draws kept."""
    return run_merova(docs, k, threads, iters, fixed_priors=True, draws=True)


def count_matrix(docs):
    """The documents as a sparse document-by-word count matrix, with its (sorted) vocabulary."""
    vocab = sorted({w for d in docs for w in d})
    index = {w: i for i, w in enumerate(vocab)}
    rows = np.repeat(np.arange(len(docs)), [len(d) for d in docs])
    cols = np.fromiter((index[w] for d in docs for w in d), dtype=np.int64)
    x = sp.csr_matrix((np.ones(len(cols)), (rows, cols)), shape=(len(docs), len(vocab)))
    x.sum_duplicates()
    return x, vocab


def run_sklearn(docs, k, threads, iters, fixed_priors=False):
    from sklearn.decomposition import LatentDirichletAllocation

    x, vocab = count_matrix(docs)
    t0 = time.perf_counter()
    priors = {"doc_topic_prior": 0.1, "topic_word_prior": 0.01} if fixed_priors else {}
    lda = LatentDirichletAllocation(n_components=k, learning_method="batch", max_iter=iters, n_jobs=threads,
                                    random_state=1, **priors).fit(x)
    seconds = time.perf_counter() - t0
    tw = lda.components_ / lda.components_.sum(axis=1, keepdims=True)
    return seconds, tw, vocab


def run_gensim(docs, k, threads, passes, fixed_priors=False):
    from gensim.corpora import Dictionary
    from gensim.models import LdaMulticore

    dictionary = Dictionary(docs)
    bow = [dictionary.doc2bow(d) for d in docs]
    t0 = time.perf_counter()
    priors = {"alpha": 0.1, "eta": 0.01} if fixed_priors else {}
    lda = LdaMulticore(bow, num_topics=k, id2word=dictionary, workers=max(threads - 1, 1), passes=passes,
                       random_state=1, chunksize=2000, **priors)
    seconds = time.perf_counter() - t0
    vocab = [dictionary[i] for i in range(len(dictionary))]
    return seconds, lda.get_topics(), vocab


def run_tomotopy(docs, k, threads, iters, fixed_priors=False):
    import tomotopy as tp

    model = tp.LDAModel(k=k, alpha=0.1, eta=0.01, seed=1)
    if fixed_priors:
        model.optim_interval = 0
    for d in docs:
        model.add_doc(d)
    t0 = time.perf_counter()
    model.train(iters, workers=threads)
    seconds = time.perf_counter() - t0
    vocab = list(model.used_vocabs)
    tw = np.array([model.get_topic_word_dist(i) for i in range(k)])
    return seconds, tw, vocab


def _measured(fn, docs, k, threads, iters, fixed_priors):
    """fn's result and its peak memory growth in MB (run in a process of its own)."""
    (seconds, tw, vocab), peak = peak_growth(lambda: fn(docs, k, threads, iters, fixed_priors=fixed_priors))
    return seconds, tw, vocab, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tokens", type=int, default=600000)
    parser.add_argument("--corpus", help="real text, one document a line (.txt or .jsonl)")
    parser.add_argument("--threads", type=int, nargs="+", default=[8])
    parser.add_argument("--topics", type=int, nargs="+", default=[50, 100])
    parser.add_argument("--sweeps", type=int, default=200, help="Gibbs sweeps (merova, tomotopy)")
    parser.add_argument("--em-iters", type=int, default=20, help="scikit-learn EM iterations")
    parser.add_argument("--passes", type=int, default=10, help="gensim passes")
    parser.add_argument("--only", nargs="+", help="run only the models whose names contain one of these words")
    parser.add_argument("--skip", nargs="+", help="leave out the models whose names contain one of these words")
    args = parser.parse_args()

    if args.corpus:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import real_corpus

        docs, heldout = real_corpus.read_documents(args.corpus)
        index = {w: i for i, w in enumerate(sorted({w for d in docs for w in d}))}
        phi = None
        desc = f"{os.path.basename(args.corpus)} (every tenth document held out)"
        runs = [("merova LDA", run_merova_fixed, args.sweeps),
                ("merova LDA +25 draws", run_merova_fixed_draws, args.sweeps),
                ("tomotopy LDAModel", run_tomotopy, args.sweeps),
                ("sklearn LDA", run_sklearn, args.em_iters), ("gensim LdaMulticore", run_gensim, args.passes)]
    else:
        docs, phi = planted_corpus(args.tokens + args.tokens // 10)
        heldout, docs = docs[: len(docs) // 11], docs[len(docs) // 11:]
        seen = {w for d in docs for w in d}
        heldout = [[w for w in d if w in seen] for d in heldout]
        index = {f"w{i}": i for i in range(phi.shape[1])}
        desc = f"{phi.shape[0]} planted topics"
        runs = [("merova LDA", run_merova, args.sweeps), ("merova LDA alpha=0.1", run_merova_matched, args.sweeps),
                ("tomotopy LDAModel", run_tomotopy, args.sweeps),
                ("sklearn LDA", run_sklearn, args.em_iters), ("gensim LdaMulticore", run_gensim, args.passes)]
    if args.only:
        runs = [r for r in runs if any(word.lower() in r[0].lower() for word in args.only)]
    if args.skip:
        runs = [r for r in runs if not any(word.lower() in r[0].lower() for word in args.skip)]
    fixed = bool(args.corpus)
    tokens = sum(len(d) for d in docs)
    print(f"corpus: {len(docs)} documents, {tokens} tokens, {len(index)} words, {desc}; "
          f"load average {os.getloadavg()[0]:.1f}" + ("; priors alpha 0.1, beta 0.01, not re-estimated" if fixed else ""))
    print(f"{'model':22} {'K':>4} {'thr':>3} {'iters':>6} {'seconds':>9} {'Mtok/s':>8} {'peak MB':>8} {'ratio':>6} "
          f"{'recovery':>9} {'umass':>8} {'perplexity':>11}")
    ctx = multiprocessing.get_context("spawn")
    for k in args.topics:
        for threads in args.threads:
            rows = []
            for name, fn, iters in runs:
                try:
                    with ctx.Pool(1) as pool:
                        seconds, tw, vocab, peak = pool.apply(_measured, (fn, docs, k, threads, iters, fixed))
                except ImportError as e:
                    print(f"{name:22} {k:>4} {threads:>3}  skipped ({e})")
                    continue
                umass = merova.coherence(top_lists(tw, vocab), docs, coherence_type="u_mass", n=10).mean()
                full = full_topic_word(tw, vocab, index)
                rec = f"{recovery(full, phi):>9.3f}" if phi is not None else f"{'-':>9}"
                rows.append((name, iters, seconds, peak, rec, umass, heldout_perplexity(full, heldout, index)))
                r = rows[-1]
                # The ratio column: peer seconds over merova's (no draws) seconds, > 1 is merova faster.
                base = next((x[2] for x in rows if x[0] == "merova LDA"), None)
                ratio = f"{seconds / base:>6.2f}" if base and not name.startswith("merova") else f"{'':>6}"
                print(f"{r[0]:22} {k:>4} {threads:>3} {r[1]:>6} {r[2]:>9.2f} {tokens * r[1] / r[2] / 1e6:>8.2f} "
                      f"{r[3]:>8.0f} {ratio} {r[4]} {r[5]:>8.2f} {r[6]:>11.1f}", flush=True)


if __name__ == "__main__":
    main()
