"""SupervisedLDA: construction, fit on both backends with its checks in order, the trace and
early stop, progress, interrupts and borrows, the read surface, top words, coherence,
transform, predict, planted recovery of the coefficients, and model files."""

import math
import re
import struct

import numpy as np
import pytest

import merova
from borrow_util import check_fit_holds_the_object
from model_file_util import assert_load_refuses, corrupted_copies, header_cases
from merova import SupervisedLDA
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted, state_of

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
BLOCKS = [[f"{name}{i}" for i in range(8)] for name in ("river", "music", "stock")]
ETA = np.array([-2.0, 0.5, 3.0])


def planted(num_docs=90, length=30, sd=0.25, seed=0):
    """Documents from the sLDA process: three topics over disjoint word blocks, theta ~
    Dirichlet(0.3), y = ETA . zbar + N(0, sd^2) with zbar the true topic frequencies."""
    rng = np.random.default_rng(seed)
    docs, y = [], []
    for _ in range(num_docs):
        z = rng.choice(3, size=length, p=rng.dirichlet([0.3] * 3))
        docs.append([BLOCKS[t][rng.integers(8)] for t in z])
        y.append(float(ETA @ np.bincount(z, minlength=3) / length + rng.normal(0.0, sd)))
    return docs, y


DOCS, Y = planted()
FAST = dict(iters=8, var_iters=5, progress=False)


def fit_small(inference="variational", docs=DOCS, y=Y, num_topics=3, seed=3, **kwargs):
    args = dict(FAST, **kwargs)
    return SupervisedLDA(num_topics, seed=seed, inference=inference).fit(docs, y, **args)


@pytest.fixture(scope="module", params=["variational", "gibbs"])
def model(request):
    return fit_small(request.param, iters=30 if request.param == "gibbs" else 8)


def block_coefficients(m):
    """The fitted coefficient of each planted block's topic."""
    order = []
    for words in BLOCKS:
        cols = [m.vocabulary.index(w) for w in words]
        order.append(int(np.argmax(m.topic_word[:, cols].sum(axis=1))))
    return m.coefficients[order], order


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((1,), {}, ValueError, "num_topics must be >= 2"),
    ((-1,), {}, OverflowError, ""),
    ((2.5,), {}, TypeError, "argument 'num_topics'"),
    ((2,), dict(alpha=0.0), ValueError, "alpha must be > 0"),
    ((2,), dict(alpha=-1.0), ValueError, "alpha must be > 0"),
    ((2,), dict(alpha=float("inf")), ValueError, "alpha must be > 0"),
    ((2,), dict(alpha=float("nan")), ValueError, "alpha must be > 0"),
    ((2,), dict(alpha="x"), TypeError, "argument 'alpha'"),
    ((2,), dict(alpha=None), TypeError, "argument 'alpha'"),
    ((2,), dict(inference="Gibbs"), ValueError, 'inference must be "variational" or "gibbs"'),
    ((2,), dict(inference="em"), ValueError, 'inference must be "variational" or "gibbs"'),
    ((2,), dict(inference=1), TypeError, "argument 'inference'"),
    ((2,), dict(seed=-1), OverflowError, ""),
    ((2, 0.1), {}, TypeError, ""),
    ((2,), dict(topics=3), TypeError, "unexpected keyword"),
    # The conversions of every argument come before the range tests.
    ((1,), dict(alpha="x"), TypeError, "argument 'alpha'"),
    ((1,), dict(alpha=0.0), ValueError, "num_topics must be >= 2"),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as e:
        SupervisedLDA(*args, **kwargs)
    assert message in str(e.value)


