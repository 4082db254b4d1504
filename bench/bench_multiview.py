"""The multi-view models against their peers, in one run.

AuthorTopic against gensim's AuthorTopicModel (online variational Bayes) on a corpus drawn from
the author-topic process: K planted topics over a 10,000-word vocabulary, every author a sparse
topic mixture, every document one to three authors, every token an author of its document, a
topic of that author's mixture and a word of that topic. Both models are scored by the same
code: "recovery" is the mean over planted topics of the best cosine with a learned topic-word
row; "authors" is the mean over authors of the cosine between the planted mixture and the
learned one (learned topics mapped onto the planted topic each matches best); UMass of the top
10 words over the training documents and held-out perplexity by document completion use the
estimators of bench_lda_peers.py.

PolylingualLDA (no PyPI peer) against merova's LDA on aligned tuples in two languages: the
tuples share their mixture, each language has its own planted word rows. LDA is fitted per
language (its topics have no cross-language alignment) and, as a reference, on the tuples
merged into one document. "aligned" is the share of topic indices whose best-matching planted
topic is the same in both languages; "cross" is the mean cosine, over held-out tuples, between
the mixture inferred from the first language alone and from the second language alone.

Every model runs on one thread (OpenBLAS and gensim included): the goal is speed per thread.

gensim is installed for the benchmark only, in a venv of its own that also sees the worktree's
merova:
    python3 -m venv /work/bench-venv-multiview
    /work/bench-venv-multiview/bin/pip install numpy scipy tqdm gensim
    (plus a .pth file that adds the worktree venv's site-packages with site.addsitedir)
    /work/bench-venv-multiview/bin/python bench/bench_multiview.py [--tokens 600000] [--topics 50]
        [--sweeps 200] [--passes 10]

merova's AuthorTopic records its log-likelihood trace (51 points) inside the timed fit.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402

import merova  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lda_peers import full_topic_word, heldout_perplexity, recovery, top_lists  # noqa: E402


def draw_words(rng, topics, phi):
    """A word for every token of topic `topics[i]`, drawn topic by topic."""
    words = np.empty(len(topics), dtype=np.int64)
    for k in np.unique(topics):
        at = np.flatnonzero(topics == k)
        words[at] = rng.choice(phi.shape[1], size=len(at), p=phi[k])
    return words


def author_corpus(tokens, topics, authors=500, vocab=10000, length=60, seed=1):
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, 0.02), size=topics)
    theta = rng.dirichlet(np.full(topics, 0.1), size=authors)
    cumulative = np.cumsum(theta, axis=1)
    num_docs = tokens // length
    doc_authors = [rng.choice(authors, size=rng.integers(1, 4), replace=False) for _ in range(num_docs)]
    who = np.concatenate([own[rng.integers(0, len(own), size=length)] for own in doc_authors])
    z = np.minimum((cumulative[who] < rng.random(len(who))[:, None]).sum(axis=1), topics - 1)
    words = draw_words(rng, z, phi).reshape(num_docs, length)
    docs = [[f"w{w}" for w in row] for row in words]
    names = [[f"author{a:03d}" for a in sorted(own)] for own in doc_authors]
    return docs, names, phi, theta


def author_scores(topic_word, vocab, author_rows, author_names, phi, theta, docs, heldout):
    full = full_topic_word(topic_word, vocab, phi.shape[1])
    a = phi / np.linalg.norm(phi, axis=1, keepdims=True)
    b = full / np.linalg.norm(full, axis=1, keepdims=True)
    match = (a @ b.T).argmax(axis=0)  # the planted topic of each learned topic
    mapped = np.zeros((len(author_names), phi.shape[0]))
    for k, p in enumerate(match):
        mapped[:, p] += author_rows[:, k]
    planted = theta[[int(n[6:]) for n in author_names]]
    cos = (mapped * planted).sum(axis=1) / np.linalg.norm(mapped, axis=1) / np.linalg.norm(planted, axis=1)
    umass = merova.coherence(top_lists(topic_word, vocab), docs, coherence_type="u_mass", n=10).mean()
    return recovery(full, phi), float(cos.mean()), umass, heldout_perplexity(full, heldout)


def run_author_topic(docs, names, k, sweeps, alpha):
    corpus = merova.Corpus.from_documents(docs)
    t0 = time.perf_counter()
    m = merova.AuthorTopic(k, alpha=alpha, beta=0.01, seed=1).fit(corpus, names, iters=sweeps, progress=False)
    seconds = time.perf_counter() - t0
    return seconds, m.topic_word, list(m.vocabulary), m.author_topic, m.authors


def run_gensim(docs, names, k, passes):
    from gensim.corpora import Dictionary
    from gensim.models import AuthorTopicModel

    dictionary = Dictionary(docs)
    bow = [dictionary.doc2bow(d) for d in docs]
    author2doc = {}
    for d, own in enumerate(names):
        for a in own:
            author2doc.setdefault(a, []).append(d)
    t0 = time.perf_counter()
    m = AuthorTopicModel(corpus=bow, num_topics=k, id2word=dictionary, author2doc=author2doc, passes=passes,
                         chunksize=2000, eval_every=0, random_state=1)
    seconds = time.perf_counter() - t0
    authors = sorted(author2doc)
    gamma = m.state.gamma[[m.author2id[a] for a in authors]]
    rows = gamma / gamma.sum(axis=1, keepdims=True)
    vocab = [dictionary[i] for i in range(len(dictionary))]
    return seconds, m.get_topics(), vocab, rows, authors


def tuple_corpus(tuples, topics, vocab=5000, length=60, seed=2, languages=("en", "de")):
    rng = np.random.default_rng(seed)
    phis = {lang: rng.dirichlet(np.full(vocab, 0.02), size=topics) for lang in languages}
    theta = rng.dirichlet(np.full(topics, 0.1), size=tuples)
    cumulative = np.cumsum(theta, axis=1)
    data = {}
    for lang in languages:
        z = np.minimum((np.repeat(cumulative, length, axis=0) < rng.random(tuples * length)[:, None]).sum(axis=1),
                       topics - 1)
        words = draw_words(rng, z, phis[lang]).reshape(tuples, length)
        data[lang] = [[f"{lang}{w}" for w in row] for row in words]
    return data, phis


def best_planted(topic_word, vocab, lang, phi):
    """Recovery of one language's rows and the planted topic each learned topic matches."""
    cols = np.array([int(w[len(lang):]) for w in vocab])
    full = np.zeros((topic_word.shape[0], phi.shape[1]))
    full[:, cols] = topic_word
    full /= full.sum(axis=1, keepdims=True)
    return recovery(full, phi), (phi / np.linalg.norm(phi, axis=1, keepdims=True) @ (
        full / np.linalg.norm(full, axis=1, keepdims=True)).T).argmax(axis=0)


