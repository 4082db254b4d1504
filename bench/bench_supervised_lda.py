"""SupervisedLDA against tomotopy's SLDAModel (one linear response), in one run on one corpus.

The corpus is drawn from the sLDA generative process: K* planted topics over the vocabulary
(phi ~ Dirichlet(0.02)), theta_d ~ Dirichlet(0.1), and one response per document
y_d = eta* . zbar_d + N(0, sd^2) with zbar_d the document's true topic frequencies. A tenth
of the documents is held out.

Scores, computed by the same code for every model: held-out response RMSE and R^2 (each
library's own prediction for unseen documents: merova's `predict`, tomotopy's `infer` then
`estimate`), UMass coherence of the top-10 words over the training documents, and held-out
perplexity of the topic-word matrix by document completion (the estimator of
bench_lda_peers.py). Time is the wall time of the fit; "Mtok/s" is training tokens times
iterations (EM iterations for merova's variational backend, sweeps for the Gibbs samplers)
per second; "MB" is the growth of the peak resident memory of the process that ran the fit.
Each fit runs in a forked child, so the runs do not share memory peaks.

Both libraries use alpha = 0.1 (fixed: tomotopy's optimisation of alpha is off) and, for the
Gibbs samplers, beta = 0.01. merova's variational backend runs its defaults (25 EM
iterations, 15 E-step passes, a trace every iteration); the Gibbs samplers run `--sweeps`
sweeps. The E-step scaling row times the EM iterations alone (a fit minus one with iters=0,
the warm start) on 1, 2 and 4 threads.

tomotopy is installed for this benchmark only, in a venv of its own:

    python bench/bench_supervised_lda.py [--docs 6600] [--length 60] [--topics 20 50] [--threads 1 4]

Real text (--debian): the Debian package descriptions read by real_corpus.py (every tenth
description held out), the first --debian-docs training documents, and as the response of each
document its length: y = ln(number of tokens), standardised over the training documents (the
held-out documents take the same transform, after their words outside the training vocabulary
are dropped). Every fit runs in a process of its own: merova's under --merova-python, tomotopy's
under --peer-python (its own venv), each pinned by `taskset` to the --cpus list. A child imports
its library first and only then gets its thread count (merova's `num_threads`, tomotopy's
`workers`), so neither runtime can have been sized before the limit. Rows: merova's default
(variational, --em-iters EM iterations), merova's Gibbs backend and tomotopy's SLDAModel
(--sweeps sweeps each), at every --threads count, --repeats times in alternating order. Columns:
wall seconds of the fit, processor seconds of the process during the fit and their share per
thread (processor seconds / (threads x wall): below 1 where the threads waited, for each other
or for a core of a loaded machine), the speedup over the same model's one-thread run, merova's
time against tomotopy's at the same thread count, held-out perplexity (document completion,
as bench_lda_peers.py) and the held-out response MSE of each library's own prediction. The load
average is printed with every row.

    python bench/bench_supervised_lda.py --debian [--cpus 0-3] [--threads 1 4] [--repeats 2] \
        [--merova-python PY] [--peer-python /work/venvs/bench/bin/python]

Measured with --debian --sweeps 200 (44,000 descriptions, 1,667,566 tokens, 28,968 words, K 30;
merova's variational default 25 EM iterations, merova's Gibbs backend and tomotopy 200 sweeps),
each fit pinned to four processors of a 15-core machine shared with other jobs (load 15-33, so
threads often waited for a core: cpu/thr below 1). Seconds (processor seconds, cpu/thr); x is
the speedup of 4 threads over 1, "tt/m" tomotopy's time over merova's in the same run.

    before (main at 9b86aaa)      1 thread             4 threads
    merova variational            330.1 (196.3, 0.59)  139.2 (173.4, 0.31)  2.37x  tt/m 0.43
    merova gibbs                  124.5 ( 91.3, 0.73)   95.8 ( 83.3, 0.22)  1.30x  tt/m 0.62
    tomotopy SLDAModel             87.5 ( 75.1, 0.86)   59.3 ( 98.7, 0.42)  1.48x
    after                         1 thread             4 threads
    merova variational            161.7 (137.9, 0.85)   53.5 (145.4, 0.68)  3.02x  tt/m 0.96
    merova gibbs                   75.2 ( 72.3, 0.96)   85.5 ( 83.4, 0.24)  0.88x  tt/m 0.60
    tomotopy SLDAModel             70.3 ( 70.0, 1.00)   51.6 (110.5, 0.54)  1.36x
    after, quieter (--skip-gibbs --repeats 2, best of two)
    merova variational            119.7 (119.5, 1.00)   44.1 (124.9, 0.71)  2.72x  tt/m 0.73
    tomotopy SLDAModel             63.1 ( 62.8, 0.99)   32.3 ( 70.8, 0.55)  1.95x

Perplexity and MSE are the same before and after (1705.9 / 0.9536 variational, 1717.8 / 0.9698
Gibbs). The variational fit's processor time barely grows with the team (119 s on 1 thread, 124 s
on 4): its E-steps and trace run on the team, and what stays on the calling thread is the
warm start, a sequential LDA sampler of about 3% of the work (a sampled profile at 4 threads,
10,000 documents: 8,377 / 7,482 / 7,398 / 7,330 samples on the four threads, the first one's
surplus in the warm start). The Gibbs backend draws every token in corpus order from the counts
the previous draw left and from one generator, so its sweeps run on the calling thread whatever
the team (the same profile for it: 91% of the samples on the calling thread in the sweeps, 4% on
the team in the per-sweep regression), and more threads cannot speed it up without changing
its results.

The variational E-step again, its processor time cut with every result bit for bit the same
(--skip-gibbs --repeats 2, the two runs one after the other on processors 0-3, load 10-38;
wall seconds (processor seconds) of the first and the second run):

    before (main at f0d0e32)      1 thread                   4 threads
    merova variational            121.6, 126.4 (121.2, 124.8)  52.4, 76.0 (136.0, 132.9)
    tomotopy SLDAModel             71.3,  72.0 ( 71.3,  72.0)  43.8, 56.5 ( 95.6,  82.5)
    after
    merova variational            110.5, 113.4 (109.1, 112.8)  62.6, 42.3 (114.7, 119.4)
    tomotopy SLDAModel             68.4,  68.5 ( 67.6,  67.3)  54.6, 44.3 ( 74.0,  77.6)

Tomotopy's best time over merova's best: 0.59 on 1 thread and 0.83 on 4 before, 0.62 and 1.05
after (on 4 threads the loaded machine decides more than the code does).

On one processor, alternating the two builds (10,000 descriptions, three runs each): 27.1-28.2
processor seconds before, 24.7-25.3 after. What went: the separate pass over phi that summed the
expected counts at the start of every E-step pass (the pass before now sums them as it replaces
phi, in the same order), the running counts of the pass without the response (nothing reads
them), the products by the count of words seen once, and one range test per group of
exponentials; the exponentials of a word's topics run four blocks at a time with their
polynomial steps interleaved. What stays is the response pass itself (54% of the samples of a
one-thread fit, before and after), and in it the exponential: 30 topics make eight blocks of a
degree-13 polynomial without fused multiply-adds (their rounding would change every result),
so the pass is bound by the number of its operations; a pairing of two documents' words on one
thread to overlap their chains measured no faster.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import pickle
import resource
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def planted_slda(docs: int, length: int, vocab: int, topics: int, sd: float, seed: int = 1):
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, 0.02), size=topics)
    eta = rng.normal(0.0, 2.0, size=topics)
    out, y = [], []
    for _ in range(docs):
        z = rng.choice(topics, size=length, p=rng.dirichlet(np.full(topics, 0.1)))
        counts = np.bincount(z, minlength=topics)
        words = np.concatenate([rng.choice(vocab, size=c, p=phi[k]) for k, c in enumerate(counts) if c])
        rng.shuffle(words)
        out.append([f"w{w}" for w in words])
        y.append(float(eta @ counts / length + rng.normal(0.0, sd)))
    return out, np.array(y), phi, eta


def isolated(fn, *args):
    """Runs fn(*args) in a forked child; returns its result and the child's peak memory growth."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        with open("/proc/self/statm") as f:
            before = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1024  # resident KB now
        try:
            result = fn(*args)
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            payload = pickle.dumps((result, (peak - before) / 1024))
        except BaseException as e:  # noqa: BLE001 - reported by the parent
            payload = pickle.dumps(e)
        with os.fdopen(write, "wb") as f:
            f.write(payload)
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as f:
        data = f.read()
    os.waitpid(pid, 0)
    result = pickle.loads(data)
    if isinstance(result, BaseException):
        raise result
    return result


