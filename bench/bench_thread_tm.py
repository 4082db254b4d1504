"""thread_tm_fit against merova's CTM on one reply-forest corpus (no PyPI peer exists).

The corpus is drawn from the reply-tree process: about 18k threads of 1 to 5 posts (replies up
to depth 4, each answering a random earlier post of its thread), K = 20 planted topics over 3000
words, a root's eta ~ N(anchor of its group, I), a reply's eta ~ N(kappa anchor + (1 - kappa)
eta_parent, I) with kappa = 0.3, 50 tokens a document; every tenth thread is held out. Both
models run the same number of EM iterations (no early stop) on the training threads with the
same thread count, each in a fresh process; the table gives seconds per iteration, topic
recovery (mean over planted topics of the best cosine with a learned row) and held-out
perplexity by document completion (the estimator of bench_lda_peers.py). The E-step and
tree-step rates come from bench_thread_tm.cpp when its binary has been built (see its header).

    python bench/bench_thread_tm.py [--threads 4] [--iters 20] [--topics 20]

With --class, the ThreadTM class against merova's STM with the group as its prevalence covariate
on a smaller corpus of the same process (--class-threads threads): seconds per EM iteration at
1 and 4 threads, the groups' baseline mixes against the planted ones (max abs error, topics
matched by cosine), held-out replies scored through transform (ThreadTM with their parents and
groups, STM from its prior mean) as the per-token log-likelihood of every other token given the
rest, and save/load time and file size of a ThreadTM fitted (3 iterations) at D = 100k, K = 50.

    python bench/bench_thread_tm.py --class [--class-threads 4000] [--iters 30]

With --analyses, the analyses of a fitted ThreadTM (16 EM iterations, K = --topics, fitted once
per size and saved): kappa_ci seconds at D = 10k and 100k with 1, 4 and 8 threads (each in a
fresh process), persistence (the uncoupled refit plus 400 replicates) and posterior_doc_topic
documents per second at D = 10k. With --calibrate, 20 small corpora drawn with planted kappa 0.3:
how often structural_kappa_ci and kappa_ci cover 0.3, and the mean point estimates (the floor
bias of the fitted kappa is measured, not corrected).

    python bench/bench_thread_tm.py --analyses [--topics 20]
    python bench/bench_thread_tm.py --calibrate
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
from bench_lda_peers import full_topic_word, heldout_perplexity, recovery  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def reply_corpus(threads=18000, k=20, v=3000, length=50, kappa=0.3, seed=1):
    """Docs, parents, groups, thread ids and the planted topics; group 1's anchor is +-0.8."""
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(v, 0.05), size=k)
    cdf = np.cumsum(phi, axis=1)
    anchors = np.zeros((2, k - 1))
    anchors[1] = np.where(np.arange(k - 1) % 2 == 0, 0.8, -0.8)
    docs, parents, groups, thread_of = [], [], [], []
    etas, depth = [], []
    for t in range(threads):
        g, first = t % 2, len(docs)
        for i in range(int(rng.integers(1, 6))):
            if i == 0:
                p, eta = -1, anchors[g] + rng.standard_normal(k - 1)
            else:
                p = first + int(rng.integers(0, i))
                while depth[p] >= 4:
                    p = parents[p]
                eta = kappa * anchors[g] + (1 - kappa) * etas[p] + rng.standard_normal(k - 1)
            theta = np.exp(np.append(eta, 0.0))
            theta /= theta.sum()
            z = rng.choice(k, size=length, p=theta)
            u = rng.random(length)
            words = np.minimum((cdf[z] < u[:, None]).sum(axis=1), v - 1)
            docs.append(words.tolist())
            parents.append(p)
            groups.append(g)
            thread_of.append(t)
            etas.append(eta)
            depth.append(0 if p < 0 else depth[p] + 1)
    return docs, parents, groups, thread_of, phi


def split(docs, parents, groups, thread_of):
    """Training threads (every thread whose index is not a multiple of ten), re-indexed."""
    keep = [d for d in range(len(docs)) if thread_of[d] % 10 != 0]
    new = {d: i for i, d in enumerate(keep)}
    train = ([docs[d] for d in keep], [new[parents[d]] if parents[d] >= 0 else -1 for d in keep],
             [groups[d] for d in keep])
    heldout = [docs[d] for d in range(len(docs)) if thread_of[d] % 10 == 0]
    return train, heldout


