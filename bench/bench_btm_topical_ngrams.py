"""BTM against bitermplus, and TopicalNGrams against merova's LDA, in one run.

BTM: the corpus (100,000 short documents by default) is drawn from the biterm model's own
process (the GSDMM benchmark's mixture corpus): a uniform global mixture over 20 planted
topics; each topic's word distribution over a 5,000-word vocabulary is 90% a sparse
Dirichlet(0.02) draw of its own and 10% a Zipfian background shared by all; every document
takes one topic and draws its 5 to 14 words from it, so each of its biterms comes from one
topic. Both samplers get the same word ids, K, alpha (50 / K), beta (0.01), window (15) and
number of sweeps. Reported: wall time of the fit (merova: from a built Corpus, biterm
extraction and the training documents' topic rows included; bitermplus: `fit` alone, then
`transform` of the training documents), its CPU seconds over all threads, biterms per second
per sweep (per wall second and per CPU second: on a shared machine the second shows whether
the blocks add work or only wait for cores), "recovery" (mean over planted topics of the best
cosine between a learned and a planted topic-word row), and the UMass coherence of each
topic's top 10 words over the training documents (merova.coherence for both). bitermplus is
single-threaded; merova runs serial (1 thread) and block-parallel (2 and 4 threads).

TopicalNGrams has no PyPI peer; it is compared with merova's LDA on one corpus with planted
collocations: 20 topics over 3,000 content words (Dirichlet(0.05)), 30 Zipfian function words
that take 35% of the tokens (so chance pairs such as "f0 f1" are the most frequent bigrams),
documents of 50 tokens with a Dirichlet(0.1) topic mixture, and per topic three collocations
(two bigrams and one trigram) built from the topic's own frequent words, emitted whole for 15%
of the topic's draws. "P@20" is the share of the 20 top phrases that are a planted collocation
or a contiguous part of one (of at least two words). TopicalNGrams ranks its phrase table
(`top_phrases(20)`); LDA, which has no phrases, ranks adjacent word pairs by how often both
tokens have the same most likely topic under the fitted document and topic rows
(p(z | w, d) proportional to doc_topic[d, z] * topic_word[z, w]); raw bigram frequency is
shown for reference. UMass is again over the top 10 words of every topic.

Real text (--real PATH, a corpus file read by real_corpus.read_documents, e.g. the Debian
descriptions): BTM and TopicalNGrams fitted on the first --real-docs training documents, scored
by held-out perplexity by document completion (bench_lda_peers.heldout_perplexity, the same
estimator for every model, over each model's topic-word rows) and by UMass over the training
documents.

Each model runs in a fresh process, so the reported peak memory is its own. Run with at most
4 threads while the machine is shared.

The peer is installed for the benchmark only, in a venv of its own that also sees the
worktree's merova:
    python3 -m venv /work/bench-venv-btm-tng
    /work/bench-venv-btm-tng/bin/pip install numpy scipy bitermplus
    echo "import site; site.addsitedir('<worktree>/.venv/lib/python3.11/site-packages')" \
        > /work/bench-venv-btm-tng/lib/python3.11/site-packages/merova_worktree.pth
    /work/bench-venv-btm-tng/bin/python bench/bench_btm_topical_ngrams.py [--docs 100000]
        [--sweeps 100] [--threads 1,2,4] [--tng-tokens 500000] [--tng-sweeps 200]
        [--skip-peer] [--part btm|tng|both|real] [--real PATH] [--real-docs 20000]
"""

from __future__ import annotations

import argparse
import os
import resource
import sys
import time
from collections import Counter

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lda_peers import full_topic_word, heldout_perplexity, top_lists  # noqa: E402
from bench_short_text import in_fresh_process, mixture_corpus, peak_memory_mib, topic_matches, umass  # noqa: E402


# ---- corpora ----------------------------------------------------------------------------------

