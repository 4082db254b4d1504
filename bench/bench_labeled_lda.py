"""LabeledLDA against tomotopy's LLDAModel, in one run on one corpus.

The corpus (about a million tokens by default) is drawn from the labeled generative process:
L planted topics over a 10,000-word vocabulary, one per label; every document carries one to
three labels, draws its mixture over them from a Dirichlet, and each token comes from the
planted topic of one of its labels. So both models see the same labels and can be scored
against the truth: "recovery" is the mean, over the labels, of the cosine similarity between
a label's learned topic-word row and its planted row, and "matched" the share of labels whose
learned row is closest to their own planted row. UMass coherence of the top-10 words over the
training documents and held-out perplexity by document completion use the estimators of
bench_lda_peers.py, the same code for both models.

Both run the same number of collapsed-Gibbs sweeps with alpha 0.1 and beta (eta) 0.01, one
topic per label. merova takes one extra sweep for its single final snapshot and records no
log-likelihood trace or theta draws during the timed fit.

tomotopy is installed for the benchmark only, in a venv of its own that also sees the
worktree's merova:
    python3 -m venv /work/bench-venv-labeled-lda
    /work/bench-venv-labeled-lda/bin/pip install numpy scipy tqdm tomotopy
    (plus a .pth file that adds the worktree venv's site-packages with site.addsitedir)
    /work/bench-venv-labeled-lda/bin/python bench/bench_labeled_lda.py [--tokens 1000000]
        [--labels 50] [--threads 1 4] [--sweeps 200]
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

import merova

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lda_peers import full_topic_word, heldout_perplexity, top_lists  # noqa: E402


def labeled_corpus(tokens: int, labels: int, vocab: int = 10000, length: int = 60, seed: int = 1):
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, 0.02), size=labels)
    cumulative = np.cumsum(phi, axis=1)
    docs, doc_labels = [], []
    for _ in range(tokens // length):
        own = rng.choice(labels, size=rng.integers(1, 4), replace=False)
        theta = rng.dirichlet(np.full(len(own), 1.0))
        z = own[rng.choice(len(own), size=length, p=theta)]
        words = (cumulative[z] < rng.random(length)[:, None]).sum(axis=1)
        docs.append([f"w{w}" for w in np.minimum(words, vocab - 1)])
        doc_labels.append([f"label{k:03d}" for k in own])
    return docs, doc_labels, phi


def scores(topic_word, vocab, names, phi, docs, heldout):
    """Recovery, matched share, UMass and held-out perplexity of label-named topic rows."""
    full = full_topic_word(topic_word, vocab, phi.shape[1])
    planted = np.array([phi[int(n[5:])] for n in names])
    a = planted / np.linalg.norm(planted, axis=1, keepdims=True)
    b = full / np.linalg.norm(full, axis=1, keepdims=True)
    sim = b @ (phi / np.linalg.norm(phi, axis=1, keepdims=True)).T
    own = np.array([int(n[5:]) for n in names])
    recovery = float((a * b).sum(axis=1).mean())
    matched = float((sim.argmax(axis=1) == own).mean())
    umass = float(merova.coherence(top_lists(topic_word, vocab), docs, coherence_type="u_mass", n=10).mean())
    return recovery, matched, umass, heldout_perplexity(full, heldout)


def run_merova(docs, labels, threads, sweeps):
    corpus = merova.Corpus.from_documents(docs)
    t0 = time.perf_counter()
    model = merova.LabeledLDA(alpha=0.1, beta=0.01, seed=1, num_threads=threads).fit(
        corpus, labels, iters=sweeps, num_samples=1, sample_interval=1, keep_theta_draws=False, check_every=0,
        progress=False)
    seconds = time.perf_counter() - t0
    return seconds, model.topic_word, list(model.vocabulary), model.labels


def run_tomotopy(docs, labels, threads, sweeps):
    import warnings

    import tomotopy as tp

    num_labels = len({l for ls in labels for l in ls})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        model = tp.LLDAModel(k=num_labels, alpha=0.1, eta=0.01, seed=1)
    for d, ls in zip(docs, labels):
        model.add_doc(d, labels=ls)
    t0 = time.perf_counter()
    model.train(sweeps, workers=threads)
    seconds = time.perf_counter() - t0
    names = list(model.topic_label_dict)
    tw = np.array([model.get_topic_word_dist(i) for i in range(len(names))])
    return seconds, tw, list(model.used_vocabs), names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tokens", type=int, default=1_000_000)
    parser.add_argument("--labels", type=int, default=50)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--sweeps", type=int, default=200)
    args = parser.parse_args()

    docs, labels, phi = labeled_corpus(args.tokens + args.tokens // 10, args.labels)
    cut = len(docs) // 11
    heldout, docs, labels = docs[:cut], docs[cut:], labels[cut:]
    seen = {w for d in docs for w in d}
    heldout = [[w for w in d if w in seen] for d in heldout]
    tokens = sum(len(d) for d in docs)
    print(f"corpus: {len(docs)} documents, {tokens} tokens, {args.labels} labels (1-3 per document), "
          f"{args.sweeps} sweeps")
    print(f"{'model':20} {'threads':>7} {'seconds':>8} {'Mtok/s':>7} {'vs tomotopy':>11} {'recovery':>9} "
          f"{'matched':>8} {'umass':>7} {'perplexity':>11}")
    for threads in args.threads:
        times = {}
        for name, fn in (("tomotopy LLDAModel", run_tomotopy), ("merova LabeledLDA", run_merova)):
            try:
                seconds, tw, vocab, names = fn(docs, labels, threads, args.sweeps)
            except ImportError as e:
                print(f"{name:20} skipped ({e})")
                continue
            times[name] = seconds
            recovery, matched, umass, perplexity = scores(tw, vocab, names, phi, docs, heldout)
            ratio = times.get("tomotopy LLDAModel", float("nan")) / seconds
            print(f"{name:20} {threads:>7} {seconds:>8.2f} {tokens * args.sweeps / seconds / 1e6:>7.2f} "
                  f"{ratio:>10.2f}x {recovery:>9.3f} {matched:>8.2f} {umass:>7.2f} {perplexity:>11.1f}", flush=True)


if __name__ == "__main__":
    main()
