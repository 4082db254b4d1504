"""MGLDA against tomotopy's MGLDAModel, and CSATM against merova's LDA, in one run.

MGLDA. Two corpora of sentence-segmented documents, both fitted with Kg = Kl = 10 global and
local topics, window 3, the same priors (tomotopy's defaults) and the same number of sweeps,
on one thread (neither sampler is parallel):
- "planted": reviews drawn from a multi-grain process (every document mixes the global topics
  by Dirichlet(0.1); its sentences come in runs of 2 to 4 that share one local topic; each
  token is local with probability 1/2), so topics can be scored against the planted ones:
  "global" and "local" recovery are the mean, over planted topics of that grain, of the best
  cosine similarity with a learned topic-word row of the same grain.
- "docstrings": real text, the docstrings of the Python files on this machine split into
  sentences (lower-cased words, English stop words removed).
Both models are scored by the same code: UMass coherence of every topic's top 10 words over the
training documents, and held-out perplexity by document completion with the estimator of
bench_lda_peers.py over all Kg + Kl topic-word rows (theta fitted on the even token positions of
each held-out document, the odd ones scored). merova's fit also records its 26-point
log-likelihood trace, which is part of its time.

CSATM has no peer on PyPI: it is compared with merova's LDA (same K, priors and sweeps, one
thread) on reply threads whose topic mixtures are inherited along replies (a reply keeps 70% of
its parent's mixture). Scores: the mean L1 distance between each comment's estimated mixture and
its planted one, topics matched to the planted ones by their word distributions, for LDA's
doc_topic, CSATM's doc_topic_raw and its smoothed doc_topic.

tomotopy is installed for this benchmark only, in a venv of its own (0.13.0: 0.14.0's
MGLDAModel ignores k_g and k_l and fits one topic of each grain):

    python bench/bench_mglda_csatm.py [--sweeps 200] [--seeds 1 2 3] [--docs 3500]
"""

from __future__ import annotations

import argparse
import ast
import glob
import os
import re
import resource
import sys
import sysconfig
import time
import warnings

import numpy as np

import merova

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lda_peers import full_topic_word, heldout_perplexity, top_lists  # noqa: E402

KG = KL = 10


# ---- corpora --------------------------------------------------------------------------------

def planted_reviews(docs: int, vocab: int = 3000, sentences: int = 10, length: int = 10, seed: int = 1):
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, 0.05), size=KG + KL)
    cdf = np.cumsum(phi, axis=1)
    out = []
    for _ in range(docs):
        theta = rng.dirichlet(np.full(KG, 0.1))
        doc = []
        while len(doc) < sentences:
            local = KG + rng.integers(KL)
            for _ in range(min(int(rng.integers(2, 5)), sentences - len(doc))):
                z = np.where(rng.random(length) < 0.5, local, rng.choice(KG, size=length, p=theta))
                words = [int(np.searchsorted(cdf[t], rng.random() * cdf[t, -1])) for t in z]
                doc.append([f"w{min(w, vocab - 1)}" for w in words])
        out.append(doc)
    return out, phi


def docstring_documents(max_tokens: int):
    """Docstrings of the Python files of the standard library and this interpreter's packages,
    each a document of sentences; words mapped to "w{id}" so the shared scorers apply."""
    roots = [sysconfig.get_paths()["stdlib"], sysconfig.get_paths()["purelib"]]
    stop = set(merova.stopwords("english"))
    texts, seen = [], set()
    for root in roots:
        for path in sorted(glob.glob(os.path.join(root, "**", "*.py"), recursive=True)):
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    tree = ast.parse(open(path, encoding="utf-8").read())
            except (SyntaxError, UnicodeDecodeError, ValueError, OSError):
                continue
            for node in ast.walk(tree):
                if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                    doc = ast.get_docstring(node)
                    if doc and doc not in seen:
                        seen.add(doc)
                        texts.append(doc)
    index: dict[str, int] = {}
    docs, total = [], 0
    for text in texts:
        sentences = []
        for s in re.split(r"(?<=[.!?])\s+|\n\s*\n", text):
            words = [w for w in merova.tokenize(s) if w not in stop and len(w) > 2 and not w.isdigit()]
            if words:
                sentences.append([f"w{index.setdefault(w, len(index))}" for w in words])
        if len(sentences) >= 3:
            docs.append(sentences)
            total += sum(len(s) for s in sentences)
            if total >= max_tokens:
                break
    return docs, len(index)


