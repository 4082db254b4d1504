"""Why HLDA's tree on the Debian descriptions is as wide as it is: three checks of where the
posterior of the nested-CRP model puts its mass, beside tomotopy's HLDAModel with the same priors.

1. Exact posterior, tiny corpora (the fixtures of the C++ exact-posterior test): depth 2, three
   documents whose words no other document shares. The exact distribution of the number of
   leaves (every partition of the documents under the CRP, every level of every token) against
   merova's (one fit of 60 sweeps per seed, the last tree of each) and tomotopy's (one chain,
   its tree after every sweep). A sampler of this model must match the exact column.
2. The nested-CRP prior alone at the Debian settings (depth 3, gamma 1, one path per training
   document, no words): the tree size of forward draws. Widths far above it come from the words.
3. The log joint density of the fitted states: the corpus as word ids and tomotopy's final state
   (each document's path as node labels, each token's level) are written for the C++ benchmark
   bench_hlda_posterior, which runs merova's sampler from tomotopy's state and from its own
   starts and prints ln p(paths) + ln p(levels) + ln p(words | paths, levels) as it goes:
       build/bench/bench_hlda_posterior OUT/corpus.txt file 300 25 OUT/tomotopy_state.txt
       build/bench/bench_hlda_posterior OUT/corpus.txt model 300 25     (and one, own)
   With --run-bench BINARY the script runs those four itself.

tomotopy is installed for the benchmark only (see bench_quality_hdp_hlda.py for the venv):
    python bench/bench_hlda_posterior_check.py [--corpus /work/data/debian_descriptions.txt]
        [--docs 5000] [--sweeps 100] [--out /tmp/hlda_check] [--run-bench build/bench/bench_hlda_posterior]
"""

from __future__ import annotations

import argparse
import itertools
import math
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_corpus import read_documents  # noqa: E402

import merova  # noqa: E402


def gammaln(x: float) -> float:
    return math.lgamma(x)


def exact_leaf_posterior(docs, V, gamma, alpha, beta):
    """P(number of leaves) of a depth-2 tree, by enumeration (as the C++ exact test does)."""
    D = len(docs)
    tokens = [(d, w) for d in range(D) for w in docs[d]]

    def partitions(prefix, top):
        if len(prefix) == D:
            yield list(prefix)
            return
        for v in range(top + 2):
            yield from partitions(prefix + [v], max(top, v))

    out = np.zeros(D + 1)
    for leaf in partitions([0], 0):
        K = max(leaf) + 1
        sizes = np.bincount(leaf)
        crp = K * math.log(gamma) + gammaln(gamma) - gammaln(gamma + D) + sum(gammaln(s) for s in sizes)
        for z in itertools.product([0, 1], repeat=len(tokens)):
            counts = np.zeros((K + 1, V))
            deep = np.zeros(D)
            for (d, w), zi in zip(tokens, z):
                counts[1 + leaf[d] if zi else 0, w] += 1
                deep[d] += zi
            lp = crp
            for d in range(D):
                n, n1 = len(docs[d]), deep[d]
                lp += (gammaln(2 * alpha) - gammaln(2 * alpha + n) + gammaln(alpha + n1) + gammaln(alpha + n - n1)
                       - 2 * gammaln(alpha))
            for c in counts:
                lp += gammaln(V * beta) - gammaln(V * beta + c.sum()) + sum(gammaln(x + beta) - gammaln(beta) for x in c)
            out[K] += math.exp(lp)
    return out / out.sum()


def merova_leaves(docs, gamma, alpha, beta, fits=2000, sweeps=60):
    words = [[f"w{w}" for w in d] for d in docs]
    got = np.zeros(len(docs) + 1)
    for seed in range(fits):
        m = merova.HLDA(depth=2, gamma=gamma, alpha=alpha, beta=beta, seed=seed).fit(words, iters=sweeps, progress=False)
        got[m.num_nodes - 1] += 1
    return got / fits


def tomotopy_leaves(docs, gamma, alpha, beta, sweeps=20000):
    import tomotopy as tp

    m = tp.HLDAModel(depth=2, alpha=alpha, eta=beta, gamma=gamma, seed=3)
    m.optim_interval = 0
    for d in docs:
        m.add_doc([f"w{w}" for w in d])
    m.train(10, workers=1)
    got = np.zeros(len(docs) + 1)
    for _ in range(sweeps):
        m.train(1, workers=1)
        got[sum(1 for k in range(m.k) if m.is_live_topic(k) and m.level(k) == 1)] += 1
    return got / sweeps


def ncrp_prior_sizes(num_docs, gamma, depth=3, draws=40, seed=1):
    """Nodes per level of forward draws of the nested CRP over `num_docs` paths."""
    rng = np.random.default_rng(seed)
    sizes = []
    for _ in range(draws):
        counts, children = {(): 0}, {(): []}
        for _ in range(num_docs):
            node = ()
            counts[node] += 1
            for _level in range(1, depth):
                ch = children[node]
                w = np.array([counts[c] for c in ch] + [gamma], float)
                i = rng.choice(len(w), p=w / w.sum())
                if i == len(ch):
                    c = node + (len(ch),)
                    ch.append(c)
                    counts[c], children[c] = 0, []
                node = ch[i]
                counts[node] += 1
        per_level = [0] * depth
        for k in counts:
            per_level[len(k)] += 1
        sizes.append(per_level)
    return np.array(sizes)


