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
"""

from __future__ import annotations

import argparse
import os
import pickle
import resource
import sys
import time
import warnings

import numpy as np

import merova

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lda_peers import full_topic_word, heldout_perplexity, top_lists  # noqa: E402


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
    corpus = merova.Corpus.from_documents(train)

    def fit(iters):
        m = merova.SupervisedLDA(k, seed=1)
        t0 = time.perf_counter()
        m.fit(corpus, y, iters=iters, num_threads=threads, keep_theta_draws=False, progress=False)
        return time.perf_counter() - t0

    return fit(25) - fit(0)


def main():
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
    args = parser.parse_args()
    warnings.filterwarnings("ignore", message="The training result may differ")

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
            perplexity = heldout_perplexity(full_topic_word(tw, vocab, phi.shape[1]), heldout)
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