def test_unfitted_surface(tmp_path):
    m = SupervisedLDA(5)
    assert SupervisedLDA(2).num_topics == 2
    assert SupervisedLDA(3, alpha=5e-324).settings["alpha"] == 5e-324  # a positive subnormal passes
    assert m.settings == {"num_topics": 5, "alpha": 0.1, "seed": 13, "inference": "variational"}
    assert list(m.settings) == ["num_topics", "alpha", "seed", "inference"]
    assert (m.num_topics, m.seed, m.inference, m.theta_draws) == (5, 13, "variational", None)
    assert SupervisedLDA(num_topics=4, inference="gibbs").inference == "gibbs"
    assert repr(m) == "SupervisedLDA(num_topics=5, fitted=false)"
    assert type(m).__module__ == "merova"
    assert_unfitted(m, tmp_path / "never.merova")
    m.topic_names = [f"t{i}" for i in range(5)]  # accepted before a fit
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 5 (got 3)")):
        m.topic_names = ["a", "b", "c"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "abcde"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    # Arguments convert before the fitted test; document arguments are not looked at.
    for call, error, message in [
        (lambda: m.coherence(True), TypeError, "got a bool"),
        (lambda: m.coherence(-1), TypeError, "must be a non-negative int."),
        (lambda: m.coherence(2.5), TypeError, "must be a non-negative int."),
        (lambda: m.coherence(DOCS), TypeError, "first positional argument is `n`"),
        (lambda: m.top_words("x"), TypeError, "argument 'n'"),
        (lambda: m.predict(DOCS, var_iters=-1), OverflowError, None),
        (lambda: m.predict(42), RuntimeError, NOT_FITTED),
        (lambda: m.top_words(3), RuntimeError, NOT_FITTED),
        (lambda: m.coherence(3), RuntimeError, NOT_FITTED),
        (lambda: m.transform(42), RuntimeError, NOT_FITTED),
    ]:
        with pytest.raises(error, match=message):
            call()


# ---- fit --------------------------------------------------------------------------------------

def test_fit_errors_in_order():
    m = SupervisedLDA(3)
    d = len(DOCS)
    y_nan = list(Y)
    y_nan[1] = float("nan")
    cases = [
        (([], []), {}, ValueError, "corpus contains no documents"),
        ((DOCS[:4], Y[:3]), {}, ValueError, "y has length 3 but there are 4 documents"),
        ((DOCS[:4], [1.0, float("nan"), 2.0, 3.0]), {}, ValueError, "y must contain only finite values; y[1] is NaN"),
        ((DOCS[:2], [float("-inf"), 1.0]), {}, ValueError, "y must contain only finite values; y[0] is -inf"),
        ((DOCS, y_nan), dict(convergence_tol=-1), ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
        ((DOCS, Y), dict(convergence_tol=float("inf")), ValueError, "convergence_tol must be finite and >= 0 (got inf)"),
        (("text", Y), {}, ValueError, "fit() expects a Corpus or a list of token lists"),
        ((["a b", "c"], Y[:2]), {}, ValueError, "fit() expects a Corpus or a list of token lists"),
        (([1, 2], Y[:2]), {}, ValueError, "fit() expects a Corpus or a list of token lists"),
        (([[], []], [1.0, 2.0]), {}, ValueError, "all documents are empty"),
        ((DOCS, "abc"), {}, TypeError, "argument 'y'"),
        ((DOCS, ["a"] * d), {}, TypeError, "argument 'y'"),
        ((DOCS, 3.0), {}, TypeError, "argument 'y'"),
        ((DOCS, Y), dict(iters=-1), OverflowError, ""),
        ((DOCS, Y), dict(iters=2.5), TypeError, "argument 'iters'"),
        ((DOCS, Y), dict(var_iters=None), TypeError, "argument 'var_iters'"),
        ((DOCS, Y), dict(keep_theta_draws=1), TypeError, "argument 'keep_theta_draws'"),
        ((DOCS, Y), dict(num_threads="2"), TypeError, "argument 'num_threads'"),
        ((DOCS, Y), dict(progress="yes"), TypeError, "progress must be callable, a bool, or None, got str"),
        # y converts before the keywords, the keywords before the documents.
        (("text", "abc"), dict(iters=-1), TypeError, "argument 'y'"),
        (("text", Y), dict(iters=2.5), TypeError, "argument 'iters'"),
        # The documents come before the tolerance, the tolerance before y's length.
        (("text", Y), dict(convergence_tol=-1), ValueError, "fit() expects"),
        ((DOCS[:4], Y[:3]), dict(convergence_tol=-1), ValueError, "convergence_tol must be"),
    ]
    for args, kwargs, error, message in cases:
        with pytest.raises(error) as e:
            m.fit(*args, **kwargs)
        assert message in str(e.value), (args[1:], kwargs, str(e.value))
    # Draws that cannot be held: the memory warning, then the size check before the fit starts.
    with pytest.warns(UserWarning, match="keep_theta_draws will retain"):
        with pytest.raises(ValueError, match="^num_theta_draws is too large to allocate$"):
            m.fit(DOCS, Y, num_theta_draws=2**62)
    # Draws that fit the size type but not memory: a MemoryError before the fit, not a slow
    # growth after it.
    for inference in ("variational", "gibbs"):
        with pytest.warns(UserWarning, match="keep_theta_draws will retain"):
            with pytest.raises(MemoryError, match="^num_theta_draws is too large: the computation needs"):
                SupervisedLDA(3, inference=inference).fit(DOCS, Y, num_theta_draws=2**40)
    assert repr(m) == "SupervisedLDA(num_topics=3, fitted=false)"
    assert m.fit(DOCS, Y, convergence_tol=-0.0, **FAST) is m


def test_responses_and_documents_in_any_form():
    a = fit_small()
    for y in (np.array(Y), tuple(Y)):
        np.testing.assert_array_equal(fit_small(y=y).coefficients, a.coefficients)
    ints = [int(round(v)) for v in Y]
    np.testing.assert_array_equal(fit_small(y=ints).coefficients, fit_small(y=[float(v) for v in ints]).coefficients)
    corpus = merova.Corpus.from_documents(DOCS)
    c = SupervisedLDA(3, seed=3).fit(corpus, Y, **FAST)
    np.testing.assert_array_equal(c.topic_word, a.topic_word)
    assert c.vocabulary == a.vocabulary


def test_fitted_surface(model):
    k, d, v = 3, len(DOCS), len(model.vocabulary)
    assert model.topic_word.shape == (k, v) and model.topic_word.dtype == np.float64
    np.testing.assert_allclose(model.topic_word.sum(axis=1), 1.0)
    assert model.doc_topic.shape == (d, k)
    np.testing.assert_allclose(model.doc_topic.sum(axis=1), 1.0)
    assert model.coefficients.shape == (k,) and model.coefficients.dtype == np.float64
    assert model.alpha.tolist() == [0.1, 0.1, 0.1]
    assert isinstance(model.sigma2, float) and model.sigma2 > 0
    se = model.coefficient_se
    assert se.shape == (k,) and np.all(se > 0)
    assert model.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert model.converged is False and model.early_stopped is False
    assert model.vocabulary[:3] == list(dict.fromkeys(DOCS[0]))[:3]  # words in order of first appearance
    assert model.doc_names[:2] == ["doc_0", "doc_1"] and model.doc_lengths == [30] * d
    assert all(isinstance(s, int) and isinstance(ll, float) for s, ll in model.fit_history)
    assert [s for s, _ in model.fit_history] == list(range(1, len(model.fit_history) + 1))
    t = model.theta_draws
    assert t.dtype == np.float32 and t.shape == (25, d, k)
    np.testing.assert_allclose(t.sum(axis=2), 1.0, atol=1e-5)
    assert repr(model) == "SupervisedLDA(num_topics=3, fitted=true)"
    # Copies: changing what was returned never changes the model.
    model.topic_word[0, 0] = 5.0
    model.coefficients[0] = 99.0
    assert model.topic_word[0, 0] != 5.0 and model.coefficients[0] != 99.0
    # Each planted block is one topic.
    assert sorted(w[0][:5] for w in model.top_words(8)) == ["music", "river", "stock"]


def test_backend_specifics():
    g = fit_small("gibbs", iters=10, check_every=3)
    assert g.sigma2 == 1.0 and g.converged is False
    assert [s for s, _ in g.fit_history] == [3, 6, 9]
    assert fit_small("gibbs", iters=4, check_every=0).fit_history == []
    # No sweeps: zero coefficients, no standard errors (an all-zero matrix), the random start.
    g0 = fit_small("gibbs", iters=0)
    assert g0.coefficients.tolist() == [0.0, 0.0, 0.0] and g0.fit_history == []
    assert np.all(np.isnan(g0.coefficient_se)) and g0.sigma2 == 1.0
    assert not np.allclose(g0.doc_topic, 1 / 3)
    v0 = fit_small("variational", iters=0)
    assert v0.coefficients.tolist() == [0.0, 0.0, 0.0] and v0.sigma2 == 1.0
    np.testing.assert_allclose(v0.doc_topic, 1 / 3)
    assert np.all(np.isnan(v0.coefficient_se))
    flat = fit_small("variational", iters=2, var_iters=0)
    np.testing.assert_allclose(flat.doc_topic, 1 / 3)
    v = fit_small("variational", iters=6, check_every=2)
    assert [s for s, _ in v.fit_history] == [2, 4, 6]
    # An empty document gets a uniform row and still counts in D.
    docs = [[]] + DOCS[:20]
    for inference in ("variational", "gibbs"):
        m = fit_small(inference, docs=docs, y=[5.0] + Y[:20])
        np.testing.assert_allclose(m.doc_topic[0], 1 / 3)
        assert m.doc_lengths[0] == 0


def test_early_stop_and_its_last_report():
    calls = []
    m = fit_small(iters=400, convergence_tol=1e-3, progress=lambda i, n, d: calls.append((i, n, d)))
    assert m.converged and m.early_stopped
    last = m.fit_history[-1][0]
    assert last < 400 and len(calls) == last
    assert calls[-1] == (last, last, {}) and calls[0] == (1, 400, {})
    h = [ll for _, ll in m.fit_history]
    assert abs(h[-1] - h[-2]) / abs(h[-2]) < 1e-3
    assert not fit_small(iters=6, check_every=0, convergence_tol=0.5).converged
    assert not fit_small("gibbs", iters=20, convergence_tol=0.5).converged


def test_theta_draws_options():
    assert fit_small(iters=2, keep_theta_draws=False).theta_draws is None
    assert fit_small(iters=2, num_theta_draws=0).theta_draws is None
    t = fit_small(iters=2, num_theta_draws=3).theta_draws
    assert t.shape == (3, len(DOCS), 3)
    np.testing.assert_array_equal(t, fit_small(iters=2, num_theta_draws=3).theta_draws)


@pytest.mark.parametrize("inference", ["variational", "gibbs"])
def test_same_seed_repeats_for_any_thread_count(inference):
    a = fit_small(inference, iters=5)
    for threads in (None, 1, 4, 0):
        b = fit_small(inference, iters=5, num_threads=threads)
        for name in ("coefficients", "topic_word", "doc_topic", "theta_draws", "coefficient_se"):
            np.testing.assert_array_equal(getattr(a, name), getattr(b, name))
        assert a.fit_history == b.fit_history and a.sigma2 == b.sigma2
    assert fit_small(inference, iters=5, seed=4).topic_word.tolist() != a.topic_word.tolist()


def test_a_second_fit_replaces_everything():
    m = fit_small(iters=3)
    m.topic_names = ["a", "b", "c"]
    assert m.topic_names == ["a", "b", "c"]
    assert m.fit(DOCS[:10], Y[:10], iters=2, var_iters=2, progress=False) is m
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert m.doc_topic.shape == (10, 3) and len(m.fit_history) == 2


@pytest.mark.parametrize("inference", ["variational", "gibbs"])
def test_planted_recovery(inference):
    docs, y = planted(num_docs=300, length=40, sd=0.25, seed=1)
    m = SupervisedLDA(3, seed=2, inference=inference).fit(docs, y, iters=40 if inference == "variational" else 150,
                                                          num_threads=2, progress=False)
    coef, order = block_coefficients(m)
    assert sorted(order) == [0, 1, 2]
    assert np.corrcoef(coef, ETA)[0, 1] >= 0.9
    if inference == "variational":
        assert abs(m.sigma2 / 0.25**2 - 1) < 0.2
    else:
        assert m.sigma2 == 1.0
    pred = m.predict(docs)
    assert np.corrcoef(pred, y)[0, 1] > 0.9


# ---- progress, interrupts, borrows -------------------------------------------------------------

def test_progress_calls_and_stops():
    calls = []
    fit_small("gibbs", iters=5, progress=lambda i, n, d: calls.append((i, n, d)))
    assert calls == [(i, 5, {}) for i in range(1, 6)]

    def failing(i, n, d):
        raise ValueError("ignored")
    assert fit_small(iters=3, progress=failing).fit_history

    for inference in ("variational", "gibbs"):
        m = SupervisedLDA(3, inference=inference)
        assert_interrupt_keeps(m, lambda **kw: m.fit(DOCS, Y, iters=5, **kw))
        with pytest.raises(SystemExit):
            m.fit(DOCS, Y, iters=5, progress=lambda i, n, d: (_ for _ in ()).throw(SystemExit))
        fitted = fit_small(inference, iters=2)
        assert_interrupt_keeps(fitted, lambda **kw: fitted.fit(DOCS[:10], Y[:10], iters=5, **kw))


@pytest.mark.parametrize("inference", ["variational", "gibbs"])
def test_ctrl_c_during_a_threaded_fit_stores_nothing(ctrl_c, inference):
    # Large enough that the E-steps go to the team of two.
    docs, y = planted(num_docs=300, length=40, seed=1)
    target = fit_small(inference, iters=2)
    before = state_of(target)

    def fit(m, iters):
        m.fit(docs, y, iters=iters, var_iters=15, num_threads=2, progress=False)

    ctrl_c(fit, target, lambda: SupervisedLDA(3, inference=inference))
    assert state_of(target) == before
    assert target.fit_history == fit_small(inference, iters=2).fit_history


def test_ctrl_c_during_the_theta_draws_stores_nothing(ctrl_c):
    """The draws follow the sweeps and may be many: they poll too."""
    docs, y = [["a", "b"], ["b", "c"]], [1.0, 2.0]
    target = SupervisedLDA(2).fit(docs, y, iters=1, num_theta_draws=3)
    before = state_of(target)

    def fit(m, draws):
        m.fit(docs, y, iters=1, var_iters=1, num_theta_draws=draws, progress=False)

    ctrl_c(fit, target, lambda: SupervisedLDA(2), probe=20_000)
    assert state_of(target) == before


def test_a_running_fit_holds_the_object_for_predict():
    m = fit_small(iters=2)
    check_fit_holds_the_object(lambda reporter: m.fit(DOCS, Y, iters=2, var_iters=2, progress=reporter),
                               reads=[lambda: m.predict(DOCS[:1])], writes=[])
    assert len(m.fit_history) == 2


def test_foreign_self_is_refused():
    lda = merova.LDA(3)
    for call in (lambda: SupervisedLDA.predict(lda, DOCS), lambda: SupervisedLDA.coefficient_se.fget(lda),
                 lambda: SupervisedLDA.fit(lda, DOCS, Y)):
        with pytest.raises(TypeError, match=r"^'LDA' object cannot be converted to 'SupervisedLDA'$"):
            call()


# ---- top words, coherence, transform ----------------------------------------------------------

def test_top_words_and_coherence(model):
    assert [len(w) for w in model.top_words(3)] == [3, 3, 3]
    pairs = model.top_words(3, topic=2, weights=True)
    assert [w for w, _ in pairs] == model.top_words(3, topic=2)
    assert pairs[0][1] == model.topic_word[2].max()
    assert len(model.top_words(1000, topic=0)) == len(model.vocabulary)
    with pytest.raises(ValueError, match="^topic out of range$"):
        model.top_words(topic=3)
    c = model.coherence(5)
    assert c.shape == (3,) and c.dtype == np.float64 and np.all(c <= 0)


def test_transform(model):
    theta = model.transform(DOCS[:6])
    assert theta.shape == (6, 3)
    np.testing.assert_allclose(theta.sum(axis=1), 1.0)
    np.testing.assert_array_equal(theta, model.transform(DOCS[:6], seed=model.seed))
    assert not np.array_equal(theta, model.transform(DOCS[:6], seed=99))
    with pytest.warns(DeprecationWarning, match=re.escape("transform(iterations=) is deprecated; use iters= instead")):
        a = model.transform(DOCS[:2], iterations=30)
    np.testing.assert_array_equal(a, model.transform(DOCS[:2], iters=30))
    with pytest.warns(DeprecationWarning):
        b = model.transform(DOCS[:2], iters=20, iterations=30)
    np.testing.assert_array_equal(b, model.transform(DOCS[:2], iters=20))
    with pytest.raises(ValueError, match=re.escape("transform() expects a Corpus or a list of token lists")):
        model.transform("text")


# ---- predict ------------------------------------------------------------------------------------

def test_predict(model):
    mean = model.predict(DOCS[:8])
    assert mean.shape == (8,) and mean.dtype == np.float64
    m2, std = model.predict(DOCS[:8], return_std=True)
    np.testing.assert_array_equal(m2, mean)
    assert np.all(std >= math.sqrt(model.sigma2))
    np.testing.assert_array_equal(model.predict(DOCS[:8]), mean)  # no randomness
    # Empty input, empty documents, unknown tokens, tokens that differ only in case.
    empty = model.predict([])
    assert empty.shape == (0,) and empty.dtype == np.float64
    e_mean, e_std = model.predict([], return_std=True)
    assert e_mean.shape == e_std.shape == (0,)
    m3, s3 = model.predict([[], ["nowhere"], [w.upper() for w in DOCS[0]]], return_std=True)
    assert m3.tolist() == [0.0, 0.0, 0.0]
    assert s3.tolist() == [math.sqrt(model.sigma2)] * 3
    # Unknown tokens are dropped.
    np.testing.assert_array_equal(model.predict([DOCS[0] + ["nowhere"]]), mean[:1])
    # var_iters 0: uniform topic distributions, so the mean is the average coefficient and the
    # variance adds the coefficients' variance over topics divided by N.
    flat_mean, flat_std = model.predict(DOCS[:1], var_iters=0, return_std=True)
    coef = model.coefficients
    assert flat_mean[0] == pytest.approx(coef.mean())
    assert flat_std[0] ** 2 == pytest.approx(model.sigma2 + coef.var() / 30)
    # A Corpus is mapped through its own vocabulary.
    corpus = merova.Corpus.from_documents([DOCS[3], DOCS[1]])
    np.testing.assert_array_equal(model.predict(corpus), mean[[3, 1]])
    for bad in ("text", ["a b", "c"], 42):
        with pytest.raises(ValueError, match=re.escape("predict() expects a Corpus or a list of token lists")):
            model.predict(bad)
    with pytest.raises(TypeError, match="argument 'return_std'"):
        model.predict(DOCS, return_std=1)


# ---- model files ----------------------------------------------------------------------------------

def saved(model, tmp_path, name="m.merova"):
    path = tmp_path / name
    model.save(str(path))
    return path, path.read_bytes()


def test_save_load_round_trip(model, tmp_path):
    loaded, data = assert_round_trip(model, tmp_path / "m.merova")  # the file keeps no theta draws
    assert data[:8] == b"MEROVA\x01\x0a"
    assert struct.unpack("<QdQ", data[8:32]) == (3, 0.1, 3)
    assert data[32] == 1 and struct.unpack("<d", data[33:41])[0] == model.sigma2 and data[41] == 1
    np.testing.assert_array_equal(loaded.predict(DOCS[:5], return_std=True), model.predict(DOCS[:5], return_std=True))
    np.testing.assert_array_equal(loaded.transform(DOCS[:3]), model.transform(DOCS[:3]))
    with pytest.raises(TypeError, match="argument 'path'"):
        model.save(tmp_path / "p.merova")
    with pytest.raises(TypeError, match="argument 'path'"):
        SupervisedLDA.load(tmp_path / "p.merova")
    with pytest.raises(OSError):
        SupervisedLDA.load(str(tmp_path / "missing.merova"))
    with pytest.raises(OSError):
        model.save(str(tmp_path / "no-such-dir" / "m.merova"))


def test_load_checks(tmp_path):
    m = fit_small(iters=2)
    path, data = saved(m, tmp_path)

    def load(blob):
        path.write_bytes(bytes(blob))
        return SupervisedLDA.load(str(path))

    # The file ends with the inference name: a string cut short has the decoder's short detail.
    cases = header_cases(data, "SupervisedLDA")[:-1] + [(data[:-1], "not a valid merova model file: io error: ")]
    assert_load_refuses(path, SupervisedLDA.load, cases)
    for cut in range(9, len(data), max(1, len(data) // 400)):
        with pytest.raises(ValueError, match="not a valid merova model file"):
            load(data[:cut])
    # Trailing bytes are ignored.
    np.testing.assert_array_equal(load(data + b"junk").topic_word, m.topic_word)

    def patched(offset, value):
        bad = bytearray(data)
        bad[offset:offset + len(value)] = value
        return bad

    for offset, value, detail in [
        (8, struct.pack("<Q", 1), "num_topics is 1"),
        (16, struct.pack("<d", 0.0), "alpha 0 is not a positive finite number"),
        (33, struct.pack("<d", -1.0), "sigma2 -1 is not a positive finite number"),
        (33, struct.pack("<d", float("nan")), "sigma2 NaN"),
        (32, b"\x02", "invalid u8 while decoding bool, expected 0 or 1, found 2"),
        (41, b"\x02", "tag for enum is not valid, found 2"),
        (len(data) - 11, b"em\x00\x00\x00\x00\x00\x00\x00\x00\x00", "inference"),
    ]:
        with pytest.raises(ValueError, match=re.escape(detail)):
            load(patched(offset, value))
    # fitted = 0: an unfitted object with the stored settings.
    u = load(patched(32, b"\x00"))
    assert repr(u) == "SupervisedLDA(num_topics=3, fitted=false)" and u.seed == 3
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        u.predict(DOCS)
    # The inference name at the end of the file; "gibbs" loads as a Gibbs model.
    assert data.endswith(struct.pack("<Q", 11) + b"variational")
    g = load(data[:-19] + struct.pack("<Q", 5) + b"gibbs")
    assert g.inference == "gibbs"
    with pytest.raises(ValueError, match="saved by model SupervisedLDA but you are trying to load it as LDA"):
        merova.LDA.load(str(tmp_path / "m.merova"))


def test_empty_topic_names_load_as_defaults(tmp_path):
    m = fit_small(iters=2)
    m.topic_names = ["x", "y", "z"]
    path, data = saved(m, tmp_path)
    names = struct.pack("<Q", 3) + b"".join(struct.pack("<Q", 1) + n.encode() for n in "xyz")
    assert data.count(names) == 1
    path.write_bytes(data.replace(names, struct.pack("<Q", 0)))
    assert SupervisedLDA.load(str(path)).topic_names == ["topic_0", "topic_1", "topic_2"]


def test_damaged_files_raise_value_error_or_load_sound(tmp_path):
    m = fit_small(iters=2, docs=DOCS[:12], y=Y[:12])
    path, data = saved(m, tmp_path)
    loaded = 0
    for bad in corrupted_copies(data):
        path.write_bytes(bad)
        try:
            x = SupervisedLDA.load(str(path))
        except ValueError as e:
            assert str(e).startswith(("not a valid merova model file", "corrupt saved", "file was saved by"))
            continue
        loaded += 1
        for call in (lambda: x.predict(DOCS[:2], return_std=True), lambda: x.transform(DOCS[:2], iters=3),
                     lambda: x.top_words(3), lambda: x.coherence(3), lambda: x.coefficient_se,
                     lambda: x.doc_topic, lambda: x.save(str(tmp_path / "c.merova"))):
            try:
                call()
            except RuntimeError as e:
                assert "model is not fitted yet" in str(e)
    assert 0 < loaded < 300
