"""The DETM class: construction and its checks in order, fit checks in order (times, data,
embeddings, vocabulary), minibatches and the epoch loop's endings, progress, stops and real
interrupts, borrows, the time-resolved read surface, model files (exact round trips,
byte-identical re-saves, damaged and inconsistent files), and recovery of a planted dynamic
embedded topic model whose topics drift steadily."""

import math
import re
import struct

import numpy as np
import pytest

import merova
from merova import DETM
from borrow_util import check_fit_holds_the_object
from model_file_util import InPlaceFile, assert_load_refuses, header_cases, load_damaged_copies
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
SMALL = dict(hidden_size=12, eta_hidden_size=6, eta_nlayers=2, batch_size=16)


def planted_detm(k=3, v=60, l=6, t=4, d_per=60, length=40, drift=0.5, scale=2.0, seed=0):
    """Documents drawn from DETM's process with a steady drift: word embeddings rho, topic
    embeddings alpha[s] = base + drift s direction, beta[s][k] = softmax(rho alpha[s][k]),
    theta_d ~ Dirichlet(0.3), each token a topic then a word of its slice's beta."""
    rng = np.random.default_rng(seed)
    rho = rng.normal(size=(v, l))
    base = scale * rng.normal(size=(k, l))
    direction = rng.normal(size=(k, l))
    direction /= np.linalg.norm(direction, axis=1, keepdims=True)
    alpha = np.stack([base + drift * s * direction for s in range(t)])
    logits = alpha @ rho.T
    beta = np.exp(logits - logits.max(axis=2, keepdims=True))
    beta /= beta.sum(axis=2, keepdims=True)
    vocab = [f"w{i}" for i in range(v)]
    docs, times = [], []
    for s in range(t):
        for _ in range(d_per):
            z = rng.choice(k, size=length, p=rng.dirichlet(np.full(k, 0.3)))
            docs.append([vocab[rng.choice(v, p=beta[s, j])] for j in z])
            times.append(s)
    return docs, times, rho, vocab, beta, direction


DOCS, TIMES, RHO, VOCAB, _, _ = planted_detm(v=30, l=5, t=3, d_per=10, length=20)


def make(k=3, **kwargs):
    return DETM(k, **{**SMALL, **kwargs})


def fit(model, docs=DOCS, rho=RHO, vocab=VOCAB, times=TIMES, iters=4, **kwargs):
    return model.fit(docs, rho, vocab, times=times, iters=iters, **{"progress": False, **kwargs})


@pytest.fixture(scope="module")
def fitted():
    return fit(make())


def same(a, b):
    return a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b))


def assert_same_fit(a, b):
    for name in ("beta_over_time", "topic_word", "doc_topic", "alpha", "eta"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))
    assert (a.settings, a.num_times, a.topic_names, a.vocabulary, a.doc_names) == (
        b.settings, b.num_times, b.topic_names, b.vocabulary, b.doc_names)
    assert a.converged == b.converged and same(a.bound, b.bound)


