"""The reducers and the density clusterer against their peers on real vectors, in one run.

Vectors: the 50-dimensional truncated SVD (scikit-learn's TruncatedSVD, seed 0) of the TF-IDF
matrix of the Debian package descriptions, tokenized by real_corpus.read_documents (every
document kept, none held out). The 10k and 50k sets are the first 10,000 / 50,000 documents;
the 100k set comes from the documents cut in halves (first half, second half of each token
list, halves under 3 tokens dropped), with a TF-IDF and SVD of their own, first 100,000 rows.
Both matrices are cached under /tmp/reduce-speed.

  umap     merova.project(method="umap", 5 components, 15 neighbours, cosine, min_dist 0, seed 13)
           vs umap-learn with the same settings: at 1 thread with random_state (umap-learn is then
           serial and reproducible, as merova is), at N threads without (its parallel layout)
  tsne     merova.project(method="tsne", 2 components) vs openTSNE, both Barnes-Hut (theta 0.5,
           perplexity 30, learning rate 200, exaggeration 12 for 250 iterations, 1000 in all,
           momentum 0.5 then 0.8), openTSNE with its own (approximate) neighbour search
  pca      merova.project(method="pca", 5) vs scikit-learn's randomized PCA (10 extra columns, 2
           power iterations, no normaliser)
  hdbscan  merova._hdbscan_labels_debug on merova's 5-d UMAP layout of the same rows (computed
           once at 4 threads and cached) vs hdbscan on those rows: min_cluster_size 15, min_samples
           15 (both count the k-th other point), EOM, hdbscan's exact spanning tree
           (approx_min_span_tree=False, its faster setting here too)

Each (task, implementation, n, threads) runs in a child process of its own; a pair (merova, peer)
runs back to back, and the pairs repeat --repeat times (the machine is shared): the table shows
the median seconds of each side and the median of the per-pair ratios. Quality:
trustworthiness (k = 15) on a fixed subsample of 5,000 rows for layouts, variance kept for PCA,
clusters and ARI between merova's and hdbscan's labels for HDBSCAN.

    python3 -m venv /work/bench-venv-reduce
    /work/bench-venv-reduce/bin/pip install numpy scikit-learn umap-learn openTSNE hdbscan
    echo "import site; site.addsitedir('<worktree>/.venv/lib/python3.11/site-packages')" \\
        > /work/bench-venv-reduce/lib/python3.11/site-packages/merova_worktree.pth
    /work/bench-venv-reduce/bin/python bench/bench_reduce_peers.py [--sizes 10000 50000 100000]
        [--threads 1 4] [--tasks hdbscan umap tsne pca] [--repeat 3] [--wait-policy passive]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
CORPUS = "/work/data/debian_descriptions.txt"
WORK = "/tmp/reduce-speed"
SUBSAMPLE = 5000
WAIT_POLICY = None  # --wait-policy: OMP_WAIT_POLICY of every child run (both sides)
PEERS = {"umap": "umap-learn", "tsne": "openTSNE", "pca": "scikit-learn", "hdbscan": "hdbscan"}


def svd_vectors(docs):
    from sklearn.decomposition import TruncatedSVD
    from sklearn.feature_extraction.text import TfidfVectorizer

    tfidf = TfidfVectorizer(analyzer=lambda d: d).fit_transform(docs)
    return TruncatedSVD(50, random_state=0).fit_transform(tfidf)


def vectors(n):
    os.makedirs(WORK, exist_ok=True)
    whole, halves = os.path.join(WORK, "svd_whole.npy"), os.path.join(WORK, "svd_halves.npy")
    if not os.path.exists(whole) or not os.path.exists(halves):
        from real_corpus import read_documents

        docs, _ = read_documents(CORPUS, heldout_every=0)
        np.save(whole, svd_vectors(docs))
        cut = []
        for d in docs:
            cut += [h for h in (d[: len(d) // 2], d[len(d) // 2:]) if len(h) >= 3]
        np.save(halves, svd_vectors(cut))
    x = np.load(whole)
    if n > len(x):
        x = np.load(halves)
    if n > len(x):
        raise SystemExit(f"only {len(x)} vectors for n = {n}")
    return np.ascontiguousarray(x[:n])


def umap_layout_path(n):
    return os.path.join(WORK, f"umap5_{n}.npy")


# ---- child side: one run, one JSON line ----

def child(task, impl, n, threads):
    from bench_embed_cluster import timed

    warnings.simplefilter("ignore")
    x = vectors(n)
    out, result = {}, None
    if impl == "merova":
        import merova

        if task == "hdbscan":
            y = np.load(umap_layout_path(n))
            result, out["seconds"] = timed(lambda: np.array(merova._hdbscan_labels_debug(y, 15, 15)))
        else:
            k = 2 if task == "tsne" else 5
            result, out["seconds"] = timed(lambda: merova.project(x, k, method=task, n_neighbors=15, min_dist=0.0,
                                                                  metric="cosine", seed=13))
    elif task == "umap":
        import umap

        seeded = threads == 1
        umap.UMAP(n_components=5, n_epochs=5, random_state=1 if seeded else None, n_jobs=threads).fit_transform(
            x[:300])  # numba compiles on first use: not timed
        peer = umap.UMAP(n_components=5, n_neighbors=15, min_dist=0.0, metric="cosine",
                         random_state=13 if seeded else None, n_jobs=threads)
        result, out["seconds"] = timed(lambda: peer.fit_transform(x))
    elif task == "tsne":
        from openTSNE import TSNE

        peer = TSNE(2, perplexity=30.0, learning_rate=200.0, early_exaggeration_iter=250, early_exaggeration=12.0,
                    n_iter=750, exaggeration=None, initial_momentum=0.5, final_momentum=0.8, theta=0.5,
                    negative_gradient_method="bh", initialization="random", n_jobs=threads, random_state=13,
                    verbose=False)
        TSNE(2, n_iter=5, early_exaggeration_iter=5, n_jobs=threads, negative_gradient_method="bh").fit(x[:300])
        result, out["seconds"] = timed(lambda: np.asarray(peer.fit(x)))
    elif task == "pca":
        from sklearn.decomposition import PCA
        from threadpoolctl import threadpool_limits

        with threadpool_limits(threads):
            peer = PCA(5, svd_solver="randomized", n_oversamples=10, iterated_power=2,
                       power_iteration_normalizer="none", random_state=13)
            result, out["seconds"] = timed(lambda: peer.fit_transform(x))
    else:
        import hdbscan

        y = np.load(umap_layout_path(n))
        peer = hdbscan.HDBSCAN(min_cluster_size=15, min_samples=15, approx_min_span_tree=False,
                               core_dist_n_jobs=threads)
        result, out["seconds"] = timed(lambda: peer.fit(y).labels_)
    np.save(os.path.join(WORK, f"out_{task}_{impl}_{n}_{threads}.npy"), np.asarray(result))
    print(json.dumps(out))


# ---- parent side ----

def run_child(task, impl, n, threads):
    from bench_embed_cluster import child_env

    env = child_env(threads)
    if WAIT_POLICY:
        env["OMP_WAIT_POLICY"] = WAIT_POLICY
    proc = subprocess.run([sys.executable, __file__, "--child", task, impl, str(n), str(threads)],
                          capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        print(f"  {task} {impl} n={n} t={threads} failed: {proc.stderr.strip().splitlines()[-3:]}", file=sys.stderr)
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])["seconds"]


def quality(task, n, threads, x, sub):
    from sklearn.manifold import trustworthiness
    from sklearn.metrics import adjusted_rand_score

    res = [np.load(os.path.join(WORK, f"out_{task}_{impl}_{n}_{threads}.npy")) for impl in ("merova", "peer")]
    if task == "hdbscan":
        a, b = res
        return (f"{a.max() + 1} / {b.max() + 1} clusters, noise {np.mean(a < 0):.3f} / {np.mean(b < 0):.3f}, "
                f"ARI {adjusted_rand_score(a, b):.4f}")
    if task == "pca":
        total = float(x.var(axis=0).sum())
        return "variance kept " + " / ".join(f"{float(y.var(axis=0).sum()) / total:.4f}" for y in res)
    return "trustworthiness " + " / ".join(f"{trustworthiness(x[sub], y[sub], n_neighbors=15):.4f}" for y in res)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[10000, 50000, 100000])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--tasks", nargs="+", default=["hdbscan", "umap", "tsne", "pca"])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--wait-policy", choices=["passive", "active"],
                        help="OMP_WAIT_POLICY for every child run (default: the environment's); a busy machine "
                             "makes spinning OpenMP teams slower than one thread")
    parser.add_argument("--child", nargs=4)
    args = parser.parse_args()
    global WAIT_POLICY
    WAIT_POLICY = args.wait_policy
    if args.child:
        task, impl, n, threads = args.child
        child(task, impl, int(n), int(threads))
        return
    print(f"real vectors: 50-d SVD of TF-IDF, Debian descriptions; {args.repeat} back-to-back pairs per row "
          f"(medians); OMP_WAIT_POLICY {WAIT_POLICY or os.environ.get('OMP_WAIT_POLICY', 'unset')}; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores at the start")
    print("| step | n | threads | merova s | peer | peer s | peer s / merova s | quality merova / peer |")
    print("|---|---|---|---|---|---|---|---|")
    for n in args.sizes:
        x = vectors(n)
        sub = np.random.default_rng(0).choice(n, size=min(n, SUBSAMPLE), replace=False)
        if "hdbscan" in args.tasks and not os.path.exists(umap_layout_path(n)):
            run_child("umap", "merova", n, max(args.threads))
            os.replace(os.path.join(WORK, f"out_umap_merova_{n}_{max(args.threads)}.npy"), umap_layout_path(n))
        for task in args.tasks:
            for threads in args.threads:
                ours, theirs, ratios = [], [], []
                for _ in range(args.repeat):
                    a = run_child(task, "merova", n, threads)
                    b = run_child(task, "peer", n, threads)
                    if a is None or b is None:
                        break
                    ours.append(a)
                    theirs.append(b)
                    ratios.append(b / a)
                if not ratios:
                    continue
                print(f"| {task} | {n} | {threads} | {statistics.median(ours):.2f} | {PEERS[task]} | "
                      f"{statistics.median(theirs):.2f} | {statistics.median(ratios):.2f} | "
                      f"{quality(task, n, threads, x, sub)} |", flush=True)


if __name__ == "__main__":
    main()
