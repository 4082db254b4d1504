"""The ETM class: construction and its checks in order, fit checks in order, the vocabulary's
exact-byte lookup, both inference paths' endings, progress, stops and real interrupts, borrows,
the read surface, transform, model files (exact round trips, byte-identical re-saves, damaged
and inconsistent files), and recovery of a planted embedded topic model."""

import math
import re
import struct
import warnings

import numpy as np
import pytest

import merova
from merova import ETM
from borrow_util import check_fit_holds_the_object
from model_file_util import InPlaceFile, assert_load_refuses, header_cases, load_damaged_copies
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted, state_of

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
PATHS = ["em", "vae"]
SMALL_VAE = dict(hidden_size=12, batch_size=16)


def planted_etm(k=3, v=30, e=5, d=60, length=25, scale=2.0, seed=0):
    """Documents drawn from ETM's process: word embeddings rho, topic embeddings alpha,
    beta_k = softmax(rho alpha_k), theta_d ~ Dirichlet(0.3), each token a topic then a word."""
    rng = np.random.default_rng(seed)
    rho = rng.normal(size=(v, e))
    alpha = scale * rng.normal(size=(k, e))
    logits = alpha @ rho.T
    beta = np.exp(logits - logits.max(axis=1, keepdims=True))
    beta /= beta.sum(axis=1, keepdims=True)
    vocab = [f"w{i}" for i in range(v)]
    docs = []
    for _ in range(d):
        z = rng.choice(k, size=length, p=rng.dirichlet(np.full(k, 0.3)))
        docs.append([vocab[rng.choice(v, p=beta[t])] for t in z])
    return docs, rho, vocab, beta


DOCS, RHO, VOCAB, BETA = planted_etm()


def make(inference="em", k=3, **kwargs):
    if inference == "vae":
        kwargs = {**SMALL_VAE, **kwargs}
    return ETM(k, inference=inference, **kwargs)


def fit(model, docs=DOCS, rho=RHO, vocab=VOCAB, iters=6, **kwargs):
    return model.fit(docs, rho, vocab, iters=iters, **{"progress": False, **kwargs})


@pytest.fixture(scope="module", params=PATHS)
def fitted(request):
    return fit(make(request.param))


def assert_same_fit(a, b):
    for name in ("topic_word", "topic_embeddings", "doc_topic"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))
    assert (a.settings, a.topic_names, a.vocabulary, a.doc_names) == (b.settings, b.topic_names, b.vocabulary,
                                                                      b.doc_names)
    assert a.converged == b.converged and (a.bound == b.bound or math.isnan(a.bound) and math.isnan(b.bound))


