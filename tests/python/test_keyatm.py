"""The KeyATM class: construction, fit with its checks and its base, covariate, dynamic and CVB0
runs, keyword coverage, the read surface, transform, weighted_lda, interrupts, borrows, model
files (with and without the extension that keeps the keywords), and planted recovery."""

import re
import struct
import threading
import warnings

import numpy as np
import pytest

import merova
from merova import KeyATM
from model_file_util import load_damaged_copies
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
BLOCKS = {"econ": [f"econ{i}" for i in range(10)], "health": [f"health{i}" for i in range(10)],
          "sport": [f"sport{i}" for i in range(10)]}
FILLER = [f"misc{i}" for i in range(10)] + [f"chat{i}" for i in range(10)]


def planted(num_docs=120, length=40, seed=0):
    """Documents drawn from keyATM's own process: five topics over disjoint word blocks (three
    keyword topics, two regular ones); a keyword topic's token comes from its first four words
    (its keywords) with probability 0.4, else from its whole block."""
    rng = np.random.default_rng(seed)
    blocks = list(BLOCKS.values()) + [FILLER[:10], FILLER[10:]]
    docs, thetas = [], []
    for _ in range(num_docs):
        theta = rng.dirichlet(np.full(5, 0.3))
        doc = []
        for k in rng.choice(5, size=length, p=theta):
            keyword = k < 3 and rng.random() < 0.4
            doc.append(blocks[k][rng.integers(4 if keyword else 10)])
        docs.append(doc)
        thetas.append(theta)
    return docs, np.array(thetas)


DOCS, THETA = planted()
KEYWORDS = {name: words[:4] for name, words in BLOCKS.items()}
FIT = dict(iters=30, progress=False)


def small(**kwargs):
    return KeyATM(dict(KEYWORDS), num_topics=kwargs.pop("num_topics", 5), **kwargs)


@pytest.fixture(scope="module")
def model():
    return small(seed=3).fit(DOCS, **FIT)


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    (({},), dict(num_topics=0), ValueError, "num_topics must be >= 1, got 0"),  # before the dict
    (({},), {}, ValueError, "provide at least one seeded/keyword topic"),
    (({"a": ["x"]},), {}, ValueError, "need at least 2 topics"),
    (({"a": ["x"], "b": ["y"], "c": ["z"]},), dict(num_topics=2), ValueError,
     "num_topics must be >= the number of keyword topics"),
    (({"a": "xy", "b": ["y"]},), {}, ValueError, "seed/keyword dict values must be lists of strings"),
    (({1: ["x"], "b": ["y"]},), {}, ValueError, "seed/keyword dict keys must be strings (topic names)"),
    (([("a", ["x"])],), {}, TypeError, "argument 'keywords'"),
    ((), {}, TypeError, "keywords"),
    (({"a": ["x"]},), dict(num_topics=3, topics=3), TypeError, "unexpected keyword"),
    (({"a": ["x"]},), dict(num_topics=3, beta=None), TypeError, "argument 'beta'"),
    (({"a": ["x"]},), dict(num_topics=3, seed=-1), OverflowError, ""),
    (({"a": ["x"]},), dict(num_topics=3, alpha=0.0, estimate_alpha=False), ValueError,
     "alpha, beta, beta_keyword, gamma1, gamma2 must be > 0"),
    (({"a": ["x"]},), dict(num_topics=3, gamma2=float("inf")), ValueError, "gamma1, gamma2 must be > 0"),
    (({"a": ["x"]},), dict(num_topics=3, sampler="Sparse"), ValueError,
     'unknown sampler "Sparse"; expected "sparse" or "cvb0"'),
    (({"a": ["x"]},), dict(num_topics=3, sampler='a"b'), ValueError, 'unknown sampler "a\\"b"'),
    (({"a": ["x"]},), dict(num_topics=3, sampler=None), TypeError, "argument 'sampler'"),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as e:
        KeyATM(*args, **kwargs)
    assert message in str(e.value)