def collocation_corpus(tokens: int, topics: int = 20, vocab: int = 3000, function_words: int = 30,
                       length: int = 50, seed: int = 3):
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, 0.05), size=topics)
    cumulative = np.cumsum(phi, axis=1)
    zipf = 1.0 / np.arange(1, function_words + 1)
    zipf /= zipf.sum()
    collocations = []  # per topic: two bigrams and one trigram of its frequent words
    for k in range(topics):
        frequent = np.argsort(-phi[k])[:40]
        picks = rng.choice(frequent, size=7, replace=False)
        collocations.append([tuple(f"w{w}" for w in picks[0:2]), tuple(f"w{w}" for w in picks[2:4]),
                             tuple(f"w{w}" for w in picks[4:7])])
    docs = []
    for _ in range(tokens // length):
        theta = rng.dirichlet(np.full(topics, 0.1))
        doc = []
        while len(doc) < length:
            if rng.random() < 0.35:
                doc.append(f"f{rng.choice(function_words, p=zipf)}")
                continue
            z = rng.choice(topics, p=theta)
            if rng.random() < 0.15:
                doc.extend(collocations[z][rng.integers(3)])
            else:
                doc.append(f"w{min(int(np.searchsorted(cumulative[z], rng.random())), vocab - 1)}")
        docs.append(doc)
    planted = [c for per_topic in collocations for c in per_topic]
    return docs, planted


def planted_pieces(planted) -> set[str]:
    """Every contiguous run of at least two words of a planted collocation, as text."""
    return {" ".join(c[i:j]) for c in planted for i in range(len(c)) for j in range(i + 2, len(c) + 1)}


# ---- BTM runs (each in a fresh process) ---------------------------------------------------------

def timed(call):
    """call() with its wall and CPU seconds (all threads of the process, user and system)."""
    cpu = lambda: sum(resource.getrusage(resource.RUSAGE_SELF)[:2])  # noqa: E731
    wall, used = time.perf_counter(), cpu()
    result = call()
    return result, time.perf_counter() - wall, cpu() - used


def btm_scores(topic_word, vocab, phi, docs):
    full = full_topic_word(topic_word, vocab, phi.shape[1])
    _, cosine = topic_matches(full, phi)
    return dict(recovery=float(cosine.mean()), umass=umass(top_lists(topic_word, vocab), docs))


def run_merova_btm(docs, phi, k, window, sweeps, threads):
    import merova
    corpus = merova.Corpus.from_documents(docs)
    m, seconds, cpu = timed(lambda: merova.BTM(k, alpha=50.0 / k, beta=0.01, window=window, seed=7,
                                               num_threads=threads).fit(corpus, iters=sweeps, progress=False))
    out = btm_scores(m.topic_word, m.vocabulary, phi, docs)
    out.update(seconds=seconds, cpu=cpu, transform=0.0, biterms=m.num_biterms, mib=peak_memory_mib())
    return out


def run_bitermplus(docs, phi, k, window, sweeps, threads):
    import bitermplus
    import scipy.sparse as sp
    vocab = [f"w{i}" for i in range(phi.shape[1])]
    ids = [np.array([int(w[1:]) for w in d], dtype=np.int64) for d in docs]
    rows = np.repeat(np.arange(len(ids)), [len(d) for d in ids])
    n_dw = sp.csr_matrix((np.ones(len(rows)), (rows, np.concatenate(ids))), shape=(len(ids), len(vocab)))
    biterms = bitermplus.get_biterms(ids, win=window, as_array=True)
    model = bitermplus.BTM(n_dw, np.array(vocab), T=k, alpha=50.0 / k, beta=0.01, seed=7, win=window)
    _, seconds, cpu = timed(lambda: model.fit(biterms, iterations=sweeps, verbose=False))
    _, transform, _ = timed(lambda: model.transform(ids, verbose=False))
    # Recovery and UMass over the words that occur, as for merova (whose vocabulary is the
    # corpus's words only).
    seen = np.flatnonzero(np.asarray(n_dw.sum(axis=0)).ravel() > 0)
    topic_word = np.asarray(model.matrix_topics_words_)[:, seen]
    out = btm_scores(topic_word / topic_word.sum(axis=1, keepdims=True), [vocab[i] for i in seen], phi, docs)
    out.update(seconds=seconds, cpu=cpu, transform=transform, biterms=int(sum(len(b) for b in biterms)),
               mib=peak_memory_mib())
    return out


# ---- TopicalNGrams runs -----------------------------------------------------------------------

def precision_at(phrases: list[str], pieces: set[str], n: int = 20) -> float:
    return sum(p in pieces for p in phrases[:n]) / n


def run_topical_ngrams(docs, pieces, k, sweeps):
    import merova
    started = time.perf_counter()
    m = merova.TopicalNGrams(k, alpha_sum=0.1 * k, seed=7).fit(docs, iters=sweeps, progress=False)
    seconds = time.perf_counter() - started
    phrases = [text for text, _ in m.top_phrases(20)]
    return dict(seconds=seconds, p20=precision_at(phrases, pieces), top=phrases[:5],
                umass=umass(top_lists(m.topic_word, m.vocabulary), docs), mib=peak_memory_mib())


def run_lda(docs, pieces, k, sweeps, threads):
    import merova
    started = time.perf_counter()
    m = merova.LDA(k, alpha_sum=0.1 * k, beta=0.01, seed=7, num_threads=threads, optimize_interval=0).fit(
        docs, iters=sweeps, num_samples=1, sample_interval=0, keep_theta_draws=False, check_every=0,
        progress=False)
    seconds = time.perf_counter() - started
    # Adjacent pairs whose tokens share their most likely topic, counted over the corpus.
    index = {w: i for i, w in enumerate(m.vocabulary)}
    theta, phi = m.doc_topic, m.topic_word
    pairs = Counter()
    for d, doc in enumerate(docs):
        ids = np.array([index.get(w, -1) for w in doc])
        best = np.argmax(theta[d][:, None] * phi[:, np.maximum(ids, 0)], axis=0)
        for i in range(1, len(doc)):
            if ids[i - 1] >= 0 and ids[i] >= 0 and best[i - 1] == best[i]:
                pairs[(doc[i - 1], doc[i])] += 1
    phrases = [" ".join(p) for p, _ in sorted(pairs.items(), key=lambda e: (-e[1], e[0]))[:20]]
    return dict(seconds=seconds, p20=precision_at(phrases, pieces), top=phrases[:5],
                umass=umass(top_lists(phi, m.vocabulary), docs), mib=peak_memory_mib())


def run_bigram_frequency(docs, pieces, k, sweeps):
    started = time.perf_counter()
    pairs = Counter((d[i - 1], d[i]) for d in docs for i in range(1, len(d)))
    phrases = [" ".join(p) for p, _ in sorted(pairs.items(), key=lambda e: (-e[1], e[0]))[:20]]
    return dict(seconds=time.perf_counter() - started, p20=precision_at(phrases, pieces), top=phrases[:5],
                umass=float("nan"), mib=peak_memory_mib())


# ---- real text --------------------------------------------------------------------------------

def run_real(model, train, held, k, sweeps, threads):
    import merova
    started = time.perf_counter()
    if model == "btm":
        m = merova.BTM(k, alpha=50.0 / k, beta=0.01, window=15, seed=7, num_threads=threads).fit(
            train, iters=sweeps, progress=False)
    else:
        m = merova.TopicalNGrams(k, alpha_sum=0.1 * k, seed=7).fit(train, iters=sweeps, progress=False)
    seconds = time.perf_counter() - started
    index = {w: i for i, w in enumerate(sorted({w for d in train for w in d}))}
    full = full_topic_word(np.asarray(m.topic_word), list(m.vocabulary), index)
    return dict(seconds=seconds, perplexity=heldout_perplexity(full, held, index),
                umass=umass(top_lists(m.topic_word, m.vocabulary), train), mib=peak_memory_mib())


def bench_real(a):
    from real_corpus import read_documents
    k = 20
    train, held = read_documents(a.real)
    train = train[: a.real_docs]
    seen = {w for d in train for w in d}
    held = [d for d in ([w for w in d if w in seen] for d in held) if len(d) >= 2]
    print(f"\nReal text {a.real}: {len(train)} training documents ({sum(map(len, train))} tokens), "
          f"{len(held)} held-out, K {k}; load average {os.getloadavg()[0]:.1f}")
    print(f"{'model':<26}{'sweeps':>7}{'time s':>8}{'perplexity':>12}{'UMass':>8}{'MiB':>7}")
    rows = [(f"BTM ({t} th)", "btm", a.sweeps, t) for t in a.threads]
    rows.append(("TopicalNGrams (1 th)", "tng", a.tng_sweeps, 1))
    for name, model, sweeps, threads in rows:
        r = in_fresh_process(run_real, model, train, held, k, sweeps, threads)
        print(f"{name:<26}{sweeps:>7}{r['seconds']:>8.2f}{r['perplexity']:>12.1f}{r['umass']:>8.2f}{r['mib']:>7.0f}")


# ---- tables -----------------------------------------------------------------------------------

def bench_btm(a):
    k, window = 20, 15
    docs, _, phi = mixture_corpus(a.docs, clusters=k, background=0.1)
    tokens = sum(map(len, docs))
    print(f"BTM: {len(docs)} documents, {tokens} tokens, {k} planted topics over {phi.shape[1]} words, "
          f"K {k}, window {window}, alpha {50 / k:g}, beta 0.01, {a.sweeps} sweeps; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} threads")
    print(f"{'model':<22}{'fit s':>8}{'CPU s':>8}{'transform s':>13}{'biterms':>10}{'Mbiterms/s':>12}"
          f"{'per CPU-s':>11}{'recovery':>10}{'UMass':>8}{'MiB':>7}")
    rows = [(f"merova BTM ({t} th)", run_merova_btm, t) for t in a.threads]
    if not a.skip_peer:
        rows.append(("bitermplus (1 th)", run_bitermplus, 1))
    results = {}
    for name, run, threads in rows:
        r = in_fresh_process(run, docs, phi, k, window, a.sweeps, threads)
        results[name] = r
        rate = r["biterms"] * a.sweeps / r["seconds"] / 1e6
        per_cpu = r["biterms"] * a.sweeps / r["cpu"] / 1e6
        print(f"{name:<22}{r['seconds']:>8.2f}{r['cpu']:>8.2f}{r['transform']:>13.2f}{r['biterms']:>10}{rate:>12.2f}"
              f"{per_cpu:>11.2f}{r['recovery']:>10.3f}{r['umass']:>8.2f}{r['mib']:>7.0f}")
    serial = results.get("merova BTM (1 th)")
    if serial and "bitermplus (1 th)" in results:
        peer = results["bitermplus (1 th)"]
        print(f"speed ratio per thread (bitermplus fit / merova 1-thread fit): {peer['seconds'] / serial['seconds']:.2f}")
    if serial:
        for t in a.threads[1:]:
            print(f"scaling {t} threads: {serial['seconds'] / results[f'merova BTM ({t} th)']['seconds']:.2f}x")


def bench_tng(a):
    k = 20
    docs, planted = collocation_corpus(a.tng_tokens, topics=k)
    pieces = planted_pieces(planted)
    tokens = sum(map(len, docs))
    print(f"\nTopicalNGrams: {len(docs)} documents, {tokens} tokens, {k} topics, {len(planted)} planted "
          f"collocations, {a.tng_sweeps} sweeps, alpha_sum {0.1 * k:g}")
    print(f"{'model':<26}{'time s':>8}{'tokens/s':>11}{'P@20':>7}{'UMass':>8}{'MiB':>7}  top phrases")
    rows = [("TopicalNGrams (1 th)", run_topical_ngrams, (k, a.tng_sweeps)),
            ("LDA sparse (1 th)", run_lda, (k, a.tng_sweeps, 1))]
    if max(a.threads) > 1:
        rows.append((f"LDA sparse ({max(a.threads)} th)", run_lda, (k, a.tng_sweeps, max(a.threads))))
    rows.append(("bigram frequency", run_bigram_frequency, (k, a.tng_sweeps)))
    for name, run, extra in rows:
        r = in_fresh_process(run, docs, pieces, *extra)
        rate = tokens * a.tng_sweeps / r["seconds"] if run is not run_bigram_frequency else float("nan")
        print(f"{name:<26}{r['seconds']:>8.2f}{rate:>11.0f}{r['p20']:>7.2f}{r['umass']:>8.2f}{r['mib']:>7.0f}  "
              f"{', '.join(r['top'])}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--docs", type=int, default=100000)
    p.add_argument("--sweeps", type=int, default=100)
    p.add_argument("--threads", type=lambda s: [int(t) for t in s.split(",")], default=[1, 2, 4],
                   help="merova BTM thread counts, comma-separated, the first 1 for the per-thread ratio")
    p.add_argument("--tng-tokens", type=int, default=500000)
    p.add_argument("--tng-sweeps", type=int, default=200)
    p.add_argument("--skip-peer", action="store_true")
    p.add_argument("--part", choices=("btm", "tng", "both", "real"), default="both")
    p.add_argument("--real", help="a corpus file of real text (real_corpus.py); with --part real")
    p.add_argument("--real-docs", type=int, default=20000)
    a = p.parse_args()
    if a.part in ("btm", "both"):
        bench_btm(a)
    if a.part in ("tng", "both"):
        bench_tng(a)
    if a.part == "real" or a.real:
        bench_real(a)


if __name__ == "__main__":
    main()
