"""The reducers and clusterers of the embedding models against their peers, in one run on the
same planted data: n points in 384 dimensions around 20 Gaussian centres (centre entries and
noise both standard normal, as bench_reduce.cpp draws them), n = 5k, 20k, 50k.

  umap           merova.project(method="umap", 5 components, cosine, min_dist 0) vs umap-learn with the
                 same settings (1 thread with random_state, which makes umap-learn serial; N threads
                 without)
  pca            merova.project(method="pca", 5) vs scikit-learn's randomized PCA with the same sketch
                 (10 extra columns, 2 power iterations, no normaliser)
  tsne           merova.project(method="tsne") vs scikit-learn's TSNE and openTSNE, both Barnes-Hut with
                 theta 0.5, perplexity 30, learning rate 200, exaggeration 12 for 250 iterations, 1000
                 iterations in all, random start (to 20k)
  hdbscan        merova._hdbscan_labels_debug on merova's 5-d UMAP layout vs hdbscan on the same rows,
                 min_cluster_size 15, min_samples 15 (both take the distance to the 15th other point)
  kmeans, gmm,   the fixed-K clusterers of merova (through bench_reduce's `cluster` mode, as the
  agglomerative  fits call them) vs scikit-learn's KMeans (k-means++, one start, Lloyd), GaussianMixture
                 (diagonal, k-means++ means) and AgglomerativeClustering (average linkage), 20
                 clusters, on the 384-d rows (agglomerative to 20k: it holds n^2/2 distances)
  leiden         merova's Leiden on its 15-nearest-neighbour graph of the 384-d rows vs leidenalg
                 (RBConfiguration, resolution 1, until stable) on the same graph; the graph's own
                 time is reported apart

Every (task, implementation, n, threads) runs in its own child process, so each peak RSS is
that run's own (Python, NumPy and the input rows included). Quality: trustworthiness (k = 15) of
each layout on a fixed subsample of 5000 rows (the full n x n distances would not fit), ARI
against the planted labels (layouts: of merova's HDBSCAN on them) and against the peer's labels.

Peers live in a venv of their own that also sees the worktree's merova:
    python3 -m venv /work/bench-venv-cluster-proj
    /work/bench-venv-cluster-proj/bin/pip install numpy scikit-learn umap-learn hdbscan openTSNE leidenalg igraph
    (plus a .pth file that adds the worktree venv's site-packages with site.addsitedir)
    cmake -S . -B build/bench -G Ninja -DMEROVA_BUILD_BENCH=ON -DMEROVA_BUILD_PYTHON=OFF
    cmake --build build/bench --target bench_reduce
    /work/bench-venv-cluster-proj/bin/python bench/bench_embed_cluster.py [--sizes 5000 20000 50000]
        [--threads 1 4] [--tasks umap pca tsne hdbscan kmeans gmm agglomerative leiden]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH_BINARY = os.path.join(HERE, "..", "build", "bench", "bench_reduce")
WORK = "/tmp/bench_embed_cluster"
DIM, CENTRES, SUBSAMPLE = 384, 20, 5000
TSNE_MAX, AGGLOMERATIVE_MAX = 20000, 20000


def data_path(n):
    return os.path.join(WORK, f"x{n}.f64")


def make_data(n):
    rng = np.random.default_rng(42)
    centres = rng.normal(size=(CENTRES, DIM))
    truth = np.tile(np.arange(CENTRES), n // CENTRES)
    x = centres[truth] + rng.normal(size=(len(truth), DIM))
    x.tofile(data_path(n))
    np.save(os.path.join(WORK, f"truth{n}.npy"), truth)


def load(n):
    return np.fromfile(data_path(n)).reshape(-1, DIM), np.load(os.path.join(WORK, f"truth{n}.npy"))


def peak_mb():
    # VmHWM belongs to this process image; ru_maxrss would carry the forking parent's peak over.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def timed(f):
    t0 = time.perf_counter()
    out = f()
    return out, time.perf_counter() - t0


# ---- child side: one run, one JSON line ----

def child(task, impl, n, threads):
    x, _ = load(n)
    out = {}
    labels = layout = None
    warnings.simplefilter("ignore")
    if task in ("umap", "pca", "tsne") and impl == "merova":
        import merova

        method = task
        layout, out["seconds"] = timed(lambda: merova.project(x, 2 if task == "tsne" else 5, method=method, seed=13))
    elif task == "umap":
        import umap

        warm = umap.UMAP(n_components=5, n_epochs=5, random_state=1 if threads == 1 else None, n_jobs=threads)
        warm.fit_transform(x[:300])  # numba compiles on first use: not timed
        peer = umap.UMAP(n_components=5, n_neighbors=15, min_dist=0.0, metric="cosine",
                         random_state=13 if threads == 1 else None, n_jobs=threads)
        layout, out["seconds"] = timed(lambda: peer.fit_transform(x))
    elif task == "pca":
        from sklearn.decomposition import PCA
        from threadpoolctl import threadpool_limits

        with threadpool_limits(threads):
            peer = PCA(5, svd_solver="randomized", n_oversamples=10, iterated_power=2,
                       power_iteration_normalizer="none", random_state=13)
            layout, out["seconds"] = timed(lambda: peer.fit_transform(x))
    elif task == "tsne" and impl == "sklearn":
        from sklearn.manifold import TSNE
        from threadpoolctl import threadpool_limits

        with threadpool_limits(threads):
            peer = TSNE(2, perplexity=30.0, early_exaggeration=12.0, learning_rate=200.0, max_iter=1000,
                        init="random", method="barnes_hut", angle=0.5, n_jobs=threads, random_state=13)
            layout, out["seconds"] = timed(lambda: peer.fit_transform(x))
    elif task == "tsne":
        from openTSNE import TSNE

        peer = TSNE(2, perplexity=30.0, learning_rate=200.0, early_exaggeration_iter=250, early_exaggeration=12.0,
                    n_iter=750, exaggeration=None, initial_momentum=0.5, final_momentum=0.8, theta=0.5,
                    negative_gradient_method="bh", neighbors="exact", initialization="random", n_jobs=threads,
                    random_state=13, verbose=False)
        layout, out["seconds"] = timed(lambda: np.asarray(peer.fit(x)))
    elif task == "hdbscan":
        y = np.load(os.path.join(WORK, f"umap{n}.npy"))
        if impl == "merova":
            import merova

            labels, out["seconds"] = timed(lambda: np.array(merova._hdbscan_labels_debug(y, 15, 15)))
        else:
            import hdbscan

            peer = hdbscan.HDBSCAN(min_cluster_size=15, min_samples=15, core_dist_n_jobs=threads)
            labels, out["seconds"] = timed(lambda: peer.fit(y).labels_)
    elif impl == "merova":  # kmeans, gmm, agglomerative, leiden through the C++ driver
        labels_file = os.path.join(WORK, f"labels_{task}_{n}_{threads}.i64")
        graph_file = os.path.join(WORK, f"graph{n}.u32")
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        run = subprocess.run([BENCH_BINARY, "cluster", data_path(n), str(n), str(DIM), task, str(CENTRES),
                              str(threads), labels_file, graph_file], capture_output=True, text=True, env=env,
                             check=True)
        native = json.loads(run.stdout.strip().splitlines()[-1])
        labels = np.fromfile(labels_file, dtype=np.int64)
        out["seconds"], out["peak_mb"] = native["seconds"], native["peak_mb"]
        if task == "leiden":
            out["graph_seconds"] = native["graph_seconds"]
            out["seconds"] -= native["graph_seconds"]
    elif task == "leiden":
        import igraph
        import leidenalg

        edges = np.fromfile(os.path.join(WORK, f"graph{n}.u32"), dtype=np.uint32).reshape(-1, 2)
        g = igraph.Graph(n=n, edges=edges.tolist())
        part, out["seconds"] = timed(lambda: leidenalg.find_partition(
            g, leidenalg.RBConfigurationVertexPartition, resolution_parameter=1.0, n_iterations=-1, seed=13))
        labels = np.array(part.membership)
    else:
        from sklearn.cluster import AgglomerativeClustering, KMeans
        from sklearn.mixture import GaussianMixture
        from threadpoolctl import threadpool_limits

        with threadpool_limits(threads):
            if task == "kmeans":
                peer = KMeans(CENTRES, init="k-means++", n_init=1, max_iter=100, algorithm="lloyd", random_state=13)
                labels, out["seconds"] = timed(lambda: peer.fit_predict(x))
            elif task == "gmm":
                peer = GaussianMixture(CENTRES, covariance_type="diag", init_params="k-means++", max_iter=100,
                                       tol=1e-6, reg_covar=1e-6, random_state=13)
                labels, out["seconds"] = timed(lambda: peer.fit(x).predict(x))
            else:
                peer = AgglomerativeClustering(CENTRES, linkage="average")
                labels, out["seconds"] = timed(lambda: peer.fit_predict(x))
    out.setdefault("peak_mb", peak_mb())
    tag = f"{task}_{impl}_{n}_{threads}"
    if layout is not None:
        np.save(os.path.join(WORK, f"layout_{tag}.npy"), np.asarray(layout, dtype=np.float64))
        if task == "umap" and impl == "merova":
            np.save(os.path.join(WORK, f"umap{n}.npy"), np.asarray(layout, dtype=np.float64))
    if labels is not None:
        np.save(os.path.join(WORK, f"labels_{tag}.npy"), np.asarray(labels, dtype=np.int64))
    print(json.dumps(out))


# ---- parent side ----

def child_env(threads):
    """The environment of a child run at `threads` threads (OpenMP, numba and OpenBLAS alike)."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), NUMBA_NUM_THREADS=str(threads),
               OPENBLAS_NUM_THREADS=str(threads))
    # The machine's OpenBLAS core-type pin slows a current NumPy; the peers run without it.
    env.pop("OPENBLAS_CORETYPE", None)
    env.pop("OPENBLAS_L2_SIZE", None)
    return env