def worker(model, k, iters, threads):
    docs, parents, groups, thread_of, _ = reply_corpus(k=k)
    (tr_docs, tr_parents, tr_groups), _ = split(docs, parents, groups, thread_of)
    import merova

    v = 3000
    if model == "thread_tm":
        t0 = time.perf_counter()
        out = merova.thread_tm_fit(tr_docs, tr_parents, tr_groups, 2, k, v, em_iters=iters, em_tol=0.0)
        wall = time.perf_counter() - t0
        tw = np.array(out[0])
        extra = {"kappa": out[3], "sigma2": out[4], "p0": out[5]}
    else:
        texts = [[f"w{w}" for w in d] for d in tr_docs]
        t0 = time.perf_counter()
        m = merova.CTM(k).fit(texts, iters=iters, em_tol=0.0, num_threads=threads)
        wall = time.perf_counter() - t0
        index = {f"w{i}": i for i in range(v)}
        tw = full_topic_word(m.topic_word, m.vocabulary, index)
        extra = {}
    np.save(f"/tmp/bench_thread_tm_{model}.npy", tw)
    print(json.dumps({"wall": wall, "docs": len(tr_docs), **extra}))


def split_threads(docs, parents, groups, thread_of):
    """Training and held-out threads, each re-indexed with its own forest."""
    out = []
    for held in (False, True):
        keep = [d for d in range(len(docs)) if (thread_of[d] % 10 == 0) == held]
        new = {d: i for i, d in enumerate(keep)}
        out.append(([[f"w{w}" for w in docs[d]] for d in keep],
                    [new[parents[d]] if parents[d] >= 0 else -1 for d in keep], [groups[d] for d in keep]))
    return out


def completion_ll(theta, topic_word, vocab_index, hidden):
    """Mean log-likelihood per hidden token under theta @ topic_word (tokens outside the vocabulary skipped)."""
    total, n = 0.0, 0
    for d, words in enumerate(hidden):
        ids = [vocab_index[w] for w in words if w in vocab_index]
        if ids:
            total += float(np.log(theta[d] @ topic_word[:, ids] + 1e-300).sum())
            n += len(ids)
    return total / max(n, 1)


def class_worker(model, k, iters, threads, n_threads):
    import merova

    merova.enable_experimental(True)
    docs, parents, groups, thread_of, phi = reply_corpus(threads=n_threads, k=k)
    (tr_docs, tr_parents, tr_groups), (h_docs, h_parents, h_groups) = split_threads(docs, parents, groups, thread_of)
    seen = [d[0::2] for d in h_docs]
    hidden = [d[1::2] for d in h_docs]
    anchors = np.zeros((2, k - 1))
    anchors[1] = np.where(np.arange(k - 1) % 2 == 0, 0.8, -0.8)
    planted = np.exp(np.hstack([anchors, np.zeros((2, 1))]))
    planted /= planted.sum(axis=1, keepdims=True)
    t0 = time.perf_counter()
    if model == "ThreadTM":
        m = merova.ThreadTM(k, em_iters=iters).fit(tr_docs, tr_parents, tr_groups)
        wall = time.perf_counter() - t0
        n_iter = len(m.bound_history)
        mix = m.group_prevalence
        theta = m.transform(seen, parents=h_parents, covariates=h_groups)
    else:
        m = merova.STM(k).fit(tr_docs, [[g] for g in tr_groups], iters=iters, convergence_tol=0.0,
                              num_threads=threads)
        wall = time.perf_counter() - t0
        n_iter = len(m.bound_history)
        mix = np.vstack([np.asarray(m.doc_topic)[np.asarray(tr_groups) == g].mean(axis=0) for g in (0, 1)])
        theta = m.transform(seen)
    index = {f"w{i}": i for i in range(3000)}
    tw = full_topic_word(m.topic_word, m.vocabulary, index)
    cos = (tw / np.linalg.norm(tw, axis=1, keepdims=True)) @ (phi / np.linalg.norm(phi, axis=1, keepdims=True)).T
    match = cos.argmax(axis=0)
    vocab_index = {w: i for i, w in enumerate(m.vocabulary)}
    ll = completion_ll(np.asarray(theta), np.asarray(m.topic_word), vocab_index, hidden)
    print(json.dumps({"wall": wall, "iters": n_iter, "prev_err": float(np.abs(mix[:, match] - planted).max()),
                      "recovery": float(cos.max(axis=1).mean()), "ll": ll, "docs": len(tr_docs)}))


