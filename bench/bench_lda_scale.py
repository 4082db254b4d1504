"""LDA as the corpus grows: merova's sparse sampler against tomotopy's LDAModel on the Debian
package descriptions repeated 1, 4 and 16 times (each copy's documents in an order of its own),
at 1, 4 and 8 threads.

For every (size, threads) pair both libraries fit in turn, each fit in a fresh child process
of its own (so its memory is measured alone), and --pairs such pairs run interleaved; the table
shows the medians:
- train: seconds per million token-sweeps of the fit (`LDA.fit` / `LDAModel.train`);
- train cpu: the same in processor seconds of the child (all its threads): on a shared machine a
  one-thread fit's wall time includes the time other processes held its core, its processor time
  does not (with several threads it sums the threads, so compare those cells by wall time);
- build: seconds to build the library's input (`Corpus.from_documents` / `add_doc` per document);
- B/token build+fit: how far the child's peak resident set rose, from just before the build to
  the end of the fit, divided by the tokens: everything the library holds for its input and its
  fit at once. The Python token lists exist before and are not counted.
- B/token fit: how far the peak rose during the fit above the resident set after the build
  (memory the build freed but the process kept is reused first, so this reads low).

Settings: merova `LDA(50, beta=0.01)`, sparse sampler, `iters` sweeps and no sampling phase
(`num_samples=1, sample_interval=0`), no theta draws; tomotopy `LDAModel(k=50, eta=0.01)` with
no prior optimisation (`optim_interval=0`), `train(iters)`. Each library keeps its own default
document prior (merova alpha_k = 1, tomotopy 0.1). Neither computes a log-likelihood during the
fit: tomotopy's `train` keeps no trace, so merova's fits run with `check_every=0` (its default
traces every 10 sweeps); `--check-every N` times merova with a trace instead.

    python bench/bench_lda_scale.py [--corpus FILE] [--scales 1 4 16] [--threads 1 4 8]
                                    [--iters 50] [--pairs 1] [--only merova tomotopy] [--check-every 0]
                                    [--pin CPU ...]

--pin runs every child on the given processors (one per thread is enough), both libraries alike.

Run it from a venv holding both libraries. Timings on a shared machine are noisy: the load
(`uptime`) is printed with the table.
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import random
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_memory import status_mb  # noqa: E402

TOPICS = 50
BETA = 0.01


def replicated(docs: list[list[str]], copies: int) -> list[list[str]]:
    """`copies` copies of the documents one after another, each copy in an order of its own."""
    out: list[list[str]] = []
    for c in range(copies):
        order = list(range(len(docs)))
        random.Random(c).shuffle(order)
        out.extend(docs[i] for i in order)
    return out


def reset_peak() -> None:
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")  # restart the peak-resident count here
    except OSError:
        pass


def child(args) -> None:
    with open(args.cache, "rb") as f:
        docs = replicated(pickle.load(f), args.scale)
    tokens = sum(len(d) for d in docs)
    if args.child == "merova":
        import merova
    else:
        import tomotopy as tp
    reset_peak()
    base = status_mb("VmRSS")
    if args.child == "merova":
        t0 = time.perf_counter()
        corpus = merova.Corpus.from_documents(docs)
        t1 = time.perf_counter()
        build_peak, built = status_mb("VmHWM"), status_mb("VmRSS")
        reset_peak()
        t2, c2 = time.perf_counter(), time.process_time()
        merova.LDA(TOPICS, beta=BETA, num_threads=args.threads[0], seed=1).fit(
            corpus, iters=args.iters, num_samples=1, sample_interval=0, keep_theta_draws=False, progress=False,
            check_every=args.check_every)
        t3, c3 = time.perf_counter(), time.process_time()
    else:
        t0 = time.perf_counter()
        model = tp.LDAModel(k=TOPICS, eta=BETA, seed=1)
        model.optim_interval = 0
        for d in docs:
            model.add_doc(d)
        t1 = time.perf_counter()
        build_peak, built = status_mb("VmHWM"), status_mb("VmRSS")
        reset_peak()
        t2, c2 = time.perf_counter(), time.process_time()
        model.train(args.iters, workers=args.threads[0])
        t3, c3 = time.perf_counter(), time.process_time()
    fit_peak = status_mb("VmHWM")
    mb = 1024.0 * 1024.0 / tokens
    print(json.dumps({"tokens": tokens, "build": t1 - t0, "train": t3 - t2, "train_cpu": c3 - c2,
                      "fit_bytes_per_token": (fit_peak - built) * mb,
                      "bytes_per_token": (max(build_peak, fit_peak) - base) * mb}))


def run_child(lib: str, scale: int, threads: int, args, cache: str) -> dict:
    cmd = [sys.executable, os.path.abspath(__file__), "--child", lib, "--scale", str(scale), "--threads",
           str(threads), "--iters", str(args.iters), "--check-every", str(args.check_every), "--cache", cache]
    pin = (lambda: os.sched_setaffinity(0, args.pin)) if args.pin else None
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, preexec_fn=pin).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--corpus", default="/work/data/debian_descriptions.txt")
    p.add_argument("--scales", type=int, nargs="+", default=[1, 4, 16])
    p.add_argument("--threads", type=int, nargs="+", default=[1, 4, 8])
    p.add_argument("--iters", type=int, default=50)
    p.add_argument("--pairs", type=int, default=1, help="interleaved (merova, tomotopy) pairs per cell")
    p.add_argument("--check-every", type=int, default=0,
                   help="merova's log-likelihood trace interval (0: none, as tomotopy's train)")
    p.add_argument("--pin", type=int, nargs="+", help="processors every child runs on")
    p.add_argument("--only", nargs="+", default=["merova", "tomotopy"], choices=["merova", "tomotopy"])
    p.add_argument("--child", choices=["merova", "tomotopy"], help=argparse.SUPPRESS)
    p.add_argument("--scale", type=int, default=1, help=argparse.SUPPRESS)
    p.add_argument("--cache", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child(args)
        return

    import real_corpus

    train, _ = real_corpus.read_documents(args.corpus)
    v = len({w for d in train for w in d})
    with tempfile.TemporaryDirectory() as tmp:
        cache = os.path.join(tmp, "docs.pkl")
        with open(cache, "wb") as f:
            pickle.dump(train, f, protocol=pickle.HIGHEST_PROTOCOL)
        print(f"corpus: {len(train)} documents, {sum(map(len, train))} tokens, V = {v}; K = {TOPICS}, "
              f"beta = {BETA}, {args.iters} sweeps; load before: {os.getloadavg()[0]:.1f}", flush=True)
        rows = []
        for scale in args.scales:
            for threads in args.threads:
                runs: dict[str, list[dict]] = {lib: [] for lib in args.only}
                for i in range(args.pairs):
                    order = args.only if i % 2 == 0 else list(reversed(args.only))
                    for lib in order:
                        runs[lib].append(run_child(lib, scale, threads, args, cache))
                rows.append((scale, threads, runs))
                print_row(scale, threads, runs, args.iters)
        print(f"load after: {os.getloadavg()[0]:.1f}")


HEADER_PRINTED = []


def print_row(scale: int, threads: int, runs: dict, iters: int) -> None:
    def med(lib, key):
        xs = [r[key] for r in runs.get(lib, [])]
        return statistics.median(xs) if xs else float("nan")

    def per_m(lib, key="train"):
        xs = [r[key] / (r["tokens"] * iters / 1e6) for r in runs.get(lib, [])]
        return statistics.median(xs) if xs else float("nan")

    if not HEADER_PRINTED:
        print("| data | threads | merova train | tomotopy train | merova / tomotopy speed | merova build | "
              "tomotopy build | merova B/token fit | tomotopy B/token fit | merova B/token build+fit | "
              "tomotopy B/token build+fit | merova train cpu | tomotopy train cpu | cpu speed | load |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        HEADER_PRINTED.append(True)
    m, t = per_m("merova"), per_m("tomotopy")
    mc, tc = per_m("merova", "train_cpu"), per_m("tomotopy", "train_cpu")
    print(f"| {scale}x | {threads} | {m:.3f} s | {t:.3f} s | {t / m:.2f}x | {med('merova', 'build'):.1f} s | "
          f"{med('tomotopy', 'build'):.1f} s | {med('merova', 'fit_bytes_per_token'):.1f} | "
          f"{med('tomotopy', 'fit_bytes_per_token'):.1f} | {med('merova', 'bytes_per_token'):.1f} | "
          f"{med('tomotopy', 'bytes_per_token'):.1f} | {mc:.3f} s | {tc:.3f} s | {tc / mc:.2f}x | "
          f"{os.getloadavg()[0]:.1f} |", flush=True)


if __name__ == "__main__":
    main()