def run_child(task, impl, n, threads):
    env = child_env(threads)
    started = time.perf_counter()
    proc = subprocess.run([sys.executable, __file__, "--child", task, impl, str(n), str(threads)],
                          capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        print(f"  {task} {impl} n={n} t={threads} failed: {proc.stderr.strip().splitlines()[-1:]}", file=sys.stderr)
        return None
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    out["wall"] = time.perf_counter() - started
    return out


def quality(task, impl, n, threads, truth, x, sub, hdbscan_labels):
    tag = f"{task}_{impl}_{n}_{threads}"
    q = {}
    layout_file = os.path.join(WORK, f"layout_{tag}.npy")
    labels_file = os.path.join(WORK, f"labels_{tag}.npy")
    from sklearn.manifold import trustworthiness
    from sklearn.metrics import adjusted_rand_score

    if os.path.exists(layout_file):
        y = np.load(layout_file)
        q["trust"] = trustworthiness(x[sub], y[sub], n_neighbors=15)
        labels = np.array(hdbscan_labels(y))
        q["ari"] = adjusted_rand_score(truth, labels)
        q["labels"] = labels
        if task == "pca":
            q["variance"] = float(y.var(axis=0).sum())
    elif os.path.exists(labels_file):
        labels = np.load(labels_file)
        q["ari"] = adjusted_rand_score(truth, labels)
        q["labels"] = labels
        q["clusters"] = int(labels.max() + 1)
        q["noise"] = float((labels < 0).mean())
    return q


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[5000, 20000, 50000])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--tasks", nargs="+",
                        default=["umap", "hdbscan", "pca", "tsne", "kmeans", "gmm", "agglomerative", "leiden"])
    parser.add_argument("--child", nargs=4)
    args = parser.parse_args()
    if args.child:
        task, impl, n, threads = args.child
        child(task, impl, int(n), int(threads))
        return
    import merova
    from sklearn.metrics import adjusted_rand_score

    os.makedirs(WORK, exist_ok=True)
    peers = {"umap": ["umap-learn"], "hdbscan": ["hdbscan"], "pca": ["sklearn"], "tsne": ["sklearn", "openTSNE"],
             "kmeans": ["sklearn"], "gmm": ["sklearn"], "agglomerative": ["sklearn"], "leiden": ["leidenalg"]}
    print(f"planted: {CENTRES} centres in {DIM} dimensions; at most {max(args.threads)} threads "
          f"(machine shared with other jobs); trustworthiness on {SUBSAMPLE} rows")
    print("| task | n | threads | implementation | seconds | peak RSS MB | peer/merova time | trust (k=15) | "
          "ARI vs planted | ARI vs peer | notes |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for n in args.sizes:
        make_data(n)
        x, truth = load(n)
        sub = np.random.default_rng(0).choice(n, size=min(n, SUBSAMPLE), replace=False)

        def on_layout(y):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return merova._hdbscan_labels_debug(y, 15)

        for task in args.tasks:
            if task == "tsne" and n > TSNE_MAX or task == "agglomerative" and n > AGGLOMERATIVE_MAX:
                continue
            # The HDBSCAN rows run on merova's UMAP layout of this n.
            if task == "hdbscan" and not os.path.exists(os.path.join(WORK, f"umap{n}.npy")):
                run_child("umap", "merova", n, max(args.threads))
            team_list = args.threads if not (task == "tsne" and n > 5000) else [max(args.threads)]
            for threads in team_list:
                results = {}
                for impl in ["merova"] + peers[task]:
                    r = run_child(task, impl, n, threads)
                    if r is None:
                        continue
                    r.update(quality(task, impl, n, threads, truth, x, sub, on_layout))
                    results[impl] = r
                if "merova" not in results:
                    continue
                base = results["merova"]
                peer_labels = next((results[p].get("labels") for p in peers[task] if p in results), None)
                for impl, r in results.items():
                    notes = []
                    if "graph_seconds" in r:
                        notes.append(f"kNN graph {r['graph_seconds']:.2f} s apart")
                    if "clusters" in r:
                        notes.append(f"{r['clusters']} clusters, noise {r['noise']:.3f}")
                    if "variance" in r:
                        notes.append(f"variance captured {r['variance']:.1f}")
                    if task == "leiden" and "labels" in r:
                        import igraph

                        edges = np.fromfile(os.path.join(WORK, f"graph{n}.u32"), dtype=np.uint32).reshape(-1, 2)
                        g = igraph.Graph(n=n, edges=edges.tolist())
                        notes.append(f"modularity {g.modularity(r['labels'].tolist()):.4f}")
                    ratio = "" if impl == "merova" else f"{r['seconds'] / base['seconds']:.2f}"
                    vs_peer = ""
                    if impl == "merova" and peer_labels is not None and "labels" in r:
                        vs_peer = f"{adjusted_rand_score(peer_labels, r['labels']):.4f}"
                    trust = f"{r['trust']:.4f}" if "trust" in r else ""
                    ari = f"{r['ari']:.4f}" if "ari" in r else ""
                    print(f"| {task} | {n} | {threads} | {impl} | {r['seconds']:.2f} | {r['peak_mb']:.0f} | {ratio} | "
                          f"{trust} | {ari} | {vs_peer} | {'; '.join(notes)} |", flush=True)


if __name__ == "__main__":
    main()
