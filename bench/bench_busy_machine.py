"""Threaded fits on a busy machine and on an idle one: do all threads ever lose to one?

The full tables (every class, all of the machine's threads, one busy loop per core; run on a
quiet machine, about an hour), "today" being libgomp's spinning default on the code of a build
from before the change (an interpreter where that build is installed):

    .venv/bin/python bench/bench_busy_machine.py --today-python /path/to/old/.venv/bin/python

Before and after on a subset of the cores (the children and the busy loops inherit the
affinity; --threads and --hogs follow the subset):

    taskset -c 5-7 .venv/bin/python bench/bench_busy_machine.py --threads 3 --hogs 3 \
        --classes SeededLDA KeyATM HLDA ProdLDA --today-python /path/to/old/.venv/bin/python

(add --today-policy package to compare the two builds' code under the same wait policy).

Ten classes (LDA, SeededLDA, LabeledLDA, KeyATM, PT, HLDA, ProdLDA, CombinedTM, ETM, CTM) are
fitted on subsamples of the Debian package descriptions (bench/real_corpus.py's tokenizer), each
sized to take roughly 5-30 s at one thread, at one thread and at all of the machine's threads.

  busy  as many busy-looping processes as the machine has cores run beside every fit; each class
        is timed at 1 thread and at all threads under merova's own wait policy ("new") and, for
        comparison, at all threads under the policy the previous build ran with ("today").
        Goal: every all-thread fit takes at most its 1-thread time.
  idle  no other load; the all-thread fits under "today" and "new" are run interleaved (today,
        new, today, new, ...) so that a change of the machine's load hits both alike, and the
        medians are compared. Goal: "new" within 5% of "today".

Every fit runs in a fresh interpreter, because libgomp reads its environment once, when it is
loaded. "new" removes OMP_WAIT_POLICY and GOMP_SPINCOUNT from the child's environment, so the
package chooses; "today" sets GOMP_SPINCOUNT=300000, libgomp's own spin count when neither
variable is set (what every fit ran with before the package chose), which the package keeps as
the user's own setting; with --today-python the "today" fits also run the previous build's code
(an interpreter where it is installed), for classes whose code changed too. Each child reports the policy its OpenMP runtime saw (OMP_DISPLAY_ENV)
and a digest of the fitted topic-word matrix: the policies change scheduling only, so the
digests of "today" and "new" at the same thread count must agree ("same" column).
Classes without a num_threads keyword (ProdLDA, CombinedTM, ETM) take their team size from
OMP_NUM_THREADS, which every child gets set to its thread count.

    .venv/bin/python bench/bench_busy_machine.py [--busy-only | --idle-only]
        [--classes LDA KeyATM ...] [--repeats 3] [--busy-repeats 1] [--no-busy-today]
        [--threads N] [--hogs N] [--scale 1.0] [--corpus /work/data/debian_descriptions.txt]
        [--today-python /path/to/previous/build/python] [--today-policy spin|package]
        [--new-spincount N]

Run by hand, never by CI. The idle comparison needs a quiet machine: other work running beside
it shows up as noise in both columns (the load average is printed with the table).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CORPUS = "/work/data/debian_descriptions.txt"

# The two wait policies compared; the child's environment is cleared of both variables first.
POLICIES = {
    "new": {},
    "today": {"GOMP_SPINCOUNT": "300000"},
}
# The interpreter each policy's fits run in (--today-python: one whose merova is the previous
# build, so that "today" also runs that build's code).
INTERPRETERS = {"new": sys.executable, "today": sys.executable}

# Per class: documents of the subsample (the first ones of the corpus) and sweeps, epochs or
# iterations. The sizes make each fit take roughly 5-30 s at one thread on an idle 2.6 GHz core
# (--scale multiplies the documents).
CLASSES = {
    "LDA": (20000, 100),
    "SeededLDA": (20000, 100),
    "LabeledLDA": (25000, 100),
    "KeyATM": (40000, 150),
    "PT": (20000, 100),
    "HLDA": (5000, 50),
    "ProdLDA": (8000, 3),
    "CombinedTM": (3000, 3),
    "ETM": (30000, 8),
    "CTM": (8000, 20),
}
# Classes fitted on the longest documents instead: HLDA's threads share out the work of one
# document's path draw, which pays only for documents of a hundred tokens and more.
LONGEST_DOCUMENTS = {"HLDA"}

# Keyword groups for SeededLDA and KeyATM: words of the Debian descriptions (those missing from a
# subsample's vocabulary are dropped).
KEYWORDS = {
    "python": ["python", "python3", "module", "pypi"],
    "perl": ["perl", "cpan", "module"],
    "docs": ["documentation", "manual", "html", "reference"],
    "fonts": ["font", "fonts", "typeface", "glyphs"],
    "games": ["game", "player", "levels", "play"],
    "kernel": ["kernel", "driver", "linux", "modules"],
    "audio": ["audio", "sound", "music", "midi"],
    "network": ["network", "server", "protocol", "client"],
    "java": ["java", "jar", "classes", "jvm"],
    "science": ["data", "analysis", "statistical", "scientific"],
}
# LabeledLDA's labels: a document carries every one of these words it contains.
LABEL_WORDS = ["library", "development", "python", "perl", "documentation", "server", "java",
               "files", "package", "data", "kernel", "gnome", "kde", "game", "font", "audio"]


def prepare_corpus(path: str, out: str) -> int:
    sys.path.insert(0, HERE)
    from real_corpus import read_documents

    train, _ = read_documents(path, heldout_every=0)
    vocab = sorted({w for d in train for w in d})
    index = {w: i for i, w in enumerate(vocab)}
    with open(out, "w") as f:
        json.dump({"vocab": vocab, "docs": [[index[w] for w in d] for d in train]}, f)
    return len(train)


# ----------------------------------------------------------------------------------------------
# Child side: one fit in a fresh interpreter.

def child_fit(cfg: dict) -> dict:
    import numpy as np

    import merova

    with open(cfg["corpus"]) as f:
        data = json.load(f)
    vocab = data["vocab"]
    n, iters = cfg["docs"], cfg["iters"]
    ids = data["docs"]
    if cfg["class"] in LONGEST_DOCUMENTS:
        ids = sorted(ids, key=len, reverse=True)
    docs = [[vocab[i] for i in d] for d in ids[:n]]
    T = cfg["threads"]
    name = cfg["class"]
    corpus = merova.Corpus.from_documents(docs)
    words = set(corpus.vocabulary)
    keywords = {k: [w for w in ws if w in words] for k, ws in KEYWORDS.items()}
    keywords = {k: ws for k, ws in keywords.items() if ws}
    rng = np.random.default_rng(1)

    if name == "LDA":
        model = merova.LDA(30, num_threads=T, seed=1)
        fit = lambda: model.fit(corpus, iters=iters, progress=False)  # noqa: E731
    elif name == "SeededLDA":
        model = merova.SeededLDA(keywords, residual=40, num_threads=T, seed=1)
        fit = lambda: model.fit(corpus, iters=iters, check_every=0, keep_theta_draws=False, progress=False)  # noqa: E731
    elif name == "LabeledLDA":
        labels = [sorted({w for w in d if w in LABEL_WORDS}) for d in docs]
        model = merova.LabeledLDA(alpha=0.1, beta=0.01, seed=1, num_threads=T)
        fit = lambda: model.fit(corpus, labels, iters=iters, check_every=0, keep_theta_draws=False,  # noqa: E731
                                progress=False)
    elif name == "KeyATM":
        model = merova.KeyATM(keywords, num_topics=20, seed=1, num_threads=T)
        fit = lambda: model.fit(corpus, iters=iters, progress_interval=iters, keep_theta_draws=False,  # noqa: E731
                                progress=False)
    elif name == "PT":
        model = merova.PT(20, num_pseudo=300, num_threads=T, seed=1)
        fit = lambda: model.fit(corpus, iters=iters, keep_theta_draws=False, check_every=0, progress=False)  # noqa: E731
    elif name == "HLDA":
        model = merova.HLDA(depth=3, seed=1)
        fit = lambda: model.fit(corpus, iters=iters, num_threads=T, progress=False)  # noqa: E731
    elif name == "ProdLDA":
        model = merova.ProdLDA(30, seed=1)
        fit = lambda: model.fit(corpus, iters=iters, convergence_tol=0.0, progress=False)  # noqa: E731
    elif name == "CombinedTM":
        # Stand-in document embeddings: a fixed random projection of the documents' word counts.
        proj = rng.standard_normal((len(corpus.vocabulary), 384))
        index = {w: i for i, w in enumerate(corpus.vocabulary)}
        emb = np.stack([proj[[index[w] for w in d]].mean(axis=0) for d in docs])
        model = merova.CombinedTM(30, seed=1)
        fit = lambda: model.fit(corpus, emb, iters=iters, convergence_tol=0.0)  # noqa: E731
    elif name == "ETM":
        rho = rng.standard_normal((len(corpus.vocabulary), 100)) * 0.1
        model = merova.ETM(30, seed=1, convergence_tol=0.0)
        fit = lambda: model.fit(corpus, rho, list(corpus.vocabulary), iters=iters, progress=False)  # noqa: E731
    elif name == "CTM":
        model = merova.CTM(30, seed=1)
        fit = lambda: model.fit(corpus, iters=iters, convergence_tol=0.0, num_threads=T, progress=False)  # noqa: E731
    else:
        raise SystemExit(f"unknown class {name}")
    t0 = time.perf_counter()
    fit()
    seconds = time.perf_counter() - t0
    digest = hashlib.sha256(np.ascontiguousarray(model.topic_word, dtype=np.float64).tobytes()).hexdigest()[:12]
    return {"seconds": seconds, "digest": digest}


# ----------------------------------------------------------------------------------------------
# Parent side.

def runtime_policy(stderr: str) -> str:
    """The wait policy libgomp printed under OMP_DISPLAY_ENV=VERBOSE, e.g. "PASSIVE/10000"."""
    seen = {}
    for line in stderr.splitlines():
        line = line.strip()
        for key in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT"):
            if line.startswith(key + " = "):
                seen[key] = line.split("=", 1)[1].strip().strip("'")
    return f"{seen.get('OMP_WAIT_POLICY', '?')}/{seen.get('GOMP_SPINCOUNT', '?')}"


def run_fit(corpus: str, name: str, threads: int, policy: str, scale: float) -> dict:
    docs, iters = CLASSES[name]
    cfg = {"corpus": corpus, "class": name, "threads": threads, "docs": max(int(docs * scale), 50), "iters": iters}
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_DISPLAY_ENV")}
    env.update(POLICIES[policy])
    env["OMP_NUM_THREADS"] = str(threads)
    env["OMP_DISPLAY_ENV"] = "VERBOSE"
    res = subprocess.run([INTERPRETERS[policy], os.path.abspath(__file__), "--child", json.dumps(cfg)], env=env,
                         capture_output=True, text=True)
    if res.returncode != 0:
        raise SystemExit(f"{name} at {threads} threads ({policy}) failed:\n{res.stderr}")
    out = json.loads(res.stdout.strip().splitlines()[-1])
    out["runtime"] = runtime_policy(res.stderr)
    return out


class Hogs:
    """`count` busy-looping processes for the duration of a `with` block."""

    def __init__(self, count: int):
        self.count = count
        self.procs = []

    def __enter__(self):
        # Each loops until its parent is gone, so no hog outlives a benchmark that was killed.
        loop = f"import os\nwhile os.getppid() == {os.getpid()}: pass"
        self.procs = [subprocess.Popen([sys.executable, "-c", loop]) for _ in range(self.count)]
        time.sleep(1.0)  # let them reach the cores
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()
        self.procs = []


def busy_table(args, corpus: str, names: list[str], threads: int) -> None:
    print(f"\n## Busy machine: {args.hogs} busy-looping processes, all threads = {threads}, "
          f"median of {args.busy_repeats}\n")
    cols = ["1 thread", f"{threads} threads new"] + ([f"{threads} threads today"] if not args.no_busy_today else [])
    print("| class | " + " | ".join(cols) + " | new / 1 thread | goal met | runtime (new) |")
    print("|---|" + "---|" * (len(cols) + 3))
    loads = []
    with Hogs(args.hogs):
        for name in names:
            runs = {"one": [], "new": [], "today": []}
            runtime = "?"
            for _ in range(args.busy_repeats):
                loads.append(os.getloadavg()[0])
                runs["one"].append(run_fit(corpus, name, 1, "new", args.scale)["seconds"])
                r = run_fit(corpus, name, threads, "new", args.scale)
                runs["new"].append(r["seconds"])
                runtime = r["runtime"]
                if not args.no_busy_today:
                    runs["today"].append(run_fit(corpus, name, threads, "today", args.scale)["seconds"])
            one, new = statistics.median(runs["one"]), statistics.median(runs["new"])
            cells = [f"{one:.2f} s", f"{new:.2f} s"]
            if not args.no_busy_today:
                cells.append(f"{statistics.median(runs['today']):.2f} s")
            print(f"| {name} | " + " | ".join(cells) + f" | {new / one:.2f} | {'yes' if new <= one else 'NO'} "
                  f"| {runtime} |", flush=True)
    print(f"\nload average during the runs: {min(loads):.1f}-{max(loads):.1f}")


def idle_table(args, corpus: str, names: list[str], threads: int) -> None:
    print(f"\n## Idle machine: all threads = {threads}, today/new interleaved, median of {args.repeats}\n")
    print("| class | 1 thread | today | new | new / today | within 5% | same | runtime today / new |")
    print("|---|---|---|---|---|---|---|---|")
    loads = []
    for name in names:
        loads.append(os.getloadavg()[0])
        one = run_fit(corpus, name, 1, "new", args.scale)["seconds"]
        runs = {"today": [], "new": []}
        digests = {"today": set(), "new": set()}
        runtime = {}
        for _ in range(args.repeats):
            for policy in ("today", "new"):
                loads.append(os.getloadavg()[0])
                r = run_fit(corpus, name, threads, policy, args.scale)
                runs[policy].append(r["seconds"])
                digests[policy].add(r["digest"])
                runtime[policy] = r["runtime"]
        today, new = statistics.median(runs["today"]), statistics.median(runs["new"])
        same = "yes" if len(digests["today"] | digests["new"]) == 1 else "NO"
        print(f"| {name} | {one:.2f} s | {today:.2f} s | {new:.2f} s | {new / today:.3f} | "
              f"{'yes' if new <= 1.05 * today else 'NO'} | {same} | {runtime['today']} / {runtime['new']} |",
              flush=True)
    print(f"\nload average during the runs: {min(loads):.1f}-{max(loads):.1f}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        print(json.dumps(child_fit(json.loads(sys.argv[2]))))
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    which = ap.add_mutually_exclusive_group()
    which.add_argument("--busy-only", action="store_true", help="only the busy-machine table")
    which.add_argument("--idle-only", action="store_true", help="only the idle-machine table")
    ap.add_argument("--classes", nargs="+", choices=list(CLASSES), default=list(CLASSES))
    ap.add_argument("--repeats", type=int, default=3, help="interleaved today/new pairs per class (idle)")
    ap.add_argument("--busy-repeats", type=int, default=1, help="runs per class and setting under load")
    ap.add_argument("--no-busy-today", action="store_true", help="skip today's policy under load (slow)")
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1, help="the all-threads count")
    ap.add_argument("--hogs", type=int, default=os.cpu_count() or 1, help="busy-looping processes")
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies every subsample's documents")
    ap.add_argument("--corpus", default=DEFAULT_CORPUS)
    ap.add_argument("--today-python", default=sys.executable,
                    help="interpreter whose merova is the previous build, for the \"today\" fits")
    ap.add_argument("--today-policy", choices=("spin", "package"), default="spin",
                    help="\"today\" under libgomp's spinning default, or under the package's own policy "
                         "(with --today-python: the previous build's code, the wait policy alike)")
    ap.add_argument("--new-spincount", type=int, default=None,
                    help="\"new\" under GOMP_SPINCOUNT=N (a bounded spin before sleeping) instead of the "
                         "package's policy, to measure a candidate for it")
    args = ap.parse_args()
    INTERPRETERS["today"] = args.today_python
    if args.today_policy == "package":
        POLICIES["today"] = {}
    if args.new_spincount is not None:
        POLICIES["new"] = {"GOMP_SPINCOUNT": str(args.new_spincount)}
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # unwinds, so the hogs are stopped
    with tempfile.TemporaryDirectory(prefix="bench_busy_") as tmp:
        corpus = os.path.join(tmp, "corpus.json")
        n = prepare_corpus(args.corpus, corpus)
        print(f"{n} documents of {args.corpus}; classes {', '.join(args.classes)}; policies: "
              + "; ".join(f"{k} = {v or 'package default'} ({INTERPRETERS[k]})" for k, v in POLICIES.items()))
        if not args.idle_only:
            busy_table(args, corpus, args.classes, args.threads)
        if not args.busy_only:
            idle_table(args, corpus, args.classes, args.threads)


if __name__ == "__main__":
    main()
