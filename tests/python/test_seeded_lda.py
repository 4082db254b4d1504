"""The SeededLDA class: construction, the seed prior, every sampler, planted recovery, the read
surface, transform, interrupts and borrows, and model files."""

import _thread
import re
import struct
import threading
import warnings

import numpy as np
import pytest

import merova
from model_file_util import corrupted_copies
from merova import SeededLDA
from model_checks import assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
SAMPLERS = ["sparse", "warp", "cvb0"]
BLOCKS = {name: [f"{name}{i}" for i in range(10)] for name in ("river", "music", "stock", "food")}


def planted_docs(num_docs=60, length=30, seed=0):
    """Four topics over disjoint word blocks, two topics per document."""
    rng = np.random.default_rng(seed)
    names = sorted(BLOCKS)
    docs = []
    for _ in range(num_docs):
        own = rng.choice(4, size=2, replace=False)
        theta = rng.dirichlet([1.0, 1.0])
        docs.append([BLOCKS[names[own[rng.choice(2, p=theta)]]][rng.integers(10)] for _ in range(length)])
    return docs


DOCS = planted_docs()
SEEDS = {"river": ["river0", "river1"], "music": ["music0", "music1"]}
FAST = dict(iters=40, progress=False)


def fit_small(sampler="sparse", threads=1, seed=13, seeds=SEEDS, residual=2, ctor=None, **kwargs):
    args = dict(FAST)
    args.update(kwargs)
    model = SeededLDA(seeds, residual=residual, sampler=sampler, seed=seed, num_threads=threads, **(ctor or {}))
    return model.fit(DOCS, **args)


@pytest.fixture(scope="module")
def model():
    return fit_small()


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    (([],), {}, TypeError, "argument 'seed_words': 'list' object cannot be converted to 'dict'"),
    ((None,), {}, TypeError, "argument 'seed_words'"),
    (({1: ["a"]},), {}, ValueError, "seed/keyword dict keys must be strings (topic names)"),
    (({"a": "word"},), {}, ValueError, "seed/keyword dict values must be lists of strings"),
    (({"a": ["w", 2]},), {}, ValueError, "seed/keyword dict values must be lists of strings"),
    (({},), {}, ValueError, "provide at least one seeded/keyword topic"),
    # Each step's failure is reported before every later step's.
    (({},), dict(alpha=0.0, residual=-1), OverflowError, ""),            # conversions first
    (({},), dict(alpha=0.0), ValueError, "provide at least one seeded/keyword topic"),
    (({"a": []},), dict(alpha=0.0, seed_match="x"), ValueError, "alpha and beta must be > 0"),
    (({"a": []},), dict(beta=float("nan")), ValueError, "alpha and beta must be > 0"),
    (({"a": []},), dict(alpha=float("inf")), ValueError, "alpha and beta must be > 0"),
    (({"a": []},), dict(seed_match="Glob", weight=2.0), ValueError,
     'seed_match must be "fixed", "glob", or "regex", got "Glob"'),
    (({"a": []},), dict(weight=1.5, seed_prior="freq"), ValueError, "weight must be finite and in [0, 1]"),
    (({"a": []},), dict(weight=-0.1), ValueError, "weight must be finite and in [0, 1]"),
    (({"a": []},), dict(weight=float("nan")), ValueError, "weight must be finite and in [0, 1]"),
    (({"a": []},), dict(seed_prior="Uniform", sampler="x"), ValueError,
     'seed_prior must be "frequency" or "uniform", got "Uniform"'),
    (({"a": []},), dict(sampler="x"), ValueError, "need at least 2 topics (seeded + residual)"),
    (({"a": []},), dict(residual=2**64 - 1), ValueError, "residual is too large to allocate"),
    (({"a": []},), dict(residual=1, sampler="Sparse"), ValueError,
     'unknown sampler "Sparse"; expected "sparse", "warp", or "cvb0"'),
    (({"a": []},), dict(residual=1, sampler="lightlda"), ValueError, 'unknown sampler "lightlda"'),
    (({"a": []},), dict(residual=1, seed=-1), OverflowError, ""),
    (({"a": []},), dict(residual=1, case_insensitive=1), TypeError, "argument 'case_insensitive'"),
    (({"a": []}, 1), {}, TypeError, ""),
])
def test_constructor_checks_in_order(args, kwargs, error, message):
    with pytest.raises(error) as e:
        SeededLDA(*args, **kwargs)
    assert message in str(e.value)