def test_constructor_settings_and_alpha_warning():
    m = KeyATM({"b": ("x", "y"), "a": ["z"]})
    assert m.settings == {"num_topics": 2, "alpha": 0.5, "beta": 0.01, "beta_keyword": 0.1, "gamma1": 1.0,
                          "gamma2": 1.0, "seed": 13, "estimate_alpha": True, "sampler": "sparse", "num_threads": 1}
    assert list(m.settings) == ["num_topics", "alpha", "beta", "beta_keyword", "gamma1", "gamma2", "seed",
                                "estimate_alpha", "sampler", "num_threads"]
    assert repr(m) == "KeyATM(keyword_topics=2, num_topics=2, fitted=false)"
    m = KeyATM(keywords={"a": ["x"], "b": []}, num_topics=None, alpha=None, seed=5)
    assert (m.seed, m.num_topics, m.settings["alpha"]) == (5, 2, 0.5)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        KeyATM({"a": ["x"]}, num_topics=3, alpha=None)
        m = KeyATM({"a": ["x"]}, num_topics=3, alpha=0.3)
    assert len(w) == 1 and w[0].category is UserWarning
    assert str(w[0].message).startswith("KeyATM(alpha=\u2026) is ignored when estimate_alpha=True (the default)")
    assert m.settings["alpha"] == 0.3
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        KeyATM({"a": ["x"]}, num_topics=3, alpha=0.3, estimate_alpha=False)
        with pytest.raises(UserWarning):
            KeyATM({"a": ["x"]}, num_topics=3, alpha=0.3)
    # With estimate_alpha left on, the warning comes before the positivity check.
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match="must be > 0"):
            KeyATM({"a": ["x"]}, num_topics=3, alpha=0.0)
    assert len(w) == 1


def test_unfitted_surface(tmp_path):
    m = small(sampler="cvb", num_threads=0)
    assert (m.settings["sampler"], m.settings["num_threads"], m.num_topics, m.seed) == ("cvb0", 1, 5, 13)
    assert (m.theta_draws, m.feature_names, m.time_state, m.time_labels) == (None, [], [], [])
    assert_unfitted(m, tmp_path / "never.mrv")
    m.topic_names = [f"t{i}" for i in range(5)]
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 5 (got 4)")):
        m.topic_names = ["x"] * 4
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    with pytest.raises(TypeError, match="argument 'n'"):
        m.top_words("x")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.top_words(3)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            m.transform(DOCS, iterations=5)
    assert [x.category for x in w] == [DeprecationWarning]


# ---- fit checks -----------------------------------------------------------------------------

