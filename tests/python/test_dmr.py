"""The DMR class: construction, fit with its covariates and offset on every sampler, the read
surface, transform with and without features, interrupts, and model files."""

import re
import struct
import threading
import warnings

import numpy as np
import pytest

import merova
from merova import DMR
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")


def planted(num_docs=60, length=30, seed=0):
    """Three topics over disjoint word blocks; the group covariate (one-hot, first group the
    reference) steers which topic a document favours."""
    rng = np.random.default_rng(seed)
    blocks = [[f"{name}{i}" for i in range(8)] for name in ("river", "music", "stock")]
    group = np.arange(num_docs) % 3
    docs = []
    for g in group:
        theta = rng.dirichlet(np.where(np.arange(3) == g, 3.0, 0.2))
        topics = rng.choice(3, size=length, p=theta)
        docs.append([blocks[t][rng.integers(8)] for t in topics])
    x = np.eye(3)[group][:, 1:]
    return docs, x


DOCS, X = planted()
FIT = dict(iters=60, num_samples=2, sample_interval=5, progress=False)


def fit_small(features=X, sampler="sparse", **kwargs):
    fit_args = dict(FIT)
    for key in list(kwargs):
        if key in ("iters", "num_samples", "sample_interval", "keep_theta_draws", "num_theta_draws",
                   "convergence_tol", "check_every", "progress", "progress_interval", "offset",
                   "feature_names", "covariates"):
            fit_args[key] = kwargs.pop(key)
    if "fit_threads" in kwargs:
        fit_args["num_threads"] = kwargs.pop("fit_threads")
    model = DMR(kwargs.pop("num_topics", 3), sampler=sampler, burn_in=kwargs.pop("burn_in", 10),
                optimize_interval=kwargs.pop("optimize_interval", 10), **kwargs)
    return model.fit(DOCS, features, **fit_args)


@pytest.fixture(scope="module")
def model():
    return fit_small(seed=3, feature_names=["music", "stock"])


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((-3,), {}, ValueError, "num_topics must be >= 1, got -3"),
    ((2,), dict(beta=0.0), ValueError, "beta must be > 0"),
    ((2,), dict(beta=float("nan")), ValueError, "beta must be > 0"),
    ((2,), dict(alpha=-1.0), ValueError, "alpha must be > 0"),
    ((2,), dict(prior_variance=float("inf")), ValueError, "prior_variance must be > 0"),
    ((2,), dict(alpha_epsilon=-1e-3), ValueError, "alpha_epsilon must be finite and >= 0"),
    ((2,), dict(alpha_epsilon=float("inf")), ValueError, "alpha_epsilon must be finite and >= 0"),
    ((2,), dict(sampler="Sparse"), ValueError, 'unknown sampler "Sparse"; expected "sparse", "warp", or "cvb0"'),
    ((2,), dict(sampler='a"b'), ValueError, 'unknown sampler "a\\"b"'),
    ((2,), dict(seed=-1), OverflowError, ""),
    ((2,), dict(burn_in=1.5), TypeError, "argument 'burn_in'"),
    ((2,), dict(sampler=3), TypeError, "argument 'sampler'"),
    ((2, 3), {}, TypeError, ""),
    ((2,), dict(topics=3), TypeError, "unexpected keyword"),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as e:
        DMR(*args, **kwargs)
    assert message in str(e.value)


def test_settings_repr_and_unfitted_surface(tmp_path):
    m = DMR(5, sampler="warplda", num_threads=0, alpha_epsilon=-0.0)
    assert m.settings == {"num_topics": 5, "beta": 0.01, "optimize_interval": 50, "burn_in": 200, "seed": 13,
                          "prior_variance": 1.0, "alpha": 0.1, "alpha_epsilon": -0.0, "lbfgs_iters": 20,
                          "sampler": "warp", "num_threads": 1}
    assert list(m.settings) == ["num_topics", "beta", "optimize_interval", "burn_in", "seed", "prior_variance",
                                "alpha", "alpha_epsilon", "lbfgs_iters", "sampler", "num_threads"]
    assert DMR(2, sampler="cvb").settings["sampler"] == "cvb0"
    assert repr(m) == "DMR(num_topics=5, fitted=false)"
    assert (m.num_topics, m.seed, m.theta_draws) == (5, 13, None)
    assert_unfitted(m, tmp_path / "never.mrv")
    m.topic_names = [f"t{i}" for i in range(5)]  # accepted before a fit
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 5 (got 6)")):
        m.topic_names = ["x"] * 6
    with pytest.raises(TypeError, match="argument 'n'"):
        m.top_words("x")  # arguments convert before the fitted check
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.top_words(3)