def test_constructor_accepts():
    assert SeededLDA({"a": []}, residual=1).num_topics == 2
    assert SeededLDA({"a": [], "b": ["x"]}).num_topics == 2
    assert SeededLDA(seed_words={"a": []}, residual=3, weight=0.0).num_topics == 4
    SeededLDA({"a": []}, residual=1, weight=1.0)

    class Sub(dict):
        pass
    assert SeededLDA(Sub(a=["x"], b=[])).num_topics == 2
    for name, want in [("warplda", "warp"), ("warp", "warp"), ("cvb", "cvb0"), ("cvb0", "cvb0"), ("sparse", "sparse")]:
        assert SeededLDA({"a": []}, residual=1, sampler=name).settings["sampler"] == want
    assert SeededLDA({"a": []}, residual=1, num_threads=0).settings["num_threads"] == 1


def test_unfitted_surface(tmp_path):
    m = SeededLDA({"a": ["x"], "b": []}, residual=1)
    assert m.seed == 13 and m.num_topics == 3 and m.theta_draws is None
    assert repr(m) == "SeededLDA(seeded=2, residual=1, fitted=false)"
    assert m.settings == {"residual": 1, "alpha": 0.5, "beta": 0.1, "weight": 0.01, "seed_prior": "frequency",
                          "seed_match": "fixed", "case_insensitive": False, "seed": 13, "sampler": "sparse",
                          "num_threads": 1}
    assert list(m.settings) == ["residual", "alpha", "beta", "weight", "seed_prior", "seed_match",
                                "case_insensitive", "seed", "sampler", "num_threads"]
    assert_unfitted(m, tmp_path / "never.merova")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.log_likelihood()
    m.topic_names = ["x", "y", "z"]  # needs no fit
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 3 (got 2)")):
        m.topic_names = ["x", "y"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    # Argument checks come before the fitted check.
    with pytest.raises(TypeError, match="argument 'topic'"):
        m.top_words(topic="a")
    with pytest.raises(TypeError, match="argument 'iters'"):
        m.transform(DOCS, iters=-1.0)


# ---- fit arguments --------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, error, message", [
    (dict(convergence_tol=-1.0), ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
    (dict(convergence_tol=float("inf")), ValueError, "convergence_tol must be finite and >= 0 (got inf)"),
    (dict(progress=3), TypeError, "progress must be callable, a bool, or None, got int"),
    (dict(iters=-1), OverflowError, ""),
    (dict(iters=None), TypeError, "argument 'iters'"),
    (dict(doc_topic_prior=np.ones((59, 4))), ValueError, "doc_topic_prior has 59 rows but corpus has 60 documents"),
    (dict(doc_topic_prior=[[1.0] * 4] * 59 + [[1.0] * 3]), ValueError,
     "each doc_topic_prior row must have num_topics entries"),
    (dict(doc_topic_prior=[[1.0, 1.0, 1.0, float("nan")]] + [[0.0] * 4] * 58 + [[1.0] * 3]), ValueError,
     "each doc_topic_prior row must have num_topics entries"),  # every width before any value
    (dict(doc_topic_prior=np.full((60, 4), 0.0)), ValueError, "doc_topic_prior entries must be finite and > 0"),
    (dict(doc_topic_prior=np.full((60, 4), -1.0)), ValueError, "doc_topic_prior entries must be finite and > 0"),
    (dict(doc_topic_prior=np.full((60, 4), np.inf)), ValueError, "doc_topic_prior entries must be finite and > 0"),
    (dict(doc_topic_prior="x"), ValueError, ""),
])
def test_fit_errors_leave_the_model_as_it_was(model, kwargs, error, message):
    before = model.topic_word
    with pytest.raises(error) as e:
        model.fit(DOCS, **{**FAST, **kwargs})
    assert message in str(e.value)
    np.testing.assert_array_equal(model.topic_word, before)
    for data in (None, "text", [[1, 2]]):
        with pytest.raises(ValueError, match=re.escape("fit() expects a Corpus or a list of token lists")):
            model.fit(data, progress=False)
    with pytest.raises(ValueError, match="corpus has no words|corpus contains no documents"):
        model.fit([], progress=False)
    with pytest.raises(ValueError, match="invalid seed pattern"):
        SeededLDA({"a": ["("]}, residual=1, seed_match="regex").fit(DOCS, **FAST)


