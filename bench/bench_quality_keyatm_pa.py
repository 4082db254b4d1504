"""KeyATM beside LDA and PA beside tomotopy's PAModel on real text, in one run on the same data.

The corpus is real_corpus.read_documents of a file of one document a line (the Debian package
descriptions by default): every tenth document held out. Every model is scored the same way
from its topic-word matrix (the estimators of bench_lda_peers.py):

  alpha       KeyATM and LDA: the mean per-topic document-topic prior at the end of the fit.
              "alpha/tok" is the same in token units: KeyATM adds alpha to weighted counts, so
              against one token its alpha weighs alpha divided by the corpus' mean token weight
              (about 11.6 bits under the default information-theory weighting, 1 without
              weighting); LDA's is already in token units
  shared      the share of the free topics' top-10 words that are also among the top-10 words of
              another topic of the same model (KeyATM: its free topics; LDA and PA: every topic);
              lower is more distinct
  perplexity  held-out perplexity by document completion: theta of each held-out document fitted
              by EM on its first half with the rows fixed, the second half scored
  umass       mean UMass coherence per word pair of each topic's top-10 words over the training
              documents
  seconds     wall time of the fit
  alpha %     KeyATM: the share of the fit's time spent estimating alpha, 1 - (seconds of the same
              fit with estimate_alpha=False) / seconds, each the faster of two runs

KeyATM has keyword lists for four sections of the descriptions (games, Python libraries, fonts,
documentation) and 16 free topics; its references are merova's LDA with 20 topics and alpha
re-estimated every 10 sweeps after 50 (LDA's default schedule starts at sweep 200, too late
for a run of this length), and tomotopy's LDAModel (alpha optimised on its default schedule)
when tomotopy is installed. PA fits S super-topics over K sub-topics (10 x 30 and 30 x 10 by
default) with alpha
0.1 and eta 0.01 beside tomotopy's PAModel with the same priors (subalpha 0.1), sweeps and one
thread.

Peers live in a venv of their own that also sees the worktree's merova:
    python3 -m venv /work/bench-venv-quality2
    /work/bench-venv-quality2/bin/pip install tomotopy numpy scipy tqdm
    (plus a .pth file in its site-packages: import site; site.addsitedir("<worktree>/.venv/lib/python3.X/site-packages"))
    /work/bench-venv-quality2/bin/python bench/bench_quality_keyatm_pa.py [--corpus FILE]
        [--part keyatm|pa|both] [--keyatm-sweeps 300] [--pa-sweeps 200] [--pa-shapes 10x30 30x10]
        [--threads 1] [--skip-peers]
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
import warnings
from collections import Counter

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_corpus  # noqa: E402
from bench_lda_peers import full_topic_word, heldout_perplexity, top_lists  # noqa: E402

import merova  # noqa: E402

KEYWORDS = {
    "games": ["game", "games", "player", "players", "puzzle", "arcade"],
    "python": ["python", "python3", "django", "pypi"],
    "fonts": ["font", "fonts", "typeface", "glyphs", "truetype", "opentype"],
    "documentation": ["documentation", "manual", "html", "reference", "guide"],
}
FREE_TOPICS = 16


def have_tomotopy() -> bool:
    try:
        import tomotopy  # noqa: F401
    except ImportError:
        return False
    return True


def shared_share(tops: list[list[str]], rows: range) -> float:
    """Share of the top words of `rows` that are among another topic's top words."""
    sets = [set(t) for t in tops]
    shared = total = 0
    for k in rows:
        others = set().union(*(sets[j] for j in range(len(tops)) if j != k))
        shared += sum(w in others for w in tops[k])
        total += len(tops[k])
    return shared / total


def umass_per_pair(tops, train, n=10):
    return float(merova.coherence(tops, train, coherence_type="u_mass", n=n).mean()) / (n * (n - 1) / 2)


def mean_token_weight(train, weights: str) -> float:
    if weights == "none":
        return 1.0
    counts = Counter(w for d in train for w in d)
    total = sum(counts.values())
    if weights == "inv-freq":
        return float(len(counts))
    return sum(c * -math.log2(c / total) for c in counts.values()) / total


# ---- models: each returns (seconds, topic-word rows, vocabulary, alpha per topic or None) ----

def keyatm(corpus, sweeps, threads, weights="information-theory", estimate_alpha=True):
    model = merova.KeyATM(KEYWORDS, num_topics=len(KEYWORDS) + FREE_TOPICS, seed=1, num_threads=threads,
                          estimate_alpha=estimate_alpha)
    t0 = time.perf_counter()
    model.fit(corpus, iters=sweeps, weights=weights, progress_interval=sweeps, keep_theta_draws=False,
              progress=False)
    return time.perf_counter() - t0, model.topic_word, list(model.vocabulary), model.alpha


def merova_lda(corpus, sweeps, threads):
    model = merova.LDA(len(KEYWORDS) + FREE_TOPICS, seed=1, num_threads=threads, optimize_interval=10, burn_in=50)
    t0 = time.perf_counter()
    model.fit(corpus, iters=sweeps, num_samples=1, sample_interval=0, keep_theta_draws=False, progress=False)
    return time.perf_counter() - t0, model.topic_word, list(model.vocabulary), model.alpha


def train_tomotopy(model, train, sweeps, threads, topics):
    """Adds the documents, trains, and returns (seconds of training, the topics' word rows)."""
    for d in train:
        model.add_doc(d)
    t0 = time.perf_counter()
    model.train(sweeps, workers=threads)
    seconds = time.perf_counter() - t0
    return seconds, np.array([model.get_topic_word_dist(k) for k in range(topics)])