def run_merova(train, y, heldout, k, threads, inference, sweeps):
    import merova

    corpus = merova.Corpus.from_documents(train)
    model = merova.SupervisedLDA(k, alpha=0.1, seed=1, inference=inference)
    iters = 25 if inference == "variational" else sweeps
    t0 = time.perf_counter()
    model.fit(corpus, y, iters=iters, num_threads=threads, keep_theta_draws=False, progress=False)
    seconds = time.perf_counter() - t0
    return seconds, iters, model.predict(heldout), model.topic_word, list(model.vocabulary)


def run_tomotopy(train, y, heldout, k, threads, sweeps):
    import tomotopy as tp

    model = tp.SLDAModel(k=k, vars=["l"], alpha=0.1, eta=0.01, seed=1)
    model.optim_interval = 0
    for d, v in zip(train, y):
        model.add_doc(d, [float(v)])
    t0 = time.perf_counter()
    model.train(sweeps, workers=threads)
    seconds = time.perf_counter() - t0
    docs = [model.make_doc(d) for d in heldout]
    model.infer(docs, iterations=100, workers=threads)
    pred = np.array([model.estimate(d)[0] for d in docs])
    tw = np.array([model.get_topic_word_dist(i) for i in range(k)])
    return seconds, sweeps, pred, tw, list(model.used_vocabs)