@pytest.mark.parametrize("sampler", ["warp", "cvb0"])
def test_doc_topic_prior_is_sparse_only_and_progress_unused(sampler):
    m = SeededLDA(SEEDS, residual=2, sampler=sampler)
    with pytest.raises(ValueError, match=re.escape(f'sampler="{sampler}" does not support doc_topic_prior yet; '
                                                   'use sampler="sparse"')):
        m.fit(DOCS, doc_topic_prior=np.ones((60, 4)), iters=2, progress=3)
    # A progress value of the wrong kind is never looked at; no trace, no early stop.
    m.fit(DOCS, iters=30, progress=3, check_every=1, convergence_tol=1e9, doc_topic_prior=None)
    assert m.fit_history == [] and m.converged is False
    with pytest.raises(RuntimeError, match=re.escape("no log-likelihood was recorded (fit with check_every > 0)")):
        m.log_likelihood()


def test_doc_topic_prior_replaces_alpha():
    prior = np.full((60, 4), 0.5)
    prior[:, 3] = 50.0  # every document leans on residual_2
    m = fit_small(doc_topic_prior=prior)
    plain = fit_small(doc_topic_prior=None)
    assert m.doc_topic[:, 3].mean() > 0.4 > plain.doc_topic[:, 3].mean()
    np.testing.assert_array_equal(fit_small().doc_topic, plain.doc_topic)
    np.testing.assert_array_equal(m.alpha, [0.5] * 4)


# ---- seed prior -----------------------------------------------------------------------------

def unmatched(topic):
    """The warning for a seeded topic whose seed words all miss the vocabulary."""
    quoted = '"' + topic.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return (f"SeededLDA: the seed words of topic {quoted} match no word of the vocabulary, so the topic gets no "
            "seed prior and is fitted as an unseeded topic. Check them against the corpus's tokens (spelling, "
            "case, stemming, pruning), seed_match and case_insensitive.")


def test_seed_masses_under_both_priors():
    docs = [["apple"] * 30 + ["pear", "Fig"], ["apple"] * 20 + ["fig", "kiwi"]]  # apple 50 times
    for prior, apple, fig in [("frequency", 50.0, 1.0), ("uniform", 1.0, 1.0)]:
        with pytest.warns(UserWarning, match=re.escape(unmatched("none"))):
            m = SeededLDA({"fruit": ["apple", "fig", "apple"], "none": ["nothing"]}, residual=1,
                          seed_prior=prior).fit(docs, iters=2, progress=False)
        v = m.vocabulary
        s = m.seed_prior_matrix
        assert s.shape == (3, len(v)) and s.dtype == np.float64
        assert s[0, v.index("apple")] == pytest.approx(apple) and s[0, v.index("fig")] == fig
        assert s[0, v.index("Fig")] == 0 and s[0].sum() == pytest.approx(apple + fig)
        assert not s[1:].any()  # a seed that matches nothing; the residual topic
    # Weight 0: no pseudo-counts at all; matching modes and case.
    assert not SeededLDA({"f": ["apple"]}, residual=1, weight=0.0).fit(docs, iters=1, progress=False) \
        .seed_prior_matrix.any()
    for kwargs, words in [(dict(seed_match="glob"), {"fig", "Fig"}), (dict(seed_match="glob", case_insensitive=False),
                                                                      {"fig", "Fig"}),
                          (dict(seed_match="regex"), {"fig", "Fig", "apple", "kiwi"}),
                          (dict(case_insensitive=True), {"fig", "Fig"})]:
        patterns = {"glob": ["?ig", "[F]ig"], "regex": ["ig", "^a", "w"]}.get(kwargs.get("seed_match"), ["FIG"])
        if kwargs.get("seed_match") == "glob" and "case_insensitive" in kwargs:
            patterns = ["*ig"]
        m = SeededLDA({"f": patterns}, residual=1, seed_prior="uniform", **kwargs).fit(docs, iters=1, progress=False)
        got = {w for w, x in zip(m.vocabulary, m.seed_prior_matrix[0]) if x}
        assert got == words, kwargs


FRUIT = [["apple"] * 3 + ["pear", "Fig"], ["apple", "fig", "kiwi"]]