def save_load_worker():
    import merova

    merova.enable_experimental(True)
    rng = np.random.default_rng(0)
    d, k = 100_000, 50
    docs = [[f"w{w}" for w in rng.integers(0, 5000, 40)] for _ in range(d)]
    parents = [-1 if i % 4 == 0 else i - 1 for i in range(d)]
    m = merova.ThreadTM(k, em_iters=3).fit(docs, parents, [i % 2 for i in range(d)])
    path = "/tmp/bench_thread_tm_class.mrv"
    t0 = time.perf_counter()
    m.save(path)
    t1 = time.perf_counter()
    merova.ThreadTM.load(path)
    t2 = time.perf_counter()
    print(json.dumps({"save": t1 - t0, "load": t2 - t1, "size": os.path.getsize(path)}))
    os.remove(path)


def class_main(args):
    print(f"corpus: {args.class_threads} threads of the reply-tree process (every tenth held out), K = "
          f"{args.topics}, at most {args.iters} EM iterations; the group is STM's prevalence covariate")
    print(f"{'model':<9} {'threads':>7} {'iters':>5} {'s/iter':>7} {'recovery':>8} {'prev err':>8} {'held-out ll':>11}")
    per_iter = {}
    for threads in (1, 4):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        for model in ("ThreadTM", "STM"):
            out = subprocess.run([sys.executable, __file__, "--worker", "class-" + model, "--iters", str(args.iters),
                                  "--threads", str(threads), "--topics", str(args.topics), "--class-threads",
                                  str(args.class_threads)], env=env, capture_output=True, text=True, check=True)
            r = json.loads(out.stdout.strip().splitlines()[-1])
            per_iter[model, threads] = r["wall"] / max(r["iters"], 1)
            print(f"{model:<9} {threads:>7} {r['iters']:>5} {per_iter[model, threads]:7.3f} {r['recovery']:8.3f} "
                  f"{r['prev_err']:8.3f} {r['ll']:11.4f}")
    for threads in (1, 4):
        print(f"ThreadTM / STM s/iter at {threads} thread(s): {per_iter['ThreadTM', threads] / per_iter['STM', threads]:.2f}")
    env = dict(os.environ, OMP_NUM_THREADS="4")
    out = subprocess.run([sys.executable, __file__, "--worker", "save-load"], env=env, capture_output=True, text=True,
                         check=True)
    r = json.loads(out.stdout.strip().splitlines()[-1])
    print(f"save/load at D = 100k, K = 50: save {r['save']:.2f} s, load {r['load']:.2f} s, "
          f"{r['size'] / 2**20:.1f} MiB")


def analyses_path(d):
    return f"/tmp/bench_thread_tm_analyses_{d}.mrv"