# ---- fit ------------------------------------------------------------------------------------

def test_fit_errors():
    m = DMR(3)
    ragged = [[0.0, 1.0]] * (len(DOCS) - 1) + [[1.0]]
    bad_x = X.copy()
    bad_x[4, 1] = np.nan
    cases = [
        (dict(features=X, covariates=X), ValueError, "DMR.fit: pass either features= or covariates=, not both"),
        (dict(), ValueError, "DMR.fit: features (or covariates) is required"),
        (dict(features=X[:-1]), ValueError, f"features has {len(DOCS) - 1} rows but corpus has {len(DOCS)} documents"),
        (dict(features=bad_x), ValueError, "features contains non-finite values (NaN or inf) at row 4, col 1"),
        (dict(features=ragged), ValueError, "all feature rows must have the same length"),
        (dict(features=X, feature_names=["a"]), ValueError, "feature_names has 1 entries but features has 2 columns"),
        (dict(features=X, offset=np.zeros((len(DOCS), 4))), ValueError,
         f"offset must have shape (num_docs={len(DOCS)}, num_topics=3)"),
        (dict(features=X, offset=np.full((len(DOCS), 3), np.inf)), ValueError, "offset contains non-finite values"),
        (dict(features=X, convergence_tol=-1.0), ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
        (dict(features=X, convergence_tol=float("nan")), ValueError, "(got NaN)"),
        (dict(features=X, num_samples=0), ValueError, "num_samples must be >= 1 (num_samples=0 would leave"),
        (dict(features=X, iters=-1), OverflowError, ""),
        (dict(features=X, progress="yes"), TypeError, "progress must be callable, a bool, or None, got str"),
        (dict(features=X, feature_names="ab"), TypeError, "argument 'feature_names'"),
    ]
    for kwargs, error, message in cases:
        with pytest.raises(error) as e:
            m.fit(DOCS, **kwargs)
        assert message in str(e.value), (kwargs.keys(), str(e.value))
    # The covariate check comes before the data is looked at.
    with pytest.raises(ValueError, match="not both"):
        m.fit(42, features=X, covariates=X)
    with pytest.raises(ValueError, match=re.escape("fit() expects a Corpus or a list of token lists")):
        m.fit("text", features=X)
    with pytest.raises(ValueError, match="all documents are empty"):
        m.fit([[]], features=np.zeros((1, 1)))
    assert repr(m) == "DMR(num_topics=3, fitted=false)"


def test_cvb0_accepts_num_samples_zero():
    assert fit_small(sampler="cvb0", num_samples=0).doc_topic.shape == (len(DOCS), 3)


def test_fitted_surface(model):
    k, d = 3, len(DOCS)
    v = len(model.vocabulary)
    assert model.topic_word.shape == (k, v) and model.doc_topic.shape == (d, k)
    np.testing.assert_allclose(model.topic_word.sum(axis=1), 1.0)
    np.testing.assert_allclose(model.doc_topic.sum(axis=1), 1.0)
    assert model.feature_effects.shape == (k, 3)
    assert model.feature_names == ["intercept", "music", "stock"]
    assert model.feature_effect_se.shape == (k, 3) and np.all(model.feature_effect_se > 0)
    np.testing.assert_allclose(model.alpha, np.exp(model.feature_effects[:, 0]) + 1e-10)
    assert model.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert model.converged is False and model.early_stopped is False
    assert [s for s, _ in model.fit_history] == [10, 20, 30, 40, 50, 60]
    assert all(isinstance(s, int) and isinstance(ll, float) for s, ll in model.fit_history)
    assert model.theta_draws.dtype == np.float32 and model.theta_draws.shape == (25, d, k)
    assert model.doc_names[:2] == ["doc_0", "doc_1"] and sum(model.doc_lengths) == 30 * d
    assert repr(model) == "DMR(num_topics=3, fitted=true)"
    # Copies: changing what was returned never changes the model.
    model.topic_word[0, 0] = 5.0
    assert model.topic_word[0, 0] != 5.0
    # Each planted block is one topic, and the group effects point at its topic.
    words = model.top_words(8)
    assert sorted(w[0][:5] for w in words) == ["music", "river", "stock"]
    for t, top in enumerate(words):
        name = top[0][:5]
        if name in ("music", "stock"):
            col = 1 if name == "music" else 2
            assert model.feature_effects[t, col] == model.feature_effects[:, col].max()


def test_top_words_and_coherence(model):
    assert [len(w) for w in model.top_words(3)] == [3, 3, 3]
    pairs = model.top_words(3, topic=2, weights=True)
    assert [w for w, _ in pairs] == model.top_words(3, topic=2)
    assert [p for _, p in pairs] == sorted((p for _, p in pairs), reverse=True)
    assert pairs[0][1] == model.topic_word[2].max()
    assert len(model.top_words(1000, topic=0)) == len(model.vocabulary)
    with pytest.raises(ValueError, match=re.escape("topic 3 out of range (num_topics=3)")):
        model.top_words(topic=3)
    c = model.coherence(5)
    assert c.shape == (3,) and np.all(c <= 0)
    with pytest.raises(TypeError, match="got a bool"):
        model.coherence(True)
    with pytest.raises(TypeError, match="first positional argument is `n`"):
        model.coherence(DOCS)


def test_feature_forms_and_offset():
    m = fit_small(features=X[:, 0], iters=20)  # a 1-D array is one column
    assert m.feature_effects.shape == (3, 2) and m.feature_names == ["intercept", "feature_0"]
    m = fit_small(features=None, covariates=np.column_stack([X, X[:, :1]]).tolist(), iters=20)
    assert m.feature_names == ["intercept", "feature_0", "feature_1", "feature_2"]
    assert m.feature_effects.shape == (3, 4)
    # An offset enters the exponent: a large offset on topic 0 pulls documents towards it.
    off = np.zeros((len(DOCS), 3))
    off[:, 0] = 4.0
    a = fit_small(iters=20, optimize_interval=0)
    b = fit_small(iters=20, optimize_interval=0, offset=off)
    assert b.doc_topic[:, 0].mean() > a.doc_topic[:, 0].mean()


@pytest.mark.parametrize("sampler", ["sparse", "warp", "cvb0"])
def test_each_sampler_repeats_per_seed_and_threads(sampler):
    a = fit_small(sampler=sampler, seed=4)
    b = fit_small(sampler=sampler, seed=4)
    np.testing.assert_array_equal(a.topic_word, b.topic_word)
    np.testing.assert_array_equal(a.feature_effects, b.feature_effects)
    c = fit_small(sampler=sampler, seed=4, fit_threads=3)
    np.testing.assert_array_equal(c.doc_topic, fit_small(sampler=sampler, seed=4, num_threads=3).doc_topic)
    assert (sampler == "sparse") != np.array_equal(a.doc_topic, c.doc_topic)  # only sparse runs blocks
    assert fit_small(sampler=sampler, seed=5).topic_word.tolist() != a.topic_word.tolist()
    assert (len(a.fit_history) > 0) == (sampler == "sparse")
    assert (a.theta_draws is None) == (sampler == "cvb0")
    # Recovery of the planted blocks by every sampler and thread count.
    for m in (a, c):
        assert sorted(w[0][:5] for w in m.top_words(8)) == ["music", "river", "stock"]


def test_a_second_fit_replaces_everything(model):
    m = fit_small(seed=3)
    m.topic_names = ["a", "b", "c"]
    m.fit(DOCS, X, iters=10, num_samples=1, progress=False)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert len(m.fit_history) == 1


def test_theta_draw_schedule():
    assert fit_small(iters=10, num_theta_draws=3).theta_draws.shape[0] == 3
    assert fit_small(iters=10, num_theta_draws=0).theta_draws is None
    assert fit_small(iters=10, keep_theta_draws=False).theta_draws is None


def test_early_stop():
    m = fit_small(iters=500, check_every=5, convergence_tol=0.5)
    assert m.converged and m.early_stopped and [s for s, _ in m.fit_history] == [5, 10]


def test_standard_errors_skipped_with_a_warning_above_the_size_limit():
    docs = DOCS[:6]
    with pytest.warns(UserWarning, match="feature_effect_se is not computed"):
        m = DMR(1025, burn_in=0, optimize_interval=1).fit(docs, X[:6, :1], iters=1, num_samples=1, progress=False)
    assert m.feature_effect_se is None
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            DMR(1025, burn_in=0, optimize_interval=1).fit(docs, X[:6, :1], iters=1, num_samples=1, progress=False)
        DMR(1025, optimize_interval=0).fit(docs, X[:6, :1], iters=1, num_samples=1, progress=False)  # no refit


# ---- progress and interrupts ------------------------------------------------------------------

def test_progress_reports_and_interrupts():
    calls = []
    fit_small(iters=25, progress=lambda i, n, m: calls.append((i, n, dict(m))), progress_interval=10)
    assert [(i, n) for i, n, _ in calls] == [(10, 25), (20, 25), (25, 25)]
    assert all(set(m) == {"ll"} and m["ll"] < 0 for _, _, m in calls)

    def failing(i, total, metrics):
        raise ValueError("ignored")
    fit_small(iters=20, progress=failing, progress_interval=5)

    m = fit_small(seed=2)
    assert_interrupt_keeps(m, lambda **kw: m.fit(DOCS, X, iters=200, progress_interval=10, **kw), at=2)


@pytest.mark.parametrize("sampler", ["sparse", "warp", "cvb0"])
def test_ctrl_c_stops_every_sampler_without_a_reporter(sampler):
    import _thread

    m = fit_small(sampler=sampler, iters=5)
    before = m.doc_topic
    timer = threading.Timer(0.05, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            m.fit(DOCS, X, iters=10_000_000, progress=False)
    finally:
        timer.cancel()
    np.testing.assert_array_equal(m.doc_topic, before)


# ---- transform --------------------------------------------------------------------------------

def test_transform(model):
    theta = model.transform(DOCS[:6])
    assert theta.shape == (6, 3) and theta.dtype == np.float64
    np.testing.assert_allclose(theta.sum(axis=1), 1.0)
    np.testing.assert_array_equal(theta, model.transform(DOCS[:6], seed=3))
    np.testing.assert_array_equal(theta[:3], model.transform(DOCS[:3]))  # rows independent of later documents
    assert not np.array_equal(theta, model.transform(DOCS[:6], seed=100))
    with_x = model.transform(DOCS[:6], X[:6])
    assert not np.array_equal(theta, with_x)
    np.testing.assert_array_equal(with_x, model.transform(DOCS[:6], features=X[:6]))
    np.testing.assert_array_equal(with_x, model.transform(DOCS[:6], np.asfortranarray(X[:6])))  # any strides
    for width in (2, 5):  # no documents take features without rows, of any width
        assert model.transform([], np.zeros((0, width))).shape == model.transform([]).shape
    # Documents without known words get the prior normalised: baseline, or their covariate row.
    empty = model.transform([[], ["unknown"]])
    np.testing.assert_allclose(empty, np.tile(model.alpha / model.alpha.sum(), (2, 1)))
    lam = model.feature_effects
    row = np.exp(lam[:, 0] + lam[:, 1:] @ X[1]) + 1e-10
    np.testing.assert_allclose(model.transform([[]], X[1:2]), [row / row.sum()])
    # Tokens are looked up as given, then lower-cased.
    np.testing.assert_array_equal(model.transform([[w.upper() for w in DOCS[0]]]), model.transform(DOCS[:1]))
    # iters=0 answers the random start; sample_interval 0 acts as 1.
    assert model.transform(DOCS[:2], iters=0).shape == (2, 3)
    np.testing.assert_array_equal(model.transform(DOCS[:2], sample_interval=0),
                                  model.transform(DOCS[:2], sample_interval=1))
    with pytest.warns(DeprecationWarning, match=re.escape("transform(iterations=) is deprecated; use iters= instead")):
        a = model.transform(DOCS[:2], iterations=30)
    np.testing.assert_array_equal(a, model.transform(DOCS[:2], iters=30))


def test_transform_errors(model):
    cases = [
        (dict(features=X[:5]), ValueError, "features rows must match number of documents"),
        (dict(features=np.zeros((6, 3))), ValueError,
         "features must have 2 columns (the 2 training covariates, no intercept)"),
        (dict(features=np.full((6, 2), np.nan)), ValueError,
         "features contains non-finite values (NaN or inf) at row 0, col 0"),
        (dict(features=X[:6].tolist()), TypeError, "argument 'features'"),
        (dict(features=X[:6].astype(np.float32)), TypeError, "argument 'features'"),
        (dict(features=X[:6, 0]), TypeError, "argument 'features'"),
        (dict(iters=-1), OverflowError, ""),
    ]
    for kwargs, error, message in cases:
        with pytest.raises(error) as e:
            model.transform(DOCS[:6], **kwargs)
        assert message in str(e.value)
    with pytest.raises(ValueError, match=re.escape("transform() expects a Corpus or a list of token lists")):
        model.transform("text")
    # Any strides and read-only arrays are accepted.
    x = np.asfortranarray(X[:6])
    x.flags.writeable = False
    np.testing.assert_array_equal(model.transform(DOCS[:6], x), model.transform(DOCS[:6], X[:6].copy()))


def test_corpus_inputs(model):
    corpus = merova.Corpus.from_documents(DOCS)
    m = DMR(3, seed=3, burn_in=10, optimize_interval=10).fit(corpus, X, **FIT)
    np.testing.assert_array_equal(m.topic_word, fit_small(seed=3).topic_word)
    np.testing.assert_array_equal(model.transform(corpus)[:4], model.transform(DOCS[:4]))


# ---- model files ------------------------------------------------------------------------------

def test_save_load_round_trip(model, tmp_path):
    loaded, data = assert_round_trip(model, tmp_path / "dmr.mrv")
    assert data[:8] == b"MEROVA\x01\x02"
    np.testing.assert_array_equal(loaded.transform(DOCS[:4], X[:4]), model.transform(DOCS[:4], X[:4]))


def test_loaded_settings_and_absent_parts(tmp_path):
    m = fit_small(sampler="warp", num_threads=4, keep_theta_draws=False, iters=10, optimize_interval=0)
    path = str(tmp_path / "w.mrv")
    m.save(path)
    loaded = DMR.load(path)
    assert loaded.settings["sampler"] == "sparse" and loaded.settings["num_threads"] == 1
    assert loaded.theta_draws is None and loaded.feature_effect_se is None
    with pytest.raises(TypeError, match="argument 'path'"):
        m.save(tmp_path / "p.mrv")
    with pytest.raises(TypeError, match="argument 'path'"):
        DMR.load(tmp_path / "p.mrv")


def test_corrupted_files_raise(model, tmp_path):
    path = str(tmp_path / "dmr.mrv")
    model.save(path)
    data = bytearray(open(path, "rb").read())

    def load(blob):
        p = str(tmp_path / "bad.mrv")
        open(p, "wb").write(bytes(blob))
        return DMR.load(p)

    header = "not a merova model file (unrecognized header; file may be corrupt or saved by an older version)"
    with pytest.raises(ValueError, match=re.escape(header)):
        load(b"MEROV")
    with pytest.raises(ValueError, match=re.escape(header)):
        load(b"XEROVA\x02\x02" + data[8:])
    with pytest.raises(ValueError, match=re.escape("unsupported save-format version 2 (this build supports version 1)")):
        load(data[:6] + b"\x02\x05" + data[8:])
    with pytest.raises(ValueError, match=re.escape("file was saved by model LDA but you are trying to load it as DMR")):
        load(data[:7] + b"\x01" + data[8:])
    with pytest.raises(ValueError, match="saved by model unknown"):
        load(data[:7] + b"\x1c" + data[8:])
    with pytest.raises(ValueError, match=re.escape("not a valid merova model file: io error: unexpected end of file")):
        load(data[:8])
    for cut in (20, 65, 66, 200, len(data) // 2, len(data) - 9):
        with pytest.raises(ValueError, match="not a valid merova model file"):
            load(data[:cut])
    bad = bytearray(data)
    bad[64] = 2
    with pytest.raises(ValueError, match="not a valid merova model file"):
        load(bad)
    # fitted = 0: an unfitted object.
    bad[64] = 0
    m = load(bad)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.save(str(tmp_path / "x.mrv"))
    # A topic_word shape that disagrees with the corpus.
    bad = bytearray(data)
    assert bad[65] == 1 and struct.unpack("<Q", bad[66:74])[0] == 3
    bad[66:74] = struct.pack("<Q", 4)
    with pytest.raises(ValueError, match="not a valid merova model file: topic_word is 4 x"):
        load(bad)
    # num_topics 0 and a non-positive prior variance.
    for offset, value in ((8, struct.pack("<Q", 0)), (48, struct.pack("<d", -1.0))):
        bad = bytearray(data)
        bad[offset:offset + 8] = value
        with pytest.raises(ValueError, match="not a valid merova model file"):
            load(bad)
    with pytest.raises(OSError):
        DMR.load(str(tmp_path / "missing.mrv"))


def test_lda_file_refused_and_empty_topic_names_restored(tmp_path):
    lda_path = str(tmp_path / "lda.mrv")
    merova.LDA(3).fit(DOCS, iters=5, num_samples=1, progress=False).save(lda_path)
    with pytest.raises(ValueError, match="saved by model LDA but you are trying to load it as DMR"):
        DMR.load(lda_path)
    m = fit_small(iters=5)
    path = str(tmp_path / "dmr.mrv")
    m.save(path)
    data = open(path, "rb").read()
    names = struct.pack("<Q", 3) + b"".join(struct.pack("<Q", 7) + f"topic_{i}".encode() for i in range(3))
    assert data.count(names) == 1
    open(path, "wb").write(data.replace(names, struct.pack("<Q", 0)))
    assert DMR.load(path).topic_names == ["topic_0", "topic_1", "topic_2"]
