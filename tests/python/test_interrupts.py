"""Ctrl-C during every long call: a real SIGINT, sent from another process a moment after the
call starts, stops each class's fit and transform, the Monte-Carlo analyses, corpus building,
tokenize_many and the average-linkage clusterer with KeyboardInterrupt within a couple of
seconds, and leaves the object exactly as it was (a fitted object keeps its earlier results).

Each call is sized from a probe to run about TARGET seconds, so a call that did not poll would
overrun the bound; calls whose inputs would grow too large are capped (they still must stop).
The inputs are built before the clock starts: a recipe's call is captured, not run."""

import sys
import time

import numpy as np
import pytest

import merova
from recipes import BY_NAME, RECIPES, _ec, _tm, canonical, captured, docs, surface, tiled
from signal_util import sigint_after

TARGET = 3.0  # seconds an uninterrupted call is sized to
DELAY = 0.25  # seconds from the start of the call to the signal
BOUND = 2.0   # seconds from the signal to KeyboardInterrupt, generous for a loaded 2-core machine


class Case:
    """One long call: `model()` gives the object it runs on (fitted at the recipe's small scale,
    or None for a module function), `inputs(scale)` the (target, method, args, kwargs) of the
    call at `scale`, starting from `start` and growing at most `cap` times (memory). A call whose
    step under test is only part of it is sized to run `target` seconds, so that the step alone
    would overrun the bound if it did not poll."""

    def __init__(self, name, model, inputs, start, cap=40, experimental=False, target=TARGET):
        self.name, self.model, self.inputs = name, model, inputs
        self.start, self.cap, self.experimental, self.target = start, cap, experimental, target

    def __repr__(self):
        return self.name


def recipe_case(recipe, what, start, cap=40):
    run = recipe.fit if what == "fit" else recipe.transform

    def inputs(model, scale):
        name, args, kwargs = captured(run, scale)
        target = recipe.make(seed=5) if model is None else model
        return target, name, args, kwargs

    return Case(f"{recipe.name}.{what}", lambda: recipe.fitted(seed=5), inputs, start, cap, recipe.experimental)


def method_case(name, model, method, keyword, start, cap=40, experimental=False):
    """A method of a fitted model whose work grows with one integer keyword."""
    return Case(name, model, lambda m, s: (m, method, (), {keyword: s}), start, cap, experimental)


def function_case(name, call, start, cap=40):
    return Case(name, lambda: None, lambda m, s: call(s), start, cap)


def _thread_tm():
    return BY_NAME["ThreadTM"].fitted(seed=5)


def _ctm():
    return BY_NAME["CTM"].fitted(seed=5)