def split_heldout(docs):
    """Every 11th document is held out. Its tokens are reordered so that the estimator's first
    half is the even positions and its second half the odd ones: a contiguous split would ask
    the second half's local topics (other sentences) to be predicted from the first half's."""
    heldout = [d for i, d in enumerate(docs) if i % 11 == 0]
    train = [d for i, d in enumerate(docs) if i % 11]
    seen = {w for d in train for s in d for w in s}
    kept = [[w for s in d for w in s if w in seen] for d in heldout]
    return train, [d[0::2] + d[1::2] for d in kept]


def flat(docs):
    return [[w for s in d for w in s] for d in docs]


# ---- MGLDA ----------------------------------------------------------------------------------

def run_merova(docs, sweeps, seed):
    t0 = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = merova.MGLDA(KG, KL, seed=seed).fit(docs, iters=sweeps, progress=False)
    return time.perf_counter() - t0, m.topic_word, list(m.vocabulary)


def run_tomotopy(docs, sweeps, seed):
    import tomotopy as tp

    m = tp.MGLDAModel(k_g=KG, k_l=KL, t=3, alpha_g=0.1, alpha_l=0.1, alpha_mg=0.1, alpha_ml=0.1, eta_g=0.01,
                      eta_l=0.01, gamma=0.1, seed=seed)
    assert (m.k_g, m.k_l) == (KG, KL), f"this tomotopy fits k_g={m.k_g}, k_l={m.k_l}"
    for d in docs:
        words = []
        for s in d:
            words += s + ["."]
        m.add_doc(words, delimiter=".")
    t0 = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m.train(sweeps, workers=1)
    seconds = time.perf_counter() - t0
    vocab = list(m.used_vocabs)
    keep = [i for i, w in enumerate(vocab) if w != "."]
    tw = np.array([m.get_topic_word_dist(i) for i in range(KG + KL)])[:, keep]
    return seconds, tw / tw.sum(axis=1, keepdims=True), [vocab[i] for i in keep]


def grain_recovery(full, phi):
    a = phi / np.linalg.norm(phi, axis=1, keepdims=True)
    b = full / np.maximum(np.linalg.norm(full, axis=1, keepdims=True), 1e-300)
    return float((a @ b.T).max(axis=1).mean())


def mglda_table(name, docs, vocab_size, phi, sweeps, seeds):
    train, heldout = split_heldout(docs)
    tokens = sum(len(s) for d in train for s in d)
    texts = flat(train)
    print(f"\n{name}: {len(train)} documents, {sum(len(d) for d in train)} sentences, {tokens} tokens, "
          f"vocabulary {vocab_size}; Kg = Kl = {KG}, window 3, {sweeps} sweeps, 1 thread; means over seeds {seeds}")
    head = f"{'model':20} {'seconds':>8} {'Mtok/s':>7} {'umass':>7} {'perplexity':>11}"
    if phi is not None:
        head += f" {'global rec':>10} {'local rec':>9}"
    print(head)
    results = {}
    for label, fn in (("merova MGLDA", run_merova), ("tomotopy MGLDAModel", run_tomotopy)):
        rows = []
        for seed in seeds:
            try:
                seconds, tw, vocab = fn(train, sweeps, seed)
            except ImportError as e:
                print(f"{label:20} skipped ({e})")
                break
            full = full_topic_word(tw, vocab, vocab_size)
            umass = merova.coherence(top_lists(tw, vocab), texts, coherence_type="u_mass", n=10).mean()
            row = [seconds, umass, heldout_perplexity(full, heldout)]
            if phi is not None:
                row += [grain_recovery(full[:KG], phi[:KG]), grain_recovery(full[KG:], phi[KG:])]
            rows.append(row)
        if not rows:
            continue
        mean = np.mean(rows, axis=0)
        results[label] = mean
        line = f"{label:20} {mean[0]:>8.2f} {tokens * sweeps / mean[0] / 1e6:>7.2f} {mean[1]:>7.2f} {mean[2]:>11.1f}"
        if phi is not None:
            line += f" {mean[3]:>10.3f} {mean[4]:>9.3f}"
        print(line, flush=True)
    if phi is not None:
        print(f"{'planted topics':20} {'':>8} {'':>7} {'':>7} {heldout_perplexity(phi, heldout):>11.1f} "
              "(the held-out perplexity of the true topic-word rows)")
    if len(results) == 2:
        a, b = results["merova MGLDA"], results["tomotopy MGLDAModel"]
        print(f"{'speed ratio':20} {b[0] / a[0]:>8.2f}x (tomotopy seconds / merova seconds)")


# ---- CSATM ----------------------------------------------------------------------------------