# ---- construction -------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((1,), {}, ValueError, "need at least 2 topics"),
    ((0,), dict(delta="x"), ValueError, "num_topics must be >= 1, got 0"),
    ((-3,), {}, ValueError, "num_topics must be >= 1, got -3"),
    ((1,), dict(delta=0.0), ValueError, "need at least 2 topics"),
    ((3,), dict(delta=0.0, eta_nlayers=0), ValueError, "delta must be > 0"),
    ((3,), dict(delta=-0.0), ValueError, "delta must be > 0"),
    ((3,), dict(delta=-1.0), ValueError, "delta must be > 0"),
    ((3,), dict(delta=float("nan")), ValueError, "delta must be > 0"),
    ((3,), dict(delta=float("inf")), ValueError, "delta must be > 0"),
    ((3,), dict(convergence_tol=-1.0, eta_nlayers=0), ValueError,
     "convergence_tol must be finite and >= 0 (got -1)"),
    ((3,), dict(convergence_tol=float("nan")), ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
    ((3,), dict(eta_nlayers=0, eta_hidden_size=0), ValueError, "eta_nlayers must be >= 1"),
    ((3,), dict(eta_hidden_size=0, grad_clip=0.0), ValueError, "eta_hidden_size must be >= 1"),
    ((3,), dict(grad_clip=0.0), ValueError, "grad_clip must be a positive finite float or None"),
    ((3,), dict(grad_clip=-2.0), ValueError, "grad_clip must be a positive finite float or None"),
    ((3,), dict(grad_clip=float("inf")), ValueError, "grad_clip must be a positive finite float or None"),
    ((3,), dict(convergence_tol=None), TypeError, "argument 'convergence_tol'"),
    ((3,), dict(delta=None), TypeError, "argument 'delta'"),
    ((3,), dict(seed=-1), OverflowError, ""),
    ((3,), dict(hidden_size=2 ** 64), OverflowError, ""),
    (("3",), {}, TypeError, "argument 'num_topics'"),
    ((3, 0.1), {}, TypeError, ""),
    ((3,), dict(alpha=1), TypeError, "unexpected keyword argument 'alpha'"),
])
def test_constructor_checks_in_order(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        DETM(*args, **kwargs)


def test_settings_defaults_and_what_the_constructor_accepts(tmp_path):
    m = DETM(10)
    assert list(m.settings.items()) == [
        ("num_topics", 10), ("delta", 0.005), ("hidden_size", 800), ("eta_hidden_size", 200), ("eta_nlayers", 3),
        ("batch_size", 1000), ("lr", 0.005), ("wdecay", 1.2e-6), ("grad_clip", None), ("convergence_tol", 0.0),
        ("seed", 13)]
    assert DETM(**m.settings).settings == m.settings and DETM(num_topics=10).settings == m.settings
    assert (m.num_topics, m.seed) == (10, 13)
    assert repr(m) == "DETM(num_topics=10, fitted=false)"
    assert DETM(3, delta=1e-300, convergence_tol=-0.0, grad_clip=5).settings["grad_clip"] == 5.0
    accepted = DETM(2, hidden_size=0, batch_size=0, lr=-1.0, wdecay=float("nan"))
    assert accepted.settings["lr"] == -1.0 and math.isnan(accepted.settings["wdecay"])
    assert_unfitted(m, tmp_path / "never.merova")
    for call in (lambda: m.topic_word_at(99), lambda: m.top_words_at(0)):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()


# ---- fit checks ---------------------------------------------------------------------------------

NAN_RHO = RHO.copy()
NAN_RHO[2, 1] = np.nan


@pytest.mark.parametrize("change, error, message", [
    (dict(vocabulary="abc", times=None), TypeError, "argument 'vocabulary'"),
    (dict(times=[0, "x"], timestamps=[0]), TypeError, "argument 'times'"),
    (dict(timestamps="x", iters=None), TypeError, "argument 'timestamps'"),
    (dict(iters=None, convergence_tol="x"), TypeError, "argument 'iters'"),
    (dict(iters=-1), OverflowError, ""),
    (dict(convergence_tol="x", data=42), TypeError, "argument 'convergence_tol'"),
    (dict(timestamps=TIMES, data=42), ValueError, "pass either times= or timestamps=, not both"),
    (dict(times=None, data=42), ValueError, "fit() requires times= (the per-document time-slice index)"),
    (dict(data=42, times=[]), ValueError, "fit() expects a Corpus or a list of token lists"),
    (dict(data=[], times=[]), ValueError, "corpus contains no documents"),
    (dict(times=TIMES[:-1], rho=RHO[:2]), ValueError, f"times has length {len(TIMES) - 1} but there are 30 documents"),
    (dict(times=[-1] + TIMES[1:]), ValueError, "time-slice indices must be >= 0"),
    (dict(times=[4] * 30), ValueError, "time slices must be contiguous 0..max; some slice has no documents"),
    (dict(times=[0] * 29 + [2 ** 63 - 1], rho=RHO[:2]), ValueError, "time slices must be contiguous"),
    (dict(times=[0] * 29 + [2 ** 63]), OverflowError, ""),
    (dict(rho=np.vstack([RHO, RHO[:1]])), ValueError, "word_embeddings has 31 rows but vocabulary has 30 words"),
    (dict(rho=NAN_RHO), ValueError, "word_embeddings contains non-finite values (NaN or inf) at row 2, col 1"),
    (dict(rho="x"), ValueError, ""),
    (dict(vocab=["w0", "w1"], rho=RHO[:2]), ValueError, "vocabulary must have at least num_topics words"),
    (dict(vocab=[f"W{i}" for i in range(30)]), ValueError, "no in-vocabulary tokens in the documents"),
    (dict(progress="x"), TypeError, "progress must be callable, a bool, or None, got"),
])
def test_fit_checks_in_order(change, error, message):
    m = make()
    args = dict(data=DOCS, rho=RHO, vocab=VOCAB, times=TIMES, iters=1, progress=False)
    args.update(change)
    kwargs = {key: args[key] for key in ("times", "timestamps", "iters", "convergence_tol", "progress") if key in args}
    vocab = args.pop("vocabulary", args["vocab"])
    with pytest.raises(error, match=re.escape(message) if message else None):
        m.fit(args["data"], args["rho"], vocab, **kwargs)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.doc_topic


@pytest.mark.parametrize("kwargs, message", [
    (dict(lr=-1.0), "lr must be finite and > 0 (got -1)"),
    (dict(lr=float("nan")), "lr must be finite and > 0 (got NaN)"),
    (dict(wdecay=float("nan")), "wdecay must be finite and >= 0 (got NaN)"),
    (dict(wdecay=-1e-3), "wdecay must be finite and >= 0 (got -0.001)"),
])
def test_fit_refuses_settings_that_would_train_nan(kwargs, message):
    m = fit(make())
    before = m.alpha
    with pytest.raises(ValueError, match=re.escape(message)):
        fit(DETM(3, **{**SMALL, **kwargs}))
    np.testing.assert_array_equal(m.alpha, before)


def test_time_indices_and_the_vocabulary_lookup():
    docs = [["a", "b"], ["b", "B"], ["c"], ["zz"], ["a", "c", "c"]]
    vocab, rho = ["a", "b", "c", "a"], np.arange(8.0).reshape(4, 2) / 8
    with pytest.raises(ValueError, match="contiguous"):
        make(2).fit(docs[:3], rho, vocab, times=[0, 2, 2], progress=False)
    m = make(2).fit(docs[:3], rho, vocab, times=[2, 1, 0], iters=2, progress=False)
    assert m.num_times == 3 and m.beta_over_time.shape == (3, 2, 4) and m.eta.shape == (3, 2)
    # timestamps is an alias of times (NumPy integers included); times=None defers to it.
    a = make(2).fit(docs, rho, vocab, times=[0, 1, 1, 0, 1], iters=2, progress=False)
    b = make(2).fit(docs, rho, vocab, times=None, timestamps=np.array([0, 1, 1, 0, 1]), iters=2, progress=False)
    assert_same_fit(a, b)
    # Exact, case-sensitive lookup; a repeated word takes its later position; documents without
    # a known token stay, with their names.
    assert a.doc_names == ["doc_0", "doc_1", "doc_2", "doc_3", "doc_4"]
    assert a.doc_topic.shape == (5, 2)
    corpus = merova.Corpus.from_documents(docs)
    from_corpus = make(2).fit(corpus, rho, vocab, times=[0, 1, 1, 0, 1], iters=2, progress=False)
    assert from_corpus.doc_names == corpus.doc_names and from_corpus.vocabulary == vocab
    np.testing.assert_array_equal(from_corpus.beta_over_time, a.beta_over_time)
    # The model's coherence reads the training corpus: "a" only at its later id 3, "B" nowhere.
    words = [w for topic in a.top_words(4) for w in topic]
    assert sorted(set(words)) == ["a", "b", "c"]


def test_minibatches_iters_zero_and_progress():
    docs, times = DOCS[:7], [0, 1, 2, 0, 1, 2, 0]
    calls = []
    m = fit(make(batch_size=3), docs, times=times, iters=3, progress=lambda *c: calls.append(c))
    assert [(i, n) for i, n, _ in calls] == [(1, 3), (2, 3), (3, 3)]
    assert [(i, mt["ll"]) for i, _, mt in calls] == m.fit_history and all(set(mt) == {"ll"} for *_, mt in calls)
    assert m.bound == m.fit_history[-1][1] and not m.converged
    # batch_size 0 trains with batches of one; larger than D with one batch: both finish.
    for size in (0, 100):
        assert len(fit(make(batch_size=size), docs, times=times, iters=2).fit_history) == 2
    zero = fit(make(), iters=0)
    assert zero.fit_history == [] and math.isnan(zero.bound) and not zero.converged
    np.testing.assert_allclose(zero.beta_over_time.sum(axis=2), 1.0, rtol=1e-12)
    # A loose tolerance stops at epoch 2 and reports it twice; a tolerance 0 never stops.
    calls.clear()
    loose = fit(make(convergence_tol=0.5), iters=50, progress=lambda *c: calls.append(c))
    assert loose.converged and loose.early_stopped and len(loose.fit_history) == 2
    assert [(i, n) for i, n, _ in calls] == [(1, 50), (2, 50), (2, 2)]
    assert not fit(make(convergence_tol=0.5), iters=3, convergence_tol=0.0).converged
    # Refits re-seed; an ordinary exception of the reporter is ignored.
    def broken(*_):
        raise ValueError("ignored")
    assert_same_fit(fit(make()), fit(make(), progress=broken))


def test_an_interrupt_from_the_reporter_stores_nothing():
    # The interrupted refit reads another vocabulary order: none of it may reach the model.
    m = fit(make())
    assert_interrupt_keeps(m, lambda **kw: fit(m, vocab=VOCAB[::-1], iters=500, **kw), at=2)
    fresh = make()
    assert_interrupt_keeps(fresh, lambda **kw: fit(fresh, iters=500, **kw), at=2)


def test_a_huge_epoch_cap_reserves_nothing():
    def stop(i, n, metrics):
        assert n == 2 ** 64 - 1
        raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        fit(make(), iters=2 ** 64 - 1, progress=stop)


def test_a_running_fit_holds_the_object_for_topic_word_at():
    m = fit(make())
    check_fit_holds_the_object(lambda reporter: fit(m, iters=2, progress=reporter),
                               reads=[lambda: m.topic_word_at(0)], writes=[])
    assert len(m.fit_history) == 2


def test_members_refuse_a_foreign_self():
    lda = merova.LDA(2)
    for call in (lambda: DETM.fit(lda, DOCS, RHO, VOCAB, times=TIMES), lambda: DETM.topic_word_at(lda, 0),
                 lambda: DETM.alpha.fget(lda), lambda: DETM.__repr__(lda)):
        with pytest.raises(TypeError, match=re.escape("'LDA' object cannot be converted to 'DETM'")):
            call()


# ---- read surface -------------------------------------------------------------------------------

def test_time_resolved_outputs(fitted):
    k, v, t = 3, len(VOCAB), 3
    beta = fitted.beta_over_time
    assert beta.shape == (t, k, v) and fitted.alpha.shape == (t, k, RHO.shape[1])
    np.testing.assert_array_equal(beta, fitted.topic_word_over_time)
    np.testing.assert_allclose(beta.sum(axis=2), 1.0, rtol=1e-12)
    # Each slice's topics are the softmax of the word embeddings' products with alpha[t].
    logits = fitted.alpha @ RHO.T
    expected = np.exp(logits - logits.max(axis=2, keepdims=True))
    np.testing.assert_allclose(beta, expected / expected.sum(axis=2, keepdims=True), rtol=1e-10)
    for s in range(t):
        np.testing.assert_array_equal(fitted.topic_word_at(s), beta[s])
    np.testing.assert_allclose(fitted.topic_word, beta.mean(axis=0), rtol=1e-12)
    with pytest.raises(ValueError, match="time out of range"):
        fitted.topic_word_at(t)
    with pytest.raises(OverflowError):
        fitted.topic_word_at(-1)
    with pytest.raises(ValueError, match="time out of range"):
        fitted.top_words_at(t, 5, topic=k)
    with pytest.raises(ValueError, match="topic out of range"):
        fitted.top_words_at(0, 5, topic=k)
    with pytest.raises(TypeError, match="argument 't'"):
        make().top_words_at("0")
    words = fitted.top_words_at(1, 3, weights=True)
    assert len(words) == k and all(len(row) == 3 for row in words)
    for row, probs in zip(words, beta[1]):
        assert [w for w, _ in row] == [VOCAB[i] for i in np.argsort(-probs, kind="stable")[:3]]
        assert [p for _, p in row] == sorted(probs, reverse=True)[:3]
    assert fitted.top_words_at(2, topic=1) == fitted.top_words_at(2)[1]
    assert all(len(row) == v for row in fitted.top_words(v + 5))
    mean = fitted.topic_word
    assert fitted.top_words(1) == [[VOCAB[int(np.argmax(row))]] for row in mean]
    # Returned arrays are copies.
    beta[:] = 0
    fitted.alpha[:] = 0
    assert fitted.beta_over_time.sum() > 0 and np.abs(fitted.alpha).sum() > 0
    c = fitted.coherence(5)
    assert c.shape == (k,) and np.all(np.isfinite(c)) and np.all(c <= 0)
    for n, message in [(True, "got a bool"), (-3, "non-negative int."), (2.5, "non-negative int."),
                       (DOCS, "not the reference texts")]:
        with pytest.raises(TypeError, match=re.escape(message)):
            fitted.coherence(n)
    assert repr(fitted) == "DETM(num_topics=3, num_times=3, fitted=true)"
    assert fitted.converged == fitted.early_stopped and fitted.eta.shape == (t, k)
    np.testing.assert_allclose(fitted.doc_topic.sum(axis=1), 1.0, rtol=1e-12)


def test_topic_names():
    m = make()
    m.topic_names = ["a", "b", "c"]
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names
    fit(m)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 3 (got 2)")):
        m.topic_names = ["x", "y"]
    with pytest.raises(TypeError, match="names"):
        m.topic_names = "xyz"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    m.topic_names = ("x", "y", "z")
    assert m.topic_names == ["x", "y", "z"]


# ---- model files --------------------------------------------------------------------------------

def body_length(m, docs):
    """The body length by the record's layout: the fixed fields, the names and the vocabulary,
    the corpus record (vocabulary, 32-bit ids per document, names, empty labels, two 32-bit
    counts per word), then the four arrays, the bound and the converged flag."""
    strings = lambda xs: 8 + sum(8 + len(x.encode()) for x in xs)
    n = 90 + (8 if m.settings["grad_clip"] is not None else 0)
    n += strings(m.topic_names) - 8 + 24 + strings(m.vocabulary) - 8
    known = set(m.vocabulary)
    n += 1 + strings(m.vocabulary) + 8 + sum(8 + 4 * sum(w in known for w in d) for d in docs)
    n += strings(m.doc_names) + 8 + 8 * len(docs) + 2 * (8 + 4 * len(m.vocabulary))
    t, k, v = m.beta_over_time.shape
    l = m.alpha.shape[2]
    n += 8 + t * (8 + k * (8 + 8 * v)) + 8 + t * (8 + k * (8 + 8 * l))
    n += 8 + m.doc_topic.shape[0] * (8 + 8 * k) + 8 + t * (8 + 8 * k) + 9
    return n


def test_save_and_load_are_exact(tmp_path):
    path = tmp_path / "m.merova"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        make().save(str(path))
    assert not path.exists()
    m = fit(make(grad_clip=2.5), iters=3)
    m.topic_names = ["a", "b", "c"]
    back, data = assert_round_trip(m, path)
    assert len(m.fit_history) == 3
    for call in (lambda x: x.top_words_at(1, 4), lambda x: x.top_words(4), lambda x: list(x.coherence(4))):
        assert call(back) == call(m)
    assert data[:8] == b"MEROVA\x01\x1a"
    assert struct.unpack_from("<QdQQQQdd", data, 8) == (3, 0.005, 12, 6, 2, 16, 0.005, 1.2e-6)
    assert data[72] == 1 and struct.unpack_from("<ddQ", data, 73) == (2.5, 0.0, 13)
    assert data[97] == 1 and struct.unpack_from("<Q", data, 98)[0] == 3
    assert len(data) == 8 + body_length(m, DOCS)
    # Without grad_clip the setting is one tag byte 0.
    plain = fit(make(), iters=1)
    plain.save(str(path))
    data = path.read_bytes()
    assert data[72] == 0 and struct.unpack_from("<dQ", data, 73) == (0.0, 13) and data[89] == 1
    assert len(data) == 8 + body_length(plain, DOCS)
    for call in (lambda: m.save(path), lambda: DETM.load(path)):
        with pytest.raises(TypeError, match="argument 'path'"):
            call()
    with pytest.raises(OSError):
        DETM.load(str(tmp_path / "missing"))


def test_loads_refuse_damaged_and_inconsistent_files(tmp_path):
    path = tmp_path / "m.merova"
    m = fit(make(), iters=2)
    m.save(str(path))
    data = path.read_bytes()
    # Field 14 (num_times) and 15 (vocab_size) follow the topic names (whose count is at 90).
    names_end = 98 + sum(8 + len(s) for s in m.topic_names)
    assert struct.unpack_from("<QQ", data, names_end) == (3, 30)
    with_times = lambda t: data[:names_end] + struct.pack("<Q", t) + data[names_end + 8:]
    with_vocab = lambda v: data[:names_end + 8] + struct.pack("<Q", v) + data[names_end + 16:]
    assert_load_refuses(path, DETM.load, header_cases(data, "DETM") + [
        (with_times(2), "not a valid merova model file: "),
        (with_times(0), "not a valid merova model file: "),
        (with_vocab(29), "not a valid merova model file: "),
        (data[:8] + struct.pack("<Q", 1) + data[16:], "not a valid merova model file: "),  # num_topics 1
        (data[:90] + struct.pack("<Q", 2) + data[98:], "not a valid merova model file: "),
    ])
    path.write_bytes(data + b"\x00" * 9)
    assert_same_fit(DETM.load(str(path)), m)
    with InPlaceFile(path) as f:
        for n in range(8, len(data), 29):
            f.write(data[:n])
            with pytest.raises(ValueError, match="^not a valid merova model file: io error"):
                DETM.load(f.path)
    probes = [lambda x: x.top_words(3), lambda x: x.top_words_at(2, 3), lambda x: x.coherence(3),
              lambda x: x.topic_word_at(2), lambda x: x.doc_topic, lambda x: x.topic_word, lambda x: x.alpha,
              lambda x: x.doc_names, repr]
    loaded = load_damaged_copies(DETM, data, path, probes, trials=250)
    assert 0 < loaded < 250


def test_cross_kind_loads(tmp_path):
    path = tmp_path / "etm.merova"
    merova.ETM(3).fit(DOCS, RHO, VOCAB, iters=2, progress=False).save(str(path))
    with pytest.raises(ValueError, match=re.escape("file was saved by model ETM but you are trying to load it as DETM")):
        DETM.load(str(path))


# ---- recovery -----------------------------------------------------------------------------------

def test_recovers_drifting_topics_and_their_drift():
    docs, times, rho, vocab, beta, direction = planted_detm()
    m = DETM(3, hidden_size=32, eta_hidden_size=16, eta_nlayers=1, batch_size=60, lr=0.02).fit(
        docs, rho, vocab, times=times, iters=300, progress=False)
    learned = m.beta_over_time
    norm = lambda x: x / np.linalg.norm(x, axis=-1, keepdims=True)
    for s in range(4):
        assert (norm(beta[s]) @ norm(learned[s]).T).max(axis=1).min() >= 0.85
    match = (norm(beta[0]) @ norm(learned[0]).T).argmax(axis=1)
    assert sorted(match) == [0, 1, 2]
    # The learned embeddings move along the planted drift from the first slice to the last.
    moves = m.alpha[-1, match] - m.alpha[0, match]
    cosines = np.sum(norm(moves) * direction, axis=1)
    assert cosines.min() >= 0.6, cosines
