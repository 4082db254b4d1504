"""Ctrl-C during every long call: a real SIGINT, sent from another process a moment after the
call starts, stops each class's fit and transform (also of documents mostly of words the model
never saw, whose reading is then most of the work), the Monte-Carlo analyses, corpus building,
tokenize_many, the average-linkage clusterer and the calls whose work one argument makes as large
as the model (a coherence of every pair of words) with KeyboardInterrupt well before the call
would have finished, and leaves the object exactly as it was (a fitted object keeps its earlier
results).

Each call is sized from a probe to run about TARGET seconds. The probe's rate, measured on the
same machine under the same load, gives the time the whole call would take, and the stop must
come within STOP_SHARE of it: a loaded machine slows the probe and the call alike, so no bound
is absolute (bench/bench_interrupts.py measures how fast each call stops at realistic sizes).
Calls whose inputs would grow too large are capped (they still must stop). The inputs are built
before the clock starts: a recipe's call is captured, not run."""

import functools
import sys
import time

import numpy as np
import pytest

import merova
from recipes import BY_NAME, RECIPES, _ec, _tm, canonical, captured, docs, surface, tiled
from signal_util import STOP_SHARE, stop_seconds

TARGET = 3.0  # seconds an uninterrupted call is sized to
DELAY = 0.25  # seconds from the start of the call to the signal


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


def _padded(documents, pad):
    """`documents` (token lists, or a dict of them by language) with `pad` distinct words the
    model never saw added to each; a repeated document stays one list repeated."""
    if isinstance(documents, dict):
        return {lang: _padded(d, pad) for lang, d in documents.items()}
    made = {}
    for d in documents:
        if id(d) not in made:
            made[id(d)] = list(d) + [f"unseen{len(made)}_{i}" for i in range(pad)]
    return [made[id(d)] for d in documents]


def unknown_words_case(recipe, pad=400):
    """The transform of documents that each carry `pad` words the model never saw: reading them
    in (where each word is looked up and dropped), not the fold-in, is most of the call."""
    def inputs(model, scale):
        name, args, kwargs = captured(recipe.transform, scale)
        return model, name, (_padded(args[0], pad),) + tuple(args[1:]), kwargs

    return Case(f"{recipe.name}.transform (unknown words)", lambda: recipe.fitted(seed=5), inputs,
                max(1, recipe.scale.transform // 8), recipe.scale.transform_cap * 8, recipe.experimental)


# Transforms whose documents go through each of the ways in: the shared lookup (of token lists,
# then of a network's or a mixture's fold-in), the vocabulary lookups of GaussianLDA and
# TensorLDA, and documents by language.
UNKNOWN_WORDS = ["OnlineLDA", "ProdLDA", "GSDMM", "GaussianLDA", "TensorLDA", "PolylingualLDA"]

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
        function_case("tokenize_many", lambda s: (merova, "tokenize_many", (_TEXTS * s,), {}), 1 << 9, cap=160),
        function_case("Corpus.from_documents", lambda s: (merova.Corpus, "from_documents", (tiled(docs(60), s),), {}),
                      1 << 11),
        function_case("agglomerative clustering", _agglomerative, 2000, cap=4),
        # Two of the regression passes run in a one-iteration fit, the first ending about half-way.
        Case("STS.fit (a seed group per document)", _random_init_sts, _seed_per_document_sts, 1, target=4 * TARGET),
        Case("Top2Vec.transform (400 topics)", _many_topic_top2vec, _many_topic_rows, 1000, cap=200),
    ]
    + [unknown_words_case(BY_NAME[name]) for name in UNKNOWN_WORDS]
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
    rate = timed(lambda: getattr(target, method)(*args, **kwargs)) / case.start  # seconds per unit of scale
    growth = case.target / max(rate * case.start, 1e-3)
    scale = int(case.start * min(case.cap, max(1.0, growth)))
    # Team start-up on a busy machine makes a probe slow now and then, and the call it sizes
    # then ends before the signal: such a call is run again, four times larger.
    for _ in range(3):
        before = snapshot(recipe_name, model) if recipe_name in BY_NAME else None
        target, method, args, kwargs = case.inputs(model, scale)
        stop = stop_seconds(lambda: getattr(target, method)(*args, **kwargs), DELAY)
        if stop is not None:
            break
        model, scale = case.model(), scale * 4
    assert stop is not None, f"{case.name} ended before the signal at every scale up to {scale // 4}"
    # How long the whole call takes: the probe's rate times the scale. A probe's fixed costs make
    # that rate, and so the estimate, too high, the more so for a call the cap held below its
    # target: such a call, and one whose stop took more than a twentieth of the estimate, is
    # timed whole instead, uninterrupted, beside the interrupted one. (A stop within STOP_SHARE
    # of DELAY needs neither: the call ran at least DELAY.)
    whole = rate * scale
    if stop > STOP_SHARE * DELAY and (growth > case.cap or stop > whole / 20):
        target, method, args, kwargs = case.inputs(None if is_fit else case.model(), scale)
        whole = timed(lambda: getattr(target, method)(*args, **kwargs))
    assert stop < STOP_SHARE * whole, (
        f"{case.name} at scale {scale} took {stop:.2f} s to stop, {stop / whole:.0%} of the {whole:.1f} s it "
        f"would run")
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
    poll before the next sweep would come when the sweep is over), and the fitted object keeps
    its fit."""
    k, small = 4000, _many_topic_corpus(2, length=100)
    model = merova.LDA(k, beta=10.0, alpha_sum=1e-3)
    model.fit(small, iters=1, num_samples=1, sample_interval=0, keep_theta_draws=False, progress=False)
    before = (model.doc_topic.tobytes(), model.fit_history, model.log_likelihood())
    corpus = _many_topic_corpus(900)
    fit = dict(num_samples=1, sample_interval=0, keep_theta_draws=False, progress=False)
    # The initialisation and the estimates alone (no sweep) bound the time before the sweep; the
    # fit with its sweep, beside it, gives the sweep's length.
    setup = timed(lambda: merova.LDA(k, beta=10.0, alpha_sum=1e-3).fit(corpus, iters=0, **fit))
    sweep = timed(lambda: merova.LDA(k, beta=10.0, alpha_sum=1e-3).fit(corpus, iters=1, **fit)) - setup
    stop = stop_seconds(lambda: model.fit(corpus, iters=1, **fit), DELAY + setup)
    assert stop is not None, "the sweep ended before the signal"
    assert stop < STOP_SHARE * sweep, f"{stop:.2f} s to stop within a sweep of {sweep:.2f} s"
    assert (model.doc_topic.tobytes(), model.fit_history, model.log_likelihood()) == before


# ---- calls whose work one argument makes as large as the model ------------------------------

BIG = 10**18  # a count of words capped at the vocabulary: every word, and every pair of words


def vocabulary_docs(num_docs, vocab, length=40, seed=0):
    """Documents over `vocab` words with Zipf-like frequencies, and one holding every word."""
    rng = np.random.default_rng(seed)
    p = 1.0 / np.arange(1, vocab + 1)
    ids = rng.choice(vocab, size=(num_docs, length), p=p / p.sum())
    return [[f"w{i}" for i in row] for row in ids] + [[f"w{i}" for i in range(vocab)]]


class Fitted:
    """The models of one corpus, each fit on first use, and the inputs the calls read."""

    def __init__(self, documents):
        self.docs = documents

    @functools.cached_property
    def lda(self):
        return merova.LDA(20, seed=1).fit(self.docs, iters=2, progress=False)

    @functools.cached_property
    def hdp(self):
        return merova.HDP(seed=1).fit(self.docs, iters=2)

    @functools.cached_property
    def nmf(self):
        return merova.NMF(20, seed=1).fit(self.docs, iters=2)

    @functools.cached_property
    def ids(self):
        """The documents as word ids of the LDA model's vocabulary."""
        index = {w: i for i, w in enumerate(self.lda.vocabulary)}
        return [[index[w] for w in d if w in index] for d in self.docs]

    @functools.cached_property
    def beta(self):
        """The LDA model's topic-word rows over its first 8000 words: the co-document table of
        every pair of them is a quarter to half a gigabyte."""
        return np.ascontiguousarray(self.lda.topic_word[:, :8000])