def em_seconds(train, y, k, threads):
    """Wall time of the EM iterations alone: a default fit minus the warm start."""
    import merova

    corpus = merova.Corpus.from_documents(train)

    def fit(iters):
        m = merova.SupervisedLDA(k, seed=1)
        t0 = time.perf_counter()
        m.fit(corpus, y, iters=iters, num_threads=threads, keep_theta_draws=False, progress=False)
        return time.perf_counter() - t0

    return fit(25) - fit(0)


# ---- the real-corpus comparison, one process per fit -----------------------------------------


def debian_data(path: str, docs: int):
    """Training documents (the first `docs`), their responses, held-out documents and theirs."""
    from real_corpus import read_documents

    train, held = read_documents(path)
    train = train[:docs]
    seen = {w for d in train for w in d}
    held = [d for d in ([w for w in d if w in seen] for d in held) if len(d) >= 2]
    logs = np.log([len(d) for d in train])
    mean, sd = float(logs.mean()), float(logs.std())
    y = [(math.log(len(d)) - mean) / sd for d in train]
    y_held = [(math.log(len(d)) - mean) / sd for d in held]
    return train, y, held, y_held


def fit_child(case):
    """One fit in this process: the library is imported before its thread count is given."""
    lib, threads = case["lib"], case["threads"]
    with open(case["data"], "rb") as f:
        train, y, held, _ = pickle.load(f)
    if lib == "merova":
        import merova

        corpus = merova.Corpus.from_documents(train)
        model = merova.SupervisedLDA(case["k"], alpha=0.1, seed=1, inference=case["inference"])
        r0, t0 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
        model.fit(corpus, y, iters=case["iters"], num_threads=threads, keep_theta_draws=False, progress=False)
        seconds, r1 = time.perf_counter() - t0, resource.getrusage(resource.RUSAGE_SELF)
        pred = np.asarray(model.predict(held), dtype=float)
        tw, vocab = model.topic_word, list(model.vocabulary)
    else:
        import tomotopy as tp

        model = tp.SLDAModel(k=case["k"], vars=["l"], alpha=0.1, eta=0.01, seed=1)
        model.optim_interval = 0
        for d, v in zip(train, y):
            model.add_doc(d, [float(v)])
        r0, t0 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
        model.train(case["iters"], workers=threads)
        seconds, r1 = time.perf_counter() - t0, resource.getrusage(resource.RUSAGE_SELF)
        docs = [model.make_doc(d) for d in held]
        model.infer(docs, iterations=100, workers=threads)
        pred = np.array([model.estimate(d)[0] for d in docs])
        tw = np.array([model.get_topic_word_dist(i) for i in range(case["k"])])
        vocab = list(model.used_vocabs)
    cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    np.savez(case["out"], pred=pred, topic_word=tw, vocab=np.array(vocab, dtype=object), seconds=seconds, cpu=cpu)