def cosine_rows(a, b):
    return float(((a * b).sum(axis=1) / np.linalg.norm(a, axis=1) / np.linalg.norm(b, axis=1)).mean())


def polylingual_rows(train, heldout, phis, k, sweeps):
    langs = list(train)
    tokens = sum(len(d) for docs in train.values() for d in docs)
    rows = []

    t0 = time.perf_counter()
    m = merova.PolylingualLDA(k, alpha=0.1, seed=1).fit(train, iters=sweeps, progress=False)
    seconds = time.perf_counter() - t0
    scored = [best_planted(m.topic_word(lang), m.vocabulary(lang), lang, phis[lang]) for lang in langs]
    empty = [[] for _ in heldout[langs[0]]]
    only = [m.transform({lang: heldout[lang] if lang == keep else empty for lang in langs}) for keep in langs]
    rows.append(("merova PolylingualLDA", seconds, tokens * sweeps / seconds, scored,
                 float((scored[0][1] == scored[1][1]).mean()), cosine_rows(*only)))

    seconds, scored, only = 0.0, [], []
    for lang in langs:
        t0 = time.perf_counter()
        lda = merova.LDA(k, alpha_sum=0.1 * k, num_threads=1, seed=1).fit(train[lang], iters=sweeps, num_samples=1,
                                                                         sample_interval=1, progress=False)
        seconds += time.perf_counter() - t0
        scored.append(best_planted(lda.topic_word, list(lda.vocabulary), lang, phis[lang]))
        only.append(lda.transform(heldout[lang]))
    rows.append(("merova LDA per language", seconds, tokens * sweeps / seconds, scored,
                 float((scored[0][1] == scored[1][1]).mean()), cosine_rows(*only)))

    merged = [sum((train[lang][d] for lang in langs), []) for d in range(len(train[langs[0]]))]
    t0 = time.perf_counter()
    lda = merova.LDA(k, alpha_sum=0.1 * k, num_threads=1, seed=1).fit(merged, iters=sweeps, num_samples=1,
                                                                     sample_interval=1, progress=False)
    seconds = time.perf_counter() - t0
    vocab = list(lda.vocabulary)
    scored = []
    for lang in langs:
        cols = [i for i, w in enumerate(vocab) if w.startswith(lang)]
        scored.append(best_planted(lda.topic_word[:, cols], [vocab[i] for i in cols], lang, phis[lang]))
    only = [lda.transform(heldout[lang]) for lang in langs]
    rows.append(("merova LDA merged tuples", seconds, tokens * sweeps / seconds, scored,
                 float((scored[0][1] == scored[1][1]).mean()), cosine_rows(*only)))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tokens", type=int, default=600000)
    parser.add_argument("--topics", type=int, default=50)
    parser.add_argument("--sweeps", type=int, default=200, help="Gibbs sweeps of the merova models")
    parser.add_argument("--passes", type=int, default=10, help="gensim passes")
    parser.add_argument("--skip-gensim", action="store_true")
    args = parser.parse_args()
    k = args.topics

    docs, names, phi, theta = author_corpus(args.tokens + args.tokens // 10, k)
    cut = len(docs) // 11
    heldout, docs, names = docs[:cut], docs[cut:], names[cut:]
    seen = {w for d in docs for w in d}
    heldout = [[w for w in d if w in seen] for d in heldout]
    tokens = sum(len(d) for d in docs)
    print(f"AuthorTopic: {len(docs)} documents, {tokens} tokens, {len({a for n in names for a in n})} authors, "
          f"{k} planted topics; one thread")
    print(f"{'model':28} {'iters':>6} {'seconds':>9} {'Mtok/s':>8} {'recovery':>9} {'authors':>8} {'umass':>8} "
          f"{'perplexity':>11}")
    short = max(args.sweeps // 4, 1)
    runs = [("merova AuthorTopic a=50/K", lambda: run_author_topic(docs, names, k, args.sweeps, None), args.sweeps),
            ("merova AuthorTopic a=0.1", lambda: run_author_topic(docs, names, k, args.sweeps, 0.1), args.sweeps),
            ("merova AuthorTopic a=0.1", lambda: run_author_topic(docs, names, k, short, 0.1), short)]
    if not args.skip_gensim:
        runs.append(("gensim AuthorTopicModel", lambda: run_gensim(docs, names, k, args.passes), args.passes))
    for label, run, iters in runs:
        seconds, tw, vocab, rows, authors = run()
        rec, auth, umass, perp = author_scores(tw, vocab, rows, authors, phi, theta, docs, heldout)
        print(f"{label:28} {iters:>6} {seconds:>9.2f} {tokens * iters / seconds / 1e6:>8.2f} {rec:>9.3f} "
              f"{auth:>8.3f} {umass:>8.2f} {perp:>11.1f}", flush=True)

    per_language = args.tokens // 2
    data, phis = tuple_corpus((per_language + per_language // 10) // 60, k)
    cut = len(data["en"]) // 11
    heldout = {lang: docs[:cut] for lang, docs in data.items()}
    train = {lang: docs[cut:] for lang, docs in data.items()}
    tokens = sum(len(d) for docs in train.values() for d in docs)
    print()
    print(f"PolylingualLDA: {len(train['en'])} tuples in 2 languages, {tokens} tokens, {k} planted topics; "
          f"one thread")
    print(f"{'model':28} {'iters':>6} {'seconds':>9} {'Mtok/s':>8} {'rec en':>7} {'rec de':>7} {'aligned':>8} "
          f"{'cross':>6}")
    for label, seconds, rate, scored, aligned, cross in polylingual_rows(train, heldout, phis, k, args.sweeps):
        print(f"{label:28} {args.sweeps:>6} {seconds:>9.2f} {rate / 1e6:>8.2f} {scored[0][0]:>7.3f} "
              f"{scored[1][0]:>7.3f} {aligned:>8.2f} {cross:>6.3f}", flush=True)


if __name__ == "__main__":
    main()
