"""TBIP (and, once built, PartyEmbeddings) on planted corpora.

TBIP has no PyPI peer (PyPI's "tbip" builds installers), so the reference is merova's Wordfish
with each author's documents pooled, fitted on the same documents. Counts come from TBIP's own
process (tests/python/scaling_util.py: planted_tbip): Gamma(0.3, 0.3) neutral topics, standard
normal ideological topics and ideal points, exponential topic intensities. Recovery is the
absolute Spearman correlation of each method's author positions with the planted ones, over a
few planted corpora (seeds); TBIP's axis sign is free.

Speed: steps/s of a TBIP fit over a grid of (B, K, V), from two fits that differ only in the
number of steps, so conversion and initialisation cancel. A step costs B K V rate terms;
steps whose B K V is below 2^22 stay on the calling thread (the "team" column), so only the
larger cells use the four threads.

Each measurement runs in a child process with OMP_NUM_THREADS set, so the thread counts apply
to merova's own teams. Run by hand, with the worktree's venv (at most 4 threads while the
machine is shared):
    .venv/bin/python bench/bench_tbip_party.py [--model tbip|party|all] [--threads 1 4] [--quick]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
from scaling_util import planted_tbip  # noqa: E402

TBIP_STEP_TEAM_WORK = 4194304  # B K V from which a step uses a team


def spearman(a, b):
    ranks = lambda v: np.argsort(np.argsort(v))
    return float(np.corrcoef(ranks(a), ranks(b))[0, 1])


# ---- TBIP -------------------------------------------------------------------------------------

def tbip_recovery_case(seed, num_words, docs_per_author, iters, batch_size):
    """TBIP and pooled Wordfish on one planted corpus of 100 authors and K = 10."""
    import merova

    docs, group, x = planted_tbip(num_authors=100, num_topics=10, num_words=num_words,
                                  docs_per_author=docs_per_author, seed=seed)
    started = time.perf_counter()
    tbip = merova.TBIP(10, iters=iters, batch_size=batch_size).fit(docs, group=group, progress=False)
    tbip_wall = time.perf_counter() - started
    started = time.perf_counter()
    fish = merova.Wordfish().fit(docs, group=group, progress=False)
    fish_wall = time.perf_counter() - started
    order = lambda names: x[[int(n[1:]) for n in names]]
    return dict(docs=len(docs), tokens=sum(map(len, docs)), tbip_wall=tbip_wall, fish_wall=fish_wall,
                tbip=abs(spearman(tbip.ideal_points, order(tbip.author_names))),
                fish=abs(spearman(fish.author_positions[:, 0], order(fish.author_names))))


def tbip_speed_case(batch, topics, words, steps):
    """Seconds per step of a TBIP fit with minibatches of `batch` documents."""
    import merova

    docs, group, _ = planted_tbip(num_authors=max(batch, 64), num_topics=topics, num_words=words,
                                  docs_per_author=1, seed=5, scale=0.05)
    times = {}
    for k in (0, steps):
        started = time.perf_counter()
        m = merova.TBIP(topics, batch_size=batch).fit(docs, group=group, iters=k, progress=False)
        times[k] = time.perf_counter() - started
    v = len(m.vocabulary)
    return dict(v=v, per_step=(times[steps] - times[0]) / steps)


def child(threads, what, args):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    code = f"import sys; sys.path.insert(0, {HERE!r}); import json, bench_tbip_party as b; " \
           f"print(json.dumps(b.{what}(*{args!r})))"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def tbip_section(threads, quick):
    seeds = (1, 2, 3) if not quick else (3,)
    print("TBIP recovery: 100 authors x 2 documents, K = 10, V = 150, batch 200; |Spearman| with the planted "
          f"ideal points ({threads[-1]} threads)")
    print(f"{'seed':>4} {'docs':>5} {'tokens':>7} | {'steps':>5} {'TBIP':>6} {'time s':>7} | {'Wordfish':>8} "
          f"{'time s':>7}")
    for seed in seeds:
        for iters in ((1000,) if quick else (1000, 3000)):
            r = child(threads[-1], "tbip_recovery_case", [seed, 150, 2, iters, 200])
            print(f"{seed:>4} {r['docs']:>5} {r['tokens']:>7} | {iters:>5} {r['tbip']:>6.3f} {r['tbip_wall']:>7.2f} | "
                  f"{r['fish']:>8.3f} {r['fish_wall']:>7.2f}")
    grid = [(128, 10, 1000), (512, 10, 1000), (512, 10, 5000), (512, 50, 5000)]
    if quick:
        grid = grid[:2]
    print("\nTBIP steps/s over (B, K, V); team = threads a step uses")
    header = f"{'B':>4} {'K':>3} {'V':>5} {'BKV':>10}"
    for t in threads:
        header += f" | {'team':>4} {f'steps/s @{t}':>12} {'Mterms/s':>9}"
    print(header)
    for batch, topics, words in grid:
        row = None
        for t in threads:
            work = batch * topics * words
            steps = max(3, min(200, int(2e8 / work)))
            r = child(t, "tbip_speed_case", [batch, topics, words, steps])
            bkv = batch * topics * r["v"]
            if row is None:
                row = f"{batch:>4} {topics:>3} {r['v']:>5} {bkv:>10}"
            team = t if bkv >= TBIP_STEP_TEAM_WORK else 1
            rate = 1 / r["per_step"]
            row += f" | {team:>4} {rate:>12.1f} {bkv * rate / 1e6:>9.1f}"
        print(row)


# ---- PartyEmbeddings ------------------------------------------------------------------------------

def party_section(threads, quick):
    print("PartyEmbeddings: not built yet; no section.")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", choices=("tbip", "party", "all"), default="all")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--quick", action="store_true", help="one corpus and two grid cells")
    args = parser.parse_args()
    if args.model in ("tbip", "all"):
        tbip_section(args.threads, args.quick)
    if args.model in ("party", "all"):
        party_section(args.threads, args.quick)


if __name__ == "__main__":
    main()
