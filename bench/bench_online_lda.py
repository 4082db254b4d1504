"""OnlineLDA against the online variational-Bayes LDA of gensim (LdaModel) and scikit-learn
(LatentDirichletAllocation, learning_method="online"), in one run on one corpus.

All three run the same algorithm with matched settings: priors alpha (per topic) and beta, the
step size (tau + t)^-kappa, minibatches of --batch documents, --passes passes over the corpus,
at most --inner E-step iterations per document stopping at a mean gamma change below 1e-3.
(gensim adds the pass number to its offset; it has no other setting for it.) The corpus is
drawn from an LDA process (bench_lda_peers.planted_corpus, 1.1M tokens by default, every
eleventh document held out) or read from real text with --corpus (real_corpus.py, every tenth
document held out). Quality is scored by the same code for every model (bench_lda_peers):
held-out perplexity by document completion, UMass of the top-10 words over the training
documents, and recovery of the planted topics.

Threads: merova runs its minibatch E-steps on a team of `threads` (OMP_NUM_THREADS), scikit-learn
on n_jobs=threads; gensim's LdaModel is single-threaded (its BLAS set to one thread), so its
row counts one thread. "Ktok/s/thr" is training tokens x passes / seconds / threads, and the ratio
column is the peer's seconds x threads over merova's at the same K and thread count (> 1:
merova is faster per thread). Every fit runs in a fresh process.

    python bench/bench_online_lda.py [--tokens 1100000] [--topics 50 100] [--threads 1 4] [--passes 2]
    python bench/bench_online_lda.py --corpus /tmp/debian.txt --topics 50 --threads 4 [--passive]
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import merova  # noqa: E402
from bench_lda_peers import count_matrix, full_topic_word, heldout_perplexity, planted_corpus, recovery, top_lists  # noqa: E402


def run_merova(docs, k, threads, s):
    corpus = merova.Corpus.from_documents(docs)
    t0 = time.perf_counter()
    m = merova.OnlineLDA(k, alpha_sum=s["alpha"] * k, beta=s["beta"], tau=s["tau"], kappa=s["kappa"],
                         batch_size=s["batch"], inner_iters=s["inner"], mean_change_tol=1e-3, seed=1)
    m.fit(corpus, iters=s["passes"], progress=False)
    return time.perf_counter() - t0, m.topic_word, list(m.vocabulary)


def run_sklearn(docs, k, threads, s):
    from sklearn.decomposition import LatentDirichletAllocation

    x, vocab = count_matrix(docs)
    t0 = time.perf_counter()
    lda = LatentDirichletAllocation(
        n_components=k, learning_method="online", doc_topic_prior=s["alpha"], topic_word_prior=s["beta"],
        learning_offset=s["tau"], learning_decay=s["kappa"], batch_size=s["batch"], max_iter=s["passes"],
        total_samples=len(docs), max_doc_update_iter=s["inner"], mean_change_tol=1e-3, evaluate_every=-1,
        n_jobs=threads, random_state=1).fit(x)
    seconds = time.perf_counter() - t0
    return seconds, lda.components_ / lda.components_.sum(axis=1, keepdims=True), vocab


def run_gensim(docs, k, threads, s):
    from gensim.corpora import Dictionary
    from gensim.models import LdaModel

    dictionary = Dictionary(docs)
    bow = [dictionary.doc2bow(d) for d in docs]
    t0 = time.perf_counter()
    lda = LdaModel(bow, num_topics=k, id2word=dictionary, alpha=s["alpha"], eta=s["beta"], offset=s["tau"],
                   decay=s["kappa"], chunksize=s["batch"], passes=s["passes"], update_every=1,
                   iterations=s["inner"], gamma_threshold=1e-3, eval_every=None, random_state=1)
    seconds = time.perf_counter() - t0
    return seconds, lda.get_topics(), [dictionary[i] for i in range(len(dictionary))]


RUNS = [("merova OnlineLDA", run_merova), ("sklearn LDA online", run_sklearn), ("gensim LdaModel", run_gensim)]


def _timed(fn, docs, k, threads, settings):
    return fn(docs, k, threads, settings)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tokens", type=int, default=1_100_000)
    parser.add_argument("--corpus", help="real text, one document a line (.txt or .jsonl)")
    parser.add_argument("--topics", type=int, nargs="+", default=[50, 100])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--passes", type=int, default=2)
    parser.add_argument("--batch", type=int, default=256)
    parser.add_argument("--inner", type=int, default=100)
    parser.add_argument("--alpha", type=float, default=0.1, help="document-topic prior per topic")
    parser.add_argument("--beta", type=float, default=0.01)
    parser.add_argument("--tau", type=float, default=1.0)
    parser.add_argument("--kappa", type=float, default=0.7)
    parser.add_argument("--only", nargs="+", help="run only the models whose names contain one of these words")
    parser.add_argument("--passive", action="store_true",
                        help="OMP_WAIT_POLICY=passive for every fit: on a machine busier than its cores, OpenMP's "
                             "default spin-waiting at each team barrier costs more than the parallel work gains")
    args = parser.parse_args()
    if args.passive:
        os.environ["OMP_WAIT_POLICY"] = "passive"
    settings = dict(alpha=args.alpha, beta=args.beta, tau=args.tau, kappa=args.kappa, batch=args.batch,
                    inner=args.inner, passes=args.passes)

    if args.corpus:
        import real_corpus

        docs, heldout = real_corpus.read_documents(args.corpus)
        index = {w: i for i, w in enumerate(sorted({w for d in docs for w in d}))}
        phi, desc = None, f"{os.path.basename(args.corpus)} (every tenth document held out)"
    else:
        docs, phi = planted_corpus(args.tokens)
        heldout, docs = docs[: len(docs) // 11], docs[len(docs) // 11:]
        seen = {w for d in docs for w in d}
        heldout = [[w for w in d if w in seen] for d in heldout]
        index = {f"w{i}": i for i in range(phi.shape[1])}
        desc = f"{phi.shape[0]} planted topics"
    runs = [r for r in RUNS if not args.only or any(w.lower() in r[0].lower() for w in args.only)]
    tokens = sum(len(d) for d in docs)
    print(f"corpus: {len(docs)} documents, {tokens} tokens, {len(index)} words, {desc}; "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"settings: alpha {args.alpha}, beta {args.beta}, tau {args.tau}, kappa {args.kappa}, batch {args.batch}, "
          f"passes {args.passes}, inner {args.inner}" + ("; OMP_WAIT_POLICY=passive" if args.passive else ""))
    print(f"{'model':20} {'K':>4} {'thr':>3} {'seconds':>8} {'Ktok/s/thr':>10} {'ratio':>6} {'recovery':>9} "
          f"{'umass':>7} {'perplexity':>10}")
    ctx = multiprocessing.get_context("spawn")
    for k in args.topics:
        for threads in args.threads:
            base = None
            for name, fn in runs:
                used = 1 if name.startswith("gensim") else threads
                os.environ["OMP_NUM_THREADS"] = str(threads)
                os.environ["OPENBLAS_NUM_THREADS"] = "1" if name.startswith("gensim") else str(threads)
                with ctx.Pool(1) as pool:
                    seconds, tw, vocab = pool.apply(_timed, (fn, docs, k, threads, settings))
                umass = merova.coherence(top_lists(tw, vocab), docs, coherence_type="u_mass", n=10).mean()
                full = full_topic_word(tw, vocab, index)
                rec = f"{recovery(full, phi):>9.3f}" if phi is not None else f"{'-':>9}"
                per_thread = tokens * args.passes / seconds / used / 1e3
                if name.startswith("merova"):
                    base = seconds * used
                ratio = f"{seconds * used / base:>6.2f}" if base and not name.startswith("merova") else f"{'':>6}"
                print(f"{name:20} {k:>4} {used:>3} {seconds:>8.2f} {per_thread:>10.1f} {ratio} {rec} {umass:>7.2f} "
                      f"{heldout_perplexity(full, heldout, index):>10.1f}", flush=True)


if __name__ == "__main__":
    main()