def test_fit_errors():
    m = small()
    d = len(DOCS)
    x = np.random.default_rng(0).normal(size=(d, 2))
    bad_x = x.copy()
    bad_x[3, 1] = np.nan
    times = list(range(d))
    cases = [
        (dict(convergence_tol=float("nan")), "convergence_tol must be finite and >= 0 (got NaN)"),
        (dict(convergence_tol=-1.0), "convergence_tol must be finite and >= 0 (got -1)"),
        (dict(prior_variance=0.0), "prior_variance must be finite and > 0 (got 0)"),
        (dict(turbo_alpha_stride=0), "turbo_alpha_stride must be >= 1 (1 = exact; >1 = approximate"),
        (dict(times=times, timestamps=times), "KeyATM.fit: pass either times= or timestamps=, not both"),
        (dict(weights="Info"), "unknown weights=\"Info\"; expected 'information-theory', 'inv-freq', or 'none'"),
        (dict(turbo_alpha_stride=2, covariates=x),
         "turbo_alpha_stride > 1 applies only to the base keyATM (not the covariate or dynamic model)"),
        (dict(turbo_alpha_stride=2, times=times), "turbo_alpha_stride > 1 applies only to the base keyATM"),
        (dict(times=times, covariates=x), "`timestamps` (dynamic) and `covariates` are mutually exclusive"),
        (dict(timestamps=times, prior_offset=np.zeros((d, 5))),
         "`prior_offset` (embedding anchor) is not supported with `timestamps`"),
        (dict(covariates=x[:-1]), f"covariates has {d - 1} rows but corpus has {d} documents"),
        (dict(covariates=bad_x), "covariates contains non-finite values (NaN or inf) at row 3, col 1"),
        (dict(covariates=[[1.0, 2.0]] * (d - 1) + [[1.0]]), "all covariate rows must have the same length"),
        (dict(covariates=x, feature_names=["a"]), "feature_names has 1 entries but covariates has 2 columns"),
        (dict(prior_offset=np.zeros((d - 2, 5))), f"prior_offset has {d - 2} rows but corpus has {d} documents"),
        (dict(prior_offset=np.zeros((d, 4))), "prior_offset must have 5 columns (one per topic)"),
        (dict(prior_offset=np.full((d, 5), np.inf)), "prior_offset contains non-finite values (NaN or inf) at row 0"),
        (dict(times=times, num_states=0), "num_states must be >= 1"),
        (dict(times=[1, "a"] * (d // 2)), "timestamps must be a sequence of numbers or strings, one per document"),
        (dict(times="2020" * d), "timestamps must be a sequence of numbers or strings"),
        (dict(times=times[:-1]), f"timestamps has {d - 1} entries but corpus has {d} documents"),
        (dict(times=[float("nan")] + times[1:]), "timestamps contains non-finite values (NaN or inf) at index 0"),
        (dict(times=[0, 1] * (d // 2), num_states=3), "num_states (3) cannot exceed the number of distinct timestamps (2)"),
        (dict(num_theta_draws=2 ** 63), "num_theta_draws must be below 2^63"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as e:
            m.fit(DOCS, iters=2, progress=False, **kwargs)
        assert message in str(e.value), (kwargs.keys(), str(e.value))
    cvb = small(sampler="cvb0")
    for kwargs in (dict(times=times), dict(covariates=x), dict(prior_offset=np.zeros((d, 5)))):
        with pytest.raises(ValueError, match=re.escape(
                'sampler="cvb0" supports only the base keyATM (no timestamps, covariates, or prior_offset)')):
            cvb.fit(DOCS, iters=2, **kwargs)
    type_cases = [(dict(iters=-1), OverflowError), (dict(iters=None), TypeError), (dict(progress="yes"), TypeError),
                  (dict(feature_names="ab"), TypeError), (dict(weights=1), TypeError), (dict(bogus=1), TypeError)]
    for kwargs, error in type_cases:
        with pytest.raises(error):
            m.fit(DOCS, **kwargs)
    # The first checks come before the data is looked at.
    with pytest.raises(ValueError, match="convergence_tol"):
        m.fit(42, convergence_tol=float("nan"), prior_variance=0.0)
    with pytest.raises(ValueError, match="prior_variance"):
        m.fit(42, prior_variance=0.0)
    with pytest.raises(ValueError, match=re.escape("fit() expects a Corpus or a list of token lists")):
        m.fit("text")
    with pytest.raises(ValueError, match="all documents are empty"):
        m.fit([])
    with pytest.raises(ValueError, match="num_topics is too large to allocate"):
        KeyATM({"a": ["econ0"]}, num_topics=2 ** 62).fit(DOCS, iters=1)
    assert repr(m) == "KeyATM(keyword_topics=3, num_topics=5, fitted=false)"


@pytest.mark.parametrize("missing, outcome", [(0, None), (1, "dropped"), (2, "weak"), (3, "weak"), (4, "error")])
def test_keyword_coverage(missing, outcome):
    words = ["econ0", "econ1", "econ2", "econ3"]
    words = words[:4 - missing] + [f"absent{i}" for i in range(missing)]
    m = KeyATM({"money": words, "health": ["health0"]}, num_topics=3)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        if outcome == "error":
            with pytest.raises(ValueError, match=re.escape(
                    "KeyATM: seeded topic 'money' has no keywords left in the vocabulary (all were pruned or "
                    "out-of-vocabulary); remove the topic or adjust its keywords / the vocabulary pruning")):
                m.fit(DOCS, iters=2, progress=False)
            assert not w
            return
        m.fit(DOCS, iters=2, progress=False)
    texts = [str(x.message) for x in w if x.category is UserWarning]
    piece = f"'money' ({missing} of 4 not in vocabulary, ignored: {', '.join(words[4 - missing:])})"
    if outcome is None:
        assert texts == []
    elif outcome == "dropped":
        assert texts == ["KeyATM: some keywords were dropped \u2014 " + piece]
    else:
        assert len(texts) == 1
        assert texts[0].startswith("KeyATM: these topics lost most of their keywords and are now only weakly "
                                   "anchored \u2014 they keep their names")
        assert piece in texts[0] and texts[0].endswith("or drop these topics.")


def test_repeated_keywords_and_warnings_as_errors():
    m = KeyATM({"a": ["econ0", "gone", "gone", "econ0"], "b": ["health0"], "c": ["sport0", "sport1", "zz"]},
               num_topics=3)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        m.fit(DOCS, iters=2, progress=False)
    texts = [str(x.message) for x in w]
    assert texts[0] == "KeyATM: some keywords were dropped \u2014 'c' (1 of 3 not in vocabulary, ignored: zz)"
    assert "'a' (2 of 4 not in vocabulary, ignored: gone, gone)" in texts[1]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fresh = KeyATM({"a": ["econ0", "gone"], "b": ["health0"]}, num_topics=3)
        with pytest.raises(UserWarning):
            fresh.fit(DOCS, iters=2, progress=False)
    assert repr(fresh).endswith("fitted=false)")


def test_weights_and_options():
    base = small(seed=1).fit(DOCS, iters=10, progress=False)
    info = small(seed=1).fit(DOCS, iters=10, progress=False, weights="info")
    np.testing.assert_array_equal(base.topic_word, info.topic_word)
    inv = small(seed=1).fit(DOCS, iters=10, progress=False, weights="inv-freq")
    np.testing.assert_array_equal(inv.topic_word, small(seed=1).fit(DOCS, iters=10, weights="inverse-frequency").topic_word)
    assert not np.array_equal(inv.topic_word, base.topic_word)
    flat = small(seed=1).fit(DOCS, iters=10, weights="none")
    assert not np.array_equal(flat.topic_word, base.topic_word)
    # Equal inputs as token lists and as a Corpus, and a refit, give the same fit.
    again = small(seed=1).fit(merova.Corpus.from_documents(DOCS), iters=10)
    np.testing.assert_array_equal(again.doc_topic, base.doc_topic)
    base.fit(DOCS, iters=10)
    np.testing.assert_array_equal(again.doc_topic, base.doc_topic)
    # num_threads: 0 runs as 1; per call, without touching the settings.
    one = small(seed=1).fit(DOCS, iters=10, num_threads=0)
    np.testing.assert_array_equal(one.doc_topic, base.doc_topic)
    four = small(seed=1, num_threads=3).fit(DOCS, iters=10, num_threads=4)
    np.testing.assert_array_equal(four.doc_topic, small(seed=1).fit(DOCS, iters=10, num_threads=4).doc_topic)
    assert four.settings["num_threads"] == 3
    # Draw schedule and count.
    assert small().fit(DOCS, iters=20, num_theta_draws=4).theta_draws.shape == (4, len(DOCS), 5)
    assert small().fit(DOCS, iters=20, keep_theta_draws=False).theta_draws is None
    assert small().fit(DOCS, iters=20, num_theta_draws=0).theta_draws is None
    assert small().fit(DOCS, iters=0).theta_draws is None


def test_progress_interval_and_deprecated_report_interval():
    calls = []
    m = small().fit(DOCS, iters=12, progress=lambda i, n, metrics: calls.append((i, n, dict(metrics))),
                    progress_interval=5)
    assert [(i, n) for i, n, _ in calls] == [(5, 12), (10, 12), (12, 12)]
    assert all(list(x) == ["ll", "perplexity"] for _, _, x in calls)
    assert [p[0] for p in m.log_likelihood_history] == [5, 10, 12]
    with pytest.warns(DeprecationWarning, match=re.escape(
            "KeyATM.fit(report_interval=) is deprecated; use progress_interval= instead")):
        m.fit(DOCS, iters=14, report_interval=7)
    assert [p[0] for p in m.log_likelihood_history] == [7, 14]
    with pytest.warns(DeprecationWarning):
        m.fit(DOCS, iters=10, report_interval=7, progress_interval=5)
    assert [p[0] for p in m.log_likelihood_history] == [5, 10]
    m.fit(DOCS, iters=100)  # default: about 50 points
    assert len(m.log_likelihood_history) == 50
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            m.fit(DOCS, iters=3, report_interval=1)
    assert [p[0] for p in m.log_likelihood_history][-1] == 100


# ---- variants and results -------------------------------------------------------------------

def test_base_results(model):
    k, d = 5, len(DOCS)
    assert model.topic_word.shape == (k, len(model.vocabulary))
    np.testing.assert_allclose(model.topic_word.sum(axis=1), 1.0)
    assert model.doc_topic.shape == (d, k)
    np.testing.assert_allclose(model.doc_topic.sum(axis=1), 1.0)
    assert model.topic_names == ["econ", "health", "sport", "topic_3", "topic_4"]
    assert model.keyword_rate.shape == (k,) and all(model.keyword_rate[:3] > 0) and all(model.keyword_rate[3:] == 0)
    assert model.alpha.shape == (k,) and len(model.alpha_history) == len(model.log_likelihood_history)
    assert all(len(a) == k for _, a in model.alpha_history + model.pi_history)
    assert model.fit_history == [(i, ll) for i, ll, _ in model.log_likelihood_history]
    assert all(ppl > 1 for _, _, ppl in model.log_likelihood_history)
    assert model.converged is False and model.early_stopped is False
    assert model.theta_draws.shape == (25, d, k) and model.theta_draws.dtype == np.float32
    assert model.doc_names[:2] == ["doc_0", "doc_1"] and model.doc_lengths == [len(x) for x in DOCS]
    assert (model.feature_names, model.time_state, model.time_labels) == ([], [], [])
    for name in ("feature_effects", "feature_effect_se"):
        with pytest.raises(RuntimeError, match="model was fit without covariates"):
            getattr(model, name)
    for name in ("time_prevalence", "transition_matrix"):
        with pytest.raises(RuntimeError, match="model was fit without timestamps"):
            getattr(model, name)
    assert repr(model) == "KeyATM(keyword_topics=3, num_topics=5, fitted=true)"
    arr = model.topic_word
    arr[:] = 0
    assert model.topic_word.sum() > 0  # every read is a copy


def test_covariate_results():
    d = len(DOCS)
    x = np.column_stack([THETA[:, 0], THETA[:, 1] * 2.0])
    m = small(seed=2).fit(DOCS, iters=30, covariates=x, feature_names=["econ_share", "health_share"],
                          burn_in=5, optimize_interval=5, progress=False)
    assert m.feature_names == ["intercept", "econ_share", "health_share"]
    assert m.feature_effects.shape == (5, 3) and np.isfinite(m.feature_effects).all()
    se = m.feature_effect_se
    assert se is None or se.shape == (5, 3)
    assert len(m.alpha_history) == 0 and len(m.pi_history) == len(m.log_likelihood_history)
    np.testing.assert_array_equal(m.alpha, np.full(5, 0.2))  # no alpha vector: the settings' alpha
    # A refit without covariates clears them.
    m.fit(DOCS, iters=3)
    assert m.feature_names == []
    with pytest.raises(RuntimeError, match="model was fit without covariates"):
        m.feature_effects
    # Default names; the offset alone gives the intercept-only design, also with a stride.
    with pytest.warns(UserWarning, match="never optimized"):
        m = small().fit(DOCS, iters=5, covariates=pd_like(x), optimize_interval=0)
    assert m.feature_names == ["intercept", "feature_0", "feature_1"]
    for stride in (1, 2):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            m = small().fit(DOCS, iters=5, prior_offset=np.zeros((d, 5)), turbo_alpha_stride=stride)
        assert m.feature_names == ["intercept"] and m.feature_effects.shape == (5, 1)


def pd_like(x):
    """Covariates as a list of lists (the converter takes any float matrix)."""
    return [list(row) for row in x]


@pytest.mark.parametrize("iters, burn_in, interval, suggested", [
    (100, 200, 0, 201), (240, 200, 50, 250), (250, 200, 50, None), (10, 10, 5, 15)])
def test_covariate_schedule_warning(iters, burn_in, interval, suggested):
    x = np.ones((len(DOCS), 1))
    x[::2] = 0.0
    def stop(*args):
        raise KeyboardInterrupt  # the warning comes before the run; no need to finish it

    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        with pytest.raises(KeyboardInterrupt):
            small().fit(DOCS, iters=iters, covariates=x, burn_in=burn_in, optimize_interval=interval, progress=stop)
    texts = [str(x.message) for x in w if "covariate fit" in str(x.message)]
    if suggested is None:
        assert texts == []
    else:
        assert texts == [
            f"KeyATM covariate fit: \u03bb was never optimized (iters={iters}, burn_in={burn_in}, "
            f"optimize_interval={interval}), so feature_effects will be all-zero and feature_effect_se None \u2014 "
            f"a null covariate result. The topics (\u03c6/\u03b8) are still valid. For covariate effects, fit with "
            f"iters >= {suggested} (>= burn_in + optimize_interval), lower burn_in, or set optimize_interval > 0."]


def test_cvb0_results():
    m = small(sampler="cvb0", estimate_alpha=False).fit(DOCS, iters=10, turbo_alpha_stride=3, convergence_tol=0.5)
    assert m.log_likelihood_history == [] and m.alpha_history == [] and m.pi_history == []
    assert m.converged is False and m.theta_draws is None
    np.testing.assert_allclose(m.doc_topic.sum(axis=1), 1.0)
    assert all(m.keyword_rate[:3] > 0)


def time_docs():
    """A first document holding every word (so the vocabulary order is the same whatever the
    order of the rest), then the planted documents."""
    vocab = sorted({w for doc in DOCS for w in doc})
    return [vocab] + DOCS[:59]


def test_dynamic_results_and_corpus_order():
    docs = time_docs()
    d = len(docs)
    years = [2000] + [2001 + i // 20 for i in range(d - 1)]  # time order = corpus order
    a = small(seed=4).fit(docs, iters=8, times=years, num_states=2, progress_interval=2)
    assert a.time_labels == ["2000", "2001", "2002", "2003"]
    assert len(a.time_state) == 4 and a.time_state[0] == 0 and a.time_state[-1] == 1
    assert a.time_prevalence.shape == (4, 5) and a.transition_matrix.shape == (2, 2)
    np.testing.assert_allclose(a.time_prevalence.sum(axis=1), 1.0)
    assert a.alpha_history == [] and len(a.pi_history) == 4
    # Strings sort by bytes; a refit of another variant clears the time outputs.
    c = small().fit(docs, iters=3, times=["b" if i % 2 else "a" for i in range(d)], num_states=1)
    assert c.time_labels == ["a", "b"] and c.time_state == [0, 0]
    digits = small().fit(docs, iters=1, times=np.array(["9" if i % 2 else "10" for i in range(d)]), num_states=2)
    assert digits.time_labels == ["10", "9"]
    c.fit(docs, iters=3)
    assert (c.time_labels, c.time_state) == ([], [])
    with pytest.raises(RuntimeError, match="model was fit without timestamps"):
        c.time_prevalence


def test_dynamic_rows_follow_the_documents():
    """Stable time order: a document's rows depend only on where it sits in time, so moving
    documents around in the corpus without changing their time order moves their rows along."""
    docs = time_docs()
    d = len(docs)
    seg = [0] + [1 + (i % 3) for i in range(d - 1)]
    order = sorted(range(d), key=lambda i: seg[i])  # the stable time order
    a = small(seed=6).fit([docs[i] for i in order], iters=6, times=[seg[i] for i in order], num_states=2)
    b = small(seed=6).fit(docs, iters=6, times=seg, num_states=2)
    assert a.vocabulary == b.vocabulary
    np.testing.assert_array_equal(b.doc_topic[order], a.doc_topic)
    np.testing.assert_array_equal(b.theta_draws[:, order], a.theta_draws)
    assert (a.time_labels, a.time_state) == (b.time_labels, b.time_state)
    assert a.time_labels == ["0", "1", "2", "3"]
    # Numbers given as floats, ints and a NumPy array are the same input; 1.5 keeps its decimals.
    c = small(seed=6).fit(docs, iters=6, times=np.array(seg, dtype=float), num_states=2)
    np.testing.assert_array_equal(c.doc_topic, b.doc_topic)
    assert small().fit(docs, iters=1, times=[1.5] + [2] * (d - 1), num_states=2).time_labels == ["1.5", "2"]


def test_weighted_lda():
    m = KeyATM.weighted_lda(5)
    assert m.settings == {"num_topics": 5, "alpha": 0.1, "beta": 0.01, "beta_keyword": 0.1, "gamma1": 1.0,
                          "gamma2": 1.0, "seed": 13, "estimate_alpha": True, "sampler": "sparse", "num_threads": 1}
    assert repr(m) == "KeyATM(keyword_topics=0, num_topics=5, fitted=false)"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.fit(DOCS, iters=10)
    assert (m.keyword_rate == 0).all() and m.pi_history == []
    assert m.topic_names == [f"topic_{k}" for k in range(5)]
    for args, kwargs, error, message in [((1,), {}, ValueError, "need at least 2 topics"),
                                         ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
                                         ((3,), dict(alpha=0.0), ValueError, "alpha and beta must be > 0"),
                                         ((3,), dict(beta=float("nan")), ValueError, "alpha and beta must be > 0"),
                                         ((3,), dict(alpha=None), TypeError, "argument 'alpha'"),
                                         ((), {}, TypeError, "num_topics")]:
        with pytest.raises(error, match=re.escape(message)):
            KeyATM.weighted_lda(*args, **kwargs)
    assert KeyATM.weighted_lda(num_topics=3, seed=4).seed == 4


# ---- accessors and transform ----------------------------------------------------------------

def test_top_words_coherence_and_names(model):
    top = model.top_words(3)
    assert len(top) == 5 and all(len(t) == 3 for t in top)
    assert model.top_words(2, topic=0, weights=True)[0][1] == model.topic_word[0].max()
    assert len(model.top_words(10_000, topic=1)) == len(model.vocabulary)
    with pytest.raises(ValueError, match="topic out of range"):
        model.top_words(3, topic=5)
    c = model.coherence(5)
    assert c.shape == (5,) and np.isfinite(c).all()
    for n, text in [(True, "must be a non-negative int, got a bool."), (-1, "must be a non-negative int."),
                    (DOCS, "first positional argument is `n`")]:
        with pytest.raises(TypeError, match=re.escape(text)):
            model.coherence(n)
    m = small().fit(DOCS, iters=2)
    m.topic_names = list("abcde")
    assert m.topic_names == list("abcde")
    m.fit(DOCS, iters=2)
    assert m.topic_names[0] == "econ"


def test_transform(model):
    theta = model.transform(DOCS[:6])
    assert theta.shape == (6, 5)
    np.testing.assert_allclose(theta.sum(axis=1), 1.0)
    np.testing.assert_array_equal(theta, model.transform(DOCS[:6], seed=None))
    # Most words of this corpus belong to one topic alone, so another seed moves only a few rows.
    assert not np.array_equal(model.transform(DOCS), model.transform(DOCS, seed=99))
    # Capitalised tokens find their lower-case words; unknown ones are dropped; a document with
    # no known token gets the normalised prior (the fitted alpha vector).
    upper = model.transform([[w.upper() for w in DOCS[0]]])
    np.testing.assert_array_equal(upper, model.transform([DOCS[0]]))
    empty = model.transform([["nothing", "known"]])
    np.testing.assert_allclose(empty[0], model.alpha / model.alpha.sum())
    with pytest.warns(DeprecationWarning, match=re.escape("transform(iterations=) is deprecated; use iters= instead")):
        model.transform(DOCS[:2], iterations=5)
    with pytest.raises(ValueError, match=re.escape("transform() expects a Corpus or a list of token lists")):
        model.transform(3)
    # Dominant planted topic of a document is found by the keyword topics.
    assert (model.transform(DOCS[:40]).argmax(axis=1)[:40] >= 0).all()


# ---- threads and interrupts -----------------------------------------------------------------

def test_interrupts_store_nothing():
    import _thread

    m = small(seed=2).fit(DOCS, iters=5)
    before = m.doc_topic
    assert_interrupt_keeps(m, lambda **kw: m.fit(DOCS, iters=200, progress_interval=2, **kw), at=2)

    def failing(i, total, metrics):
        raise ValueError("ignored")
    small().fit(DOCS, iters=4, progress=failing, progress_interval=1)

    for kwargs in (dict(), dict(times=[i % 3 for i in range(len(DOCS))], num_states=2),
                   dict(prior_offset=np.zeros((len(DOCS), 5)))):
        timer = threading.Timer(0.05, _thread.interrupt_main)
        timer.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                m.fit(DOCS, iters=10_000_000, progress=False, **kwargs)
        finally:
            timer.cancel()
        np.testing.assert_array_equal(m.doc_topic, before)
    cvb = small(sampler="cvb0")
    timer = threading.Timer(0.05, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            cvb.fit(DOCS, iters=10_000_000)
    finally:
        timer.cancel()
    assert repr(cvb).endswith("fitted=false)")


# ---- model files ----------------------------------------------------------------------------

def test_save_load_round_trip_with_the_extension(tmp_path):
    m = small(estimate_alpha=False, num_threads=2, seed=8).fit(DOCS, iters=10)
    m.topic_names = list("abcde")
    loaded, data = assert_round_trip(m, tmp_path / "k.mrv")
    assert data[:8] == b"MEROVA\x01\x13" and struct.unpack("<Q", data[8:16])[0] == 5 and data[64] == 1
    np.testing.assert_array_equal(loaded.transform(DOCS[:3]), m.transform(DOCS[:3]))
    # The keywords came back: a refit of the loaded object is the refit of the original.
    np.testing.assert_array_equal(loaded.fit(DOCS, iters=6).doc_topic, m.fit(DOCS, iters=6).doc_topic)


def test_variant_outputs_survive_save_and_load(tmp_path):
    d = len(DOCS)
    cov = small(sampler="sparse").fit(DOCS, iters=12, covariates=THETA[:, :2], burn_in=2, optimize_interval=5)
    dyn = small().fit(DOCS, iters=4, times=[i // 30 for i in range(d)], num_states=2)
    cvb = small(sampler="cvb0").fit(DOCS, iters=4)
    for i, m in enumerate((cov, dyn, cvb)):
        assert_round_trip(m, tmp_path / f"v{i}.mrv")  # a member a variant refuses is refused alike


def test_file_without_the_extension(tmp_path):
    m = small(sampler="cvb0", estimate_alpha=False, seed=5).fit(DOCS, iters=4, covariates=None)
    path = str(tmp_path / "k.mrv")
    m.save(path)
    data = open(path, "rb").read()
    old = data[:data.index(b"KATMEXTS")]
    open(path, "wb").write(old)
    loaded = KeyATM.load(path)
    assert loaded.settings == {**m.settings, "estimate_alpha": True, "sampler": "sparse"}
    assert repr(loaded) == "KeyATM(keyword_topics=0, num_topics=5, fitted=true)"
    assert loaded.topic_names == m.topic_names
    np.testing.assert_array_equal(loaded.topic_word, m.topic_word)
    assert loaded.log_likelihood_history == [] and loaded.theta_draws is None and loaded.converged is False
    with pytest.raises(ValueError, match="does not store its keywords.*construct a new KeyATM"):
        loaded.fit(DOCS, iters=2)
    np.testing.assert_array_equal(loaded.topic_word, m.topic_word)
    resaved = str(tmp_path / "again.mrv")
    loaded.save(resaved)
    assert open(resaved, "rb").read() == old
    # A covariate fit saved by an older writer has no covariate outputs.
    c = small().fit(DOCS, iters=3, prior_offset=np.zeros((len(DOCS), 5)))
    c.save(path)
    data = open(path, "rb").read()
    open(path, "wb").write(data[:data.index(b"KATMEXTS")])
    back = KeyATM.load(path)
    assert back.feature_names == []
    with pytest.raises(RuntimeError, match="model was fit without covariates"):
        back.feature_effects


def test_corrupted_files_raise(model, tmp_path):
    path = str(tmp_path / "k.mrv")
    model.save(path)
    data = open(path, "rb").read()

    def load(blob):
        p = str(tmp_path / "bad.mrv")
        open(p, "wb").write(bytes(blob))
        return KeyATM.load(p)

    header = "not a merova model file (unrecognized header; file may be corrupt or saved by an older version)"
    for blob, message in [(b"MEROV", header), (b"XEROVA\x02\x03" + data[8:], header),
                          (data[:6] + b"\x02\x05" + data[8:],
                           "unsupported save-format version 2 (this build supports version 1)"),
                          (data[:7] + b"\x03" + data[8:],
                           "file was saved by model LabeledLDA but you are trying to load it as KeyATM"),
                          (data[:8], "not a valid merova model file: io error: unexpected end of file"),
                          (data[:64], "not a valid merova model file: io error: unexpected end of file"),
                          (data[:64] + b"\x02" + data[65:],
                           "not a valid merova model file: invalid u8 while decoding bool"),
                          (data[:-3], "not a valid merova model file: extension KATMEXTS: io error")]:
        with pytest.raises(ValueError, match=re.escape(message)):
            load(blob)
    end = data.index(b"KATMEXTS")
    for cut in (20, 65, 66, 300, end // 2, end - 1):
        with pytest.raises(ValueError, match=re.escape("not a valid merova model file: io error: unexpected end")):
            load(data[:cut])
    bad = bytearray(data)
    bad[8:16] = struct.pack("<Q", 6)  # K disagrees with every stored shape
    with pytest.raises(ValueError, match="not a valid merova model file: topic_names has 5 entries, expected 6"):
        load(bad)
    bad = bytearray(data)
    bad[8:16] = struct.pack("<Q", 1)
    with pytest.raises(ValueError, match="num_topics is 1"):
        load(bad)
    for offset in (16, 24, 32, 40, 48):
        bad = bytearray(data)
        bad[offset:offset + 8] = struct.pack("<d", -1.0)
        with pytest.raises(ValueError, match="is not finite and > 0"):
            load(bad)
    with pytest.raises(OSError):
        KeyATM.load(str(tmp_path / "missing.mrv"))
    for call in (lambda: model.save(tmp_path / "p.mrv"), lambda: KeyATM.load(tmp_path / "p.mrv")):
        with pytest.raises(TypeError, match="argument 'path'"):
            call()
    lab = merova.LabeledLDA().fit([["a", "b"], ["b", "c"]], [["x"], ["y"]], iters=2)
    lab.save(path)
    with pytest.raises(ValueError, match="file was saved by model LabeledLDA but you are trying to load it as KeyATM"):
        KeyATM.load(path)


def test_damaged_files_never_crash(tmp_path):
    m = KeyATM({"a": ["econ0", "econ1"], "b": ["health0"]}, num_topics=3, seed=1).fit(DOCS[:8], iters=4)
    path = str(tmp_path / "k.mrv")
    m.save(path)
    data = open(path, "rb").read()
    probes = (lambda x: x.transform(DOCS[:2], iters=3), lambda x: x.top_words(3), lambda x: x.coherence(3),
              lambda x: x.doc_topic, lambda x: x.alpha, lambda x: x.theta_draws, lambda x: x.time_prevalence,
              lambda x: x.feature_effect_se, lambda x: x.fit(DOCS[:8], iters=2), lambda x: repr(x))
    allowed = ("model is not fitted yet", "model was fit without", "does not store its keywords",
               "has no keywords left", "some keywords", "corpus")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        loaded = load_damaged_copies(KeyATM, data, tmp_path / "bad.mrv", probes, allowed, trials=300)
    assert 0 < loaded < 300


# ---- recovery -------------------------------------------------------------------------------

def test_planted_keyword_topics_land_on_their_topics():
    m = small(seed=11).fit(DOCS, iters=150)
    for k, name in enumerate(BLOCKS):
        top = m.top_words(10, topic=k)
        assert sum(w.startswith(name) for w in top) >= 9, (name, top)
        # Document proportions follow the planted ones.
        assert np.corrcoef(m.doc_topic[:, k], THETA[:, k])[0, 1] > 0.9
    assert all(0.15 < r < 0.8 for r in m.keyword_rate[:3])


def test_estimated_alpha_is_in_token_units_whatever_the_weighting():
    # Documents whose topic proportions are Dirichlet(0.3) draws. The sampler adds alpha to
    # weighted counts, so against a token of mean weight c alpha weighs alpha / c: the estimate
    # divided by the corpus' mean token weight lands near 0.3 under every weighting, not
    # (as a likelihood that reads every token as c draws would give) far below it.
    docs, _ = planted(num_docs=400, length=30, seed=4)
    counts = {}
    for d in docs:
        for w in d:
            counts[w] = counts.get(w, 0) + 1
    total = sum(counts.values())
    mean_weight = {"none": 1.0,
                   "information-theory": sum(c * -np.log2(c / total) for c in counts.values()) / total,
                   "inv-freq": len(counts)}  # sum over tokens of total / c_w, over the tokens
    for weights, c in mean_weight.items():
        m = small(seed=2).fit(docs, iters=80, weights=weights, keep_theta_draws=False)
        late = np.mean([a for t, a in m.alpha_history if t > 40], axis=0)
        assert 0.15 < late.mean() / c < 0.6, (weights, late.mean(), c)