def _agglomerative(n):
    """BERTopic with average-linkage clustering of n points (the clusterer's triangle grows as n^2)."""
    d, rows = _ec()["docs"], _ec()["doc_embeddings"]
    reps = -(-n // len(d))
    rng = np.random.default_rng(0)
    emb = np.tile(rows, (reps, 1))[:n] + 0.01 * rng.normal(size=(n, rows.shape[1]))
    model = merova.BERTopic(clusterer="agglomerative", num_clusters=4, reducer="pca", min_cluster_size=5)
    return model, "fit", (tiled(d, reps)[:n], emb), {}


def _seed_per_document_sts(model, scale):
    """STS on 40 documents that each carry a sentiment seed of their own: one regression group per
    document, so the word-deviation regressions (one per word), not the documents, take an
    iteration's time. Scale copies every document's words under new names."""
    rng = np.random.default_rng(3)
    base = [rng.integers(300, size=30) for _ in range(40)]
    d = [[f"w{w}_{c}" for c in range(scale) for w in doc] for doc in base]
    target = merova.STS(3, init="random", seed=5) if model is None else model
    return target, "fit", (d, rng.normal(size=40)), dict(iters=1, convergence_tol=0.0, progress=False)


def _random_init_sts():
    # A random start: the regressions begin at once, not after a spectral initialisation.
    target, _, args, kwargs = _seed_per_document_sts(None, 1)
    return target.fit(*args, **kwargs)


def _many_topic_top2vec():
    """Top2Vec with 400 topics: a transform compares each row with every topic vector."""
    rng = np.random.default_rng(4)
    model = merova.Top2Vec(reducer="pca", n_components=10, clusterer="kmeans", num_clusters=400)
    return model.fit([[f"w{i % 50}"] for i in range(2000)], rng.normal(size=(2000, 32)))


def _many_topic_rows(model, n):
    rows = np.random.default_rng(5).normal(size=(n, 32))
    return model, "transform", ([["w1"]] * n, rows), {}


_TEXTS = [" ".join(doc) for doc in docs(60)]

CASES = (
    [recipe_case(r, "fit", r.scale.fit, r.scale.fit_cap) for r in RECIPES]
    + [recipe_case(r, "transform", r.scale.transform, r.scale.transform_cap)
       for r in RECIPES if r.transform is not None]
    + [
        method_case("ThreadTM._group_prevalence_ci_mc", _thread_tm, "_group_prevalence_ci_mc", "n_samples",
                    1 << 17, experimental=True),
        method_case("ThreadTM.posterior_doc_topic", _thread_tm, "posterior_doc_topic", "n_samples", 1 << 12,
                    experimental=True),
        method_case("CTM.posterior_doc_topic", _ctm, "posterior_doc_topic", "n_samples", 1 << 13),
        function_case("tokenize_many", lambda s: (merova, "tokenize_many", (_TEXTS * s,), {}), 1 << 9),
        function_case("Corpus.from_documents", lambda s: (merova.Corpus, "from_documents", (tiled(docs(60), s),), {}),
                      1 << 11),
        function_case("agglomerative clustering", _agglomerative, 2000, cap=4),
        # Two of the regression passes run in a one-iteration fit, the first ending about half-way.
        Case("STS.fit (a seed group per document)", _random_init_sts, _seed_per_document_sts, 1, target=4 * TARGET),
        Case("Top2Vec.transform (400 topics)", _many_topic_top2vec, _many_topic_rows, 1000, cap=200),
    ]
)


def snapshot(recipe_name, model):
    """Every property and read of `model` as bytes (None for a module function)."""
    if model is None:
        return None
    return canonical(surface(BY_NAME[recipe_name], model))


def timed(call):
    started = time.monotonic()
    call()
    return time.monotonic() - started


def interrupted(call):
    """Runs `call` with a SIGINT sent DELAY seconds in by another process and returns the
    seconds until KeyboardInterrupt, or None when the call returned first."""
    with sigint_after(DELAY):
        started = time.monotonic()
        try:
            call()
        except KeyboardInterrupt:
            return time.monotonic() - started
        return None


@pytest.mark.skipif(sys.platform == "win32", reason="signals from another process")
@pytest.mark.parametrize("case", CASES, ids=repr)
def test_ctrl_c_stops_the_call_and_changes_nothing(case, request):
    if case.experimental:
        request.getfixturevalue("gate_open")
    recipe_name = case.name.split(".")[0]
    is_fit = ".fit" in case.name
    model = case.model()
    # Probe a fresh object of its own (a probe fit must not touch the object under test).
    target, method, args, kwargs = case.inputs(None if is_fit else model, case.start)
    seconds = timed(lambda: getattr(target, method)(*args, **kwargs))
    scale = int(case.start * min(case.cap, max(1.0, case.target / max(seconds, 1e-3))))
    # Team start-up on a busy machine makes a probe slow now and then, and the call it sizes
    # then ends before the signal: such a call is run again, four times larger.
    for _ in range(3):
        before = snapshot(recipe_name, model) if recipe_name in BY_NAME else None
        target, method, args, kwargs = case.inputs(model, scale)
        elapsed = interrupted(lambda: getattr(target, method)(*args, **kwargs))
        if elapsed is not None:
            break
        model, scale = case.model(), scale * 4
    assert elapsed is not None, f"{case.name} ended before the signal at every scale up to {scale // 4}"
    assert elapsed < DELAY + BOUND, f"{case.name} at scale {scale} took {elapsed:.2f} s to stop"
    if before is not None:
        assert snapshot(recipe_name, model) == before


def _many_topic_corpus(num_docs, vocab=4000, length=1000):
    """Documents over `vocab` words, each word in a few hundred of the tokens."""
    docs = [[f"w{(i * 7919 + j * 104729) % vocab}" for j in range(length)] for i in range(num_docs)]
    return merova.Corpus.from_documents(docs + [[f"w{i}" for i in range(vocab)]])


@pytest.mark.skipif(sys.platform == "win32", reason="signals from another process")
def test_ctrl_c_is_seen_within_one_long_sweep_of_lda():
    """LDA over 4000 topics with a heavy topic-word prior: nearly every token draws from the
    smoothing bucket and walks all K topics, so a single sweep of a modest corpus lasts seconds.
    The signal comes after the initialisation; only polls within the sweep see it in time (the
    poll before the next sweep would come seconds late), and the fitted object keeps its fit."""
    k, small = 4000, _many_topic_corpus(2, length=100)
    model = merova.LDA(k, beta=10.0, alpha_sum=1e-3)
    model.fit(small, iters=1, num_samples=1, sample_interval=0, keep_theta_draws=False, progress=False)
    before = (model.doc_topic.tobytes(), model.fit_history, model.log_likelihood())
    corpus = _many_topic_corpus(900)
    fit = dict(num_samples=1, sample_interval=0, keep_theta_draws=False, progress=False)
    # The initialisation and the estimates alone (no sweep) bound the time before the sweep.
    setup = timed(lambda: merova.LDA(k, beta=10.0, alpha_sum=1e-3).fit(corpus, iters=0, **fit))
    delay = DELAY + setup
    with sigint_after(delay):
        started = time.monotonic()
        try:
            model.fit(corpus, iters=1, **fit)
            elapsed = None
        except KeyboardInterrupt:
            elapsed = time.monotonic() - started
    assert elapsed is not None, "the sweep ended before the signal"
    assert elapsed < delay + BOUND, f"{elapsed:.2f} s to stop (signal at {delay:.2f} s)"
    assert (model.doc_topic.tobytes(), model.fit_history, model.log_likelihood()) == before
