"""How libgomp's wait policy changes merova's fits: the same short fits in fresh processes
under the package's own policy (passive: idle threads sleep at once), libgomp's default when
nobody chooses (a spin of 300,000 rounds, GOMP_SPINCOUNT=300000) and bounded spins, at one
thread count.

Run by hand: python bench/bench_wait_policy.py [--threads 4] [--repeats 3] [--only lda nmf ...]
Each setting runs in its own interpreter (libgomp reads the variables once, when it loads);
the table shows the fastest of the repeats per fit and its ratio to the package's policy (> 1:
faster than it). Run it once on an idle machine and once while other work loads the cores: an
idle thread that spins takes a core from a busy one. bench_busy_machine.py times the library's
main fits at one and at all threads on both kinds of machine.
"""

import argparse
import json
import os
import subprocess
import sys
import time

SETTINGS = {
    "package": {},
    "libgomp": {"GOMP_SPINCOUNT": "300000"},
    "spin 10k": {"GOMP_SPINCOUNT": "10000"},
    "spin 100k": {"GOMP_SPINCOUNT": "100000"},
}

# Each fit is small enough that its parallel regions are short and many.
FITS = {
    "lda": "m = merova.LDA(50, seed=1); m.fit(corpus, iters=150, num_threads=T, progress=False)",
    "nmf": "m = merova.NMF(20, convergence_tol=0); m.fit(corpus, iters=60, num_threads=T)",
    "nmf kl": "m = merova.NMF(20, beta_loss='kullback-leibler', convergence_tol=0); "
              "m.fit(corpus, iters=30, num_threads=T)",
    "prodlda": "m = merova.ProdLDA(20, batch_size=64); m.fit(docs, iters=4, progress=False)",
}

CHILD = r"""
import json, sys, time
import numpy as np
import merova
T = int(sys.argv[1])
rng = np.random.default_rng(0)
topics = rng.dirichlet(np.full(3000, 0.05), size=30)
docs = []
for _ in range(4000):
    mix = rng.dirichlet(np.full(30, 0.2))
    words = rng.choice(3000, size=int(rng.integers(20, 120)), p=mix @ topics)
    docs.append([f"w{w}" for w in words])
corpus = merova.Corpus.from_documents(docs)
out = {}
for name in json.loads(sys.argv[2]):
    t = time.perf_counter()
    exec(FITS[name])
    out[name] = time.perf_counter() - t
print(json.dumps(out))
"""


def run(setting, threads, names):
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    env.update(SETTINGS[setting])
    env["OMP_NUM_THREADS"] = str(threads)  # the team of fits without a num_threads argument (ProdLDA)
    code = f"FITS = {FITS!r}\n" + CHILD
    res = subprocess.run([sys.executable, "-c", code, str(threads), json.dumps(names)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", nargs="+", choices=list(FITS))
    args = parser.parse_args()
    names = args.only or list(FITS)
    best = {s: {n: float("inf") for n in names} for s in SETTINGS}
    loads = []
    for _ in range(args.repeats):  # settings interleaved, so a change of load hits them alike
        for s in SETTINGS:
            loads.append(os.getloadavg()[0])
            for n, t in run(s, args.threads, names).items():
                best[s][n] = min(best[s][n], t)
    print(f"threads={args.threads}, fastest of {args.repeats}; load average {min(loads):.1f}-{max(loads):.1f}\n")
    print(f"{'fit':<10}" + "".join(f"{s:>20}" for s in SETTINGS))
    for n in names:
        base = best["package"][n]
        cells = "".join(f"{best[s][n]:9.3f} s ({base / best[s][n]:4.2f}x)" for s in SETTINGS)
        print(f"{n:<10}{cells}")


if __name__ == "__main__":
    main()
