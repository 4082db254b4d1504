"""IdealPointTM on corpora drawn from its own model, against merova's CTM and Wordfish.

There is no PyPI peer. The references are merova's CTM (the same logistic-normal topic model
without positions: its topics and its time per EM iteration at equal K) and Wordfish (the
authors' positions from their pooled word counts alone). TBIP is not on main yet; its column
stays empty until it is (pass --tbip once merova.TBIP exists).

Corpora: A authors with planted 1-D positions; each topic's log-weights shift with the
author's position (the count model), or the same through word embeddings (the embedding model).
Recovery: |Spearman| of fitted against planted positions, and the mean over the true topics of
the best cosine to a fitted neutral topic. Time per iteration: two fits with tolerance 0 that
differ by --gap iterations (default 1), so conversion and start cancel, each the shortest of
--repeats runs. Peak memory: the child process's maximum resident set, and its growth over the
corpus alone.

Each measurement runs in a child process with OMP_NUM_THREADS set. Run by hand:
    .venv/bin/python bench/bench_ideal_point.py [--threads 1 4] [--big]

IdealPointSentenceTM (--sentence) against scikit-learn's GaussianMixture
(covariance_type="spherical", tol 0, one random start), run by the Python of a separate venv
(--sklearn-python; scikit-learn is never a requirement of merova) on the same embeddings drawn
from the sentence model (K = 5, D = 32, 1-D positions): seconds per iteration (two fits of 10
and 50 iterations), then of the longer fit: log-likelihood per observation, the ARI of the
argmax topics against the planted ones (one function for both), and position recovery (GMM
has none).
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
from ideal_point_util import adjusted_rand, planted_ideal_point, planted_sentence_embeddings, recovery, spearman  # noqa: E402,E501


def planted_large(num_docs, num_topics, vocab, tokens, seed=0):
    """One document per author, positions quantised to 64 levels for the draws (the corpus of
    the D = 10k memory case; the count model as in planted_ideal_point)."""
    rng = np.random.default_rng(seed)
    own = (np.arange(vocab)[None, :] % num_topics) == np.arange(num_topics)[:, None]
    logits = np.where(own, 0.5 * rng.normal(size=(num_topics, vocab)), -4.0)
    shifts = rng.normal(scale=0.7, size=(num_topics, vocab)) * own
    x = rng.normal(size=num_docs)
    levels = np.linspace(x.min(), x.max(), 64)
    level = np.abs(x[:, None] - levels[None, :]).argmin(1)
    cums = []
    for lv in levels:
        s = logits + lv * shifts
        b = np.exp(s - s.max(1, keepdims=True))
        cums.append((b / b.sum(1, keepdims=True)).cumsum(1))
    docs = []
    for d in range(num_docs):
        eta = rng.normal(size=num_topics) * 2.0
        theta = np.exp(eta - eta.max())
        z = rng.choice(num_topics, size=tokens, p=theta / theta.sum())
        words = np.minimum((cums[level[d]][z] < rng.random(tokens)[:, None]).sum(1), vocab - 1)
        docs.append([f"w{w}" for w in words])
    return docs, None, x, logits, None


def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def child(case):
    import merova

    merova.enable_experimental()
    c = case
    if c["corpus"] == "large":
        docs, group, x, logits, rho = planted_large(c["docs"], c["k"], c["v"], c["tokens"])
    else:
        docs, group, x, logits, rho = planted_ideal_point(num_authors=c["authors"], num_topics=c["k"], vocab=c["v"],
                                                          docs_per_author=c["per"], tokens=c["tokens"], seed=0,
                                                          embeddings=c["corpus"] == "emb", dim=8)
    if not c["group"]:
        group = None
    vocab = [f"w{v}" for v in range(c["v"])]
    base = rss_mb()
    out = {}

    def timed(fit, iters):
        # The shortest of a few runs: on a shared machine a single run's time carries the load.
        best, m = float("inf"), None
        for _ in range(c.get("repeats", 1)):
            t = time.perf_counter()
            m = fit(iters)
            best = min(best, time.perf_counter() - t)
        return best, m

    model = c["model"]
    if model in ("counts", "word2vec"):
        kw = dict(word_embeddings=rho, vocabulary=vocab) if model == "word2vec" else {}
        fit = lambda n: merova.IdealPointTM(c["k"], seed=2, convergence_tol=0.0).fit(  # noqa: E731
            docs, group=group, iters=n, **kw)
    elif model == "CTM":
        fit = lambda n: merova.CTM(c["k"], seed=2).fit(docs, iters=n, convergence_tol=0.0)  # noqa: E731
    elif model == "Wordfish":
        fit = lambda n: merova.Wordfish().fit(docs, group=group, iters=n, convergence_tol=0.0,  # noqa: E731
                                              progress=False)
    elif model == "TBIP":
        fit = lambda n: merova.TBIP(c["k"], seed=2).fit(docs, group=group, iters=n)  # noqa: E731
    gap = c.get("gap", 1)
    t1, _ = timed(fit, c["it0"])
    t2, m = timed(fit, c["it0"] + gap)
    out["s_per_iter"] = max(t2 - t1, 0.0) / gap
    out["peak_mb"] = rss_mb()
    out["grow_mb"] = out["peak_mb"] - base
    if c["quality"]:
        m = fit(c["iters"])
        if model in ("counts", "word2vec"):
            s, best = recovery(m, x, logits)
            out["spearman"], out["cos"] = abs(s), float(best.mean())
        elif model == "CTM":
            idx = [int(w[1:]) for w in m.vocabulary]
            t = np.exp(logits[:, idx]); t /= t.sum(1, keepdims=True)
            tw = m.topic_word
            cos = (tw / np.linalg.norm(tw, axis=1, keepdims=True)) @ (t / np.linalg.norm(t, axis=1, keepdims=True)).T
            out["cos"] = float(cos.max(0).mean())
        elif model == "Wordfish":
            names = m.author_names
            order = [int(n[1:]) for n in names] if group else [int(n[4:]) for n in names]
            pos = m.author_positions[:, 0]
            rank = lambda v: np.argsort(np.argsort(v))  # noqa: E731
            out["spearman"] = abs(float(np.corrcoef(rank(pos), rank(x[order]))[0, 1]))
    print(json.dumps(out))


def sentence_data(case):
    per = case["per"] if case["group"] else 1
    e, group, x, z = planted_sentence_embeddings(num_authors=case["n"] // per, per_author=per, K=5, D=32, seed=3)
    return e, (group if case["group"] else None), x, z


def sentence_child(case):
    """merova's sentence model, or scikit-learn's GaussianMixture when case["peer"] is set."""
    e, group, x, z = sentence_data(case)
    if case["peer"]:
        import warnings

        from sklearn.mixture import GaussianMixture

        warnings.simplefilter("ignore")

        def fit(iters):
            return GaussianMixture(5, covariance_type="spherical", tol=0.0, max_iter=iters, init_params="random",
                                   random_state=1).fit(e)
    else:
        import merova

        merova.enable_experimental()

        def fit(iters):
            return merova.IdealPointSentenceTM(5, seed=1).fit(e, group=group, iters=iters, convergence_tol=0.0)

    times = []
    for iters in (case["it0"], case["it0"] + case["iters"]):
        start = time.perf_counter()
        m = fit(iters)
        times.append(time.perf_counter() - start)
    out = dict(s_per_iter=(times[1] - times[0]) / case["iters"])
    if case["peer"]:
        out["ll"] = float(m.score(e))
        out["ari"] = adjusted_rand(m.predict(e), z)
    else:
        out["ll"] = m.log_likelihood / len(e)
        out["ari"] = adjusted_rand(m.doc_topic.argmax(1), z)
        out["spearman"] = abs(spearman(m.author_positions[:, 0], x))
    print(json.dumps(out))


def run_sentence(case, threads, python):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads),
               OPENBLAS_NUM_THREADS=str(threads) if case["peer"] else "1")
    r = subprocess.run([python, __file__, "--sentence-child", json.dumps(case)], env=env, capture_output=True,
                       text=True)
    if r.returncode != 0:
        return {"error": r.stderr.strip().splitlines()[-1] if r.stderr else "failed"}
    return json.loads(r.stdout.strip().splitlines()[-1])


def sentence_main(threads, python):
    print("| N | group | model | threads | s/iter | LL/obs | ARI | |Spearman| | x GMM |")
    print("|---|---|---|---|---|---|---|---|---|")
    for n, group in [(2000, True), (20000, True), (100000, False)]:
        for t in threads:
            rows = {}
            for peer in (False, True):
                rows[peer] = run_sentence(dict(n=n, per=20, group=group, it0=10, iters=40, peer=peer), t,
                                          python if peer else sys.executable)
            gmm = rows[True].get("s_per_iter")
            for peer, r in rows.items():
                name = "GaussianMixture" if peer else "IdealPointSentenceTM"
                if "error" in r:
                    print(f"| {n} | {group} | {name} | {t} | error: {r['error']} |||||")
                    continue
                ratio = f"{r['s_per_iter'] / gmm:.2f}" if gmm and not peer else ""
                sp = f"{r['spearman']:.3f}" if "spearman" in r else ""
                print(f"| {n} | {group} | {name} | {t} | {r['s_per_iter']:.4f} | {r['ll']:.3f} | {r['ari']:.3f} | "
                      f"{sp} | {ratio} |", flush=True)


def run(case, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    r = subprocess.run([sys.executable, __file__, "--child", json.dumps(case)], env=env, capture_output=True,
                       text=True)
    if r.returncode != 0:
        return {"error": r.stderr.strip().splitlines()[-1] if r.stderr else "failed"}
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--big", action="store_true", help="also the D = 10k, K = 20, V = 10k case (4 threads)")
    ap.add_argument("--tbip", action="store_true")
    ap.add_argument("--gap", type=int, default=1, help="iterations between the two timed fits")
    ap.add_argument("--repeats", type=int, default=3, help="runs per timed fit (the shortest counts); 1 for --big")
    ap.add_argument("--child")
    ap.add_argument("--sentence", action="store_true", help="IdealPointSentenceTM against GaussianMixture")
    ap.add_argument("--sklearn-python", default="/work/bench-venv-speed/bin/python")
    ap.add_argument("--sentence-child")
    a = ap.parse_args()
    if a.child:
        child(json.loads(a.child))
        return
    if a.sentence_child:
        sentence_child(json.loads(a.sentence_child))
        return
    if a.sentence:
        sentence_main(a.threads, a.sklearn_python)
        return
    models = ["counts", "CTM", "Wordfish"] + (["TBIP"] if a.tbip else [])
    cases = [
        ("A=200 counts corpus", dict(corpus="counts", authors=200, per=2, tokens=120, k=10, v=500, group=True)),
        ("A=200 embedding corpus", dict(corpus="emb", authors=200, per=2, tokens=120, k=10, v=500, group=True)),
        ("A=2000 counts corpus", dict(corpus="counts", authors=2000, per=2, tokens=100, k=10, v=1000, group=True)),
    ]
    print("| corpus | model | threads | s/iter | peak MB | growth MB | |Spearman| | topic cos | x CTM |")
    print("|---|---|---|---|---|---|---|---|---|")
    for title, base in cases:
        for threads in a.threads:
            rows = {}
            for model in (["word2vec"] if base["corpus"] == "emb" else []) + models:
                case = dict(base, model=model, it0=1, iters=30, quality=threads == a.threads[-1], repeats=a.repeats,
                            gap=a.gap)
                rows[model] = run(case, threads)
            ctm = rows.get("CTM", {}).get("s_per_iter")
            for model, r in rows.items():
                if "error" in r:
                    print(f"| {title} | {model} | {threads} | error: {r['error']} |||||")
                    continue
                ratio = f"{r['s_per_iter'] / ctm:.1f}" if ctm and model in ("counts", "word2vec") else ""
                sp = f"{r['spearman']:.3f}" if "spearman" in r else ""
                cs = f"{r['cos']:.3f}" if "cos" in r else ""
                print(f"| {title} | {model} | {threads} | {r['s_per_iter']:.3f} | {r['peak_mb']:.0f} | "
                      f"{r['grow_mb']:.0f} | {sp} | {cs} | {ratio} |", flush=True)
    if a.big:
        base = dict(corpus="large", docs=10000, tokens=100, k=20, v=10000, group=False, it0=1, iters=1,
                    quality=False)
        rows = {m: run(dict(base, model=m), 4) for m in ("counts", "CTM")}
        ctm = rows["CTM"].get("s_per_iter")
        for model, r in rows.items():
            if "error" in r:
                print(f"| D=10k, K=20, V=10k, no group | {model} | 4 | error: {r['error']} |||||")
                continue
            ratio = f"{r['s_per_iter'] / ctm:.1f}" if ctm and model == "counts" else ""
            print(f"| D=10k, K=20, V=10k, no group | {model} | 4 | {r['s_per_iter']:.3f} | {r['peak_mb']:.0f} | "
                  f"{r['grow_mb']:.0f} | | | {ratio} |", flush=True)


if __name__ == "__main__":
    main()