def _model_call(model, call):
    """A call on one of the models: (a snapshot of the model, the call)."""
    def prepare(fitted):
        m = getattr(fitted, model)
        return (lambda: snapshot(type(m).__name__, m)), (lambda: call(m))

    return prepare


def _semantic_coherence(fitted):
    beta, ids = fitted.beta, fitted.ids
    return (lambda: canonical([beta, ids])), (lambda: merova._merova.inspect_semantic_coherence(beta, ids, BIG))


class ArgumentCase:
    """A call whose work one argument makes as large as the model (V^2 word pairs for a
    coherence): `prepare(fitted)` gives (state, call) on the models of a `Fitted`, where
    `state()` reads what the call must leave as it was. The test fits its models on a corpus of
    `vocab` words; the bench passes a larger one."""

    def __init__(self, name, prepare, vocab):
        self.name, self.prepare, self.vocab = name, prepare, vocab

    def __repr__(self):
        return self.name


ARGUMENT_CASES = [
    ArgumentCase("HDP.coherence(10**18)", _model_call("hdp", lambda m: m.coherence(BIG)), 3000),
    ArgumentCase("LDA.coherence(10**18)", _model_call("lda", lambda m: m.coherence(BIG)), 1200),
    ArgumentCase("NMF.coherence(10**18)", _model_call("nmf", lambda m: m.coherence(BIG)), 1200),
    ArgumentCase("LDA.diagnostics(10**18)", _model_call("lda", lambda m: m.diagnostics(BIG)), 1200),
    ArgumentCase("inspect_semantic_coherence(beta[:, :8000], docs, 10**18)", _semantic_coherence, 2000),
]


@pytest.mark.skipif(sys.platform == "win32", reason="signals from another process")
@pytest.mark.parametrize("case", ARGUMENT_CASES, ids=repr)
def test_ctrl_c_stops_a_call_as_large_as_the_model(case):
    state, call = case.prepare(Fitted(vocabulary_docs(2000, case.vocab)))
    before = state()
    stop = stop_seconds(call, DELAY)
    assert stop is not None, f"{case.name} ended before the signal"
    # The call ran at least DELAY, so a stop within STOP_SHARE of DELAY is within STOP_SHARE of
    # the whole call; a longer one is held to the call timed whole, uninterrupted, beside it.
    if stop > STOP_SHARE * DELAY:
        whole = timed(call)
        assert stop < STOP_SHARE * whole, f"{case.name} took {stop:.2f} s to stop, {stop / whole:.0%} of {whole:.1f} s"
    assert state() == before
