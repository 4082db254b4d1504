"""InfoCTM against two separate ProdLDA fits (one per language), in one run on one corpus.

The corpus follows the model's own process: K planted topics over two vocabularies of V words
each, topic k owning a block of V/K words with Zipf weights in both languages, word i of block
k in language a translating word i of block k in language b; documents of each language are
LDA draws (Dirichlet(0.1) proportions, 60 tokens), drawn independently for the two languages.
The dictionary holds a share (--dict-share, default 0.6) of the translation pairs.

Quality, by the same code for every model: alignment (the share of topic k's top-10 words of
language a whose translation is among topic k's top-10 words of language b), NPMI of each
language's topics over its training documents (merova.coherence "c_npmi"), and diversity (the
share of distinct words among all topics' top 25). Two separate ProdLDA fits have no shared
topic index, so their alignment is what chance gives. Speed: wall time and seconds per epoch
at one thread and at --threads (OMP_NUM_THREADS); each fit runs in a process of its own,
which also gives its peak memory (ru_maxrss).

The PyTorch peer (topmost 1.0.2's InfoCTM) is not run here: this fallback compares against
two merova ProdLDA fits, the training the alignment term is added to.

    python bench/bench_infoctm.py [--vocab 10000 20000] [--topics 20 50] [--docs 2000]
                                  [--epochs 5] [--threads 4]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def corpus(vocab, topics, docs, seed=0, length=60, dict_share=0.6):
    rng = np.random.default_rng(seed)
    block = vocab // topics
    weights = 1.0 / np.arange(1, block + 1)
    weights /= weights.sum()

    def draw(prefix):
        out = []
        for _ in range(docs):
            theta = rng.dirichlet([0.1] * topics)
            z = rng.choice(topics, size=length, p=theta)
            w = rng.choice(block, size=length, p=weights)
            out.append([f"{prefix}{k}_{i}" for k, i in zip(z, w)])
        return out

    a, b = draw("a"), draw("b")
    pairs = [(f"a{k}_{i}", f"b{k}_{i}") for k in range(topics) for i in range(block)]
    keep = rng.random(len(pairs)) < dict_share
    return a, b, [p for p, kept in zip(pairs, keep) if kept]


def worker(args):
    import resource
    import time

    import merova

    a, b, dictionary = corpus(args.vocab_one, args.topics_one, args.docs)
    started = time.perf_counter()
    if args.model == "infoctm":
        m = merova.InfoCTM(args.topics_one, hidden_size=100, seed=1)
        m.fit(a, b, dictionary=dictionary, iters=args.epochs, batch_size=128, progress=False)
        tops = {l: m.top_words(25, lang=l) for l in "ab"}
    else:
        tops = {}
        for lang, docs in (("a", a), ("b", b)):
            m = merova.ProdLDA(args.topics_one, hidden_size=100, dropout=0.0, batch_size=128, seed=1)
            m.fit(docs, iters=args.epochs, progress=False)
            tops[lang] = m.top_words(25)
    wall = time.perf_counter() - started
    hits = sum(("b" + w[1:]) in tb[:10] for ta, tb in zip(tops["a"], tops["b"]) for w in ta[:10])
    npmi = {l: float(np.mean(merova.coherence([t[:10] for t in tops[l]], a if l == "a" else b,
                                               coherence_type="c_npmi", n=10))) for l in "ab"}
    diversity = {l: len({w for t in tops[l] for w in t}) / (25 * args.topics_one) for l in "ab"}
    print(json.dumps({"wall": wall, "rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                      "alignment": hits / (10 * args.topics_one), "npmi": npmi, "diversity": diversity}))


def run(model, vocab, topics, args, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_WAIT_POLICY="PASSIVE")
    cmd = [sys.executable, __file__, "--worker", "--model", model, "--vocab-one", str(vocab), "--topics-one",
           str(topics), "--docs", str(args.docs), "--epochs", str(args.epochs)]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--vocab", type=int, nargs="+", default=[10000, 20000])
    p.add_argument("--topics", type=int, nargs="+", default=[20, 50])
    p.add_argument("--docs", type=int, default=2000)
    p.add_argument("--epochs", type=int, default=5)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--worker", action="store_true")
    p.add_argument("--model")
    p.add_argument("--vocab-one", type=int)
    p.add_argument("--topics-one", type=int)
    args = p.parse_args()
    if args.worker:
        return worker(args)
    print(f"docs per language {args.docs}, epochs {args.epochs}, batch 128, hidden 100; threads 1 and "
          f"{args.threads} (machine shared with other jobs)")
    print("| V per language | K | model | wall 1 thr (s) | s/epoch 1 thr | wall {t} thr (s) | s/epoch {t} thr | "
          "peak MB | alignment | NPMI a / b | diversity a / b |".format(t=args.threads))
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for vocab in args.vocab:
        for topics in args.topics:
            for model in ("infoctm", "two-prodlda"):
                one = run(model, vocab, topics, args, 1)
                many = run(model, vocab, topics, args, args.threads)
                print(f"| {vocab} | {topics} | {model} | {one['wall']:.1f} | {one['wall'] / args.epochs:.2f} | "
                      f"{many['wall']:.1f} | {many['wall'] / args.epochs:.2f} | {max(one['rss'], many['rss']):.0f} | "
                      f"{many['alignment']:.2f} | {many['npmi']['a']:.3f} / {many['npmi']['b']:.3f} | "
                      f"{many['diversity']['a']:.2f} / {many['diversity']['b']:.2f} |", flush=True)


if __name__ == "__main__":
    main()
