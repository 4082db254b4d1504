"""The STM class: construction, the fit's checks in their order, prevalence designs and content
groupings (levels, periods, cells), kept and dropped covariances, progress, interrupts and
borrows, the read surface, transform and word_contrast, model files (exact round trips, bodies
that end early, damage), and recovery of planted prevalence effects and content words."""

import re
import struct
import warnings

import numpy as np
import pytest

import merova
from borrow_util import check_fit_holds_the_object
from model_file_util import check_damaged_copies, header_cases, assert_load_refuses
from eta_model_util import (CONSTRUCTOR_CASES, assert_same_fit, check_refused_beyond_memory, check_save_and_load_errors,
                            check_topic_names_setter)
from merova import STM
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted, state_of

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
NO_CONTENT = re.escape("model was fit without content covariates")
ETA_COV_DROPPED = re.escape(
    "model was fit with keep_eta_cov=False; refit with keep_eta_cov=True, or use _recompute_eta_cov which "
    "recomputes it on demand")


def planted_stm(k=4, v=80, d=120, length=30, seed=0, gamma=None, contrast=4.0, noise=0.5):
    """Documents drawn from the STM process. Topic t puts 90% of its mass on its own block of words;
    prevalence x_d = (1, binary b_d, continuous c_d) with eta_d ~ N(x_d gamma, noise I) over K-1
    components; content level "A" or "B" (alternating) multiplies the weight of the first word of
    each topic's block by `contrast` in level A and of the second word in level B. Returns the
    documents, the covariates (D x 2), the levels, the planted rows and gamma."""
    rng = np.random.default_rng(seed)
    block = v // k
    tw = np.where(np.arange(v)[None, :] // block == np.arange(k)[:, None], 0.9 / block, 0.1 / v)
    tw = tw * (0.5 + rng.random((k, v)))
    tw /= tw.sum(axis=1, keepdims=True)
    if gamma is None:
        gamma = np.zeros((3, k - 1))
        gamma[1, 0], gamma[1, 1], gamma[2, 2] = 1.5, -1.5, 1.2
    x = np.column_stack([rng.integers(0, 2, d), rng.normal(size=d)]).astype(float)
    eta = np.column_stack([np.ones(d), x]) @ gamma + rng.normal(scale=np.sqrt(noise), size=(d, k - 1))
    theta = np.exp(np.column_stack([eta, np.zeros(d)]))
    theta /= theta.sum(axis=1, keepdims=True)
    levels = ["A" if i % 2 == 0 else "B" for i in range(d)]
    rows = {}
    for g, offset in (("A", 0), ("B", 1)):
        r = tw.copy()
        for t in range(k):
            r[t, t * block + offset] *= contrast
        rows[g] = r / r.sum(axis=1, keepdims=True)
    # Inverse-CDF draws for the whole corpus at once: topics per token, then words per (level, topic) row.
    topic_cdf = np.cumsum(theta, axis=1)
    z = np.minimum((rng.random((d, length))[:, :, None] > topic_cdf[:, None, :]).sum(axis=2), k - 1)
    level = np.repeat((np.arange(d) % 2)[:, None], length, axis=1)
    u = rng.random((d, length))
    w = np.empty((d, length), dtype=np.int64)
    for g, name in enumerate(("A", "B")):
        for t in range(k):
            at = (level == g) & (z == t)
            w[at] = np.minimum(np.searchsorted(np.cumsum(rows[name][t]), u[at], side="right"), v - 1)
    docs = [[f"w{i}" for i in row] for row in w]
    return docs, x, levels, tw, gamma


DOCS, X, LEVELS, PLANTED, GAMMA = planted_stm()
D = len(DOCS)
FAST = dict(iters=6, convergence_tol=0.0, num_threads=1, progress=False)


def fit_small(docs=DOCS, k=4, prevalence=X, variational="laplace", **kwargs):
    return STM(k, variational=variational).fit(docs, prevalence, **{**FAST, **kwargs})


@pytest.fixture(scope="module")
def model():
    return fit_small(content=LEVELS)


# ---- construction -------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", CONSTRUCTOR_CASES)
def test_constructor_checks_in_order(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        STM(*args, **kwargs)


def test_unfitted_surface(tmp_path):
    m = STM(5)
    assert repr(m) == "STM(num_topics=5, variational=laplace, fitted=false)"
    assert m.settings == {"num_topics": 5, "sigma_shrink": 0.0, "seed": 13, "init": "spectral",
                          "variational": "laplace"}
    assert (m.num_topics, m.seed, m.variational, m.initialization) == (5, 13, "laplace", None)
    assert (m.num_base_groups, m.num_time_periods) == (0, 0)
    assert STM(3, sigma_shrink=1.0, init="random", variational="diagonal").settings["init"] == "random"
    assert_unfitted(m, tmp_path / "never.mrv")
    for read in (lambda: m.word_contrast(0, 0, 1), lambda: m._recompute_eta_cov(),
                 lambda: m.posterior_doc_topic(n_samples=0)):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            read()
    # Arguments convert before the fitted check.
    with pytest.raises(TypeError, match="argument 'eta_prior_mean'"):
        m.transform(DOCS, eta_prior_mean=[[0.0]])
    with pytest.raises(TypeError, match="argument 'topic'"):
        m.word_contrast("x", 0, 1)
    check_topic_names_setter(m)


# ---- the fit's checks, in their order ------------------------------------------------------------

BAD_LABELS = ["A"] * (D - 1)


@pytest.mark.parametrize("data, kwargs, error, message", [
    # Each case also breaks checks that come later, which must not be the ones reported.
    ("text", dict(convergence_tol=-1.0, covariates=X), ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
    ("text", dict(convergence_tol=float("nan")), ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
    ("text", dict(em_tol=-1.0, convergence_tol=1e-5, covariates=X), ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
    ("text", dict(covariates=X), ValueError, "STM.fit: pass either prevalence= or covariates=, not both"),
    ("text", {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    ([["a"], "b"], {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    # The token-list builder refuses a corpus without words before fit counts its documents.
    ([], dict(prevalence=None, content_prior_var=0.0), ValueError, "corpus has no words after tokenization"),
    ([[], []], dict(prevalence=None), ValueError, "corpus has no words after tokenization"),
    (DOCS, dict(prevalence=None, content_prior="x"), ValueError,
     "STM needs prevalence and/or content covariates; use CTM for neither"),
    (DOCS, dict(content=BAD_LABELS, content_prior_var=0.0, prevalence=X[:-1]), ValueError,
     "content_prior_var must be finite and > 0 (got 0)"),
    (DOCS, dict(content_time=BAD_LABELS, content_prior_var=float("inf")), ValueError,
     "content_prior_var must be finite and > 0 (got inf)"),
    (DOCS, dict(content_time=BAD_LABELS, content_smooth=-1.0, prevalence=X[:-1]), ValueError,
     "content_smooth must be finite and >= 0 (got -1)"),
    (DOCS, dict(prevalence=X[:-1], content=BAD_LABELS), ValueError, f"prevalence has {D - 1} rows but corpus has {D} documents"),
    (DOCS, dict(prevalence=np.where(np.arange(2 * D).reshape(D, 2) == 7, np.nan, X), content=BAD_LABELS), ValueError,
     "prevalence contains non-finite values (NaN or inf) at row 3, col 1"),
    (DOCS, dict(prevalence=[[1.0, 2.0]] * (D - 1) + [[1.0]], content=BAD_LABELS), ValueError,
     "all prevalence rows must have the same length"),
    (DOCS, dict(prevalence_names=["a"], content=BAD_LABELS), ValueError,
     "prevalence_names length must match the number of covariate columns"),
    (DOCS, dict(prevalence="abc"), ValueError, "could not convert the input to a float64 matrix"),
    (DOCS, dict(content=5, content_time=BAD_LABELS), ValueError, "groups must be a list of strings or ints"),
    (DOCS, dict(content=["a", 1] * (D // 2)), ValueError, "groups must be a list of strings or ints"),
    (DOCS, dict(content=BAD_LABELS, content_time=5), ValueError, f"content has {D - 1} entries but corpus has {D} documents"),
    (DOCS, dict(content=LEVELS, content_names=["A", "B", "A"], content_time=5), ValueError,
     'content_names contains a duplicate: "A"'),
    (DOCS, dict(content=LEVELS, content_names=["A"], content_time=5), ValueError, 'content group "B" not in content_names'),
    (DOCS, dict(content=["a\"\\"] * D, content_names=["A"]), ValueError, r'content group "a\"\\" not in content_names'),
    (DOCS, dict(content_time=5, content_prior="x"), ValueError, "groups must be a list of strings or ints"),
    (DOCS, dict(content_time=BAD_LABELS, content_prior="x"), ValueError,
     f"content_time has {D - 1} entries but corpus has {D} documents"),
    (DOCS, dict(content_prior="L2", gamma_prior="x"), ValueError, 'content_prior must be "l2" or "l1", got "L2"'),
    (DOCS, dict(gamma_prior="L1", beta_init=np.ones((1, 1))), ValueError, 'gamma_prior must be "pooled" or "l1", got "L1"'),
    (DOCS, dict(gamma_prior="l1", gamma_enet=0.0, beta_init=np.ones((1, 1))), ValueError, "gamma_enet must be in (0, 1]"),
    (DOCS, dict(gamma_prior="l1", gamma_enet=float("nan")), ValueError, "gamma_enet must be in (0, 1]"),
    (DOCS, dict(gamma_prior="l1", gamma_enet=1.5), ValueError, "gamma_enet must be in (0, 1]"),
    (DOCS, dict(beta_init=np.ones((5, 80)), progress=3), ValueError,
     "beta_init must have shape (num_topics=4, num_words="),
    (DOCS, dict(progress=3), TypeError, "progress must be callable, a bool, or None, got int"),
    (DOCS, dict(iters=-1), OverflowError, ""),
    (DOCS, dict(content_prior=None), TypeError, "argument 'content_prior'"),
    (DOCS, dict(prevalence_names="ab"), TypeError, "argument 'prevalence_names'"),
    (DOCS, dict(content_names=[1]), TypeError, "argument 'content_names'"),
    (DOCS, dict(num_threads=-1), OverflowError, ""),
])
def test_fit_checks_in_order_leave_the_model_as_it_was(model, data, kwargs, error, message):
    before = model.topic_word
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(error, match=re.escape(message) if message else None):
            model.fit(data, **{"prevalence": X, **FAST, **kwargs})
    np.testing.assert_array_equal(model.topic_word, before)
    assert model.groups == ["A", "B"]


@pytest.mark.parametrize("kwargs", [dict(prevalence=X[:5]), dict(content=LEVELS[:5], keep_eta_cov=False)])
def test_a_num_topics_beyond_memory_is_refused_before_allocation(kwargs):
    check_refused_beyond_memory(STM(2**20, init="random"), lambda m: m.fit(DOCS[:5], **{**FAST, **kwargs}))


def test_settings_that_play_no_part_are_not_checked():
    # No content: its scales and names are not looked at; "pooled" ignores gamma_enet.
    m = fit_small(content_prior_var=-1.0, content_smooth=float("nan"), content_names=["x"], gamma_enet=5.0, iters=1)
    assert m.feature_names == ["intercept", "feature_0", "feature_1"]
    # Content without periods: content_smooth is not checked; without prevalence its names are ignored.
    c = fit_small(prevalence=None, content=LEVELS, content_smooth=-1.0, prevalence_names=["a"], iters=1)
    assert c.feature_names == [] and c.groups == ["A", "B"]
    with pytest.raises(RuntimeError, match=re.escape("model was fit without prevalence covariates")):
        c.prevalence_effects
    for read in (lambda: m.groups, lambda: m.topic_word_by_group, lambda: m.content_kappa,
                 lambda: m.word_contrast(0, 0, 0)):
        with pytest.raises(RuntimeError, match=NO_CONTENT):
            read()
    assert fit_small(gamma_prior="l1", gamma_enet=1.0, iters=1).prevalence_effects.shape == (3, 3)


def test_em_tol_precedence():
    def run(**kwargs):
        with pytest.warns(DeprecationWarning, match=re.escape("STM.fit(em_tol=) is deprecated; use convergence_tol= instead")):
            return fit_small(**{**dict(iters=8), **kwargs})
    # em_tol counts while convergence_tol keeps its default (an explicit 1e-5 looks the same).
    assert len(run(em_tol=0.0, convergence_tol=1e-5).bound_history) == 8
    loose = run(em_tol=0.5, convergence_tol=1e-5, iters=50)
    assert loose.converged and len(loose.bound_history) == 2
    # Moved off its default, convergence_tol wins.
    assert len(run(em_tol=0.5, convergence_tol=0.0).bound_history) == 8
    m = fit_small()
    before = m.topic_word
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            m.fit(DOCS, X, em_tol=0.1, progress=False)
    np.testing.assert_array_equal(m.topic_word, before)


def test_covariates_is_an_alias_of_prevalence():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        alias = STM(4).fit(DOCS, covariates=X, **FAST)
    assert_same_fit(alias, fit_small())
    np.testing.assert_array_equal(alias.prevalence_effects, fit_small().prevalence_effects)


# ---- prevalence designs and content groupings -----------------------------------------------------

def test_prevalence_designs():
    m = fit_small(prevalence_names=["binary", "level"])
    assert m.feature_names == ["intercept", "binary", "level"]
    effects = m.prevalence_effects
    assert effects.shape == (3, 3) and np.all(np.isfinite(effects))
    # Any float matrix: a list of rows, a 1-D column, an integer array, a frame-like object.
    assert fit_small(prevalence=X[:, 0].tolist()).feature_names == ["intercept", "feature_0"]
    np.testing.assert_array_equal(fit_small(prevalence=X.tolist()).prevalence_effects, fit_small().prevalence_effects)
    np.testing.assert_array_equal(fit_small(prevalence=np.asfortranarray(X)).eta_mean, fit_small().eta_mean)
    assert fit_small(prevalence=X[:, :1].astype(np.int64)).prevalence_effects.shape == (2, 3)
    # No columns: the intercept alone.
    only = fit_small(prevalence=np.empty((D, 0)))
    assert only.feature_names == ["intercept"] and only.prevalence_effects.shape == (1, 3)
    # With a design the covariate-free mean stays at zero.
    np.testing.assert_array_equal(m.transform(DOCS[:3]), m.transform(DOCS[:3], eta_prior_mean=np.zeros((3, 3))))


def test_content_levels_and_periods():
    docs = DOCS[:6]
    ints = fit_small(docs, prevalence=None, content=[1, 2, 10, 1, 2, 10], iters=1)
    assert ints.groups == ["1", "10", "2"] and (ints.num_base_groups, ints.num_time_periods) == (3, 0)
    named = fit_small(docs, prevalence=None, content=["b", "a"] * 3, content_names=["b", "z", "a"], iters=1)
    assert named.groups == ["b", "z", "a"]  # a name no document carries stays, as an empty group
    assert named.topic_word_by_group.shape == (4, 3, len(named.vocabulary))
    numeric = fit_small(docs, prevalence=None, content_time=["10", "9", "9.5", " 9 ", "-inf", "nan"], iters=1)
    # Numeric periods in the IEEE total order (ties by bytes), labels kept as written.
    assert numeric.groups == ["_all@-inf", "_all@ 9 ", "_all@9", "_all@9.5", "_all@10", "_all@nan"]
    assert (numeric.num_base_groups, numeric.num_time_periods) == (1, 6)
    text = fit_small(docs, prevalence=None, content_time=["a", "10", "a", "10", "b", "a"], iters=1)
    assert text.groups == ["_all@10", "_all@a", "_all@b"]
    cells = fit_small(docs, prevalence=X[:6], content=["y", "x"] * 3, content_time=[2, 1, 1, 2, 2, 2], iters=1)
    assert cells.groups == ["x@1", "x@2", "y@1", "y@2"] and (cells.num_base_groups, cells.num_time_periods) == (2, 2)
    assert cells.topic_word_by_group.shape[1] == 4 and cells.content_kappa["kappa_cov"].shape[0] == 4
    # One period, or no walk weight: the cells exist all the same.
    one = dict(prevalence=None, content=["y", "x"] * 3, iters=1)
    assert fit_small(docs, content_time=[5] * 6, **one).groups == ["x@5", "y@5"]
    assert len(fit_small(docs, content_time=[1, 2] * 3, content_smooth=0.0, **one).groups) == 4


def test_content_model_surface(model):
    k, g, v = 4, 2, len(model.vocabulary)
    by = model.topic_word_by_group
    assert by.shape == (k, g, v) and np.allclose(by.sum(axis=2), 1)
    # topic_word is the equal-weight average of the group rows.
    np.testing.assert_allclose(model.topic_word, by.mean(axis=1), rtol=1e-12)
    kappa = model.content_kappa
    assert list(kappa) == ["m", "kappa_topic", "kappa_cov", "kappa_interaction"]
    assert kappa["m"].shape == (v,) and kappa["kappa_topic"].shape == (k, v)
    assert kappa["kappa_cov"].shape == (g, v) and kappa["kappa_interaction"].shape == (k, g, v)
    logits = kappa["m"] + kappa["kappa_topic"][:, None, :] + kappa["kappa_cov"][None] + kappa["kappa_interaction"]
    rows = np.exp(logits - logits.max(axis=2, keepdims=True))
    np.testing.assert_allclose(rows / rows.sum(axis=2, keepdims=True), by, rtol=1e-9, atol=1e-15)
    assert (model.num_base_groups, model.num_time_periods) == (2, 0)
    # L1 deviations and diagonal posteriors run the same way.
    l1 = fit_small(content=LEVELS, content_prior="l1", variational="diagonal", iters=2)
    assert np.all(np.isfinite(l1.topic_word_by_group))


# ---- covariances, threads, progress, interrupts, borrows ------------------------------------------

@pytest.mark.parametrize("variational, kwargs", [("laplace", dict(content=LEVELS)),
                                                 ("laplace", dict(content=LEVELS, content_time=[i % 3 for i in range(D)])),
                                                 ("diagonal", {})])
def test_keep_eta_cov_on_and_off(variational, kwargs):
    kept = fit_small(variational=variational, **kwargs)
    dropped = fit_small(variational=variational, keep_eta_cov=False, **kwargs)
    np.testing.assert_array_equal(dropped.eta_mean, kept.eta_mean)
    with pytest.raises(RuntimeError, match=ETA_COV_DROPPED):
        dropped.eta_cov
    with pytest.raises(ValueError, match="posterior_doc_topic needs the variational covariance"):
        dropped.posterior_doc_topic()
    again = dropped._recompute_eta_cov()
    assert again.dtype == np.float32 and again.shape == (D, 3, 3)
    np.testing.assert_array_equal(again, kept.eta_cov)  # at the last E-step's parameters: exact
    if variational == "diagonal":
        assert np.all(kept.eta_cov[:, ~np.eye(3, dtype=bool)] == 0)
    # A refit keeping them drops the last E-step's copies again.
    dropped.fit(DOCS, X, **{**FAST, **kwargs})
    np.testing.assert_array_equal(dropped.eta_cov, kept.eta_cov)
    np.testing.assert_array_equal(dropped._recompute_eta_cov(), kept._recompute_eta_cov())


def test_same_results_for_every_thread_count():
    kw = dict(content=LEVELS, content_time=[i % 2 for i in range(D)], iters=3)
    one = fit_small(num_threads=1, **kw)
    for threads in (None, 0, 4):
        other = fit_small(num_threads=threads, **kw)
        assert_same_fit(one, other)
        np.testing.assert_array_equal(one.eta_cov, other.eta_cov)
        np.testing.assert_array_equal(one.topic_word_by_group, other.topic_word_by_group)
        np.testing.assert_array_equal(one.prevalence_effects, other.prevalence_effects)


def test_fitted_shapes_and_invariants(model):
    k = 4
    assert repr(model) == "STM(num_topics=4, variational=laplace, fitted=true)"
    assert model.doc_topic.shape == (D, k) and np.allclose(model.doc_topic.sum(axis=1), 1)
    theta = np.exp(np.column_stack([model.eta_mean, np.zeros(D)]))
    np.testing.assert_allclose(model.doc_topic, theta / theta.sum(axis=1, keepdims=True), rtol=1e-12)
    np.testing.assert_allclose(model.topic_correlation, np.corrcoef(model.doc_topic.T), atol=1e-10)
    assert model.topic_covariance.shape == (k - 1, k - 1)
    assert model.fit_history == [(i + 1, b) for i, b in enumerate(model.bound_history)] and model.bound == model.bound_history[-1]
    assert model.converged is False and model.early_stopped is False and model.initialization == "spectral"
    assert model.topic_names == [f"topic_{i}" for i in range(k)] and model.doc_names == [f"doc_{i}" for i in range(D)]
    two = fit_small(k=2, content=LEVELS, iters=2)
    assert two.topic_covariance.shape == (1, 1) and two.eta_mean.shape == (D, 1) and two.eta_cov.shape == (D, 1, 1)
    p = model.posterior_doc_topic(n_samples=50)
    assert p.shape == (D, k) and np.allclose(p.sum(axis=1), 1)
    np.testing.assert_array_equal(p, model.posterior_doc_topic(n_samples=50))
    corpus = merova.Corpus.from_documents(DOCS)
    assert_same_fit(fit_small(corpus, content=LEVELS), model)
    beta = np.ones((k, len(model.vocabulary)))
    provided = fit_small(content=LEVELS, beta_init=beta, iters=0)
    assert provided.initialization == "provided" and provided.bound_history == []
    np.testing.assert_allclose(provided.topic_word, 1.0 / len(model.vocabulary))


def test_progress_reports_and_refit_resets_names():
    calls = []
    m = fit_small(iters=4, progress=lambda i, n, metrics: calls.append((i, n, metrics["ll"])))
    assert calls == [(i + 1, 4, b) for i, b in enumerate(m.bound_history)]

    def failing(i, n, metrics):
        raise ValueError("ignored")
    assert len(fit_small(iters=3, progress=failing).bound_history) == 3
    m.topic_names = ["a", "b", "c", "d"]
    m.fit(DOCS, X, **FAST)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2", "topic_3"]


@pytest.mark.parametrize("threads", [None, 2])
def test_an_interrupt_from_the_reporter_stores_nothing(model, threads):
    assert_interrupt_keeps(model, lambda **kw: model.fit(DOCS, X, content=LEVELS, iters=500, num_threads=threads, **kw),
                           at=2)
    fresh = STM(4)
    assert_interrupt_keeps(fresh, lambda **kw: fresh.fit(DOCS, X, iters=500, num_threads=threads, **kw), at=2)


@pytest.mark.parametrize("threads", [None, 2])
def test_ctrl_c_stops_a_long_fit(model, ctrl_c, threads):
    before = state_of(model)
    fit = lambda m, iters: m.fit(DOCS, X, content=LEVELS, iters=iters, convergence_tol=0.0, num_threads=threads,
                                 progress=False)
    ctrl_c(fit, model, lambda: STM(4))
    assert state_of(model) == before
    fresh = STM(4)
    ctrl_c(fit, fresh, lambda: STM(4))
    assert repr(fresh) == "STM(num_topics=4, variational=laplace, fitted=false)"


def test_a_running_fit_holds_the_object_for_its_contrasts():
    m = fit_small(content=LEVELS)
    check_fit_holds_the_object(lambda reporter: m.fit(DOCS, X, iters=2, progress=reporter, num_threads=1),
                               reads=[lambda: m.word_contrast(0, 0, 1), lambda: m._recompute_eta_cov()], writes=[])
    assert len(m.bound_history) == 2 and m.feature_names[0] == "intercept"
    with pytest.raises(RuntimeError, match=NO_CONTENT):
        m.groups  # the second fit had no content covariate


# ---- transform, word_contrast, top words -----------------------------------------------------------

def test_transform(model):
    theta = model.transform(DOCS[:10])
    assert theta.shape == (10, 4) and np.allclose(theta.sum(axis=1), 1)
    np.testing.assert_array_equal(theta, model.transform(DOCS[:10]))
    assert model.transform([]).shape == (0, 4)
    assert model.transform([], eta_prior_mean=np.zeros((0, 3))).shape == (0, 4)
    # A covariate prior moves the proportions; a document without known words gets softmax(prior, 0).
    x = np.column_stack([np.ones(10), X[:10]])
    prior = x @ model.prevalence_effects
    with_prior = model.transform(DOCS[:10], eta_prior_mean=prior)
    assert not np.array_equal(with_prior, theta)
    empty = model.transform([["zzz"], []], eta_prior_mean=prior[:2])
    expected = np.exp(np.column_stack([prior[:2], np.zeros(2)]))
    np.testing.assert_allclose(empty, expected / expected.sum(axis=1, keepdims=True), rtol=1e-9)
    np.testing.assert_array_equal(model.transform(DOCS[:3], eta_prior_mean=np.asfortranarray(prior[:3])), with_prior[:3])
    for bad in ([[0.0] * 3] * 2, prior[:2].astype(np.float32), prior[0]):
        with pytest.raises(TypeError, match="argument 'eta_prior_mean': expected a 2-D float64 NumPy array"):
            model.transform(DOCS[:2], eta_prior_mean=bad)
    with pytest.raises(ValueError, match=re.escape("eta_prior_mean must have shape (5, 3); got [5, 2]")):
        model.transform(DOCS[:5], eta_prior_mean=np.zeros((5, 2)))
    with pytest.raises(ValueError, match=re.escape("eta_prior_mean must have shape (2, 3); got [0, 3]")):
        model.transform(DOCS[:2], eta_prior_mean=np.zeros((0, 3)))


def test_word_contrast_groups(model):
    v = len(model.vocabulary)
    pairs = model.word_contrast(1, "A", "B", n=5)
    assert len(pairs) == 5 and all(isinstance(w, str) and isinstance(s, float) for w, s in pairs)
    scores = [s for _, s in pairs]
    assert scores == sorted(scores, reverse=True)
    by = model.topic_word_by_group
    w0 = model.vocabulary.index(pairs[0][0])
    assert pairs[0][1] == pytest.approx(np.log(by[1, 0, w0] / by[1, 1, w0]), rel=1e-12)
    # A group by name, by index, by True or by a NumPy integer gives the same answer.
    for b in ("B", 1, True, np.int64(1)):
        assert model.word_contrast(1, 0, b, n=5) == pairs
    # Swapping the groups negates every score.
    swapped = dict(model.word_contrast(1, "B", "A", n=v))
    assert swapped == {w: pytest.approx(-s, rel=1e-12, abs=1e-15) for w, s in model.word_contrast(1, "A", "B", n=v)}
    same = model.word_contrast(0, "A", 0, n=4)
    assert same == [(w, 0.0) for w in model.vocabulary[:4]]
    assert model.word_contrast(0, 0, 1, n=0) == [] and len(model.word_contrast(0, 0, 1, n=v + 5)) == v
    for args, error, message in [((4, "A", "nope"), ValueError, "topic out of range"),
                                 ((0, 2, "nope"), ValueError, "group index out of range"),
                                 ((0, "A", "nope"), ValueError, 'unknown group "nope"'),
                                 ((0, -1, 0), ValueError, "group must be a name (str) or index (int)"),
                                 ((0, 0, 1.0), ValueError, "group must be a name (str) or index (int)"),
                                 ((0, None, 0), ValueError, "group must be a name (str) or index (int)"),
                                 ((-1, 0, 1), OverflowError, "")]:
        with pytest.raises(error, match=re.escape(message) if message else None):
            model.word_contrast(*args)


def test_top_words_and_coherence(model):
    v = len(model.vocabulary)
    assert model.top_words(0) == [[]] * 4 and len(model.top_words(v + 5, topic=0)) == v
    with pytest.raises(ValueError, match="topic out of range"):
        model.top_words(topic=4)
    for k, pairs in enumerate(model.top_words(3, weights=True)):
        assert pairs[0][1] == model.topic_word[k].max()
    assert model.coherence(5).shape == (4,)
    with pytest.raises(TypeError, match="not the reference texts"):
        model.coherence(DOCS)


# ---- model files ------------------------------------------------------------------------------------

class Fields:
    """Byte offsets of the fields of a saved STM body (from the file start), found by walking it."""

    def __init__(self, data):
        self.data, self.pos, self.at = data, 8, []
        u64, skip = self.u64, self.skip_values
        self.mark(); self.pos += 8; self.mark(); self.pos += 8; self.mark(); self.pos += 8
        self.mark(); self.pos += 1; self.mark(); self.pos += 1
        for _ in range(4):  # topic_word, doc_topic, topic_correlation, eta_mean
            self.mark()
            if self.tag():
                self.pos += 16
                skip(8)
        self.mark()
        if self.tag():  # eta_cov
            self.pos += 24
            skip(8)
        self.mark()
        if self.tag():  # prevalence_effects
            self.pos += 16
            skip(8)
        self.mark(); self.strings()  # feature_names
        self.mark()
        if self.tag():  # topic_word_by_group
            for _ in range(u64()):
                self.matrix()
        self.mark(); skip(8)  # mu
        self.mark(); skip(8)  # topic_covariance
        self.mark(); self.strings()  # groups
        self.mark()
        if self.tag():  # corpus
            self.strings()
            for _ in range(u64()):
                skip(4)
            self.strings()
            self.strings()
            skip(4)
            skip(4)
        self.mark(); self.pos += 8  # 17 bound
        self.mark(); skip(8)
        self.mark(); self.pos += 1
        self.mark(); self.strings()
        self.mark(); skip(1)  # variational
        self.mark()
        if self.tag():  # content_kappa
            skip(8)
            for _ in range(3):
                self.matrix()
        self.mark()
        if self.tag():
            skip(1)
        self.mark(); skip(8)  # doc_groups
        self.mark()
        assert self.pos == len(data) and len(self.at) == 26

    def mark(self):
        self.at.append(self.pos)

    def tag(self):
        self.pos += 1
        return self.data[self.pos - 1]

    def u64(self):
        self.pos += 8
        return struct.unpack_from("<Q", self.data, self.pos - 8)[0]

    def skip_values(self, width):
        count = self.u64()
        self.pos += width * count

    def strings(self):
        for _ in range(self.u64()):
            self.skip_values(1)

    def matrix(self):
        for _ in range(self.u64()):
            self.skip_values(8)


@pytest.fixture(scope="module")
def saved(tmp_path_factory, model):
    path = tmp_path_factory.mktemp("stm") / "stm.mrv"
    model.save(str(path))
    return path.read_bytes()


def test_save_load_round_trip(tmp_path):
    m = STM(4, sigma_shrink=0.3, seed=5, variational="diagonal").fit(
        DOCS, X, prevalence_names=["b", "c"], content=LEVELS, content_time=[i % 3 for i in range(D)], **FAST)
    m.topic_names = ["a", "b", "c", "d"]
    path = tmp_path / "stm.mrv"
    back, data = assert_round_trip(m, path, comes_back={"num_base_groups": 0, "num_time_periods": 0})
    assert data[:8] == b"MEROVA\x01\x06"
    assert (back.num_base_groups, back.num_time_periods) == (0, 0) and (m.num_base_groups, m.num_time_periods) == (2, 3)
    assert back.word_contrast(2, "A@1", "B@2") == m.word_contrast(2, "A@1", "B@2")
    np.testing.assert_array_equal(back.transform(DOCS[:5]), m.transform(DOCS[:5]))
    np.testing.assert_array_equal(back._recompute_eta_cov(), m._recompute_eta_cov())
    # Names stored empty come back as the defaults.
    f = Fields(data).at
    path.write_bytes(data[:f[20]] + struct.pack("<Q", 0) + data[f[21]:])
    assert STM.load(str(path)).topic_names == ["topic_0", "topic_1", "topic_2", "topic_3"]


def test_prevalence_only_and_dropped_covariances_after_load(tmp_path):
    m = fit_small(keep_eta_cov=False)
    path = str(tmp_path / "p.mrv")
    m.save(path)
    back = STM.load(path)
    with pytest.raises(RuntimeError, match=ETA_COV_DROPPED):
        back.eta_cov
    for read in (lambda: back.groups, lambda: back.topic_word_by_group, lambda: back.content_kappa):
        with pytest.raises(RuntimeError, match=NO_CONTENT):
            read()
    # Without the last E-step's parameters the final ones serve.
    final = back._recompute_eta_cov()
    assert final.shape == (D, 3, 3) and not np.array_equal(final, m._recompute_eta_cov())


@pytest.mark.parametrize("field", range(17, 25))
def test_bodies_that_end_at_a_later_field_load_with_defaults(tmp_path, saved, model, field):
    at = Fields(saved).at
    path = tmp_path / "cut.mrv"
    path.write_bytes(saved[:at[field]])
    m = STM.load(str(path))
    for name in ("topic_word", "doc_topic", "eta_mean", "eta_cov", "topic_covariance", "prevalence_effects",
                 "topic_word_by_group"):
        np.testing.assert_array_equal(getattr(m, name), getattr(model, name))
    defaults = {17: ("bound", None), 18: ("bound_history", []), 19: ("converged", False),
                20: ("topic_names", ["topic_0", "topic_1", "topic_2", "topic_3"]), 21: ("variational", "laplace"),
                23: ("initialization", None)}
    for f, (name, value) in defaults.items():
        got = getattr(m, name)
        if f < field:
            assert got == getattr(model, name), name
        elif value is None and name == "bound":
            assert np.isnan(got)
        else:
            assert got == value, name
    if field <= 22:
        with pytest.raises(RuntimeError, match=NO_CONTENT):
            m.content_kappa
    else:
        np.testing.assert_array_equal(m.content_kappa["kappa_cov"], model.content_kappa["kappa_cov"])
    # Without doc_groups the covariances are recomputed from the average rows; the groups still answer.
    assert m.groups == ["A", "B"] and m._recompute_eta_cov().shape == (D, 3, 3)
    assert m.word_contrast(0, "A", "B") == model.word_contrast(0, "A", "B")


def test_other_cuts_and_damage_raise_value_errors(tmp_path, saved, model):
    at = Fields(saved).at
    path = tmp_path / "bad.mrv"
    assert_load_refuses(path, STM.load, header_cases(saved, "STM", 5, "CTM") + [
        (saved[:7] + b"\x1d" + saved[8:], "file was saved by model unknown but you are trying to load it as STM")])
    eof = "not a valid merova model file: io error: unexpected end of file"
    # Every field boundary up to the corpus, and a cut inside every field.
    cuts = [(saved[:a], eof) for a in at[1:17]] + [(saved[:a + 1], eof) for a in at[:25] if a + 1 < at[at.index(a) + 1]]
    assert_load_refuses(path, STM.load, cuts)
    assert_load_refuses(path, STM.load, [
        (saved[:at[4]] + b"\x02" + saved[at[4] + 1:], "not a valid merova model file: invalid u8 while decoding bool"),
        (saved[:at[5]] + b"\x02" + saved[at[5] + 1:], "not a valid merova model file"),
    ])
    # A CTM file is refused by its kind.
    merova.CTM(3).fit(DOCS, **FAST).save(str(path))
    with pytest.raises(ValueError, match="file was saved by model CTM but you are trying to load it as STM"):
        STM.load(str(path))
    check_damaged_copies(path, saved, STM.load, [
        lambda m: m.transform(DOCS[:2]), lambda m: m.transform(DOCS[:2], eta_prior_mean=np.zeros((2, 3))),
        lambda m: m.word_contrast(0, 0, 1), lambda m: m.top_words(3), lambda m: m.coherence(3),
        lambda m: m.posterior_doc_topic(n_samples=2), lambda m: m._recompute_eta_cov(), lambda m: m.content_kappa,
        lambda m: m.topic_word_by_group, lambda m: m.prevalence_effects, lambda m: repr(m)],
        allowed=("model is not fitted yet", "eta_prior_mean must have shape", "group index out of range",
                 "without content covariates", "without prevalence covariates", "keep_eta_cov", "ν"),
        trials=120)


def set_u64(data, at, value):
    return data[:at] + struct.pack("<Q", value) + data[at + 8:]


def test_load_checks_the_covariate_fields(tmp_path, saved):
    at = Fields(saved).at
    path = tmp_path / "bad.mrv"
    prefix = "not a valid merova model file: "
    # Field 24's first entry, a feature name count, a group count, and the first block's row count.
    doc_groups = at[24] + 8
    cases = [
        (set_u64(saved, doc_groups, 2), prefix + "doc_groups entry 2 is out of range (must be below 2)"),
        (saved[:at[24]] + struct.pack("<Q", 1) + struct.pack("<Q", 0), prefix + f"doc_groups has 1 entries, expected {D}"),
        (saved[:at[0]] + struct.pack("<Q", 5) + saved[at[1]:], prefix + "topic_word is 4 x"),
        (saved[:at[11]] + struct.pack("<Q", 0) + saved[at[12]:], prefix + "prevalence_effects is 3 x 3, expected 0 x 3"),
        (saved[:at[15]] + struct.pack("<Q", 1) + struct.pack("<Q", 1) + b"A" + saved[at[16]:],
         prefix + "topic_word_by_group is 2 x 4 x"),
        (saved[:at[12]] + b"\x00" + saved[at[13]:], prefix + "2 content groups without topic_word_by_group"),
        (saved[:at[10]] + b"\x00" + saved[at[11]:], prefix + "3 feature names without prevalence_effects"),
    ]
    assert_load_refuses(path, STM.load, cases)
    # An unfitted record restores the settings and the route only.
    path.write_bytes(saved[:at[4]] + b"\x00" + saved[at[4] + 1:])
    unfitted = STM.load(str(path))
    assert unfitted.num_topics == 4 and unfitted.initialization == "spectral" and unfitted.num_base_groups == 0
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        unfitted.groups
    # What the constructor refuses, a load refuses too, fitted or not.
    unfitted_bytes = saved[:at[4]] + b"\x00" + saved[at[4] + 1:]
    assert_load_refuses(path, STM.load, [
        (set_u64(unfitted_bytes, at[0], 1), prefix + "settings: num_topics must be >= 2"),
        (saved[:at[1]] + struct.pack("<d", -0.5) + saved[at[1] + 8:], prefix + "settings: sigma_shrink must be in [0, 1]"),
    ])


def test_save_and_load_errors(tmp_path, model):
    check_save_and_load_errors(STM, model, tmp_path)


# ---- recovery ------------------------------------------------------------------------------------

def matched_frame(model, planted):
    """For each fitted topic the planted topic it matches (cosine of the topic-word rows)."""
    full = np.zeros_like(planted)
    full[:, [int(w[1:]) for w in model.vocabulary]] = model.topic_word
    a = planted / np.linalg.norm(planted, axis=1, keepdims=True)
    b = full / np.linalg.norm(full, axis=1, keepdims=True)
    cos = b @ a.T
    match = cos.argmax(axis=1)
    assert sorted(match) == list(range(len(planted))) and cos.max(axis=1).min() > 0.9
    return match


def test_recovers_planted_effects_and_content_words():
    k, v = 4, 80
    docs, x, levels, planted, gamma = planted_stm(k=k, v=v, d=2000, length=40, seed=5, contrast=2.0)
    m = STM(k).fit(docs, x, content=levels, iters=60, convergence_tol=1e-6, num_threads=2, progress=False)
    match = matched_frame(m, planted)  # fitted topic j is planted topic match[j]
    # The planted effects in the fitted frame: component j compares fitted topic j with fitted topic K-1.
    full = np.column_stack([gamma, np.zeros(3)])
    expected = full[:, match[:k - 1]] - full[:, [match[k - 1]]]
    effects = m.prevalence_effects
    strong = np.abs(expected[1:]) > 1.0
    assert strong.any()
    assert np.all(np.sign(effects[1:][strong]) == np.sign(expected[1:][strong]))
    assert np.all(np.abs(effects[1:] - expected[1:]) < 0.6)
    # Within every topic the planted level-A word leads the A-over-B contrast, and the level-B word the reverse.
    block = v // k
    for j in range(k):
        t = match[j]
        assert m.word_contrast(j, "A", "B", n=1)[0][0] == f"w{t * block}"
        assert m.word_contrast(j, "B", "A", n=1)[0][0] == f"w{t * block + 1}"
