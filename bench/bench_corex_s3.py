"""CorEx and SemanticSignalSeparation on planted data.

CorEx: documents over K planted word groups, each switched on by its own binary factor, plus
background words; merova.CorEx alone (no peer in this bench), its wall time per thread count,
total correlation, the adjusted Rand index of the planted groups' word clusters, and NPMI and
UMass of the top 10 words (merova.coherence over the training documents).

SemanticSignalSeparation: document embeddings mixed from K Laplace sources, against
scikit-learn's FastICA (parallel, logcosh, unit-variance whitening, same K, iteration budget and
tolerance) on the same embeddings, its words scored by the same projection of the centred word
embeddings. Wall time, source recovery (mean over sources of the best |cos| with a fitted axis),
and NPMI / UMass of each axis's top 10 positive-pole words over documents that carry the
pole words of their strongest sources.

Run by hand: python bench/bench_corex_s3.py [--threads 1,4] [--scale 1.0]
(with a Python that has merova, scikit-learn and threadpoolctl; each thread count runs in a
fresh process with OMP_NUM_THREADS and the BLAS limited to it).
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

import merova

K_COREX, PER_GROUP, BACKGROUND = 20, 25, 1500
K_S3, DIM, POLE_WORDS, NOISE_WORDS = 10, 384, 20, 2000


def corex_corpus(num_docs, seed=0):
    rng = np.random.default_rng(seed)
    group_words = [[f"g{g}w{w}" for w in range(PER_GROUP)] for g in range(K_COREX)]
    background = [f"b{i}" for i in range(BACKGROUND)]
    zipf = 1.0 / np.arange(1, BACKGROUND + 1)
    zipf /= zipf.sum()
    docs = []
    for _ in range(num_docs):
        doc = []
        for g in np.flatnonzero(rng.random(K_COREX) < 0.15):
            doc += [w for w in group_words[g] if rng.random() < 0.4]
        doc += [background[i] for i in rng.choice(BACKGROUND, size=rng.integers(10, 60), p=zipf)]
        docs.append(doc)
    group_of = {w: g for g, ws in enumerate(group_words) for w in ws}
    return docs, group_of


def ari(a, b):
    a, b = np.unique(a, return_inverse=True)[1], np.unique(b, return_inverse=True)[1]
    t = np.zeros((a.max() + 1, b.max() + 1))
    np.add.at(t, (a, b), 1)
    c2 = lambda x: x * (x - 1) / 2.0
    idx, r, c = c2(t).sum(), c2(t.sum(1)).sum(), c2(t.sum(0)).sum()
    e = r * c / c2(len(a))
    return (idx - e) / ((r + c) / 2 - e)


def s3_data(num_docs, seed=0):
    rng = np.random.default_rng(seed)
    s = rng.laplace(size=(num_docs, K_S3))
    mixing = rng.normal(size=(DIM, K_S3))
    emb = s @ mixing.T + rng.normal(scale=0.5, size=(num_docs, DIM))
    words, vecs = [], []
    for c in range(K_S3):
        for sign, tag in ((1, "pos"), (-1, "neg")):
            for i in range(POLE_WORDS):
                words.append(f"{tag}{c}_{i}")
                vecs.append(sign * 3.0 * mixing[:, c] + rng.normal(scale=1.0, size=DIM))
    for i in range(NOISE_WORDS):
        words.append(f"n{i}")
        vecs.append(rng.normal(scale=1.0, size=DIM))
    docs = []
    for d in range(num_docs):
        doc = [f"n{i}" for i in rng.integers(0, NOISE_WORDS, size=20)]
        for c in np.argsort(-np.abs(s[d]))[:2]:
            tag = "pos" if s[d, c] > 0 else "neg"
            doc += [f"{tag}{c}_{i}" for i in rng.integers(0, POLE_WORDS, size=6)]
        docs.append(doc)
    return docs, emb, words, np.array(vecs), s


def recovery(true, fitted):
    t = (true - true.mean(0)) / np.linalg.norm(true - true.mean(0), axis=0)
    f = (fitted - fitted.mean(0)) / np.linalg.norm(fitted - fitted.mean(0), axis=0)
    return float(np.abs(t.T @ f).max(axis=1).mean())


def coherences(top, docs):
    return (float(np.mean(merova.coherence(top, docs, coherence_type="c_npmi", n=10))),
            float(np.mean(merova.coherence(top, docs, coherence_type="u_mass", n=10))))


def run_one(threads, scale):
    from sklearn.decomposition import FastICA
    from threadpoolctl import threadpool_limits

    out = {}
    docs, group_of = corex_corpus(int(20000 * scale))
    t0 = time.perf_counter()
    m = merova.CorEx(K_COREX).fit(docs, iters=100, num_threads=threads)
    out["corex_time"] = time.perf_counter() - t0
    words = m.vocabulary
    keep = [i for i, w in enumerate(words) if w in group_of]
    out["corex_ari"] = float(ari([group_of[words[i]] for i in keep], [m.clusters[i] for i in keep]))
    out["corex_tc"] = m.total_correlation
    out["corex_iters"] = m.iters_run
    out["corex_npmi"], out["corex_umass"] = coherences(m.top_words(10), docs)

    docs, emb, words, vecs, s = s3_data(int(20000 * scale))
    t0 = time.perf_counter()
    sm = merova.SemanticSignalSeparation(K_S3, feature_importance="axial").fit(docs, emb, vecs, vocabulary=words)
    out["s3_time"] = time.perf_counter() - t0
    out["s3_iters"] = len(sm.fit_history)
    out["s3_recovery"] = recovery(s, sm.source_scores)
    out["s3_npmi"], out["s3_umass"] = coherences(sm.top_words(10), docs)

    with threadpool_limits(limits=threads):
        t0 = time.perf_counter()
        ica = FastICA(K_S3, algorithm="parallel", fun="logcosh", whiten="unit-variance", max_iter=200, tol=1e-4,
                      random_state=13)
        src = ica.fit_transform(emb)
        out["ica_time"] = time.perf_counter() - t0
    out["ica_iters"] = int(ica.n_iter_)
    out["ica_recovery"] = recovery(s, src)
    # The same word scores: each axis's projection of the centred word embeddings, oriented so
    # that the heavier side is positive.
    a = ica.components_ @ (vecs - emb.mean(0)).T
    sign = np.where(np.where(a > 0, a, 0).sum(1) >= np.where(a < 0, -a, 0).sum(1), 1.0, -1.0)
    a *= sign[:, None]
    top = [[words[i] for i in np.argsort(-row, kind="stable")[:10]] for row in a]
    out["ica_npmi"], out["ica_umass"] = coherences(top, docs)
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", default="1,4")
    p.add_argument("--scale", type=float, default=1.0)
    p.add_argument("--one", type=int)
    args = p.parse_args()
    if args.one is not None:
        print(json.dumps(run_one(args.one, args.scale)))
        return
    rows = {}
    for t in [int(x) for x in args.threads.split(",")]:
        env = dict(os.environ, OMP_NUM_THREADS=str(t), OPENBLAS_NUM_THREADS=str(t))
        res = subprocess.run([sys.executable, __file__, "--one", str(t), "--scale", str(args.scale)], env=env,
                             capture_output=True, text=True, check=True)
        rows[t] = json.loads(res.stdout.strip().splitlines()[-1])
    print("| model | threads | wall s | iters | quality | NPMI@10 | UMass@10 |")
    print("|---|---|---|---|---|---|---|")
    for t, r in rows.items():
        print(f"| merova CorEx | {t} | {r['corex_time']:.2f} | {r['corex_iters']} | "
              f"TC {r['corex_tc']:.3f} nats, ARI {r['corex_ari']:.3f} | {r['corex_npmi']:.3f} | {r['corex_umass']:.2f} |")
        print(f"| merova SemanticSignalSeparation | {t} | {r['s3_time']:.2f} | {r['s3_iters']} | "
              f"recovery {r['s3_recovery']:.3f} | {r['s3_npmi']:.3f} | {r['s3_umass']:.2f} |")
        print(f"| scikit-learn FastICA | {t} | {r['ica_time']:.2f} | {r['ica_iters']} | "
              f"recovery {r['ica_recovery']:.3f} | {r['ica_npmi']:.3f} | {r['ica_umass']:.2f} |")
        print(f"| ratio S3 / FastICA time | {t} | {r['s3_time'] / r['ica_time']:.2f} | | | | |")


if __name__ == "__main__":
    main()
