"""GSDMM against fast-gsdmm, and TopicsOverTime against merova's LDA, in one run.

GSDMM: the corpus (50,000 short documents by default) is drawn from a Dirichlet-multinomial
mixture: 20 planted clusters over a 5,000-word vocabulary, each cluster's word distribution
80% a sparse Dirichlet draw of its own and 20% a Zipfian background shared by all, each
document 5 to 14 draws from its cluster. Both samplers start from the same cap (40) and run
the same number of sweeps with alpha 0.1 and beta 0.1. Reported: wall time of the fit,
document-sweeps per second, clusters found, ARI and NMI against the planted labels, and the
UMass coherence of each non-empty cluster's top 10 words over the training documents (the
same estimator for both). fast-gsdmm has no seed and no threads; merova's GSDMM is
single-threaded by design, so the comparison is per thread.

TopicsOverTime has no peer on PyPI; it is compared with merova's LDA on one corpus drawn so
that time matters: 20 (or 10) planted topics over 10,000 words, each with a Beta time profile
(means spread evenly over 0.08 .. 0.92; a + b drawn from 10 .. 40, broad and overlapping, or
from 100 .. 300, sharp); a
document takes a main topic, its time from that topic's profile, 70% of its mixture on the
main topic and the rest from a Dirichlet(0.1) weighted by each topic's density at that time
(so, as the model assumes, a document's topics are those likely at its time). "recovery" is the mean over planted topics of
the best cosine similarity between a learned and a planted topic-word row, "matched" the
share of planted topics that are the best match of exactly one learned topic, and "mean-time
error" the mean absolute difference between each planted topic's mean time and that of its
best learned topic (TopicsOverTime: its Beta mean; LDA: the doc_topic-weighted mean of the
document times, the post-hoc profile a user of plain LDA would compute).

Each model runs in a fresh process, so the reported peak memory is its own.

Peers are installed for the benchmark only, in a venv of its own that also sees the
worktree's merova:
    python3 -m venv /work/bench-venv-short-text
    /work/bench-venv-short-text/bin/pip install numpy scikit-learn tqdm pybind11 setuptools wheel
    /work/bench-venv-short-text/bin/pip install --no-build-isolation fast-gsdmm
    (plus a .pth file that adds the worktree venv's site-packages with site.addsitedir)
    /work/bench-venv-short-text/bin/python bench/bench_short_text.py [--docs 50000] [--sweeps 30]
        [--tot-tokens 1000000] [--tot-sweeps 200] [--threads 4] [--skip-peer] [--part gsdmm|tot|both]
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import resource
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lda_peers import full_topic_word, top_lists  # noqa: E402


# ---- corpora ----------------------------------------------------------------------------------

def mixture_corpus(docs: int, clusters: int = 20, vocab: int = 5000, background: float = 0.2, seed: int = 1):
    rng = np.random.default_rng(seed)
    zipf = 1.0 / np.arange(1, vocab + 1)
    zipf = zipf[rng.permutation(vocab)] / zipf.sum()
    phi = (1 - background) * rng.dirichlet(np.full(vocab, 0.02), size=clusters) + background * zipf
    cumulative = np.cumsum(phi, axis=1)
    labels = rng.integers(clusters, size=docs)
    out = []
    for z in labels:
        u = rng.random(rng.integers(5, 15))
        out.append([f"w{w}" for w in np.minimum(np.searchsorted(cumulative[z], u), vocab - 1)])
    return out, labels, phi


def betaln(a, b):
    from math import lgamma
    return np.array([lgamma(x) + lgamma(y) - lgamma(x + y) for x, y in zip(a, b)])


def timed_corpus(tokens: int, topics: int = 20, strength=(10, 40), vocab: int = 10000, length: int = 50,
                 seed: int = 2):
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, 0.02), size=topics)
    cumulative = np.cumsum(phi, axis=1)
    means = np.linspace(0.08, 0.92, topics)[rng.permutation(topics)]
    a_plus_b = rng.uniform(*strength, size=topics)
    profiles = np.stack([means * a_plus_b, (1 - means) * a_plus_b], axis=1)
    docs, times = [], []
    for _ in range(tokens // length):
        main = rng.integers(topics)
        t = rng.beta(*profiles[main])
        # The other topics of a document are those likely at its time, as the model assumes.
        log_density = (profiles[:, 0] - 1) * np.log(t) + (profiles[:, 1] - 1) * np.log1p(-t) - betaln(*profiles.T)
        minor = rng.dirichlet(np.full(topics, 0.1)) * np.exp(log_density - log_density.max())
        theta = 0.3 * minor / minor.sum()
        theta[main] += 0.7
        z = rng.choice(topics, size=length, p=theta)
        words = np.minimum((cumulative[z] < rng.random(length)[:, None]).sum(axis=1), vocab - 1)
        docs.append([f"w{w}" for w in words])
        times.append(t)
    return docs, np.array(times), phi, profiles[:, 0] / profiles.sum(axis=1)


# ---- scores -----------------------------------------------------------------------------------

def umass(top: list[list[str]], docs) -> float:
    import merova
    return float(merova.coherence(top, docs, coherence_type="u_mass", n=10).mean())


def clustering_scores(labels, found) -> tuple[float, float]:
    from sklearn.metrics import adjusted_rand_score, normalized_mutual_info_score
    return adjusted_rand_score(labels, found), normalized_mutual_info_score(labels, found)


def topic_matches(full: np.ndarray, phi: np.ndarray):
    """For each planted topic, its best learned topic and their cosine similarity."""
    a = full / np.linalg.norm(full, axis=1, keepdims=True)
    b = phi / np.linalg.norm(phi, axis=1, keepdims=True)
    sim = b @ a.T
    return sim.argmax(axis=1), sim.max(axis=1)


def peak_memory_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


# ---- runs (each in a fresh process) -------------------------------------------------------------

def run_merova_gsdmm(docs, labels, cap, sweeps):
    import merova
    started = time.perf_counter()
    m = merova.GSDMM(cap, alpha=0.1, beta=0.1, seed=7).fit(docs, iters=sweeps, progress=False)
    seconds = time.perf_counter() - started
    ari, nmi = clustering_scores(labels, m.doc_cluster)
    return dict(seconds=seconds, clusters=m.num_topics, ari=ari, nmi=nmi,
                umass=umass(top_lists(m.topic_word, m.vocabulary), docs), mib=peak_memory_mib())


def run_fast_gsdmm(docs, labels, cap, sweeps):
    import fast_gsdmm
    vocab = sorted({w for d in docs for w in d})
    started = time.perf_counter()
    found, _, doc_counts, word_counts = fast_gsdmm.GSDMM(vocab, len(vocab), cap, sweeps, 0.1, 0.1).fit(docs)
    seconds = time.perf_counter() - started
    ari, nmi = clustering_scores(labels, found)
    top = [sorted(c, key=lambda w: (-c[w], w))[:10] for k, c in enumerate(word_counts) if doc_counts[k] > 0]
    return dict(seconds=seconds, clusters=sum(1 for c in doc_counts if c > 0), ari=ari, nmi=nmi,
                umass=umass(top, docs), mib=peak_memory_mib())


def time_scores(topic_word, vocab, topic_means, phi, planted_means):
    full = full_topic_word(topic_word, vocab, phi.shape[1])
    best, cosine = topic_matches(full, phi)
    matched = float(np.mean([np.sum(best == best[j]) == 1 for j in range(len(best))]))
    return dict(recovery=float(cosine.mean()), matched=matched,
                time_error=float(np.abs(np.asarray(topic_means)[best] - planted_means).mean()))


def run_topics_over_time(docs, times, phi, planted_means, k, sweeps):
    import merova
    started = time.perf_counter()
    m = merova.TopicsOverTime(k, alpha=0.1, beta=0.01, seed=7).fit(docs, times, iters=sweeps, progress=False)
    seconds = time.perf_counter() - started
    out = time_scores(m.topic_word, m.vocabulary, m.topic_time_mean, phi, planted_means)
    out.update(seconds=seconds, umass=umass(top_lists(m.topic_word, m.vocabulary), docs), mib=peak_memory_mib())
    return out


def run_lda(docs, times, phi, planted_means, k, sweeps, threads):
    import merova
    started = time.perf_counter()
    m = merova.LDA(k, alpha_sum=0.1 * k, beta=0.01, seed=7, num_threads=threads, optimize_interval=0).fit(
        docs, iters=sweeps, num_samples=1, sample_interval=0, keep_theta_draws=False, check_every=0,
        progress=False)
    seconds = time.perf_counter() - started
    theta = m.doc_topic
    post_hoc = (theta * times[:, None]).sum(axis=0) / theta.sum(axis=0)
    out = time_scores(m.topic_word, m.vocabulary, post_hoc, phi, planted_means)
    out.update(seconds=seconds, umass=umass(top_lists(m.topic_word, m.vocabulary), docs), mib=peak_memory_mib())
    return out


def in_fresh_process(function, *args):
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        return pool.apply(function, args)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--docs", type=int, default=50000)
    p.add_argument("--cap", type=int, default=40)
    p.add_argument("--sweeps", type=int, default=30)
    p.add_argument("--tot-tokens", type=int, default=1000000)
    p.add_argument("--tot-topics", type=int, default=20)
    p.add_argument("--tot-sweeps", type=int, default=200)
    p.add_argument("--threads", type=int, default=4, help="LDA's document blocks (TopicsOverTime is serial)")
    p.add_argument("--skip-peer", action="store_true")
    p.add_argument("--part", choices=("gsdmm", "tot", "both"), default="both")
    a = p.parse_args()
    if a.part != "tot":
        bench_gsdmm(a)
    if a.part != "gsdmm":
        bench_topics_over_time(a)


def bench_gsdmm(a):
    docs, labels, _ = mixture_corpus(a.docs)
    tokens = sum(map(len, docs))
    print(f"GSDMM: {a.docs} documents, {tokens} tokens, 20 planted clusters, cap {a.cap}, {a.sweeps} sweeps, "
          f"one thread each")
    runs = [("merova GSDMM", run_merova_gsdmm)] + ([] if a.skip_peer else [("fast-gsdmm", run_fast_gsdmm)])
    header = f"{'model':<16}{'time s':>9}{'doc-sweeps/s':>14}{'clusters':>10}{'ARI':>7}{'NMI':>7}{'UMass':>8}{'MiB':>7}"
    print(header)
    results = {}
    for name, run in runs:
        r = in_fresh_process(run, docs, labels, a.cap, a.sweeps)
        results[name] = r
        print(f"{name:<16}{r['seconds']:>9.2f}{a.docs * a.sweeps / r['seconds']:>14.0f}{r['clusters']:>10}"
              f"{r['ari']:>7.3f}{r['nmi']:>7.3f}{r['umass']:>8.2f}{r['mib']:>7.0f}")
    if "fast-gsdmm" in results:
        print(f"speed ratio (fast-gsdmm time / merova time): "
              f"{results['fast-gsdmm']['seconds'] / results['merova GSDMM']['seconds']:.1f}")


def bench_topics_over_time(a):
    for topics, strength in ((a.tot_topics, (10, 40)), (a.tot_topics, (100, 300)), (a.tot_topics // 2, (100, 300))):
        bench_profiles(a, topics, strength)


def bench_profiles(a, topics, strength):
    docs, times, phi, planted_means = timed_corpus(a.tot_tokens, topics, strength)
    tokens = sum(map(len, docs))
    print(f"\nTopicsOverTime: {len(docs)} documents, {tokens} tokens, {topics} planted topics with Beta "
          f"time profiles of a + b in {strength} (means spread over 0.08 .. 0.92), {a.tot_sweeps} sweeps")
    print(f"{'model':<22}{'time s':>9}{'tokens/s':>12}{'recovery':>10}{'matched':>9}{'time err':>10}{'UMass':>8}"
          f"{'MiB':>7}")
    rows = [("TopicsOverTime (1 th)", run_topics_over_time, (topics, a.tot_sweeps)),
            ("LDA sparse (1 th)", run_lda, (topics, a.tot_sweeps, 1))]
    if a.threads > 1:
        rows.append((f"LDA sparse ({a.threads} th)", run_lda, (topics, a.tot_sweeps, a.threads)))
    for name, run, extra in rows:
        r = in_fresh_process(run, docs, times, phi, planted_means, *extra)
        print(f"{name:<22}{r['seconds']:>9.2f}{tokens * a.tot_sweeps / r['seconds']:>12.0f}{r['recovery']:>10.3f}"
              f"{r['matched']:>9.2f}{r['time_error']:>10.3f}{r['umass']:>8.2f}{r['mib']:>7.0f}")


if __name__ == "__main__":
    main()