def planted_threads(threads: int, k: int = 20, vocab: int = 3000, length: int = 20, seed: int = 1):
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, 0.05), size=k)
    cdf = np.cumsum(phi, axis=1)
    docs, parents, thetas = [], [], []
    for _ in range(threads):
        first = len(docs)
        for j in range(1 + int(rng.integers(3, 12))):
            if j == 0:
                parent, theta = -1, rng.dirichlet(np.full(k, 0.1))
            else:
                parent = first + int(rng.integers(j))
                theta = 0.7 * thetas[parent] + 0.3 * rng.dirichlet(np.full(k, 0.1))
            z = rng.choice(k, size=length, p=theta)
            words = [int(np.searchsorted(cdf[t], rng.random() * cdf[t, -1])) for t in z]
            docs.append([f"w{min(w, vocab - 1)}" for w in words])
            parents.append(parent)
            thetas.append(theta)
    return docs, parents, np.array(thetas), phi


def matched_theta_error(doc_topic, topic_word, vocab, phi, theta):
    """Mean L1 distance between estimated and planted mixtures, each learned topic matched to
    the planted topic it is most similar to (greedily, most similar pairs first)."""
    full = full_topic_word(topic_word, vocab, phi.shape[1])
    a = phi / np.linalg.norm(phi, axis=1, keepdims=True)
    b = full / np.linalg.norm(full, axis=1, keepdims=True)
    sim = b @ a.T
    match = np.full(len(full), -1)
    for flat_index in np.argsort(-sim, axis=None):
        i, j = divmod(int(flat_index), sim.shape[1])
        if match[i] < 0 and j not in match:
            match[i] = j
    truth = theta[:, match]
    return float(np.abs(doc_topic - truth).sum(axis=1).mean())


def csatm_table(threads, sweeps, seeds):
    docs, parents, theta, phi = planted_threads(threads)
    k = phi.shape[0]
    tokens = sum(len(d) for d in docs)
    print(f"\nreply threads: {threads} threads, {len(docs)} comments, {tokens} tokens, K = {k}, {sweeps} sweeps, "
          f"1 thread; means over seeds {seeds}")
    print(f"{'model':26} {'seconds':>8} {'Mtok/s':>7} {'theta L1':>9}")
    corpus = merova.Corpus.from_documents(docs)
    rows = {"merova LDA": [], "CSATM doc_topic_raw": [], "CSATM doc_topic (smoothed)": []}
    times = {"merova LDA": [], "CSATM": []}
    for seed in seeds:
        t0 = time.perf_counter()
        lda = merova.LDA(k, alpha_sum=0.1 * k, beta=0.01, seed=seed, num_threads=1).fit(
            corpus, iters=sweeps, num_samples=1, sample_interval=1, progress=False)
        times["merova LDA"].append(time.perf_counter() - t0)
        vocab = list(lda.vocabulary)
        rows["merova LDA"].append(matched_theta_error(lda.doc_topic, lda.topic_word, vocab, phi, theta))
        t0 = time.perf_counter()
        m = merova.CSATM(k, alpha=0.1, beta=0.01, lambda_=1.0, seed=seed).fit(corpus, parents, iters=sweeps)
        times["CSATM"].append(time.perf_counter() - t0)
        vocab = list(m.vocabulary)
        rows["CSATM doc_topic_raw"].append(matched_theta_error(m.doc_topic_raw, m.topic_word, vocab, phi, theta))
        rows["CSATM doc_topic (smoothed)"].append(matched_theta_error(m.doc_topic, m.topic_word, vocab, phi, theta))
    for label, errors in rows.items():
        seconds = np.mean(times["merova LDA" if label == "merova LDA" else "CSATM"])
        print(f"{label:26} {seconds:>8.2f} {tokens * sweeps / seconds / 1e6:>7.2f} {np.mean(errors):>9.3f}")
    gain = np.mean(rows["CSATM doc_topic_raw"]) - np.mean(rows["CSATM doc_topic (smoothed)"])
    print(f"{'smoothing gain':26} {'':>8} {'':>7} {gain:>9.3f} (L1 of the raw minus L1 of the smoothed mixtures)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=3850, help="planted reviews (10% held out)")
    parser.add_argument("--real-tokens", type=int, default=400000, help="tokens of docstring text")
    parser.add_argument("--threads", type=int, default=1500, help="planted reply threads")
    parser.add_argument("--sweeps", type=int, default=200)
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3])
    parser.add_argument("--skip-real", action="store_true")
    args = parser.parse_args()

    docs, phi = planted_reviews(args.docs)
    mglda_table("planted reviews", docs, phi.shape[1], phi, args.sweeps, args.seeds)
    if not args.skip_real:
        real, vocab = docstring_documents(args.real_tokens + args.real_tokens // 10)
        mglda_table("docstrings", real, vocab, None, args.sweeps, args.seeds)
    csatm_table(args.threads, args.sweeps, args.seeds)
    print(f"\npeak resident memory of the run: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")


if __name__ == "__main__":
    main()