@pytest.mark.parametrize("seeds, kwargs, warned", [
    ({"fruit": ["apple"], "none": ["nothing", "nil"]}, {}, ["none"]),
    ({"a": ["x"], "b": ["apple"], "c": ["y"]}, {}, ["a", "c"]),  # one warning each, in topic order
    ({"empty": [], "fruit": ["kiwi"]}, {}, []),  # a list left empty on purpose is not a miss
    ({"case": ["APPLE"], "fruit": ["kiwi"]}, {}, ["case"]),
    ({"case": ["APPLE"], "fruit": ["kiwi"]}, dict(case_insensitive=True), []),
    ({"glob": ["zz*"], "fruit": ["k?wi"]}, dict(seed_match="glob"), ["glob"]),
    ({"regex": ["^q"], "fruit": ["ple$"]}, dict(seed_match="regex"), ["regex"]),
    ({'say "hi"': ["hello"], "fruit": ["fig"]}, {}, ['say "hi"']),
])
@pytest.mark.parametrize("sampler", ["sparse", "warp"])
def test_a_topic_whose_seeds_all_miss_warns(seeds, kwargs, warned, sampler):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        m = SeededLDA(seeds, residual=1, sampler=sampler, **kwargs).fit(FRUIT, iters=2, progress=False)
    assert [(w.category, str(w.message)) for w in seen] == [(UserWarning, unmatched(t)) for t in warned]
    # The warned topics are exactly the seeded topics with seed words and an empty seed row.
    rows = m.seed_prior_matrix.sum(axis=1)
    assert [name for k, name in enumerate(seeds) if seeds[name] and rows[k] == 0] == warned


def test_unmatched_seed_warning_as_error_keeps_the_fit():
    m = SeededLDA({"ghost": ["nowhere"], "river": ["river0"]}, residual=1).fit(DOCS + [["nowhere"]], **FAST)
    before = m.topic_word
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=re.escape(unmatched("ghost"))):
            m.fit(DOCS, **FAST)
    np.testing.assert_array_equal(m.topic_word, before)
    assert len(m.vocabulary) == len(before[0])


def test_seed_words_pull_their_topics():
    # A topic whose seeds match nothing behaves as a residual topic apart from its name.
    with pytest.warns(UserWarning, match=re.escape(unmatched("ghost"))):
        m = fit_small(seeds={"river": ["river0", "river1"], "ghost": ["nowhere"]}, iters=60)
    assert m.topic_names == ["river", "ghost", "residual_1", "residual_2"]
    top = m.top_words(3, topic=0)
    assert all(w.startswith("river") for w in top)
    for sampler in SAMPLERS:
        m = fit_small(sampler, iters=80)
        for k, name in enumerate(["river", "music"]):
            mass = sum(x for w, x in zip(m.vocabulary, m.topic_word[k]) if w.startswith(name))
            assert mass > 0.8, (sampler, name, mass)


# ---- samplers -------------------------------------------------------------------------------

@pytest.mark.parametrize("sampler", SAMPLERS)
def test_each_sampler_on_token_lists_and_a_corpus(sampler):
    corpus = merova.Corpus.from_documents(DOCS)
    a = fit_small(sampler)
    b = SeededLDA(SEEDS, residual=2, sampler=sampler).fit(corpus, **FAST)
    assert a.topic_word.shape == (4, len(a.vocabulary)) and a.doc_topic.shape == (60, 4)
    assert a.topic_word.sum(axis=1) == pytest.approx(np.ones(4))
    assert a.doc_topic.sum(axis=1) == pytest.approx(np.ones(60))
    if a.vocabulary == b.vocabulary:
        np.testing.assert_array_equal(a.topic_word, b.topic_word)
    assert b.doc_lengths == [len(d) for d in DOCS] and b.doc_names == corpus.doc_names
    assert a.topic_names == ["river", "music", "residual_1", "residual_2"]
    assert (a.fit_history != []) == (sampler == "sparse")
    assert (a.theta_draws is None) == (sampler == "cvb0")


def test_draw_schedule():
    m = fit_small(iters=100, num_theta_draws=25)  # H = 2: 50 draws, the last 25 kept
    assert m.theta_draws.shape == (25, 60, 4) and m.theta_draws.dtype == np.float32
    assert m.theta_draws.sum(axis=2) == pytest.approx(np.ones((25, 60)), abs=1e-5)
    w = fit_small("warp", iters=10, num_theta_draws=25)  # H = 1: every sweep
    assert w.theta_draws.shape == (10, 60, 4)
    for kwargs in (dict(keep_theta_draws=False), dict(num_theta_draws=0), dict(iters=0)):
        for sampler in ("sparse", "warp"):
            assert fit_small(sampler, **kwargs).theta_draws is None
    with pytest.warns(UserWarning, match="keep_theta_draws will retain"):
        huge = fit_small(num_theta_draws=2**63 + 5, iters=4)
    assert huge.theta_draws.shape[0] == 4
    with pytest.warns(UserWarning, match="keep_theta_draws will retain"):
        fit_small("cvb0", num_theta_draws=2**40, iters=1)