def analyses_fit_worker(d, k):
    import merova

    merova.enable_experimental(True)
    docs, parents, groups, _, _ = reply_corpus(threads=d // 3, k=k)
    docs, parents, groups = docs[:d], parents[:d], groups[:d]
    words = [[f"w{w}" for w in doc] for doc in docs]
    m = merova.ThreadTM(k, em_iters=16).fit(words, parents, groups)
    m.save(analyses_path(d))
    print(json.dumps({"docs": len(docs), "kappa": m.kappa}))


def analyses_time_worker(d, full):
    import warnings

    import merova

    m = merova.ThreadTM.load(analyses_path(d))
    out = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t0 = time.perf_counter()
        out["kappa_ci"] = m.kappa_ci
        out["kappa_ci_s"] = time.perf_counter() - t0
    if full:
        t0 = time.perf_counter()
        out["persistence"] = m.persistence()
        out["persistence_s"] = time.perf_counter() - t0
        t0 = time.perf_counter()
        m.posterior_doc_topic(n_samples=100)
        out["posterior_docs_per_s"] = m.doc_topic.shape[0] / (time.perf_counter() - t0)
    print(json.dumps(out))


def analyses_main(args):
    print(f"ThreadTM analyses, K = {args.topics}, fitted with 16 EM iterations (no peer exists)")
    for d in (10_000, 100_000):
        env = dict(os.environ, OMP_NUM_THREADS="4")
        out = subprocess.run([sys.executable, __file__, "--worker", f"analyses-fit-{d}", "--topics", str(args.topics)],
                             env=env, capture_output=True, text=True, check=True)
        fit = json.loads(out.stdout.strip().splitlines()[-1])
        for threads in (1, 4, 8):
            env = dict(os.environ, OMP_NUM_THREADS=str(threads))
            full = d == 10_000 and threads == 4
            out = subprocess.run([sys.executable, __file__, "--worker", f"analyses-time-{d}-{int(full)}"], env=env,
                                 capture_output=True, text=True, check=True)
            r = json.loads(out.stdout.strip().splitlines()[-1])
            print(f"D = {fit['docs']:>6}, {threads} thread(s): kappa_ci {r['kappa_ci_s']:7.2f} s "
                  f"-> ({r['kappa_ci'][0]:.3f}, {r['kappa_ci'][1]:.3f}), fitted kappa {fit['kappa']:.3f}")
            if full:
                p = r["persistence"]
                print(f"  persistence (refit + 400 replicates) {r['persistence_s']:.2f} s: structural kappa "
                      f"{p['structural_kappa']:.3f} {tuple(round(x, 3) for x in p['structural_kappa_ci'])}, "
                      f"reliability {p['reliability']:.3f}")
                print(f"  posterior_doc_topic (100 draws): {r['posterior_docs_per_s']:.0f} documents/s")
        os.remove(analyses_path(d))


def calibrate_main(args):
    import warnings

    import merova

    merova.enable_experimental(True)
    covered_s = covered_p = 0
    kappas, structural = [], []
    for seed in range(20):
        docs, parents, groups, _, _ = reply_corpus(threads=400, k=5, v=500, length=60, kappa=0.3, seed=100 + seed)
        words = [[f"w{w}" for w in doc] for doc in docs]
        m = merova.ThreadTM(5, em_iters=40).fit(words, parents, groups)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            lo, hi = m.kappa_ci
        p = m.persistence()
        slo, shi = p["structural_kappa_ci"]
        covered_s += slo <= 0.3 <= shi
        covered_p += lo <= 0.3 <= (hi if hi == hi else lo)
        kappas.append(m.kappa)
        structural.append(p["structural_kappa"])
    print(f"20 corpora of 400 threads, K = 5, planted kappa 0.3, 40 EM iterations")
    print(f"structural_kappa_ci covers 0.3: {covered_s}/20; mean structural kappa {np.nanmean(structural):.3f}")
    print(f"kappa_ci covers 0.3: {covered_p}/20; mean fitted kappa {np.mean(kappas):.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--class", dest="cls", action="store_true")
    ap.add_argument("--class-threads", type=int, default=4000)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--iters", type=int, default=20)
    ap.add_argument("--topics", type=int, default=20)
    ap.add_argument("--worker", default=None)
    ap.add_argument("--analyses", action="store_true")
    ap.add_argument("--calibrate", action="store_true")
    args = ap.parse_args()
    if args.worker and args.worker.startswith("analyses-fit-"):
        analyses_fit_worker(int(args.worker.rsplit("-", 1)[1]), args.topics)
        return
    if args.worker and args.worker.startswith("analyses-time-"):
        _, _, d, full = args.worker.split("-")
        analyses_time_worker(int(d), full == "1")
        return
    if args.analyses:
        analyses_main(args)
        return
    if args.calibrate:
        calibrate_main(args)
        return
    if args.worker == "save-load":
        save_load_worker()
        return
    if args.worker and args.worker.startswith("class-"):
        class_worker(args.worker[6:], args.topics, args.iters, args.threads, args.class_threads)
        return
    if args.worker:
        worker(args.worker, args.topics, args.iters, args.threads)
        return
    if args.cls:
        class_main(args)
        return
    docs, parents, groups, thread_of, phi = reply_corpus(k=args.topics)
    _, heldout = split(docs, parents, groups, thread_of)
    index = {f"w{i}": i for i in range(3000)}
    held = [[f"w{w}" for w in d] for d in heldout]
    print(f"corpus: {len(docs)} documents in 18000 threads, K = {args.topics}, {args.threads} threads, "
          f"{args.iters} EM iterations")
    print(f"{'model':<10} {'s/iter':>8} {'recovery':>9} {'perplexity':>11}  notes")
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    for model in ("thread_tm", "ctm"):
        out = subprocess.run([sys.executable, __file__, "--worker", model, "--iters", str(args.iters), "--threads",
                              str(args.threads), "--topics", str(args.topics)], env=env, capture_output=True,
                             text=True, check=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        tw = np.load(f"/tmp/bench_thread_tm_{model}.npy")
        notes = (f"kappa {r['kappa']:.4f} (planted 0.3), sigma2 {r['sigma2']:.3f}, p0 {r['p0']:.3f}"
                 if model == "thread_tm" else "")
        print(f"{model:<10} {r['wall'] / args.iters:8.2f} {recovery(tw, phi):9.3f} "
              f"{heldout_perplexity(tw, held, index):11.1f}  {notes}")
    binary = os.path.join(HERE, "..", "build", "bench", "bench_thread_tm")
    if os.path.exists(binary):
        print(subprocess.run([binary, "18000", str(max(args.threads, 1))], capture_output=True, text=True,
                             check=True).stdout)


if __name__ == "__main__":
    main()
