"""The ideal-point scalers on planted corpora, in one run each.

--model tbip: TBIP.

TBIP has no PyPI peer (PyPI's "tbip" builds installers), so the reference is merova's Wordfish
with each author's documents pooled, fitted on the same documents. Counts come from TBIP's own
process (tests/python/scaling_util.py: planted_tbip): Gamma(0.3, 0.3) neutral topics, standard
normal ideological topics and ideal points, exponential topic intensities. Recovery is the
absolute Spearman correlation of each method's author positions with the planted ones, over ten
planted corpora (seeds); TBIP's axis sign is free. TBIP's ELBO has local optima: on some corpora
the fit settles where the axis follows how much each author writes, at a lower ELBO than a fit
started at the planted values, and the table shows how often.

Speed: steps/s of a TBIP fit over a grid of (B, K, V), from two fits that differ only in the
number of steps, so conversion and initialisation cancel. A step costs B K V rate terms;
steps whose B K V is below 2^22 stay on the calling thread (the "team" column), so only the
larger cells use the four threads.

Each measurement runs in a child process with OMP_NUM_THREADS set, so the thread counts apply
to merova's own teams. Run by hand, with the worktree's venv (at most 4 threads while the
machine is shared):
    .venv/bin/python bench/bench_tbip_party.py --model tbip [--threads 1 4] [--quick]

--model party: merova.PartyEmbeddings against gensim (PyPI), with the same settings and one
worker:
  speed     gensim's Word2Vec CBOW (cbow_mean=1) on the same token lists, as tokens/s: raw
            tokens x epochs / wall time of the whole fit (vocabulary, training and, for merova,
            the placement). merova's CBOW also adds the group vector to every context, so it
            does slightly more work per position than plain Word2Vec.
  recovery  gensim's Doc2Vec PV-DM (dm=1, dm_mean=1) with two tags per document (its group and
            its control label), the group tags' vectors placed by the same PCA (merova.project,
            seed 13) and standardised; |Spearman| of axis 0 with the planted group positions,
            against merova's author_positions axis 0.

Data:
  planted-N   N documents of 100 tokens from 40 groups at planted positions in [-1, 1] and 4
              control levels ("periods"): 70% of the tokens from 3000 Zipf-distributed neutral
              words, 20% from a left or right lexicon (300 words each, right with probability
              (position + 1) / 2), 10% from 200 words of the document's period.
  stdlib      the standard library's docstring paragraphs (examples/stdlib_corpus.py), tokenized
              by bench/real_corpus.py's rule; groups are 40 arbitrary labels (speed only).

Settings: PartyEmbeddings' defaults (vector_size 200, window 20, min_count 5, negative 5,
sample 1e-4, learning_rate 0.025 falling to 2.5e-6, 5 epochs) unless given; gensim the same
values (min_alpha 2.5e-6, seed 13). OMP_NUM_THREADS=1.

    python3 -m venv /work/bench-venv-party-emb && /work/bench-venv-party-emb/bin/pip install gensim
    /work/bench-venv-party-emb/bin/python bench/bench_tbip_party.py --model party [--data planted-2000 planted-10000 stdlib]
(merova comes from the worktree venv's editable install, added with site.addsitedir.)
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = Path(HERE).parent
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
from scaling_util import planted_tbip  # noqa: E402

TBIP_STEP_TEAM_WORK = 4194304  # B K V from which a step uses a team


def import_merova():
    try:
        import merova
    except ImportError:
        import site

        for packages in (ROOT / ".venv" / "lib").glob("python3*/site-packages"):
            site.addsitedir(str(packages))
        import merova
    return merova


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
    seeds = range(1, 11) if not quick else (3,)
    print("TBIP recovery: 100 authors x 2 documents, K = 10, V = 150, batch 200; |Spearman| with the planted "
          f"ideal points ({threads[-1]} threads)")
    print(f"{'seed':>4} {'docs':>5} {'tokens':>7} | {'steps':>5} {'TBIP':>6} {'time s':>7} | {'Wordfish':>8} "
          f"{'time s':>7}")
    for seed in seeds:
        for iters in ((1000,) if quick else (1000, 7000)):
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


# ---- PartyEmbeddings ----------------------------------------------------------------------------

def party_planted(num_docs, seed=0, num_groups=40, length=100):
    rng = np.random.default_rng(seed)
    positions = np.linspace(-1.0, 1.0, num_groups)
    neutral = np.array([f"n{i}" for i in range(3000)])
    zipf = 1.0 / np.arange(1, 3001)
    zipf /= zipf.sum()
    left, right = np.array([f"l{i}" for i in range(300)]), np.array([f"r{i}" for i in range(300)])
    periods = [np.array([f"p{k}_{i}" for i in range(200)]) for k in range(4)]
    docs, group, control = [], [], []
    for d in range(num_docs):
        g, k = d % num_groups, (d // num_groups) % 4
        kind = rng.random(length)
        doc = np.where(kind < 0.7, neutral[rng.choice(3000, length, p=zipf)],
                       np.where(kind < 0.9,
                                np.where(rng.random(length) < (positions[g] + 1) / 2, right[rng.integers(0, 300, length)],
                                         left[rng.integers(0, 300, length)]),
                                periods[k][rng.integers(0, 200, length)]))
        docs.append(doc.tolist())
        group.append(f"g{g:02d}")
        control.append(f"period{k}")
    return docs, group, control, positions


def party_stdlib():
    sys.path.insert(0, str(ROOT / "examples"))
    sys.path.insert(0, str(ROOT / "bench"))
    from real_corpus import tokenize
    from stdlib_corpus import stdlib_documents

    merova = import_merova()
    stop = merova.stopwords("english")
    docs = [t for t in (tokenize(text, stop) for text in stdlib_documents()) if len(t) >= 3]
    return docs, [f"g{i % 40:02d}" for i in range(len(docs))], None, None


def party_settings(args):
    return dict(vector_size=args.vector_size, window=args.window, min_count=args.min_count, negative=5,
                sample=args.sample, learning_rate=0.025)


def party_merova(docs, group, control, args):
    merova = import_merova()
    m = merova.PartyEmbeddings(2, **party_settings(args), seed=13)
    started = time.perf_counter()
    m.fit(docs, group=group, control=control, iters=args.iters)
    return time.perf_counter() - started, m.author_positions[:, 0]


def party_gensim_word2vec(docs, args):
    from gensim.models import Word2Vec

    s = party_settings(args)
    started = time.perf_counter()
    Word2Vec(docs, sg=0, cbow_mean=1, vector_size=s["vector_size"], window=s["window"], min_count=s["min_count"],
             negative=s["negative"], sample=s["sample"], alpha=s["learning_rate"], min_alpha=2.5e-6, epochs=args.iters,
             workers=1, seed=13, hs=0)
    return time.perf_counter() - started


def party_gensim_doc2vec(docs, group, control, args):
    from gensim.models.doc2vec import Doc2Vec, TaggedDocument

    merova = import_merova()
    s = party_settings(args)
    tagged = [TaggedDocument(doc, [g] + ([c] if control else [])) for doc, g, c in
              zip(docs, group, control or [None] * len(docs))]
    started = time.perf_counter()
    model = Doc2Vec(tagged, dm=1, dm_mean=1, vector_size=s["vector_size"], window=s["window"],
                    min_count=s["min_count"], negative=s["negative"], sample=s["sample"], alpha=s["learning_rate"],
                    min_alpha=2.5e-6, epochs=args.iters, workers=1, seed=13, hs=0)
    seconds = time.perf_counter() - started
    names = sorted(set(group))
    placed = merova.project(np.array([model.dv[g] for g in names], dtype=np.float64), 2, method="pca", seed=13)
    placed = (placed - placed.mean(axis=0)) / placed.std(axis=0)
    return seconds, placed[:, 0]


def party_run(args):
    rows = []
    for data in args.data:
        if data.startswith("planted-"):
            docs, group, control, positions = party_planted(int(data.split("-")[1]))
        else:
            docs, group, control, positions = party_stdlib()
        tokens = sum(len(d) for d in docs)
        work = tokens * args.iters
        merova_s, merova_axis = party_merova(docs, group, control, args)
        w2v_s = party_gensim_word2vec(docs, args)
        row = dict(data=data, docs=len(docs), tokens=tokens, merova_s=merova_s, merova_tps=work / merova_s,
                   w2v_s=w2v_s, w2v_tps=work / w2v_s)
        if positions is not None:
            d2v_s, d2v_axis = party_gensim_doc2vec(docs, group, control, args)
            row.update(merova_rho=abs(spearman(merova_axis, positions)), d2v_s=d2v_s, d2v_tps=work / d2v_s,
                       d2v_rho=abs(spearman(d2v_axis, positions)))
        rows.append(row)
        print(row, file=sys.stderr, flush=True)
    print(f"\nPartyEmbeddings vs gensim, one thread (OMP_NUM_THREADS={os.environ['OMP_NUM_THREADS']}, "
          f"gensim workers=1), vector_size={args.vector_size}, window={args.window}, min_count={args.min_count}, "
          f"sample={args.sample}, {args.iters} epochs; tokens/s = raw tokens x epochs / fit seconds")
    print("| data | docs | tokens | merova s | merova tok/s | Word2Vec CBOW s | W2V tok/s | ratio | "
          "Doc2Vec PV-DM s | D2V tok/s | merova |rho| | Doc2Vec |rho| |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        tail = (f"{r['d2v_s']:.2f} | {r['d2v_tps']:,.0f} | {r['merova_rho']:.3f} | {r['d2v_rho']:.3f}"
                if "d2v_s" in r else "- | - | - | -")
        print(f"| {r['data']} | {r['docs']} | {r['tokens']:,} | {r['merova_s']:.2f} | {r['merova_tps']:,.0f} | "
              f"{r['w2v_s']:.2f} | {r['w2v_tps']:,.0f} | {r['merova_tps'] / r['w2v_tps']:.2f} | {tail} |")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--model", choices=["tbip", "party", "all"], default="all")
    p.add_argument("--threads", type=int, nargs="+", default=[1, 4], help="TBIP's thread counts")
    p.add_argument("--quick", action="store_true", help="TBIP: one corpus and two grid cells")
    p.add_argument("--data", nargs="+", default=["planted-2000", "planted-10000", "stdlib"])
    p.add_argument("--iters", type=int, default=5)
    p.add_argument("--vector-size", type=int, default=200)
    p.add_argument("--window", type=int, default=20)
    p.add_argument("--min-count", type=int, default=5)
    p.add_argument("--sample", type=float, default=1e-4)
    args = p.parse_args()
    if args.model in ("tbip", "all"):
        tbip_section(args.threads, args.quick)
    if args.model in ("party", "all"):
        # PartyEmbeddings runs on one thread against gensim's one worker; TBIP's children set their own.
        os.environ["OMP_NUM_THREADS"] = "1"
        party_run(args)


if __name__ == "__main__":
    main()