def test_trace_early_stop_and_log_likelihood():
    m = fit_small(iters=200, check_every=10, convergence_tol=0.5)
    assert m.converged and m.early_stopped and [s for s, _ in m.fit_history] == [10, 20]
    full = fit_small(iters=40, check_every=10, convergence_tol=0.0)
    assert not full.converged and [s for s, _ in full.fit_history] == [10, 20, 30, 40]
    assert all(isinstance(s, int) and ll < 0 for s, ll in full.fit_history)
    assert full.log_likelihood() == full.fit_history[-1][1] == full.log_likelihood_history[-1][1]
    none = fit_small(check_every=0, convergence_tol=1e9)
    assert none.fit_history == [] and not none.converged
    with pytest.raises(RuntimeError, match=re.escape("no log-likelihood was recorded (fit with check_every > 0)")):
        none.log_likelihood()
    assert fit_small(iters=0).fit_history == []
    assert fit_small(convergence_tol=-0.0).converged is False


@pytest.mark.parametrize("sampler, threads", [("sparse", 1), ("sparse", 3), ("warp", 2), ("cvb0", 2)])
def test_fit_is_deterministic_per_seed_and_thread_count(sampler, threads):
    a, b = fit_small(sampler, threads, seed=5), fit_small(sampler, threads, seed=5)
    np.testing.assert_array_equal(a.topic_word, b.topic_word)
    np.testing.assert_array_equal(a.doc_topic, b.doc_topic)
    if sampler != "cvb0":
        np.testing.assert_array_equal(a.theta_draws, b.theta_draws)
    assert a.fit_history == b.fit_history
    # Refitting the same object gives the same result.
    np.testing.assert_array_equal(a.fit(DOCS, **FAST).topic_word, b.topic_word)


def test_thread_counts_and_seeds_give_other_chains():
    base = fit_small(threads=1).topic_word
    assert not np.array_equal(base, fit_small(threads=3).topic_word)
    assert not np.array_equal(base, fit_small(seed=99).topic_word)
    np.testing.assert_array_equal(fit_small(threads=100).topic_word, fit_small(threads=60).topic_word)  # D blocks
    m = SeededLDA(SEEDS, residual=2, num_threads=4)
    m.fit(DOCS, num_threads=1, **FAST)
    np.testing.assert_array_equal(m.topic_word, base)
    assert m.settings["num_threads"] == 4
    for sampler in ("warp", "cvb0"):  # no effect on these samplers
        np.testing.assert_array_equal(fit_small(sampler, 1).topic_word, fit_small(sampler, 4).topic_word)


def test_huge_residual_is_refused_before_allocating():
    with pytest.raises(ValueError, match=re.escape("residual is too large to allocate")):
        SeededLDA({"a": []}, residual=2**40).fit(DOCS, iters=1, progress=False)
    with pytest.raises(ValueError, match=re.escape("residual is too large to allocate")):
        SeededLDA({"a": []}, residual=2**33).fit(DOCS, iters=1, progress=False)
    # Before the prior and the progress argument are looked at.
    with pytest.raises(ValueError, match=re.escape("residual is too large to allocate")):
        SeededLDA({"a": []}, residual=2**40).fit(DOCS, iters=1, progress=3, doc_topic_prior="x")


# ---- planted recovery -----------------------------------------------------------------------

def seeded_process(num_topics=6, seeded=4, vocab=120, num_docs=150, length=50, seed=3):
    """Topics phi_k ~ Dirichlet(0.05), the seeded ones with their three most probable words as
    seeds; documents from the LDA process with theta ~ Dirichlet(0.3)."""
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, 0.05), size=num_topics)
    words = [f"w{i}" for i in range(vocab)]
    docs = []
    for _ in range(num_docs):
        theta = rng.dirichlet(np.full(num_topics, 0.3))
        z = rng.choice(num_topics, size=length, p=theta)
        docs.append([words[rng.choice(vocab, p=phi[k])] for k in z])
    seeds = {f"t{k}": [words[i] for i in np.argsort(-phi[k])[:3]] for k in range(seeded)}
    return docs, seeds, phi


