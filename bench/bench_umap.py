"""merova's UMAP against umap-learn on real vectors, both in one run.

Input: the Debian package descriptions (/work/data/debian_descriptions.txt), tokenized by
real_corpus.read_documents (its defaults: the training documents), TF-IDF (scikit-learn,
identity analyzer), truncated SVD to 50 dimensions (seed 0), rows scaled to unit length;
cached as /work/data/debian_svd50_unit.npy (built once by the peer's interpreter).

Call: merova.project(X, 2, method="umap", n_neighbors=15, min_dist=0.0, metric="cosine", seed=13)
against umap.UMAP(2, n_neighbors=15, min_dist=0.0, metric="cosine"): at 1 thread with
random_state=13 (umap-learn is then serial and reproducible, as merova is), at more threads
without (umap-learn forces n_jobs=1 under a random_state).

Every fit runs in a child process of its own, pinned with taskset to `threads` CPUs. The thread
limits are set in the child's environment before the library loads (OMP_NUM_THREADS for merova,
with OPENBLAS_NUM_THREADS=1 as merova runs its products one per thread; NUMBA_NUM_THREADS,
OMP_NUM_THREADS and OPENBLAS_NUM_THREADS for umap-learn, which also gets n_jobs and a
threadpoolctl limit). The table shows, per side, the thread limit (merova: OMP_NUM_THREADS;
umap-learn: numba.get_num_threads()) and, in brackets, the threads the child process holds after
the fit (OpenMP keeps its team alive; umap-learn's include its BLAS pool), so a mismatched team
shows.
numba compiles on first use: the peer's child fits 5,000 rows first (its NN-descent path), untimed.
Beside the wall-clock seconds each child reports its CPU seconds (all its threads): on a
loaded machine the wall clock grows with the waiting, the CPU time far less.

A pair (merova, peer) runs back to back; the pairs repeat --repeat times (the machine is
shared): the table shows every pair, then medians, with the load average before each pair.
Quality: sklearn's trustworthiness (k = 15) on a fixed sample of 5,000 rows.

    /work/venvs/bench/bin/python bench/bench_umap.py --merova-python /work/venvs/NAME/bin/python \\
        [--threads 1 4] [--repeat 3] [--cpus 2-5] [--n 50690]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = "/work/data/debian_descriptions.txt"
VECTORS = "/work/data/debian_svd50_unit.npy"
WORK = "/tmp/bench-umap"
SAMPLE = 5000


def stopwords(merova_python):
    out = subprocess.run([merova_python, "-c", "import json, merova; print(json.dumps(sorted(merova.stopwords('english'))))"],
                         check=True, capture_output=True, text=True).stdout
    return frozenset(json.loads(out))


def build_vectors(merova_python):
    sys.path.insert(0, HERE)
    import real_corpus
    from sklearn.decomposition import TruncatedSVD
    from sklearn.feature_extraction.text import TfidfVectorizer

    stop = stopwords(merova_python)
    real_corpus._stopwords = lambda: stop
    docs, _ = real_corpus.read_documents(CORPUS)
    tfidf = TfidfVectorizer(analyzer=lambda d: d).fit_transform(docs)
    x = TruncatedSVD(50, random_state=0).fit_transform(tfidf)
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    x = np.ascontiguousarray(x / np.where(norms > 0, norms, 1.0))
    tmp = VECTORS + ".tmp.npy"
    np.save(tmp, x)
    os.replace(tmp, VECTORS)
    return x


# ---- child side: one fit, one JSON line ----

def process_threads():
    return len(os.listdir("/proc/self/task"))


def child(impl, threads, n, out_path):
    x = np.ascontiguousarray(np.load(VECTORS)[:n])
    info = {}
    if impl == "merova":
        import warnings

        import merova

        warnings.simplefilter("ignore")
        t0, c0 = time.perf_counter(), time.process_time()
        y = merova.project(x, 2, method="umap", n_neighbors=15, min_dist=0.0, metric="cosine", seed=13)
        info["seconds"], info["cpu"] = time.perf_counter() - t0, time.process_time() - c0
        info["runtime_threads"] = int(os.environ["OMP_NUM_THREADS"])
    else:
        import warnings

        import numba
        import umap
        from threadpoolctl import threadpool_limits

        warnings.simplefilter("ignore")
        seed = 13 if threads == 1 else None
        with threadpool_limits(threads):
            # Above 4096 rows umap-learn searches by NN-descent: warm that path too.
            umap.UMAP(n_components=2, n_epochs=5, random_state=seed, n_jobs=threads).fit_transform(x[:5000])
            peer = umap.UMAP(n_components=2, n_neighbors=15, min_dist=0.0, metric="cosine", random_state=seed,
                             n_jobs=threads)
            t0, c0 = time.perf_counter(), time.process_time()
            y = peer.fit_transform(x)
            info["seconds"], info["cpu"] = time.perf_counter() - t0, time.process_time() - c0
        info["runtime_threads"] = numba.get_num_threads()
    info["process_threads"] = process_threads()
    np.save(out_path, np.asarray(y, dtype=np.float64))
    print(json.dumps(info))


# ---- parent side ----

def cpu_list(spec):
    cpus = []
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        cpus += list(range(int(lo), int(hi or lo) + 1))
    return cpus


def run_child(python, impl, threads, n, cpus):
    # merova runs OpenBLAS on one thread per call (its own team gives the parallelism): no pool.
    blas = "1" if impl == "merova" else str(threads)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=blas, NUMBA_NUM_THREADS=str(threads),
               MKL_NUM_THREADS=blas)
    for key in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE", "OMP_PROC_BIND", "OMP_PLACES", "GOMP_CPU_AFFINITY"):
        env.pop(key, None)
    out_path = os.path.join(WORK, f"layout_{impl}_{threads}.npy")
    pin = ",".join(str(c) for c in cpus[:threads])
    proc = subprocess.run(["taskset", "-c", pin, python, os.path.abspath(__file__), "--child", impl, str(threads),
                           str(n), out_path], capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise SystemExit(f"{impl} at {threads} threads failed:\n{proc.stderr[-2000:]}")
    info = json.loads(proc.stdout.strip().splitlines()[-1])
    info["layout"] = out_path
    return info


def trust(x, y, sample):
    from sklearn.manifold import trustworthiness

    return trustworthiness(x[sample], y[sample], n_neighbors=15)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--merova-python", default=sys.executable,
                        help="the interpreter that imports merova (the peer runs under this one)")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cpus", default="2-5", help="CPUs the children are pinned to (the first `threads`)")
    parser.add_argument("--n", type=int, default=0, help="first n rows only (0: all)")
    parser.add_argument("--child", nargs=4)
    args = parser.parse_args()
    if args.child:
        impl, threads, n, out_path = args.child
        child(impl, int(threads), int(n), out_path)
        return
    os.makedirs(WORK, exist_ok=True)
    x = np.load(VECTORS) if os.path.exists(VECTORS) else build_vectors(args.merova_python)
    n = args.n or len(x)
    x = x[:n]
    cpus = cpu_list(args.cpus)
    if len(cpus) < max(args.threads):
        raise SystemExit(f"--cpus {args.cpus} holds fewer than {max(args.threads)} CPUs")
    sample = np.random.default_rng(0).choice(n, size=min(n, SAMPLE), replace=False)
    print(f"{n} x {x.shape[1]} unit rows (SVD of TF-IDF, Debian descriptions); project(X, 2, method='umap', "
          f"n_neighbors=15, min_dist=0.0, metric='cosine'); pinned to CPUs {args.cpus}; {os.cpu_count()} cores")
    print("| threads | pair | load | merova s | umap-learn s | ratio (peer / merova time) | CPU s merova / peer "
          "| threads seen merova / peer | trustworthiness merova / peer |")
    print("|---|---|---|---|---|---|---|---|---|")
    for threads in args.threads:
        ours, theirs, ratios, trusts = [], [], [], []
        for r in range(args.repeat):
            load = os.getloadavg()[0]
            a = run_child(args.merova_python, "merova", threads, n, cpus)
            b = run_child(sys.executable, "peer", threads, n, cpus)
            ta = trust(x, np.load(a["layout"]), sample)
            tb = trust(x, np.load(b["layout"]), sample)
            ours.append(a["seconds"])
            theirs.append(b["seconds"])
            ratios.append(b["seconds"] / a["seconds"])
            trusts.append((ta, tb))
            print(f"| {threads} | {r + 1} | {load:.1f} | {a['seconds']:.2f} | {b['seconds']:.2f} | "
                  f"{b['seconds'] / a['seconds']:.2f} | {a['cpu']:.1f} / {b['cpu']:.1f} | "
                  f"{a['runtime_threads']} ({a['process_threads']}) / "
                  f"{b['runtime_threads']} ({b['process_threads']}) | {ta:.4f} / {tb:.4f} |", flush=True)
        print(f"| {threads} | median | {os.getloadavg()[0]:.1f} | {statistics.median(ours):.2f} | "
              f"{statistics.median(theirs):.2f} | {statistics.median(ratios):.2f} | | | "
              f"{statistics.median(t[0] for t in trusts):.4f} / {statistics.median(t[1] for t in trusts):.4f} |",
              flush=True)


if __name__ == "__main__":
    main()