def tomotopy_lda(train, sweeps, threads):
    import tomotopy as tp

    model = tp.LDAModel(k=len(KEYWORDS) + FREE_TOPICS, alpha=0.1, eta=0.01, seed=1)
    seconds, rows = train_tomotopy(model, train, sweeps, threads, model.k)
    return seconds, rows, list(model.used_vocabs), np.asarray(model.alpha)


def merova_pa(corpus, sweeps, threads, supers, subs):
    model = merova.PA(supers, subs, alpha=0.1, beta=0.01, seed=1, num_threads=threads)
    t0 = time.perf_counter()
    model.fit(corpus, iters=sweeps, keep_theta_draws=False, check_every=0, progress=False)
    return time.perf_counter() - t0, model.topic_word, list(model.vocabulary), None


def tomotopy_pa(train, sweeps, threads, supers, subs):
    import tomotopy as tp

    model = tp.PAModel(k1=supers, k2=subs, alpha=0.1, subalpha=0.1, eta=0.01, seed=1)
    seconds, rows = train_tomotopy(model, train, sweeps, threads, model.k2)
    return seconds, rows, list(model.used_vocabs), None


# ---- report -----------------------------------------------------------------------------------

HEADER = (f"{'model':30} {'seconds':>8} {'alpha %':>7} {'alpha':>8} {'alpha/tok':>9} {'shared':>7} "
          f"{'perplexity':>10} {'umass':>7}")


def row(name, result, train, heldout, index, free_rows=None, token_weight=1.0, alpha_share=None):
    seconds, tw, vocab, alpha = result
    tops = top_lists(tw, vocab)
    shared = shared_share(tops, free_rows if free_rows is not None else range(len(tops)))
    perplexity = heldout_perplexity(full_topic_word(tw, vocab, index), heldout, index)
    a = "-" if alpha is None else f"{float(np.mean(alpha)):.4f}"
    a_tok = "-" if alpha is None else f"{float(np.mean(alpha)) / token_weight:.4f}"
    share = "-" if alpha_share is None else f"{100 * alpha_share:.0f}%"
    print(f"{name:30} {seconds:>8.1f} {share:>7} {a:>8} {a_tok:>9} {shared:>7.3f} {perplexity:>10.1f} "
          f"{umass_per_pair(tops, train):>7.3f}", flush=True)


def run_keyatm(train, heldout, index, sweeps, threads, peers):
    corpus = merova.Corpus.from_documents(train)
    lk = len(KEYWORDS)
    free = range(lk, lk + FREE_TOPICS)
    print(f"\nKeyATM: {lk} keyword topics + {FREE_TOPICS} free topics, {sweeps} sweeps, {threads} thread(s)")
    print(HEADER)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for weights in ("information-theory", "none"):
            # The faster of two runs of each, so that a busy machine skews the time share less.
            fixed = min((keyatm(corpus, sweeps, threads, weights, estimate_alpha=False) for _ in range(2)),
                        key=lambda r: r[0])
            fitted = min((keyatm(corpus, sweeps, threads, weights) for _ in range(2)), key=lambda r: r[0])
            row(f"merova KeyATM ({weights})", fitted, train, heldout, index, free, mean_token_weight(train, weights),
                1.0 - fixed[0] / fitted[0])
            row(f"  same, estimate_alpha=False", fixed, train, heldout, index, free,
                mean_token_weight(train, weights))
    row("merova LDA (alpha optimised)", merova_lda(corpus, sweeps, threads), train, heldout, index)
    if peers:
        row("tomotopy LDAModel", tomotopy_lda(train, sweeps, threads), train, heldout, index)


def run_pa(train, heldout, index, sweeps, threads, supers, subs, peers):
    corpus = merova.Corpus.from_documents(train)
    print(f"\nPA: {supers} super-topics over {subs} sub-topics, alpha 0.1, eta 0.01, {sweeps} sweeps, "
          f"{threads} thread(s)")
    print(HEADER)
    row("merova PA", merova_pa(corpus, sweeps, threads, supers, subs), train, heldout, index)
    if peers:
        row("tomotopy PAModel", tomotopy_pa(train, sweeps, threads, supers, subs), train, heldout, index)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", default="/work/data/debian_descriptions.txt")
    parser.add_argument("--part", choices=["keyatm", "pa", "both"], default="both")
    parser.add_argument("--keyatm-sweeps", type=int, default=300)
    parser.add_argument("--pa-sweeps", type=int, default=200)
    parser.add_argument("--pa-shapes", nargs="+", default=["10x30", "30x10"],
                        help="super-topics x sub-topics of each PA comparison")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--skip-peers", action="store_true")
    args = parser.parse_args()
    train, heldout = real_corpus.read_documents(args.corpus)
    index = {w: i for i, w in enumerate(sorted({w for d in train for w in d}))}
    print(f"{os.path.basename(args.corpus)}: {len(train)} training documents, {sum(map(len, train))} tokens, "
          f"{len(index)} words, {len(heldout)} held out")
    peers = not args.skip_peers and have_tomotopy()
    if args.part in ("keyatm", "both"):
        run_keyatm(train, heldout, index, args.keyatm_sweeps, args.threads, peers)
    if args.part in ("pa", "both"):
        for shape in args.pa_shapes:
            supers, subs = (int(x) for x in shape.split("x"))
            run_pa(train, heldout, index, args.pa_sweeps, args.threads, supers, subs, peers)


if __name__ == "__main__":
    main()