@pytest.mark.parametrize("sampler, threads", [("sparse", 1), ("sparse", 4), ("warp", 1), ("cvb0", 1)])
def test_planted_recovery(sampler, threads):
    docs, seeds, phi = seeded_process()
    m = SeededLDA(seeds, residual=2, sampler=sampler, num_threads=threads, seed_prior="uniform", weight=0.2,
                  alpha=0.3, beta=0.05).fit(docs, iters=150, progress=False)
    vocab = [int(w[1:]) for w in m.vocabulary]
    full = np.zeros((m.num_topics, phi.shape[1]))
    full[:, vocab] = m.topic_word
    sim = (full / np.linalg.norm(full, axis=1, keepdims=True)) @ (phi / np.linalg.norm(phi, axis=1, keepdims=True)).T
    for k in range(len(seeds)):
        assert sim[k].argmax() == k, (sampler, k, sim[k])
        assert sim[k, k] > 0.8, (sampler, k, sim[k, k])


# ---- progress, interrupts, borrows ----------------------------------------------------------

def test_progress_reports_at_trace_points():
    calls = []
    fit_small(iters=30, check_every=10, progress=lambda i, n, m: calls.append((i, n, m)))
    assert [(i, n) for i, n, _ in calls] == [(10, 30), (20, 30), (30, 30)]
    assert all(set(m) == {"ll"} and m["ll"] < -1000 for _, _, m in calls)  # the full log-likelihood
    calls.clear()
    fit_small(iters=300, check_every=10, convergence_tol=0.5, progress=lambda i, n, m: calls.append((i, n)))
    assert calls == [(10, 300), (20, 300), (20, 20)]

    def failing(i, n, m):
        raise ValueError("ignored")
    assert fit_small(progress=failing, check_every=5).num_topics == 4