def export_tomotopy_state(docs, sweeps, seed, out):
    """Trains tomotopy's HLDAModel; writes the corpus and its final state for bench_hlda_posterior."""
    import tomotopy as tp

    vocab = {}
    for d in docs:
        for w in d:
            vocab.setdefault(w, len(vocab))
    with open(os.path.join(out, "corpus.txt"), "w") as f:
        f.write(f"{len(vocab)}\n")
        for d in docs:
            f.write(" ".join(str(vocab[w]) for w in d) + "\n")
    m = tp.HLDAModel(depth=3, alpha=0.1, eta=0.01, gamma=1.0, seed=seed)
    m.optim_interval = 0
    for d in docs:
        m.add_doc(d)
    m.train(sweeps, workers=1)
    live = [k for k in range(m.k) if m.is_live_topic(k)]
    level = {k: m.level(k) for k in live}
    parent = {k: m.parent_topic(k) for k in live}
    remaining = {k: m.num_docs_of_topic(k) for k in live}
    # A document's deepest token names its path down to that level; a document without a token
    # at the last level goes below it to the child with the most documents left unplaced.
    chains, levels = [], []
    for d in m.docs:
        topics = [int(t) for t in d.topics]
        chain = [max(topics, key=lambda k: level[k])]
        while level[chain[-1]] > 0:
            chain.append(parent[chain[-1]])
        chains.append(chain[::-1])
        levels.append([level[k] for k in topics])
    for chain in chains:
        for k in chain:
            remaining[k] -= 1
    for chain in chains:
        while len(chain) < 3:
            kids = [k for k in live if parent[k] == chain[-1]]
            chain.append(max(kids, key=lambda k: remaining[k]))
            remaining[chain[-1]] -= 1
    with open(os.path.join(out, "tomotopy_state.txt"), "w") as f:
        for chain, z in zip(chains, levels):
            f.write(" ".join(map(str, chain)) + " | " + " ".join(map(str, z)) + "\n")
    return len(live), np.bincount([level[k] for k in live])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", default="/work/data/debian_descriptions.txt")
    parser.add_argument("--docs", type=int, default=5000)
    parser.add_argument("--sweeps", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", default="/tmp/hlda_check")
    parser.add_argument("--run-bench", default="", help="bench_hlda_posterior binary to run from four starts")
    parser.add_argument("--bench-sweeps", type=int, default=300)
    args = parser.parse_args()

    print("1. exact posterior of the number of leaves, depth 2, documents of private words")
    for docs, V, gamma, alpha, beta in [([[0, 0], [1, 1], [2, 2]], 3, 1.0, 0.1, 0.01),
                                        ([[0, 0, 3], [1, 1, 3], [2, 2, 3]], 4, 1.0, 0.5, 0.1)]:
        exact = exact_leaf_posterior(docs, V, gamma, alpha, beta)
        rows = [("exact", exact), ("merova", merova_leaves(docs, gamma, alpha, beta)),
                ("tomotopy", tomotopy_leaves(docs, gamma, alpha, beta))]
        print(f"   docs {docs}, gamma {gamma}, alpha {alpha}, beta {beta}: P(leaves = 1, 2, 3)")
        for name, p in rows:
            print(f"     {name:9} {p[1]:.4f} {p[2]:.4f} {p[3]:.4f}   total variation from exact "
                  f"{0.5 * np.abs(p - exact).sum():.4f}")

    train, _ = read_documents(args.corpus)
    docs = train[: args.docs]
    sizes = ncrp_prior_sizes(len(docs), 1.0)
    print(f"2. nested-CRP prior, {len(docs)} paths, depth 3, gamma 1 (40 forward draws): level-1 nodes "
          f"{sizes[:, 1].mean():.1f} +/- {sizes[:, 1].std():.1f}, leaves {sizes[:, 2].mean():.1f} +/- "
          f"{sizes[:, 2].std():.1f}, nodes {sizes.sum(1).mean():.1f} (range {sizes.sum(1).min()}-{sizes.sum(1).max()})")

    os.makedirs(args.out, exist_ok=True)
    nodes, per_level = export_tomotopy_state(docs, args.sweeps, args.seed, args.out)
    print(f"3. tomotopy's state after {args.sweeps} sweeps ({nodes} nodes, {'+'.join(map(str, per_level))}) and the "
          f"corpus written to {args.out}")
    if args.run_bench:
        for start in ("file", "model", "one", "own"):
            cmd = [args.run_bench, os.path.join(args.out, "corpus.txt"), start, str(args.bench_sweeps), "25"]
            if start == "file":
                cmd.append(os.path.join(args.out, "tomotopy_state.txt"))
            print(f"   start {start}:", flush=True)
            out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.splitlines()
            for line in out[1:3] + out[-1:]:
                print("     " + line)


if __name__ == "__main__":
    main()
