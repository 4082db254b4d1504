"""The STS class: construction, the fit's checks in their order, designs and profiles, kept and
dropped covariances, progress and interrupts, the read surface, transform and topic_word_at,
model files (exact round trips, bodies that end early, damage), recovery of planted sentiment
words; and the Poisson lasso path behind the kappa M-step."""

import math
import re
import struct
import warnings

import numpy as np
import pytest

import merova
from merova import _merova as m
from merova import STS
from model_file_util import assert_load_refuses, check_damaged_copies, header_cases
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted, state_of

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
ETA_COV_DROPPED = re.escape(
    "model was fit with keep_eta_cov=False; refit with keep_eta_cov=True, or use _recompute_eta_cov which "
    "recomputes it on demand")
NO_DESIGN = re.escape("model was fit without a prevalence design")


def planted_sts(k=2, v=40, d=150, length=40, seed=0, tilt=1.0, topic_level=3.0, eta_scale=2.0):
    """Documents drawn from the STS process. Topic t puts weight e^topic_level on its own block of
    V/K words; its sentiment deviation is +tilt on the first half of the block and -tilt on the
    second. Document d has sentiment a_d = seed_d + N(0, 0.3^2) for every topic, seeds in
    {-1, 0, 1}, and prevalence components N(0, eta_scale^2). Returns the documents, the seeds
    and the planted sentiment."""
    rng = np.random.default_rng(seed)
    block = v // k
    kt, ks = np.zeros((k, v)), np.zeros((k, v))
    for t in range(k):
        kt[t, t * block:(t + 1) * block] = topic_level
        ks[t, t * block:t * block + block // 2] = tilt
        ks[t, t * block + block // 2:(t + 1) * block] = -tilt
    seeds = rng.choice([-1.0, 0.0, 1.0], d)
    a = seeds + rng.normal(scale=0.3, size=d)
    eta = rng.normal(scale=eta_scale, size=(d, k - 1))
    theta = np.exp(np.column_stack([eta, np.zeros(d)]))
    theta /= theta.sum(axis=1, keepdims=True)
    docs = []
    for i in range(d):
        rows = np.exp(kt + a[i] * ks)
        rows /= rows.sum(axis=1, keepdims=True)
        z = rng.choice(k, size=length, p=theta[i])
        docs.append([f"w{rng.choice(v, p=rows[t])}" for t in z])
    return docs, seeds, a


DOCS, SEEDS, PLANTED = planted_sts()
D = len(DOCS)
SMALL = [d[:12] for d in DOCS[:30]]
SMALL_SEEDS = list(SEEDS[:30])
X = np.column_stack([np.arange(30) % 2, np.linspace(-1, 1, 30)])
FAST = dict(iters=3, progress=False)


def fit_small(k=3, prevalence=None, **kwargs):
    return STS(k).fit(SMALL, SMALL_SEEDS, prevalence, **{**FAST, **kwargs})


@pytest.fixture(scope="module")
def model():
    return fit_small(prevalence=X)


@pytest.fixture(scope="module")
def planted():
    return STS(2).fit(DOCS, SEEDS, iters=40, progress=False)


# ---- construction and the unfitted surface -------------------------------------------------------

@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((0,), dict(init="x"), ValueError, "num_topics must be >= 1, got 0"),
        ((1,), dict(init="x"), ValueError, "num_topics must be >= 2"),
        ((3,), dict(init="Spectral"), ValueError, "init must be 'spectral' or 'random'"),
        (("3",), {}, TypeError, "argument 'num_topics'"),
        ((3,), dict(seed=-1), OverflowError, ""),
        ((3,), dict(init=None), TypeError, "argument 'init'"),
        ((3, 5), {}, TypeError, ""),
        ((3,), dict(alpha=1), TypeError, "unexpected keyword argument 'alpha'"),
    ],
)
def test_constructor_checks_in_order(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        STS(*args, **kwargs)


def test_unfitted_surface(tmp_path):
    s = STS(3, seed=7, init="random")
    assert (s.num_topics, s.seed, s.initialization) == (3, 7, None)
    assert s.settings == {"num_topics": 3, "seed": 7, "init": "random"}
    assert list(s.settings) == ["num_topics", "seed", "init"]
    assert repr(s) == "STS(num_topics=3, fitted=false)"
    assert_unfitted(s, tmp_path / "never.mrv")
    for call in (lambda: s.topic_word_at(0.0), lambda: s._recompute_eta_cov()):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()
    with pytest.raises(TypeError, match="argument 'level'"):
        s.topic_word_at("high")  # the level converts before the fitted gate
    s.topic_names = ["a", "b", "c"]  # the setter works before a fit, with its count check
    with pytest.raises(ValueError, match=re.escape("expected 3 topic names, got 2")):
        s.topic_names = ["a", "b"]


# ---- fit checks ------------------------------------------------------------------------------------

# (args after data, keyword args, exception, message), in the order of the fit's checks; each case
# also breaks a later check, which must not be the one reported.
BAD = float("nan")
FIT_CASES = [
    ((SMALL, "abc"), dict(em_tol=-1.0), TypeError, "argument 'sentiment_seed'"),
    ((SMALL, [BAD] * 30), dict(prevalence_names="ab"), TypeError, "argument 'prevalence_names'"),
    ((SMALL, SMALL_SEEDS), dict(iters=-1, reference="x"), OverflowError, ""),
    ((SMALL, SMALL_SEEDS), dict(convergence_tol=None), TypeError, "argument 'convergence_tol'"),
    ((SMALL, SMALL_SEEDS), dict(kappa_estimation=1), TypeError, "argument 'kappa_estimation'"),
    ((SMALL, SMALL_SEEDS), dict(kappa_ridge="1"), TypeError, "argument 'kappa_ridge'"),
    ((SMALL, SMALL_SEEDS), dict(keep_eta_cov=1), TypeError, "argument 'keep_eta_cov'"),
    ((SMALL, SMALL_SEEDS), dict(reference=None), TypeError, "argument 'reference'"),
    ((5, SMALL_SEEDS), dict(convergence_tol=-1.0, covariates=X, prevalence=X), ValueError,
     "convergence_tol must be finite and >= 0 (got -1)"),
    ((SMALL, SMALL_SEEDS), dict(convergence_tol=BAD), ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
    ((5, SMALL_SEEDS), dict(covariates=X, prevalence=X, kappa_estimation="x"), ValueError,
     "STS.fit: pass either prevalence= or covariates=, not both"),
    ((5, SMALL_SEEDS), dict(kappa_estimation='Ri"dge', reference="x"), ValueError,
     'kappa_estimation must be "ridge", "lasso", or "adjusted", got "Ri\\"dge"'),
    ((5, SMALL_SEEDS), dict(reference="Paper", kappa_ridge=-1.0), ValueError,
     'reference must be "none", "paper", or "cran", got "Paper"'),
    ((5, SMALL_SEEDS), dict(reference="cran", kappa_estimation="ridge", kappa_ridge=-1.0), ValueError,
     'reference="cran" uses the "adjusted" estimator; remove kappa_estimation="ridge" or set it to "adjusted"'),
    ((5, SMALL_SEEDS), dict(reference="paper", kappa_estimation="adjusted"), ValueError,
     'reference="paper" uses the "lasso" estimator; remove kappa_estimation="adjusted" or set it to "lasso"'),
    ((5, SMALL_SEEDS), dict(kappa_ridge=-0.5), ValueError, "kappa_ridge must be finite and >= 0 (got -0.5)"),
    ((5, SMALL_SEEDS), dict(kappa_ridge=float("inf")), ValueError, "kappa_ridge must be finite and >= 0 (got inf)"),
    ((5, SMALL_SEEDS), {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    (([], []), {}, ValueError, "corpus contains no documents"),
    ((SMALL, SMALL_SEEDS[:-1]), dict(prevalence=X[:3]), ValueError,
     "sentiment_seed has 29 values but corpus has 30 documents"),
    ((SMALL, SMALL_SEEDS[:-1] + [BAD]), dict(prevalence=X[:3]), ValueError,
     "sentiment_seed contains a non-finite value (NaN or inf) at index 29"),
    ((SMALL, SMALL_SEEDS[:4] + [float("-inf")] + SMALL_SEEDS[5:]), {}, ValueError,
     "sentiment_seed contains a non-finite value (NaN or inf) at index 4"),
    ((SMALL, SMALL_SEEDS, X[:3]), {}, ValueError, "prevalence has 3 rows but corpus has 30 documents"),
    ((SMALL, SMALL_SEEDS, np.where(np.arange(60).reshape(30, 2) == 7, BAD, X)), {}, ValueError,
     "prevalence contains non-finite values (NaN or inf) at row 3, col 1"),
    ((SMALL, SMALL_SEEDS, [[1.0, 2.0]] * 29 + [[1.0]]), {}, ValueError, "all prevalence rows must have the same length"),
    ((SMALL, SMALL_SEEDS, X), dict(prevalence_names=["a"], progress="x"), ValueError,
     "prevalence_names length must match the number of covariate columns"),
    ((SMALL, SMALL_SEEDS), dict(progress="x"), TypeError, "progress must be callable, a bool, or None, got"),
]


@pytest.mark.parametrize("args, kwargs, error, message", FIT_CASES)
def test_fit_checks_in_order_leave_the_model_as_it_was(model, args, kwargs, error, message):
    before = (model.topic_word, model.bound_history, model.feature_names)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(error, match=re.escape(message) if message else None):
            model.fit(*args, **kwargs)
    np.testing.assert_array_equal(model.topic_word, before[0])
    assert (model.bound_history, model.feature_names) == before[1:]


def test_accepted_variants_of_the_arguments():
    # Tolerance 0 (either sign) disables early stopping; the profiles' own estimators are accepted.
    for kwargs in (dict(convergence_tol=0.0), dict(convergence_tol=-0.0), dict(reference="cran"),
                   dict(reference="cran", kappa_estimation="adjusted"), dict(reference="paper", kappa_estimation="lasso"),
                   dict(kappa_estimation="ridge", kappa_ridge=0.0), dict(sentiment_seed=np.zeros(30))):
        seeds = kwargs.pop("sentiment_seed", SMALL_SEEDS)
        s = STS(3).fit(SMALL, seeds, **{**FAST, **kwargs})
        assert len(s.bound_history) == 3 and not s.converged
    # A Corpus is cloned, not consumed.
    corpus = merova.Corpus.from_documents(SMALL)
    a = STS(3).fit(corpus, SMALL_SEEDS, **FAST)
    np.testing.assert_array_equal(a.topic_word, fit_small().topic_word)
    assert corpus.num_docs == 30


def test_em_tol_precedence():
    with pytest.warns(DeprecationWarning, match=re.escape("STS.fit(em_tol=) is deprecated; use convergence_tol= instead")):
        loose = fit_small(iters=30, em_tol=0.5)
    assert loose.converged and len(loose.bound_history) == 2
    with pytest.warns(DeprecationWarning):
        given = fit_small(iters=4, em_tol=0.5, convergence_tol=0.0)
    assert not given.converged and len(given.bound_history) == 4
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            fit_small(em_tol=1e-3)


def test_profiles_differ_in_estimator_and_damping():
    fits = {ref: fit_small(reference=ref).topic_word for ref in ("none", "paper", "cran")}
    np.testing.assert_array_equal(fits["none"], fits["paper"])  # both the lasso, undamped
    assert not np.array_equal(fits["none"], fits["cran"])
    ridge = fit_small(kappa_estimation="ridge")
    assert not np.array_equal(ridge.topic_word, fits["none"])
    assert not np.array_equal(fit_small(kappa_estimation="ridge", kappa_ridge=5.0).topic_word, ridge.topic_word)


def test_prevalence_designs(model):
    assert model.feature_names == ["(Intercept)", "x1", "x2"]
    pe, se = model.prevalence_effects, model.sentiment_effects
    assert pe.shape == (3, 2) and se.shape == (3, 3) and np.all(np.isfinite(np.hstack([pe, se])))
    named = fit_small(covariates=X, prevalence_names=["b", "c"])
    assert named.feature_names == ["(Intercept)", "b", "c"]
    np.testing.assert_array_equal(named.sentiment_effects, se)  # covariates= is prevalence= by another name
    bare = fit_small(prevalence_names=["ignored"])
    assert bare.feature_names == []
    for name in ("prevalence_effects", "sentiment_effects"):
        with pytest.raises(RuntimeError, match=NO_DESIGN):
            getattr(bare, name)
    # With zero covariate columns the design is the intercept alone.
    assert fit_small(prevalence=np.zeros((30, 0))).prevalence_effects.shape == (1, 2)


def test_zero_iterations_keep_the_start():
    s = fit_small(iters=0)
    assert s.bound_history == [] and s.fit_history == [] and math.isnan(s.bound) and not s.converged
    np.testing.assert_allclose(s.sentiment, np.repeat(np.array(SMALL_SEEDS)[:, None] - np.mean(SMALL_SEEDS), 3, axis=1),
                               atol=1e-15)
    np.testing.assert_allclose(s.doc_topic, 1 / 3)
    assert s.eta_cov.shape == (30, 5, 5) and s.initialization == "spectral"


def test_fitted_shapes_and_invariants(model):
    k, p, v = 3, 5, len(model.vocabulary)
    assert model.topic_word.shape == (k, v) and model.doc_topic.shape == (30, k)
    assert model.sentiment.shape == (30, k) and model.eta_mean.shape == (30, p)
    assert model.eta_cov.dtype == np.float32 and model.eta_cov.shape == (30, p, p)
    np.testing.assert_allclose(model.topic_word.sum(axis=1), 1)
    np.testing.assert_allclose(model.doc_topic.sum(axis=1), 1)
    np.testing.assert_array_equal(model.sentiment, model.eta_mean[:, k - 1:])
    theta = np.exp(np.column_stack([model.eta_mean[:, :k - 1], np.zeros(30)]))
    np.testing.assert_allclose(model.doc_topic, theta / theta.sum(axis=1, keepdims=True), rtol=1e-12)
    assert model.fit_history == [(i + 1, b) for i, b in enumerate(model.bound_history)]
    assert model.bound == model.bound_history[-1] and model.early_stopped == model.converged
    assert model.doc_names == [f"doc_{i}" for i in range(30)] and model.topic_names == ["topic_0", "topic_1", "topic_2"]


def test_empty_documents_take_their_prior():
    docs = [list(d) for d in SMALL]
    docs[4] = []
    s = STS(3).fit(docs, SMALL_SEEDS, X, **FAST)
    # Its mean is the prior mean of its design row under the coefficients of the last E-step, which
    # a fit that stops on its iteration cap has moved on from; so compare with a one-step fit, whose
    # coefficients are those of the start (all 0) and whose prior covariance was 20 I.
    one = STS(3).fit(docs, SMALL_SEEDS, X, iters=1, progress=False)
    np.testing.assert_array_equal(one.eta_mean[4], np.zeros(5))
    np.testing.assert_array_equal(one.eta_cov[4], 20 * np.eye(5, dtype=np.float32))
    assert np.all(np.isfinite(s.eta_mean[4])) and np.all(np.isfinite(s.eta_cov[4]))
    assert s.transform([[], ["unknown"]]).tolist() == [[1 / 3] * 3] * 2


def test_keep_eta_cov_on_and_off():
    kept = fit_small(prevalence=X)
    dropped = fit_small(prevalence=X, keep_eta_cov=False)
    np.testing.assert_array_equal(kept.eta_mean, dropped.eta_mean)
    with pytest.raises(RuntimeError, match=ETA_COV_DROPPED):
        dropped.eta_cov
    # Recomputed at the last E-step's globals, the dropped covariances are the kept ones.
    again = dropped._recompute_eta_cov()
    assert again.dtype == np.float32 and again.shape == (30, 5, 5)
    np.testing.assert_array_equal(again, kept.eta_cov)
    with pytest.raises(RuntimeError, match=ETA_COV_DROPPED):
        dropped.eta_cov  # nothing is stored
    # A later fit that keeps them clears the snapshot: the final globals serve, as after a load.
    dropped.fit(SMALL, SMALL_SEEDS, X, **FAST)
    np.testing.assert_array_equal(dropped.eta_cov, kept.eta_cov)
    final = dropped._recompute_eta_cov()
    assert not np.array_equal(final, kept.eta_cov)
    np.testing.assert_array_equal(final, kept._recompute_eta_cov())


# ---- progress, interrupts ------------------------------------------------------------------------------

def test_progress_reports_and_refit_resets_names():
    calls = []
    s = fit_small(iters=4, convergence_tol=0.0, progress=lambda i, n, metrics: calls.append((i, n, metrics["ll"])))
    assert calls == [(i + 1, 4, b) for i, b in enumerate(s.bound_history)]
    calls.clear()
    s = fit_small(iters=50, convergence_tol=0.5, progress=lambda i, n, metrics: calls.append((i, n, metrics["ll"])))
    # The iteration the convergence test stops at reports (i, i) in place of (i, iters), once.
    last = len(s.bound_history)
    assert s.converged and last < 50
    assert calls == [(i + 1, 50, b) for i, b in enumerate(s.bound_history[:-1])] + [(last, last, s.bound)]
    s.topic_names = ["a", "b", "c"]
    assert s.topic_names == ["a", "b", "c"]
    s.fit(SMALL, SMALL_SEEDS, **FAST)
    assert s.topic_names == ["topic_0", "topic_1", "topic_2"]


def test_an_interrupt_from_the_reporter_stores_nothing(model):
    assert_interrupt_keeps(model, lambda **kw: model.fit(SMALL, SMALL_SEEDS, iters=50, convergence_tol=0.0, **kw), at=2)
    fresh = STS(3)
    assert_interrupt_keeps(fresh, lambda **kw: fresh.fit(SMALL, SMALL_SEEDS, iters=50, **kw), at=2)


def test_ctrl_c_stops_a_long_fit(model, ctrl_c):
    before = state_of(model)
    fit = lambda s, iters: s.fit(SMALL, SMALL_SEEDS, iters=iters, convergence_tol=0.0, progress=False)
    ctrl_c(fit, model, lambda: STS(3))
    assert state_of(model) == before
    fresh = STS(3)
    ctrl_c(fit, fresh, lambda: STS(3))
    assert repr(fresh) == "STS(num_topics=3, fitted=false)"


def test_a_huge_topic_count_is_a_memory_error():
    with pytest.raises(MemoryError, match="num_topics is too large"):
        STS(2 ** 40).fit(SMALL, SMALL_SEEDS, **FAST)


# ---- reading a fit ------------------------------------------------------------------------------------

def test_topic_word_at(model):
    np.testing.assert_array_equal(model.topic_word_at(0), model.topic_word)
    for level in (-2.0, 0.5, 3):
        rows = model.topic_word_at(level)
        assert rows.shape == model.topic_word.shape
        np.testing.assert_allclose(rows.sum(axis=1), 1)
    assert not np.array_equal(model.topic_word_at(1.0), model.topic_word)
    with pytest.raises(TypeError, match="argument 'level'"):
        model.topic_word_at(None)


@pytest.mark.parametrize("level, shown", [(float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf")])
def test_topic_word_at_refuses_a_level_that_is_not_finite(model, level, shown):
    for m in (model, STS(3, seed=7, init="random")):  # checked before the fitted gate, as its conversion is
        with pytest.raises(ValueError, match="^" + re.escape(f"level must be finite (got {shown})") + "$"):
            m.topic_word_at(level)
    assert model.topic_word_at(-1e300).shape == model.topic_word.shape  # any finite level is taken


def test_transform(model):
    theta = model.transform(SMALL[:6])
    assert theta.shape == (6, 3) and np.allclose(theta.sum(axis=1), 1)
    # Tokens are looked up as given, then lower-cased; unknown words are dropped.
    upper = [[w.upper() for w in d] + ["zzz"] for d in SMALL[:6]]
    np.testing.assert_array_equal(model.transform(upper), theta)
    np.testing.assert_array_equal(model.transform(merova.Corpus.from_documents(SMALL[:6])), theta)
    assert model.transform([]).shape == (0, 3)
    assert model.transform([["nothing", "known"]]).tolist() == [[1 / 3] * 3]
    # Rows are placed by document, whatever else the call holds.
    mixed = model.transform(SMALL[5:6] + [[]] + SMALL[:1])
    np.testing.assert_array_equal(mixed[[0, 2]], theta[[5, 0]])
    with pytest.raises(ValueError, match=re.escape("transform() expects a Corpus or a list of token lists")):
        model.transform(5)


def test_top_words_coherence_and_names(model):
    v = len(model.vocabulary)
    top = model.top_words(4)
    assert len(top) == 3 and all(len(t) == 4 for t in top)
    order = np.argsort(-model.topic_word[1], kind="stable")[:4]
    assert model.top_words(4, topic=1) == [model.vocabulary[i] for i in order]
    assert [w for w, _ in model.top_words(4, topic=1, weights=True)] == top[1]
    assert len(model.top_words(v + 5, topic=0)) == v
    with pytest.raises(ValueError, match="topic out of range"):
        model.top_words(topic=3)
    c = model.coherence(3)
    assert c.shape == (3,) and np.all(np.isfinite(c))
    with pytest.raises(TypeError, match=re.escape("coherence()'s first positional argument is `n`")):
        model.coherence(SMALL)
    s = fit_small()
    s.topic_names = ("x", "y", "z")
    assert s.topic_names == ["x", "y", "z"]
    with pytest.raises(ValueError, match=re.escape("expected 3 topic names, got 2")):
        s.topic_names = ["x", "y"]
    with pytest.raises(TypeError, match="argument 'names'"):
        s.topic_names = "xyz"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del s.topic_names
    assert s.topic_names == ["x", "y", "z"]


# ---- model files --------------------------------------------------------------------------------------

class Fields:
    """Offsets of the 21 fields of a saved STS body (and the end)."""

    def __init__(self, data):
        self.data, self.pos, self.at = data, 8, []
        self.mark(); self.pos += 8; self.mark(); self.pos += 8
        self.mark(); self.pos += 1; self.mark(); self.pos += 1
        for _ in range(5):  # topic_word, doc_topic, sentiment, gamma, eta_mean
            self.mark()
            if self.tag():
                self.pos += 16
                self.skip_values(8)
        self.mark()
        if self.tag():  # eta_cov
            self.pos += 24
            self.skip_values(8)
        self.mark(); self.strings()  # feature_names
        for _ in range(2):  # kappa_topic, kappa_sentiment
            self.mark()
            for _ in range(self.u64()):
                self.skip_values(8)
        self.mark(); self.skip_values(8)  # background
        self.mark(); self.skip_values(8)  # sigma
        self.mark()
        if self.tag():  # corpus
            self.strings()
            for _ in range(self.u64()):
                self.skip_values(4)
            self.strings()
            self.strings()
            self.skip_values(4)
            self.skip_values(4)
        self.mark(); self.pos += 8  # bound
        self.mark(); self.skip_values(8)
        self.mark(); self.pos += 1
        self.mark(); self.strings()
        self.mark()
        if self.tag():
            self.skip_values(1)
        self.mark()
        assert self.pos == len(data) and len(self.at) == 22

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


@pytest.fixture(scope="module")
def saved(tmp_path_factory, model):
    path = tmp_path_factory.mktemp("sts") / "sts.mrv"
    model.save(str(path))
    return path.read_bytes()


ARRAYS = ("topic_word", "doc_topic", "sentiment", "eta_mean", "eta_cov", "prevalence_effects", "sentiment_effects")
LISTS = ("bound_history", "fit_history", "converged", "feature_names", "vocabulary", "doc_names", "topic_names",
         "initialization", "settings")


def assert_same_model(a, b, arrays=ARRAYS, lists=LISTS):
    for name in arrays:
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name), err_msg=name)
    for name in lists:
        assert getattr(a, name) == getattr(b, name), name
    for level in (-2.0, 0.0, 1.5):
        np.testing.assert_array_equal(a.topic_word_at(level), b.topic_word_at(level))
    np.testing.assert_array_equal(a.transform(SMALL[:4]), b.transform(SMALL[:4]))


def test_save_load_round_trip(tmp_path, model, saved):
    assert saved[:8] == b"MEROVA\x01\x07"
    path = tmp_path / "sts.mrv"
    back, data = assert_round_trip(model, path)
    assert data == saved
    assert_same_model(back, model)  # the slopes' topic-word rows at other levels too
    np.testing.assert_array_equal(back.coherence(3), model.coherence(3))
    # Names set before saving come back; names stored empty come back as the defaults.
    named = fit_small()
    named.topic_names = ["p", "q", "r"]
    named.save(str(path))
    assert STS.load(str(path)).topic_names == ["p", "q", "r"]
    f = Fields(saved).at
    path.write_bytes(saved[:f[19]] + struct.pack("<Q", 0) + saved[f[20]:])
    assert STS.load(str(path)).topic_names == ["topic_0", "topic_1", "topic_2"]


def test_dropped_covariances_and_no_design_after_load(tmp_path):
    s = fit_small(keep_eta_cov=False)
    path = str(tmp_path / "p.mrv")
    s.save(path)
    at = Fields(open(path, "rb").read())
    data = open(path, "rb").read()
    assert data[at.at[7]] == 0 and data[at.at[9]] == 0  # gamma and eta_cov absent
    assert data[at.at[10]:at.at[11]] == struct.pack("<Q", 0)  # no feature names
    back = STS.load(path)
    with pytest.raises(RuntimeError, match=ETA_COV_DROPPED):
        back.eta_cov
    with pytest.raises(RuntimeError, match=NO_DESIGN):
        back.prevalence_effects
    # Without the last E-step's globals the final ones serve.
    assert not np.array_equal(back._recompute_eta_cov(), s._recompute_eta_cov())


@pytest.mark.parametrize("field", range(16, 21))
def test_bodies_that_end_at_a_later_field_load_with_defaults(tmp_path, saved, model, field):
    at = Fields(saved).at
    path = tmp_path / "cut.mrv"
    path.write_bytes(saved[:at[field]])
    s = STS.load(str(path))
    assert_same_model(s, model, lists=("feature_names", "vocabulary", "doc_names", "settings"))
    defaults = {16: ("bound", None), 17: ("bound_history", []), 18: ("converged", False),
                19: ("topic_names", ["topic_0", "topic_1", "topic_2"]), 20: ("initialization", None)}
    for f, (name, value) in defaults.items():
        got = getattr(s, name)
        if f < field:
            assert got == getattr(model, name), name
        elif name == "bound":
            assert math.isnan(got)
        else:
            assert got == value, name


def test_other_cuts_and_damage_raise_value_errors(tmp_path, saved, model):
    at = Fields(saved).at
    path = tmp_path / "bad.mrv"
    assert_load_refuses(path, STS.load, header_cases(saved, "STS", 6, "STM")[:-1] + [
        (saved[:-1], "not a valid merova model file: io error: "),
        (saved[:7] + b"\x00" + saved[8:], "file was saved by model unknown but you are trying to load it as STS")])
    eof = "not a valid merova model file: io error: unexpected end of file"
    # Every field boundary up to the corpus, and a cut inside every field (inside a string the
    # reader's detail is the short "io error: ").
    cuts = [(saved[:a], eof) for a in at[1:16]]
    cuts += [(saved[:c], "not a valid merova model file: io error: ") for a, b in zip(at, at[1:]) for c in (a + 1, b - 1)
             if a < c < b]
    assert_load_refuses(path, STS.load, cuts)
    assert_load_refuses(path, STS.load, [
        (saved[:at[3]] + b"\x02" + saved[at[3] + 1:], "not a valid merova model file: invalid u8 while decoding bool"),
        (saved[:at[4]] + b"\x02" + saved[at[4] + 1:], "not a valid merova model file"),
    ])
    merova.STM(3).fit(SMALL, X, iters=2, progress=False).save(str(path))
    with pytest.raises(ValueError, match="file was saved by model STM but you are trying to load it as STS"):
        STS.load(str(path))
    check_damaged_copies(path, saved, STS.load, [
        lambda s: s.transform(SMALL[:2]), lambda s: s.topic_word_at(1.0), lambda s: s.top_words(3),
        lambda s: s.coherence(3), lambda s: s._recompute_eta_cov(), lambda s: s.eta_cov,
        lambda s: s.sentiment_effects, lambda s: s.fit([["a", "b"], ["b", "c"]], [0, 1], iters=1, progress=False), repr],
        allowed=("model is not fitted yet", "keep_eta_cov", "prevalence design", "num_topics must be >= 2",
                 "num_topics is too large"),
        trials=120)


def set_u64(data, at, value):
    return data[:at] + struct.pack("<Q", value) + data[at + 8:]


def test_load_checks_shapes_against_the_sizes(tmp_path, saved):
    at = Fields(saved).at
    path = tmp_path / "bad.mrv"
    prefix = "not a valid merova model file: "
    cases = [
        (set_u64(saved, at[0], 4), prefix + "topic_word is 3 x"),
        (set_u64(saved, at[0], 1), prefix + "num_topics is 1, expected at least 2"),
        (saved[:at[10]] + struct.pack("<Q", 0) + saved[at[11]:], prefix + "gamma is 3 x 5, expected 0 x 5"),
        (saved[:at[13]] + struct.pack("<Q", 0) + saved[at[14]:], prefix + "background"),
        (saved[:at[14]] + struct.pack("<Q", 0) + saved[at[15]:], prefix + "sigma"),
        (saved[:at[11]] + struct.pack("<Q", 0) + saved[at[12]:], prefix + "kappa_topic"),
        (saved[:at[15]] + b"\x00" + saved[at[16]:], prefix + "a fitted record without its corpus"),
        (saved[:at[19]] + struct.pack("<Q", 1) + struct.pack("<Q", 1) + b"a" + saved[at[20]:], prefix + "topic_names"),
    ]
    assert_load_refuses(path, STS.load, cases)
    # An unfitted record restores the settings and the route only.
    path.write_bytes(saved[:at[3]] + b"\x00" + saved[at[3] + 1:])
    unfitted = STS.load(str(path))
    assert unfitted.settings == {"num_topics": 3, "seed": 13, "init": "spectral"} and unfitted.initialization == "spectral"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        unfitted.topic_word
    # What the constructor refuses, a load refuses too, fitted or not.
    unfitted_one = set_u64(saved[:at[3]] + b"\x00" + saved[at[3] + 1:], at[0], 1)
    assert_load_refuses(path, STS.load, [(unfitted_one, prefix + "settings: num_topics must be >= 2")])


def test_save_and_load_errors(tmp_path, model):
    path = tmp_path / "m.mrv"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        STS(3).save(str(path))
    assert not path.exists()
    for call in (lambda: model.save(path), lambda: STS.load(path)):
        with pytest.raises(TypeError, match="argument 'path'"):
            call()
    with pytest.raises(OSError):
        STS.load(str(tmp_path / "missing.mrv"))
    with pytest.raises(OSError):
        model.save(str(tmp_path / "no-such-dir" / "m.mrv"))


# ---- recovery ---------------------------------------------------------------------------------------

def test_recovers_planted_sentiment_and_its_words(planted):
    # Every topic's sentiment tracks the planted one (the sign is anchored by the seeds).
    for t in range(2):
        assert np.corrcoef(planted.sentiment[:, t], PLANTED)[0, 1] > 0.9
    # At sentiment +2 each topic's top words are the first half of one planted block, at -2 the
    # second half of the same block; the two topics take different blocks.
    vocab = np.array([int(w[1:]) for w in planted.vocabulary])
    blocks = []
    for level, half in ((2.0, 0), (-2.0, 1)):
        rows = planted.topic_word_at(level)
        for t in range(2):
            top = vocab[np.argsort(-rows[t])[:5]]
            assert {(w % 20) // 10 for w in top} == {half}, (level, t, top)
            assert len({w // 20 for w in top}) == 1
            blocks.append(top[0] // 20)
    assert blocks[:2] == blocks[2:] and sorted(blocks[:2]) == [0, 1]


# ---- the Poisson lasso path ----------------------------------------------------------------------

def test_poisson_lasso_paths():
    assert m._sts_poisson_lasso([], [], []).shape == (0,)
    x = [[1.0, 0.5], [1.0, -0.5], [1.0, 1.5], [1.0, 0.0]]
    # every offset 0 and response 1: lambda_max is 0
    np.testing.assert_array_equal(m._sts_poisson_lasso(x, [1, 1, 1, 1], [0, 0, 0, 0]), [0.0, 0.0])
    y = [4.0, 1.0, 9.0, 2.0]
    np.testing.assert_array_equal(m._sts_poisson_lasso(x, y, [0] * 4, nlambda=1), [0.0, 0.0])
    beta = m._sts_poisson_lasso(x, y, [0] * 4, 2)
    assert beta.dtype == np.float64 and beta.shape == (2,) and np.any(beta != 0)
    # a zero column stays at 0; fractional responses are fine
    b = m._sts_poisson_lasso([[1, 0]] * 4, [2.5, 3.25, 0.0, 2.0], [0] * 4, 100)
    assert b[1] == 0.0 and math.isclose(b[0], math.log(7.75 / 4), abs_tol=0.02)


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (([[1, 2], [1, 2, 3]], [1, 1], [0, 0]), ValueError, "all rows of x must have equal length"),
        (([[1, 2], [1, 2]], [1], [0, 0]), ValueError, "x, y, and offset must have the same number of rows"),
        (([[1, 2]], [1], [0, 0]), ValueError, "x, y, and offset must have the same number of rows"),
        (("ab", [1], [0]), TypeError, "x"),
        (([[1]], [1], [0], -1), OverflowError, ""),
    ],
)
def test_poisson_lasso_errors(args, exc, message):
    with pytest.raises((exc, TypeError)) as info:
        m._sts_poisson_lasso(*args)
    assert message in str(info.value)