@pytest.mark.parametrize("sampler, threads", [("sparse", 1), ("sparse", 2), ("warp", 1), ("cvb0", 1)])
def test_ctrl_c_stops_every_sampler_without_a_reporter(model, sampler, threads):
    before = model.doc_topic
    m = SeededLDA(SEEDS, residual=2, sampler=sampler, num_threads=threads)
    timer = threading.Timer(0.1, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            m.fit(DOCS, iters=10_000_000, check_every=0, progress=False)
    finally:
        timer.cancel()
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.doc_topic
    np.testing.assert_array_equal(model.doc_topic, before)


@pytest.mark.parametrize("sampler", SAMPLERS)
def test_sigint_stops_a_fit_within_a_sweep(ctrl_c, sampler):
    docs = planted_docs(num_docs=200, length=40, seed=5)

    def make():
        return SeededLDA(SEEDS, residual=2, sampler=sampler)

    def fit(m, iters):
        m.fit(docs, iters=iters, check_every=0, progress=False)

    m = make()
    fit(m, 5)
    topic_word = m.topic_word
    ctrl_c(fit, m, make)
    np.testing.assert_array_equal(m.topic_word, topic_word)


# ---- read surface ---------------------------------------------------------------------------

def test_properties(model):
    assert repr(model) == "SeededLDA(seeded=2, residual=2, fitted=true)"
    np.testing.assert_array_equal(model.alpha, [0.5] * 4)
    assert model.doc_names == [f"doc_{i}" for i in range(60)]
    assert sum(model.doc_lengths) == sum(map(len, DOCS))
    assert model.vocabulary[:2] == [DOCS[0][0], next(w for w in DOCS[0] if w != DOCS[0][0])]
    for name in ("topic_word", "doc_topic", "seed_prior_matrix", "theta_draws", "alpha"):
        a = getattr(model, name)
        a[...] = -1
        assert not (getattr(model, name) == -1).all(), name  # copies
    m = fit_small()
    m.topic_names = ["a", "b", "c", "d"]
    assert m.topic_names == ["a", "b", "c", "d"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "abcd"
    m.fit(DOCS, **FAST)
    assert m.topic_names == ["river", "music", "residual_1", "residual_2"]


def test_top_words_and_coherence(model):
    words = model.top_words(3)
    assert len(words) == 4 and all(len(w) == 3 for w in words)
    pairs = model.top_words(3, weights=True)
    assert [[w for w, _ in p] for p in pairs] == words
    for k, p in enumerate(pairs):
        probs = [x for _, x in p]
        assert probs == sorted(probs, reverse=True)
        assert probs[0] == model.topic_word[k, model.vocabulary.index(p[0][0])]
    assert model.top_words(2, topic=3) == words[3][:2]
    assert all(len(w) == 40 for w in model.top_words(1000))
    with pytest.raises(ValueError, match="topic out of range"):
        model.top_words(topic=4)
    c = model.coherence(5)
    assert c.shape == (4,) and np.all(c <= 0)
    for bad, tail in [(True, "got a bool."), (-1, "must be a non-negative int."), (2.5, "must be a non-negative int."),
                      (DOCS, "not the reference texts")]:
        with pytest.raises(TypeError, match=re.escape(tail)):
            model.coherence(bad)


def test_transform(model):
    theta = model.transform(DOCS)
    assert theta.shape == (60, 4) and theta.sum(axis=1) == pytest.approx(np.ones(60))
    np.testing.assert_array_equal(theta, model.transform(DOCS, seed=None))
    np.testing.assert_array_equal(theta, model.transform(DOCS, seed=13))
    river = model.topic_names.index("river")
    assert model.transform([["River1", "RIVER2", "river3"]])[0, river] > 0.5  # exact, then lower-cased
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        a = model.transform(DOCS[:2], iterations=50)
    assert [w.category for w in caught] == [DeprecationWarning]
    np.testing.assert_array_equal(a, model.transform(DOCS[:2], iters=50))
    with pytest.warns(DeprecationWarning):
        b = model.transform(DOCS[:2], iters=30, iterations=50)
    np.testing.assert_array_equal(b, model.transform(DOCS[:2], iters=30))
    with pytest.raises(ValueError, match=re.escape("transform() expects a Corpus or a list of token lists")):
        model.transform("text")
    np.testing.assert_array_equal(model.transform([[]]), [[0.25] * 4])


# ---- model files ----------------------------------------------------------------------------

@pytest.mark.parametrize("sampler, kwargs", [("sparse", dict(check_every=5)), ("warp", {}), ("cvb0", {}),
                                             ("sparse", dict(keep_theta_draws=False))])
def test_save_load_round_trip(tmp_path, sampler, kwargs):
    m = fit_small(sampler, threads=3, ctor=dict(seed_prior="uniform", case_insensitive=True, seed_match="glob"),
                  **kwargs)
    m.topic_names = ["r", "s", "t", "u"]
    path = tmp_path / "m.merova"
    # The file keeps no thread count: the copy runs on one thread.
    back, data = assert_round_trip(m, path, comes_back={"settings": {**m.settings, "num_threads": 1}})
    assert data[:8] == b"MEROVA\x01\x0d"
    assert struct.unpack_from("<Qddd", data, 8) == (4, 0.5, 0.1, 0.01) and data[48] == 1
    assert back.settings["sampler"] == sampler
    np.testing.assert_array_equal(back.transform(DOCS[:3]), m.transform(DOCS[:3]))
    # A loaded model fits again with its saved settings.
    np.testing.assert_array_equal(back.fit(DOCS, **FAST).topic_word,
                                  SeededLDA(SEEDS, residual=2, sampler=sampler, seed_prior="uniform",
                                            case_insensitive=True, seed_match="glob").fit(DOCS, **FAST).topic_word)


def test_field_one_and_the_fitted_flag(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = bytearray(path.read_bytes())
    data[8:16] = (99).to_bytes(8, "little")  # num_topics is written, never read
    path.write_bytes(bytes(data))
    assert SeededLDA.load(str(path)).num_topics == 4
    data[48] = 0
    path.write_bytes(bytes(data))
    m = SeededLDA.load(str(path))
    assert repr(m) == "SeededLDA(seeded=2, residual=2, fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word


def test_save_and_load_errors(tmp_path, model):
    path = tmp_path / "m.merova"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        SeededLDA({"a": []}, residual=1).save(str(path))
    assert not path.exists()
    for call in (lambda: model.save(path), lambda: SeededLDA.load(path)):
        with pytest.raises(TypeError, match="argument 'path'"):
            call()
    with pytest.raises(OSError):
        SeededLDA.load(str(tmp_path / "missing"))
    lda = merova.LDA(2).fit(DOCS, iters=2, progress=False)
    lda.save(str(path))
    with pytest.raises(ValueError, match=re.escape("file was saved by model LDA but you are trying to load it as "
                                                   "SeededLDA")):
        SeededLDA.load(str(path))
    model.save(str(path))
    data = path.read_bytes()
    cases = [
        (data[:7], "not a merova model file (unrecognized header"),
        (b"MEROVX" + data[6:], "not a merova model file (unrecognized header"),
        (data[:6] + b"\x02" + data[7:], "unsupported save-format version 2 (this build supports version 1)"),
        (data[:7] + b"\xee" + data[8:], "file was saved by model unknown but you are trying to load it as SeededLDA"),
        (data[:8], "not a valid merova model file: io error: unexpected end of file"),
        (data[:-1], "not a valid merova model file: io error: unexpected end of file"),
        (data[:48] + b"\x02" + data[49:], "not a valid merova model file"),
        (data[:16] + struct.pack("<d", 0.0) + data[24:], "not a valid merova model file: alpha 0 is out of range"),
        (data[:24] + struct.pack("<d", float("nan")) + data[32:], "not a valid merova model file: beta NaN is out"),
        (data[:32] + struct.pack("<d", 1.5) + data[40:], "not a valid merova model file: weight 1.5 is out of range"),
    ]
    # A file that ends exactly after field 10 (the corpus, before the trace).
    sweep, ll = model.fit_history[0]
    cases.append((data[:data.index(struct.pack("<QQd", len(model.fit_history), sweep, ll))],
                  "not a valid merova model file: io error: unexpected end of file"))
    for bad, message in cases:
        path.write_bytes(bad)
        with pytest.raises(ValueError, match=re.escape(message)):
            SeededLDA.load(str(path))


def test_load_validates_before_building(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = path.read_bytes()
    v = len(model.vocabulary)

    def replace(old, new, start=0):
        i = data.index(old, start)
        return data[:i] + new + data[i + len(old):]

    def text(s):
        return struct.pack("<Q", len(s)) + s.encode()

    tail = text("frequency") + text("fixed") + b"\x00\x00\x00"
    cases = [
        (replace(struct.pack("<QQ", 4, v), struct.pack("<QQ", 4, v - 1)), f"topic_word is 4 x {v - 1}, expected 4 x {v}"),
        (replace(struct.pack("<QQ", 60, 4), struct.pack("<QQ", 60, 3)), "doc_topic is 60 x 3, expected 60 x 4"),
        (replace(struct.pack("<Q", 25) + struct.pack("<QQ", 60, 4), struct.pack("<Q", 25) + struct.pack("<QQ", 59, 4)),
         "theta_draws is 25 x 59 x 4"),
        (replace(tail, text("freq") + text("fixed") + b"\x00\x00\x00"), 'unknown seed_prior "freq"'),
        (replace(tail, text("frequency") + text("fixd") + b"\x00\x00\x00"), 'unknown seed_match "fixd"'),
        (replace(tail, text("frequency") + text("fixed") + b"\x00\x01\x01"), "both sampler flags are set"),
        (replace(struct.pack("<Q", 4) + text("river"), struct.pack("<Q", 3) + text("river")),
         "not a valid merova model file"),
        (replace(struct.pack("<Q", 2) + tail, struct.pack("<Q", 2**64 - 1) + tail), "residual 18446744073709551615"),
    ]
    for bad, message in cases:
        path.write_bytes(bad)
        with pytest.raises(ValueError, match=re.escape(message)):
            SeededLDA.load(str(path))
    # A value count short of its shape: the array conversion reports it.
    count = struct.pack("<Q", 4 * v)
    k = data.index(struct.pack("<QQ", 4, v)) + 16
    assert data[k:k + 8] == count
    path.write_bytes(data[:k] + struct.pack("<Q", 4 * v - 1) + data[k + 8:k + 8 + 8 * (4 * v - 1)]
                     + data[k + 8 + 8 * 4 * v:])
    with pytest.raises(ValueError, match="corrupt saved 2-D array|not a valid merova model file"):
        SeededLDA.load(str(path))


def test_corrupted_files_never_crash(tmp_path):
    m = fit_small(iters=6, num_theta_draws=2, check_every=2)
    path = tmp_path / "m.merova"
    m.save(str(path))
    data = path.read_bytes()
    loaded = 0
    for bad in corrupted_copies(data):
        path.write_bytes(bad)
        try:
            x = SeededLDA.load(str(path))
        except ValueError as e:
            assert str(e).startswith(("not a valid merova model file", "corrupt saved")), str(e)
            continue
        loaded += 1
        for call in (lambda: x.transform(DOCS[:2], iters=3), lambda: x.top_words(3), lambda: x.coherence(3),
                     lambda: x.seed_prior_matrix, lambda: x.doc_topic, lambda: x.theta_draws, lambda: x.settings,
                     lambda: x.fit(DOCS[:5], iters=2, progress=False),
                     lambda: x.save(str(tmp_path / "c.merova"))):
            try:
                call()
            except RuntimeError as e:
                assert "model is not fitted yet" in str(e) or "retained" in str(e)
            except ValueError as e:
                assert "too large to allocate" in str(e), str(e)
    assert 0 < loaded < 300
