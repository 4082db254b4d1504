"""FactorialLDA and GaussianLDA against merova's LDA on one corpus (no PyPI peer of FactorialLDA;
gaussianlda from PyPI was not installed here). Single-threaded models; run with
`python bench/bench_factorial_gaussian.py [docs]`.

FactorialLDA [10, 2] vs LDA K=20: time per iteration, and the factor structure LDA lacks
(how strongly the 20 tuples' word distributions are tied by shared components).
GaussianLDA (E=50, word embeddings planted from K Gaussians) vs LDA K: time per sweep,
recovery of the planted word clusters (ARI) and UMass of the top 10 words, both computed
by merova's own coherence on the same corpus.
"""

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import merova  # noqa: E402
from stdlib_corpus import stdlib_documents  # noqa: E402


def ari(a, b):
    a, b = np.asarray(a), np.asarray(b)
    table = np.array([[np.sum((a == x) & (b == y)) for y in np.unique(b)] for x in np.unique(a)])
    comb = lambda n: n * (n - 1) / 2.0
    index, rows, cols = comb(table).sum(), comb(table.sum(1)).sum(), comb(table.sum(0)).sum()
    expected = rows * cols / comb(len(a))
    return (index - expected) / (0.5 * (rows + cols) - expected)


def timed(f):
    t = time.perf_counter()
    out = f()
    return out, time.perf_counter() - t


def main(num_docs=2000):
    texts = stdlib_documents(num_docs)
    docs = merova.tokenize_many(texts)
    corpus = docs
    iters = 40
    print(f"corpus: {len(docs)} docs, {sum(map(len, docs))} tokens; 1 thread")
    flda, t_f = timed(lambda: merova.FactorialLDA([10, 2], weight_burnin=10).fit(corpus, iters=iters, samples=10,
                                                                                   progress=False))
    lda, t_l = timed(lambda: merova.LDA(20, num_threads=1).fit(corpus, iters=iters, num_samples=1, progress=False))
    tie = lambda tw: np.mean([np.corrcoef(tw[2 * z], tw[2 * z + 1])[0, 1] for z in range(10)])
    print("| model | s/iter | UMass top10 | within-component tie of tuple pairs |")
    print("|---|---|---|---|")
    print(f"| FactorialLDA [10,2] | {t_f / iters:.4f} | {np.mean(flda.coherence(10)):.2f} | {tie(flda.topic_word):.2f} |")
    print(f"| LDA K=20 | {t_l / iters:.4f} | {np.mean(lda.coherence(10)):.2f} | {tie(lda.topic_word):.2f} |")

    rng = np.random.default_rng(0)
    k, e, v = 10, 50, 2000
    centres = rng.normal(0, 3, (k, e))
    labels = rng.integers(0, k, v)
    emb = centres[labels] + rng.normal(0, 1, (v, e))
    vocab = [f"w{i}" for i in range(v)]
    gdocs = [[vocab[w] for w in rng.choice(np.where(labels == rng.integers(k))[0], 80)] for _ in range(500)]
    sweeps = 10
    g, t_g = timed(lambda: merova.GaussianLDA(k).fit(gdocs, emb, vocab, iters=sweeps, progress=False))
    lda2, t_l2 = timed(lambda: merova.LDA(k, num_threads=1).fit(gdocs, iters=sweeps * 10, num_samples=1, progress=False))
    lda_vocab = {w: i for i, w in enumerate(lda2.vocabulary)}
    seen = [w for w in vocab if w in lda_vocab]
    lab_seen = [labels[int(w[1:])] for w in seen]
    print(f"\nGaussianLDA planted: V={v}, E={e}, K={k}, {sum(map(len, gdocs))} tokens; 1 thread")
    print("| model | s/sweep | ARI word clusters | UMass top10 |")
    print("|---|---|---|---|")
    # a word's cluster: argmax_k p(k | w), proportional to p(w | k) times the topic's size
    g_post = g.topic_word * np.array(g.topic_counts, float)[:, None]
    l_post = lda2.topic_word * lda2.doc_topic.sum(0)[:, None]
    g_assign = [g_post[:, int(w[1:])].argmax() for w in seen]
    l_assign = [l_post[:, lda_vocab[w]].argmax() for w in seen]
    print(f"| GaussianLDA | {t_g / sweeps:.4f} | {ari(lab_seen, g_assign):.3f} | {np.mean(g.coherence(10)):.2f} |")
    print(f"| LDA K={k} | {t_l2 / (sweeps * 10):.4f} | {ari(lab_seen, l_assign):.3f} | {np.mean(lda2.coherence(10)):.2f} |")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000)