# ---- construction -------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), dict(lr="x"), ValueError, "num_topics must be >= 1, got 0"),
    ((-3,), {}, ValueError, "num_topics must be >= 1, got -3"),
    ((1,), dict(lr="x"), TypeError, "argument 'lr'"),
    ((1,), dict(convergence_tol=-1.0), ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
    ((1,), dict(prior_variance=0.0), ValueError, "need at least 2 topics"),
    ((3,), dict(convergence_tol=float("nan"), prior_variance=0.0), ValueError,
     "convergence_tol must be finite and >= 0 (got NaN)"),
    ((3,), dict(convergence_tol=float("inf")), ValueError, "convergence_tol must be finite and >= 0 (got inf)"),
    ((3,), dict(prior_variance=float("inf"), inference="x"), ValueError, "prior_variance must be > 0"),
    ((3,), dict(prior_variance=float("nan")), ValueError, "prior_variance must be > 0"),
    ((3,), dict(prior_variance=-1.0), ValueError, "prior_variance must be > 0"),
    ((3,), dict(inference="EM", prior="gaussian"), ValueError, 'inference must be "em" or "vae"'),
    ((3,), dict(inference=" em"), ValueError, 'inference must be "em" or "vae"'),
    ((3,), dict(prior="gaussian"), ValueError, '"gaussian"'),
    ((3,), dict(contrastive=True, contrastive_weight=-1.0, contrastive_temp=0.0), ValueError,
     "contrastive_weight must be >= 0 and finite"),
    ((3,), dict(contrastive=True, contrastive_temp=0.0), ValueError, "contrastive_temp must be > 0 and finite"),
    ((3,), dict(contrastive=True, contrastive_temp=float("nan")), ValueError,
     "contrastive_temp must be > 0 and finite"),
    (("3",), {}, TypeError, "argument 'num_topics'"),
    ((3,), dict(seed=-1), OverflowError, ""),
    ((3,), dict(hidden_size=2 ** 64), OverflowError, ""),
    ((3,), dict(inference=1), TypeError, "argument 'inference'"),
    ((3, "em"), {}, TypeError, ""),
    ((3,), dict(alpha=1), TypeError, "unexpected keyword argument 'alpha'"),
])
def test_constructor_checks_in_order(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        ETM(*args, **kwargs)


def test_settings_defaults_and_what_the_constructor_accepts(tmp_path):
    m = ETM(10)
    assert list(m.settings.items()) == [
        ("num_topics", 10), ("inference", "em"), ("convergence_tol", 1e-4), ("sigma_shrink", 0.0),
        ("prior_variance", 1e6), ("max_inner", 25), ("hidden_size", 800), ("batch_size", 1000), ("lr", 0.005),
        ("wdecay", 1.2e-6), ("seed", 13), ("prior", "laplace"), ("contrastive", False),
        ("contrastive_weight", 0.5), ("contrastive_temp", 0.5), ("em_tol", None)]
    assert (m.num_topics, m.inference, m.seed) == (10, "em", 13)
    assert repr(m) == "ETM(num_topics=10, inference=em, fitted=false)"
    assert m.settings is not m.settings
    assert ETM.__init__.__doc__ is None or "em_tol" in ETM.__init__.__doc__
    # Settings only the other path reads are accepted unchecked; contrastive values only with contrastive.
    accepted = ETM(num_topics=2, inference="vae", sigma_shrink=-5.0, max_inner=0, hidden_size=0, batch_size=0,
                   lr=-1.0, wdecay=float("nan"), contrastive_weight=-1.0, convergence_tol=-0.0, prior="dirichlet")
    assert accepted.settings["hidden_size"] == 0 and accepted.settings["prior"] == "dirichlet"
    assert_unfitted(m, tmp_path / "never.merova")


@pytest.mark.parametrize("kwargs, warns, tol", [
    (dict(em_tol=1e-6), True, 1e-6),
    (dict(convergence_tol=1e-3, em_tol=1e-6), True, 1e-3),
    (dict(convergence_tol=1e-4, em_tol=1e-6), True, 1e-6),
    (dict(em_tol=None), False, 1e-4),
])
def test_em_tol_folds_into_convergence_tol(kwargs, warns, tol):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m = (lambda: ETM(3, **kwargs))()  # stack level 2: the caller of this lambda's caller
    assert [(w.category, str(w.message)) for w in caught] == (
        [(DeprecationWarning, "ETM(em_tol=) is deprecated; use convergence_tol= instead")] if warns else [])
    assert caught == [] or caught[0].filename == __file__
    assert m.settings["convergence_tol"] == tol and m.settings["em_tol"] is None


def test_em_tol_warns_before_its_value_fails_and_errors_raise():
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError, match=re.escape(
            "convergence_tol must be finite and >= 0 (got -1)")):
        ETM(3, em_tol=-1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            ETM(3, em_tol=1e-6)


# ---- fit checks ---------------------------------------------------------------------------------

@pytest.mark.parametrize("inference", PATHS)
def test_fit_checks_in_order_leave_the_object_as_it_was(inference):
    m = fit(make(inference))
    before = m.topic_word
    nan_rho = RHO.copy()
    nan_rho[2, 1] = np.nan
    cases = [
        (dict(data=DOCS, vocabulary="w0"), TypeError, "vocabulary"),
        (dict(data=DOCS, vocabulary=VOCAB[:-1] + [3]), TypeError, "vocabulary"),
        (dict(data=DOCS, iters=-1), OverflowError, ""),
        (dict(data=DOCS, iters=1.5), TypeError, "iters"),
        (dict(data=DOCS, convergence_tol="x"), TypeError, "convergence_tol"),
        (dict(data="text", iters=1.5), TypeError, "iters"),
        (dict(data="text", rho=nan_rho[:-1]), ValueError, "fit() expects a Corpus or a list of token lists"),
        (dict(data=[[1, 2]]), ValueError, "fit() expects a Corpus or a list of token lists"),
        (dict(data=DOCS, rho=nan_rho[:-1]), ValueError, "word_embeddings has 29 rows but vocabulary has 30 words"),
        (dict(data=DOCS, rho=np.vstack([RHO, RHO[:1]])), ValueError,
         "word_embeddings has 31 rows but vocabulary has 30 words"),
        (dict(data=DOCS, rho=nan_rho), ValueError, "word_embeddings"),
        (dict(data=DOCS, rho=RHO[:2], vocabulary=VOCAB[:2]), ValueError,
         "vocabulary must have at least num_topics words"),
        (dict(data=[["x"], []], rho=RHO), ValueError, "no in-vocabulary tokens in the documents"),
        (dict(data=[]), ValueError, "no in-vocabulary tokens in the documents"),
        (dict(data=DOCS, progress="yes"), TypeError, "progress"),
    ]
    for case, error, message in cases:
        args = dict(rho=RHO, vocabulary=VOCAB, iters=2, progress=False)
        args.update(case)
        with pytest.raises(error, match=re.escape(message) if message else None):
            m.fit(args["data"], args["rho"], args["vocabulary"], iters=args["iters"], progress=args["progress"],
                  **({"convergence_tol": case["convergence_tol"]} if "convergence_tol" in case else {}))
        np.testing.assert_array_equal(m.topic_word, before)
    fresh = make(inference)
    with pytest.raises(ValueError):
        fresh.fit(DOCS, nan_rho, VOCAB, iters=1)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        fresh.topic_word
    assert make(inference).fit(DOCS, RHO[:3], VOCAB[:3], iters=1, progress=False).topic_word.shape == (3, 3)


@pytest.mark.parametrize("kwargs, message", [
    (dict(hidden_size=0), "hidden_size must be >= 1"),
    (dict(lr=0.0), "lr must be finite and > 0 (got 0)"),
    (dict(lr=float("inf")), "lr must be finite and > 0 (got inf)"),
    (dict(wdecay=-1e-3), "wdecay must be finite and >= 0 (got -0.001)"),
    (dict(wdecay=float("nan")), "wdecay must be finite and >= 0 (got NaN)"),
])
def test_an_amortised_fit_refuses_settings_that_cannot_train(kwargs, message):
    m = make("vae", **kwargs)
    with pytest.raises(ValueError, match=re.escape(message)):
        fit(m, iters=1)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word
    # The EM path never reads them.
    assert fit(make("em", **kwargs), iters=1).bound < 0


# ---- vocabulary -----------------------------------------------------------------------------------

@pytest.mark.parametrize("inference", PATHS)
def test_tokens_match_vocabulary_words_by_exact_bytes(inference):
    # Tokens of another case are dropped; the result equals a fit without them.
    loud = [doc + ["W1", "w1 ", "Ｗ1"] for doc in DOCS]
    assert_same_fit(fit(make(inference), loud), fit(make(inference)))
    # A word listed twice takes its later position: the earlier one never sees a token, as if renamed.
    twice = VOCAB[:]
    twice[4] = "w7"
    renamed = VOCAB[:]
    renamed[4] = "never seen"
    a, b = fit(make(inference), vocab=twice), fit(make(inference), vocab=renamed)
    np.testing.assert_array_equal(a.topic_word, b.topic_word)
    np.testing.assert_array_equal(a.doc_topic, b.doc_topic)
    assert a.vocabulary == twice


@pytest.mark.parametrize("inference", PATHS)
def test_documents_without_known_words_keep_their_place(inference):
    docs = [["nothing", "known"]] + DOCS[:20] + [[]]
    m = fit(make(inference), docs)
    assert m.doc_names == [f"doc_{i}" for i in range(22)]
    theta = m.doc_topic
    assert theta.shape == (22, 3)
    np.testing.assert_allclose(theta.sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_array_equal(theta[0], theta[21])
    if inference == "em":
        np.testing.assert_array_equal(theta[0], np.full(3, 1 / 3))


@pytest.mark.parametrize("inference", PATHS)
def test_a_corpus_is_re_encoded_against_the_vocabulary_and_keeps_its_names(inference):
    corpus = merova.Corpus.from_documents(DOCS[:30] + [["zzz"]], doc_names=[f"n{i}" for i in range(31)])
    m = fit(make(inference), corpus)
    assert m.doc_names == [f"n{i}" for i in range(31)] and m.vocabulary == VOCAB
    plain = fit(make(inference), DOCS[:30] + [["zzz"]])
    np.testing.assert_array_equal(m.topic_word, plain.topic_word)


# ---- fit endings ----------------------------------------------------------------------------------

def test_no_iterations():
    em = fit(make("em"), iters=0)
    assert em.fit_history == [] and math.isnan(em.bound) and not em.converged
    np.testing.assert_array_equal(em.doc_topic, np.full((60, 3), 1 / 3))
    vae = fit(make("vae"), iters=0)
    assert vae.fit_history == [] and math.isnan(vae.bound) and not vae.converged and not vae.early_stopped
    np.testing.assert_allclose(vae.doc_topic.sum(axis=1), 1.0, rtol=1e-12)


@pytest.mark.parametrize("inference", PATHS)
def test_reports_the_bound_per_iteration_and_stops_on_the_fit_tolerance(inference):
    calls = []
    m = fit(make(inference), iters=5, convergence_tol=0.0, progress=lambda *c: calls.append(c))
    assert [(i, n) for i, n, _ in calls] == [(i, 5) for i in range(1, 6)]
    assert [(i, mt["ll"]) for i, _, mt in calls] == m.fit_history and all(set(mt) == {"ll"} for *_, mt in calls)
    assert len(m.fit_history) == 5 and not m.converged and m.bound == m.fit_history[-1][1]
    loose = fit(make(inference), iters=50, convergence_tol=0.5)
    assert loose.converged and loose.early_stopped and len(loose.fit_history) == 2
    assert loose.settings["convergence_tol"] == 1e-4
    # Refits re-seed: the same inputs give the same model.
    assert_same_fit(fit(make(inference)), fit(make(inference)))


@pytest.mark.parametrize("inference", PATHS)
def test_an_interrupt_from_the_reporter_stores_nothing(inference):
    # The interrupted refit reads another vocabulary order: none of it may reach the model.
    m = fit(make(inference))
    assert_interrupt_keeps(m, lambda **kw: fit(m, vocab=VOCAB[::-1], iters=500, convergence_tol=0.0, **kw), at=2)
    fresh = make(inference)
    assert_interrupt_keeps(fresh, lambda **kw: fit(fresh, iters=500, **kw), at=2)


@pytest.mark.parametrize("inference", PATHS)
def test_ctrl_c_stops_a_long_fit_without_a_reporter(ctrl_c, inference):
    m = fit(make(inference))
    before = state_of(m)
    run = lambda model, iters: fit(model, iters=iters, convergence_tol=0.0)
    ctrl_c(run, m, lambda: make(inference), probe=5)
    assert state_of(m) == before


@pytest.mark.parametrize("inference", PATHS)
def test_fit_holds_the_object_exclusively(tmp_path, inference):
    m = fit(make(inference))
    check_fit_holds_the_object(
        lambda reporter: fit(m, iters=2, progress=reporter),
        [lambda: m.topic_word, lambda: m.doc_topic, lambda: m.settings, lambda: repr(m), lambda: m.top_words(),
         lambda: m.transform(DOCS[:1]), lambda: m.coherence(3), lambda: m.save(str(tmp_path / "never.mrv"))],
        [lambda: setattr(m, "topic_names", ["a", "b", "c"]), lambda: fit(m, iters=1)])
    assert not (tmp_path / "never.mrv").exists()
    assert len(m.fit_history) == 2


def test_members_refuse_a_foreign_self():
    lda = merova.LDA(2)
    for call in (lambda: ETM.transform(lda, DOCS), lambda: ETM.fit(lda, DOCS, RHO, VOCAB),
                 lambda: ETM.topic_embeddings.fget(lda), lambda: ETM.__repr__(lda)):
        with pytest.raises(TypeError, match=re.escape("'LDA' object cannot be converted to 'ETM'")):
            call()


# ---- read surface -------------------------------------------------------------------------------

def test_read_surface(fitted):
    k, v = 3, len(VOCAB)
    tw = fitted.topic_word
    assert tw.shape == (k, v) and fitted.topic_embeddings.shape == (k, RHO.shape[1])
    np.testing.assert_allclose(tw.sum(axis=1), 1.0, rtol=1e-12)
    # Each topic's words are the softmax of the embeddings' inner products with its vector.
    logits = fitted.topic_embeddings @ RHO.T
    expected = np.exp(logits - logits.max(axis=1, keepdims=True))
    np.testing.assert_allclose(tw, expected / expected.sum(axis=1, keepdims=True), rtol=1e-10)
    tw[:] = 0
    assert fitted.topic_word.sum() > 0
    assert fitted.converged == fitted.early_stopped
    assert repr(fitted) == f"ETM(num_topics=3, inference={fitted.inference}, fitted=true)"
    assert fitted.top_words(0) == [[]] * k
    assert all(len(words) == v for words in fitted.top_words(v + 5))
    assert fitted.top_words(True) == [row[:1] for row in fitted.top_words(3)]
    with pytest.raises(ValueError, match="topic out of range"):
        fitted.top_words(topic=k)
    with pytest.raises(TypeError, match="weights"):
        fitted.top_words(weights=1)
    for t, pairs in enumerate(fitted.top_words(4, weights=True)):
        assert pairs[0][1] == tw.max() or pairs[0][1] == fitted.topic_word[t].max()
    c = fitted.coherence(5)
    assert c.shape == (k,) and np.all(np.isfinite(c)) and np.all(c <= 0)
    for n, message in [(True, "got a bool"), (-3, "non-negative int."), (2.5, "non-negative int."),
                       (DOCS, "not the reference texts")]:
        with pytest.raises(TypeError, match=re.escape(message)):
            fitted.coherence(n)


@pytest.mark.parametrize("inference", PATHS)
def test_topic_names(inference):
    m = make(inference)
    m.topic_names = ["a", "b", "c"]
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names
    fit(m)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    m.topic_names = ("x", "y", "z")
    assert m.topic_names == ["x", "y", "z"]
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 3 (got 2)")):
        m.topic_names = ["x", "y"]
    with pytest.raises(TypeError, match="names"):
        m.topic_names = "xyz"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    fit(m)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]


# ---- transform ----------------------------------------------------------------------------------

def test_transform(fitted):
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        make(fitted.inference).transform(None)
    with pytest.raises(ValueError, match=re.escape("transform() expects a Corpus or a list of token lists")):
        fitted.transform(42)
    theta = fitted.transform(DOCS[:5] + [[], ["unknown"]], doc_embeddings="ignored")
    assert theta.shape == (7, 3)
    np.testing.assert_allclose(theta.sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_array_equal(theta[5], theta[6])
    # Tokens match as given, else lower-cased.
    np.testing.assert_array_equal(fitted.transform([[w.upper() for w in DOCS[0]]]), theta[:1])
    np.testing.assert_array_equal(fitted.transform(merova.Corpus.from_documents(DOCS[:1])), theta[:1])
    assert fitted.transform([]).shape == ((0, 3) if fitted.inference == "em" else (0, 0))
    if fitted.inference == "vae":
        np.testing.assert_array_equal(fitted.transform(DOCS), fitted.doc_topic)
    else:
        # The mode of each training document under the fitted prior: close to its E-step proportions.
        assert np.abs(fitted.transform(DOCS) - fitted.doc_topic).max() < 0.05


def test_transform_finds_capitalised_vocabulary_words():
    vocab = [w.capitalize() for w in VOCAB]
    m = fit(make("em"), [[w.capitalize() for w in d] for d in DOCS], vocab=vocab)
    theta = m.transform([[w.capitalize() for w in DOCS[0]], DOCS[0], []])
    # Lower-cased tokens never reach a capitalised word; the exact spelling does.
    np.testing.assert_array_equal(theta[1], theta[2])
    assert np.abs(theta[0] - theta[2]).max() > 0.05


def test_fit_transform_is_doc_topic():
    for inference in PATHS:
        m = make(inference)
        theta = m.fit_transform(DOCS, RHO, VOCAB, iters=3)
        np.testing.assert_array_equal(theta, m.doc_topic)
        np.testing.assert_array_equal(theta, fit(make(inference), iters=3).doc_topic)


# ---- model files --------------------------------------------------------------------------------

@pytest.mark.parametrize("inference", PATHS)
def test_save_and_load_are_exact(tmp_path, inference):
    path = tmp_path / "m.merova"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        make(inference).save(str(path))
    assert not path.exists()
    m = fit(make(inference, prior="stick_breaking", contrastive=True))
    m.topic_names = ["a", "b", "c"]
    back, data = assert_round_trip(m, path)
    np.testing.assert_array_equal(back.transform(DOCS[:4]), m.transform(DOCS[:4]))
    assert data[:8] == b"MEROVA\x01\x10" and struct.unpack_from("<QQ", data, 8) == (3, len(inference))
    assert data[24:24 + len(inference)] == inference.encode()
    for call in (lambda: m.save(path), lambda: ETM.load(path)):
        with pytest.raises(TypeError, match="argument 'path'"):
            call()
    with pytest.raises(OSError):
        ETM.load(str(tmp_path / "missing"))
    fit(make(inference), iters=1).save(str(path))
    assert ETM.load(str(path)).inference == inference


def fields_after_corpus(data):
    """Offset of field 20 (the first EM field): after the settings, flag, names, vocabulary and corpus."""
    at = 8 + 8
    at += 8 + struct.unpack_from("<Q", data, at)[0]  # inference
    at += 8 * 9  # convergence_tol .. seed
    at += 8 + struct.unpack_from("<Q", data, at)[0]  # prior
    at += 1 + 16 + 1  # contrastive, weight, temperature, fitted

    def strings(at):
        n = struct.unpack_from("<Q", data, at)[0]
        at += 8
        for _ in range(n):
            at += 8 + struct.unpack_from("<Q", data, at)[0]
        return at
    at = strings(strings(at))  # topic names, vocabulary
    assert data[at] == 1
    at = strings(at + 1)  # corpus vocabulary
    docs = struct.unpack_from("<Q", data, at)[0]
    at += 8
    for _ in range(docs):
        at += 8 + 4 * struct.unpack_from("<Q", data, at)[0]
    at = strings(strings(at))  # names, labels
    for _ in range(2):  # doc_freqs, word_counts
        at += 8 + 4 * struct.unpack_from("<Q", data, at)[0]
    return at


def test_an_em_file_and_a_file_without_a_result(tmp_path):
    path = tmp_path / "m.merova"
    fit(make("em")).save(str(path))
    data = path.read_bytes()
    at = fields_after_corpus(data)
    assert data[at] == 1
    assert data[-15:] == b"\x00" * 15  # fields 27 to 41 absent
    # "em" with field 20 absent: a fitted object without a result.
    topic_word_end = at + 1 + 8 + 3 * (8 + 8 * len(VOCAB))
    path.write_bytes(data[:at] + b"\x00" + data[topic_word_end:])
    empty = ETM.load(str(path))
    assert empty.vocabulary == VOCAB and empty.topic_names == ["topic_0", "topic_1", "topic_2"]
    for name in ("topic_word", "bound", "doc_topic"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(empty, name)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        empty.transform(DOCS)


@pytest.mark.parametrize("inference", PATHS)
def test_load_runs_the_constructors_checks_on_the_stored_settings(tmp_path, inference):
    # A stored setting the constructor refuses (here another prior string) is refused as the
    # file is read, on either path, fitted or not; the constructor's parse of the prior comes
    # with the loaded settings, so a fit of the loaded object is the fit of a new one.
    path = tmp_path / "m.merova"
    m = fit(make(inference, prior="stick_breaking"))
    m.save(str(path))
    data = path.read_bytes()
    marker = struct.pack("<Q", 14) + b"stick_breaking"
    assert data.count(marker) == 1
    bad = data.replace(marker, struct.pack("<Q", 14) + b"Stick_breaking")
    at = data.index(marker) + len(marker) + 1 + 8 + 8  # contrastive, its weight and temperature
    assert data[at] == 1  # the fitted flag
    message = ('not a valid merova model file: prior must be "laplace", "dirichlet", or "stick_breaking", '
               'got "Stick_breaking"')
    assert_load_refuses(path, ETM.load, [(bad, message), (bad[:at] + b"\x00" + bad[at + 1:], message)])
    path.write_bytes(data)
    a, b = fit(ETM.load(str(path))), fit(make(inference, prior="stick_breaking"))
    np.testing.assert_array_equal(a.topic_word, b.topic_word)


@pytest.mark.parametrize("inference", PATHS)
def test_loads_refuse_damaged_and_inconsistent_files(tmp_path, inference):
    path = tmp_path / "m.merova"
    m = fit(make(inference), DOCS[:12], iters=2)
    m.save(str(path))
    data = path.read_bytes()
    words = struct.pack("<Q", len(VOCAB)) + b"".join(struct.pack("<Q", len(w)) + w.encode() for w in VOCAB)
    at = data.index(words)  # the model's vocabulary, then the corpus's
    short = struct.pack("<Q", len(VOCAB) - 1) + words[8:-(8 + 3)]
    cases = header_cases(data, "ETM", 17, "ProdLDA") + [
        (data + b"\x00" * 9, None),
        (data[:8] + struct.pack("<Q", 4) + data[16:], "not a valid merova model file: "),
        # One word fewer in the model's vocabulary than in the corpus and the topic matrices.
        (data[:at] + short + data[at + len(words):], "not a valid merova model file: "),
        # One word fewer in both vocabularies: the topic matrices no longer fit.
        (data[:at] + short + b"\x01" + short + data[at + 2 * len(words) + 1:], "not a valid merova model file: "),
    ]
    for bad, message in cases:
        path.write_bytes(bad)
        if message is None:
            assert_same_fit(ETM.load(str(path)), m)
            continue
        with pytest.raises(ValueError, match="^" + re.escape(message)):
            ETM.load(str(path))
    with InPlaceFile(path) as f:
        for n in range(8, len(data), 13):
            f.write(data[:n])
            with pytest.raises(ValueError, match="^not a valid merova model file"):
                ETM.load(f.path)
    probes = [lambda x: x.transform(DOCS[:3]), lambda x: x.top_words(3), lambda x: x.coherence(3),
              lambda x: x.doc_topic, lambda x: x.topic_word, lambda x: x.doc_names, repr]
    loaded = load_damaged_copies(ETM, data, path, probes, trials=250)
    assert 0 < loaded < 250


def test_cross_kind_loads(tmp_path):
    path = tmp_path / "lda.merova"
    merova.LDA(2).fit(DOCS, iters=2, progress=False).save(str(path))
    with pytest.raises(ValueError, match=re.escape("file was saved by model LDA but you are trying to load it as ETM")):
        ETM.load(str(path))


# ---- recovery -----------------------------------------------------------------------------------

@pytest.mark.parametrize("inference, kwargs, iters", [
    ("em", {}, 40),
    ("vae", dict(hidden_size=32, batch_size=50, lr=0.02), 60),
])
def test_both_paths_recover_planted_topics(inference, kwargs, iters):
    docs, rho, vocab, beta = planted_etm(k=4, v=120, e=8, d=300, length=50, scale=2.0, seed=5)
    m = ETM(4, inference=inference, **kwargs).fit(docs, rho, vocab, iters=iters, progress=False)
    a = beta / np.linalg.norm(beta, axis=1, keepdims=True)
    b = m.topic_word / np.linalg.norm(m.topic_word, axis=1, keepdims=True)
    assert (a @ b.T).max(axis=1).min() >= 0.9