def debian_main(args):
    from bench_lda_peers import full_topic_word, heldout_perplexity

    train, y, held, y_held = debian_data(args.data, args.debian_docs)
    index = {w: i for i, w in enumerate(sorted({w for d in train for w in d}))}
    tokens = sum(len(d) for d in train)
    work = tempfile.mkdtemp(prefix="bench_slda_")
    data = os.path.join(work, "data.pkl")
    with open(data, "wb") as f:
        pickle.dump((train, y, held, y_held), f)
    print(f"corpus: {len(train)} Debian descriptions, {tokens} tokens, {len(index)} words; {len(held)} held out; "
          f"response ln(length) standardised; K {args.k}; cpus {args.cpus}; {os.cpu_count()} cores (shared)")
    models = [("merova variational", "merova", "variational", args.em_iters),
              ("merova gibbs", "merova", "gibbs", args.sweeps),
              ("tomotopy SLDAModel", "tomotopy", None, args.sweeps)]
    if args.skip_gibbs:
        models = [m for m in models if m[2] != "gibbs"]
    print(f"{'model':20} {'thr':>3} {'iters':>5} {'seconds':>8} {'cpu s':>8} {'cpu/thr':>7} {'speedup':>7} "
          f"{'vs tomotopy':>11} {'perplexity':>10} {'MSE':>7} {'load':>5}")
    times: dict[tuple[str, int], list[float]] = {}
    for rep in range(args.repeats):
        order = models if rep % 2 == 0 else models[::-1]
        for threads in args.threads:
            for name, lib, inference, iters in order:
                out = os.path.join(work, "out.npz")
                case = dict(lib=lib, threads=threads, k=args.k, inference=inference, iters=iters, data=data, out=out)
                python = args.merova_python if lib == "merova" else args.peer_python
                cmd = ["taskset", "-c", args.cpus, python, os.path.abspath(__file__), "--child", json.dumps(case)]
                # numpy's own BLAS threads (idle here, but spinning after start-up) stay out of the counts.
                env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
                r = subprocess.run(cmd, capture_output=True, text=True, env=env)
                load = os.getloadavg()[0]
                if r.returncode != 0:
                    print(f"{name:20} {threads:>3}  failed: {r.stderr.strip().splitlines()[-1:]}", flush=True)
                    continue
                res = np.load(out, allow_pickle=True)
                seconds, cpu = float(res["seconds"]), float(res["cpu"])
                times.setdefault((name, threads), []).append(seconds)
                one = times.get((name, 1))
                speedup = f"{min(one) / seconds:7.2f}" if one and threads != 1 else f"{'':7}"
                peer = times.get(("tomotopy SLDAModel", threads))
                versus = f"{min(peer) / seconds:11.2f}" if peer and lib == "merova" else f"{'':11}"
                mse = float(np.mean((res["pred"] - np.array(y_held)) ** 2))
                perplexity = heldout_perplexity(full_topic_word(res["topic_word"], list(res["vocab"]), index), held,
                                                index)
                print(f"{name:20} {threads:>3} {iters:>5} {seconds:>8.2f} {cpu:>8.2f} {cpu / threads / seconds:>7.2f} "
                      f"{speedup} {versus} {perplexity:>10.1f} {mse:>7.4f} {load:>5.1f}", flush=True)
    print("best of the repeats (seconds):")
    for name, _, _, _ in models:
        row = {t: min(times[(name, t)]) for t in args.threads if (name, t) in times}
        parts = [f"{t} thr {s:.2f}" for t, s in row.items()]
        if 1 in row:
            parts += [f"{t} thr speedup {row[1] / s:.2f}x" for t, s in row.items() if t != 1]
        print(f"  {name:20} " + ", ".join(parts))
    for t in args.threads:
        peer = times.get(("tomotopy SLDAModel", t))
        for name, lib, _, _ in models:
            if lib == "merova" and peer and (name, t) in times:
                print(f"  {t} thr: tomotopy / {name} = {min(peer) / min(times[(name, t)]):.2f}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        fit_child(json.loads(sys.argv[2]))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=6600)
    parser.add_argument("--length", type=int, default=60)
    parser.add_argument("--vocab", type=int, default=8000)
    parser.add_argument("--planted", type=int, default=20, help="planted topics")
    parser.add_argument("--sd", type=float, default=0.5, help="response noise")
    parser.add_argument("--topics", type=int, nargs="+", default=[20, 50])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--sweeps", type=int, default=500, help="Gibbs sweeps (merova gibbs, tomotopy)")
    parser.add_argument("--skip-gibbs", action="store_true", help="leave out merova's Gibbs backend")
    parser.add_argument("--scaling-only", action="store_true", help="only the E-step scaling rows")
    parser.add_argument("--debian", action="store_true", help="the real-corpus comparison (one process per fit)")
    parser.add_argument("--data", default="/work/data/debian_descriptions.txt")
    parser.add_argument("--debian-docs", type=int, default=44000, help="training documents of the real corpus")
    parser.add_argument("--k", type=int, default=30, help="topics of the real-corpus comparison")
    parser.add_argument("--em-iters", type=int, default=25, help="merova's EM iterations (its default)")
    parser.add_argument("--cpus", default="0-3", help="the processors every child is pinned to (taskset -c)")
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--merova-python", default=sys.executable)
    parser.add_argument("--peer-python", default="/work/venvs/bench/bin/python")
    args = parser.parse_args()
    warnings.filterwarnings("ignore", message="The training result may differ")
    if args.debian:
        args.sweeps = args.sweeps if "--sweeps" in sys.argv else 200
        debian_main(args)
        return
    import merova
    from bench_lda_peers import full_topic_word, heldout_perplexity, top_lists

    docs, y, phi, _ = planted_slda(args.docs, args.length, args.vocab, args.planted, args.sd)
    n_held = len(docs) // 11
    heldout, train = docs[:n_held], docs[n_held:]
    y_held, y_train = y[:n_held], y[n_held:]
    seen = {w for d in train for w in d}
    heldout = [[w for w in d if w in seen] for d in heldout]
    tokens = sum(len(d) for d in train)
    print(f"corpus: {len(train)} training documents, {tokens} tokens, {len(heldout)} held out; "
          f"{args.planted} planted topics, response sd {args.sd} (var(y) {y.var():.3f}); "
          f"threads {args.threads}, {os.cpu_count()} cores (shared)")
    header = (f"{'model':26} {'K':>3} {'thr':>3} {'iters':>5} {'seconds':>8} {'Mtok/s':>7} {'MB':>6} {'RMSE':>6} "
              f"{'R2':>6} {'umass':>7} {'perplexity':>10}")
    print(header)
    for k in args.topics:
        runs = []
        for threads in ([] if args.scaling_only else args.threads):
            runs.append((f"merova variational", threads, run_merova, ("variational", args.sweeps)))
        if not (args.skip_gibbs or args.scaling_only):
            runs.append(("merova gibbs", 1, run_merova, ("gibbs", args.sweeps)))
        for threads in ([] if args.scaling_only else args.threads):
            runs.append(("tomotopy SLDAModel", threads, run_tomotopy, (args.sweeps,)))
        for name, threads, fn, extra in runs:
            try:
                (seconds, iters, pred, tw, vocab), mb = isolated(fn, train, y_train, heldout, k, threads, *extra)
            except ImportError as e:
                print(f"{name:26} {k:>3}  skipped ({e})")
                continue
            rmse = float(np.sqrt(np.mean((pred - y_held) ** 2)))
            r2 = 1.0 - float(np.mean((pred - y_held) ** 2) / np.var(y_held))
            umass = merova.coherence(top_lists(tw, vocab), train, coherence_type="u_mass", n=10).mean()
            index = {f"w{i}": i for i in range(phi.shape[1])}
            perplexity = heldout_perplexity(full_topic_word(tw, vocab, index), heldout, index)
            rate = tokens * iters / seconds / 1e6
            print(f"{name:26} {k:>3} {threads:>3} {iters:>5} {seconds:>8.2f} {rate:>7.3f} {mb:>6.0f} {rmse:>6.3f} "
                  f"{r2:>6.3f} {umass:>7.2f} {perplexity:>10.1f}", flush=True)
        base = None
        parts = []
        for threads in sorted(set([1] + [t for t in (2, 4) if t <= max(args.threads)])):
            s = isolated(em_seconds, train, y_train, k, threads)[0]
            base = base or s
            parts.append(f"{threads} thr {s:.2f} s ({base / s:.2f}x)")
        print(f"{'merova E-step scaling':26} {k:>3}  " + ", ".join(parts), flush=True)


if __name__ == "__main__":
    main()
