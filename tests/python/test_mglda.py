"""The MGLDA class: construction, the sentence-segmented input and its messages, the fitted
surface, progress, interrupts and the global-fraction warning, borrows, model files, and the
recovery of planted global and local topics."""

import re
import struct
import warnings

import numpy as np
import pytest

from merova import MGLDA, LDA
from model_file_util import check_damaged_copies
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
FLAT = ("each sentence must be a list of token strings, not a string \u2014 MGLDA input is list[list[list[str]]] "
        "(doc -> sentences -> tokens); a flat list[list[str]] is not accepted")


def planted(num_docs=150, kg=3, kl=3, run=3, length=8, block=8, seed=0):
    """Reviews drawn from a multi-grain process over disjoint word blocks: every document is
    about one global topic and covers every local topic (aspect) in turn, each for a run of
    `run` sentences; each token is local with probability 1/2. Returns the documents and the
    true global and local topic-word rows."""
    rng = np.random.default_rng(seed)
    v = (kg + kl) * block
    truth = np.zeros((kg + kl, v))
    for t in range(kg + kl):
        truth[t, t * block:(t + 1) * block] = 1.0 / block
    docs = []
    for _ in range(num_docs):
        glob = rng.integers(kg)
        doc = []
        for local in rng.permutation(kl):
            for _ in range(run):
                topics = np.where(rng.random(length) < 0.5, kg + local, glob)
                doc.append([f"w{t * block + rng.integers(block)}" for t in topics])
        docs.append(doc)
    return docs, truth[:kg], truth[kg:]


DOCS, TRUE_GLOBAL, TRUE_LOCAL = planted(num_docs=40, run=2)


def fit_small(kg=2, kl=3, iters=20, **kwargs):
    return MGLDA(kg, kl, **kwargs).fit(DOCS, iters=iters, progress=False)


@pytest.fixture(scope="module")
def model():
    return fit_small(seed=5)


# ---- construction -----------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0, 5), {}, ValueError, "num_global_topics and num_local_topics must both be >= 1"),
    ((5, 0), {}, ValueError, "num_global_topics and num_local_topics must both be >= 1"),
    ((0, 5), dict(window=0), ValueError, "num_global_topics and num_local_topics must both be >= 1"),
    ((5, 5), dict(window=0), ValueError, "window (T) must be >= 1"),
    ((5, 5), dict(window=257), ValueError, "window (T) must be <= 256 (got 257)"),
    ((5, 5), dict(alpha_mix_local=0.0), ValueError, "alpha_mix_local must be finite and > 0"),
    ((5, 5), dict(gamma=-1.0), ValueError, "gamma must be finite and > 0"),
    ((5, 5), dict(beta_global=float("inf")), ValueError, "beta_global must be finite and > 0"),
    ((5, 5), dict(beta_local=float("nan"), alpha_global=0.0), ValueError, "alpha_global must be finite and > 0"),
    ((-1, 5), {}, OverflowError, ""),
    ((5, 5), dict(seed=-1), OverflowError, ""),
    ((2.5, 5), {}, TypeError, "argument 'num_global_topics'"),
    ((5, 5), dict(window="3"), TypeError, "argument 'window'"),
    ((5, 5), dict(gamma="x"), TypeError, "argument 'gamma'"),
    ((5, 5), dict(alpha=1.0), TypeError, "unexpected keyword"),
    ((5, 5, 3), {}, TypeError, ""),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as e:
        MGLDA(*args, **kwargs)
    assert message in str(e.value)


def test_settings_repr_and_unfitted_surface(tmp_path):
    m = MGLDA(10, 5)
    assert repr(m) == "MGLDA(num_global_topics=10, num_local_topics=5, window=3, fitted=false)"
    assert m.settings == {"num_global_topics": 10, "num_local_topics": 5, "window": 3, "alpha_global": 0.1,
                          "alpha_local": 0.1, "alpha_mix_global": 0.1, "alpha_mix_local": 0.1, "beta_global": 0.01,
                          "beta_local": 0.01, "gamma": 0.1, "seed": 13}
    assert list(m.settings)[-1] == "seed"
    assert (m.num_topics, m.num_global_topics, m.num_local_topics, m.seed) == (15, 10, 5, 13)
    assert MGLDA(**m.settings).settings == m.settings
    assert MGLDA(num_global_topics=1, num_local_topics=1, window=256, gamma=5e-324).settings["gamma"] == 5e-324
    m.topic_names = [f"t{i}" for i in range(15)]  # accepted, and replaced by the next fit
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 15 (got 4)")):
        m.topic_names = ["a"] * 4
    assert_unfitted(m, tmp_path / "never.merova")
    for call in (lambda: m.top_words(3), lambda: m.coherence(3)):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()
    with pytest.raises(TypeError, match="argument 'n'"):
        m.top_words("x")


@pytest.mark.parametrize("n, ending", [
    (True, "must be a non-negative int, got a bool."),
    (-1, "must be a non-negative int."),
    (2.5, "must be a non-negative int."),
    ([["a", "b"]], "not the reference texts. Pass reference texts as the keyword `texts=`, "
                   "e.g. model.coherence(10, texts=docs)."),
])
def test_coherence_argument_errors_come_before_the_fitted_check(n, ending, model):
    for m in (MGLDA(2, 2), model):
        with pytest.raises(TypeError) as e:
            m.coherence(n)
        assert str(e.value).startswith("argument 'n': coherence()'s ")
        assert str(e.value).endswith(ending)


# ---- input ------------------------------------------------------------------------------------

def raising_documents():
    yield [["a"]]
    raise LookupError("from the generator")


@pytest.mark.parametrize("data, error, message", [
    ([["a", "b"], ["c"]], ValueError, FLAT),
    (["a b c"], ValueError, "each document must be a list of sentences, not a string"),
    (5, ValueError, "fit() expects sentence-segmented docs: list[list[list[str]]] (documents -> sentences -> tokens)"),
    ([5], ValueError, "each document must be a list of sentences (list of tokens)"),
    ([[["a", 1]]], ValueError, "each sentence must be a list of token strings"),
    ([[5]], ValueError, "each sentence must be a list of token strings"),
    ([[(t for t in ["a"])]], ValueError, "each sentence must be a list of token strings"),
    ([], ValueError, "no documents provided"),
    ([[[]], [[], []]], ValueError, "corpus has no words after tokenization (all documents are empty)"),
    ([[["a"]], "bc"], ValueError, "each document must be a list of sentences, not a string"),
    (raising_documents(), LookupError, "from the generator"),
])
def test_input_shape_errors(data, error, message):
    m = MGLDA(2, 2)
    with pytest.raises(error) as e:
        m.fit(data, iters=1, progress=False)
    assert str(e.value) == message
    assert not repr(m).endswith("fitted=true)")


def test_argument_errors_and_their_order():
    m = MGLDA(2, 2)
    with pytest.raises(TypeError, match="^argument 'iters'"):
        m.fit(5, iters=1.5)  # arguments convert before the data is read
    with pytest.raises(OverflowError):
        m.fit(DOCS, iters=-1)
    with pytest.raises(TypeError, match="progress must be callable, a bool, or None, got str"):
        m.fit(DOCS, iters=1, progress="yes")
    with pytest.raises(ValueError, match="no documents provided"):
        m.fit([], iters=1, progress="yes")  # the input error comes first
    with pytest.raises(TypeError, match="unexpected keyword"):
        m.fit(DOCS, sweeps=3)
    with pytest.raises(TypeError):
        m.fit(DOCS, 3)  # iters is keyword-only


def test_shapes_of_empty_documents_and_sentences():
    data = [[["a", "b"], [], ["c"]], [], [["b"]]]
    m = MGLDA(2, 3).fit(data, iters=5, progress=False)
    assert m.vocabulary == ["a", "b", "c"]
    assert m.doc_names == ["doc_0", "doc_1", "doc_2"]
    assert m.doc_topic.shape == (3, 5) and m.global_doc_topic.shape == (3, 2)
    np.testing.assert_array_equal(m.doc_topic[1], np.full(5, 0.2))
    np.testing.assert_allclose(m.doc_topic.sum(axis=1), 1.0)
    # Tuples and generators of sentences, tuples as sentences; tokens keep their case.
    m2 = MGLDA(2, 2).fit([(s for s in [("Apple", "apple")]), (["b"],)], iters=1, progress=False)
    assert m2.vocabulary == ["Apple", "apple", "b"]


@pytest.mark.parametrize("iters, sweeps", [
    (0, []), (1, [1]), (30, list(range(1, 31))), (50, list(range(1, 50, 2)) + [50]),
])
def test_trace_schedule(iters, sweeps):
    m = MGLDA(2, 2).fit(DOCS[:5], iters=iters, progress=False)
    assert [i for i, _ in m.fit_history] == sweeps
    assert all(isinstance(i, int) and isinstance(ll, float) and ll < 0 for i, ll in m.fit_history)


# ---- fitted surface -----------------------------------------------------------------------------

def test_fitted_surface(model):
    assert repr(model) == "MGLDA(num_global_topics=2, num_local_topics=3, window=3, fitted=true)"
    assert model.topic_names == ["global_0", "global_1", "local_0", "local_1", "local_2"]
    v = len(model.vocabulary)
    assert model.topic_word.shape == (5, v)
    np.testing.assert_array_equal(model.topic_word[:2], model.global_topic_word)
    np.testing.assert_array_equal(model.topic_word[2:], model.local_topic_word)
    np.testing.assert_allclose(model.topic_word.sum(axis=1), 1.0)
    np.testing.assert_allclose(model.doc_topic.sum(axis=1), 1.0)
    np.testing.assert_allclose(model.global_doc_topic.sum(axis=1), 1.0)
    assert model.converged is False and model.early_stopped is False
    assert 0.0 < model.global_fraction < 1.0
    assert model.top_words(4, topic=4) == model.top_words(4)[4]
    pairs = model.top_words(2, topic=0, weights=True)
    assert [w for w, _ in pairs] == model.top_words(2, topic=0)
    assert pairs[0][1] == model.topic_word[0].max()
    with pytest.raises(ValueError, match="^topic out of range$"):
        model.top_words(topic=5)
    c = model.coherence(5)
    assert c.shape == (5,) and np.all(np.isfinite(c))
    # Every property hands out a new object.
    arr = model.topic_word
    arr[:] = 0
    assert model.topic_word.sum() > 0
    model.vocabulary.append("x")
    assert "x" not in model.vocabulary


def test_topic_names_assignment(model):
    m = fit_small()
    m.topic_names = ["g0", "g0", "", "l1", "l2"]
    assert m.topic_names == ["g0", "g0", "", "l1", "l2"]
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 5 (got 4)")):
        m.topic_names = ["a"] * 4
    with pytest.raises(TypeError, match="^argument 'names': "):
        m.topic_names = "abcde"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    m.fit(DOCS, iters=2, progress=False)
    assert m.topic_names == ["global_0", "global_1", "local_0", "local_1", "local_2"]


def test_fits_repeat_per_seed():
    a, b = fit_small(seed=3), fit_small(seed=3)
    for name in ("topic_word", "doc_topic", "global_doc_topic"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))
    assert a.fit_history == b.fit_history
    a.fit(DOCS, iters=20, progress=False)  # a second fit of the same object starts afresh
    np.testing.assert_array_equal(a.topic_word, b.topic_word)
    assert not np.array_equal(fit_small(seed=4).topic_word, b.topic_word)


# ---- progress, warnings, interrupts, borrows ------------------------------------------------------

def test_progress_reports_every_sweep():
    calls = []
    MGLDA(2, 2).fit(DOCS, iters=7, progress=lambda i, n, m: calls.append((i, n, m)))
    assert calls == [(i, 7, {}) for i in range(1, 8)]

    def failing(i, n, m):
        raise ValueError("ignored")
    assert MGLDA(2, 2).fit(DOCS, iters=3, progress=failing).fit_history[-1][0] == 3


def test_an_interrupt_from_the_reporter_stores_nothing(model):
    fresh = MGLDA(2, 3)
    seen = assert_interrupt_keeps(fresh, lambda **kw: fresh.fit(DOCS, iters=50, **kw), at=3)
    assert [i for i, _, _ in seen] == [1, 2, 3]
    before = model.topic_word
    with pytest.raises(SystemExit):
        model.fit(DOCS, iters=50, progress=lambda i, n, m: (_ for _ in ()).throw(SystemExit))
    np.testing.assert_array_equal(model.topic_word, before)


def test_a_high_global_fraction_warns_and_a_raising_warning_stores_nothing():
    m = MGLDA(2, 2, alpha_mix_global=50.0, alpha_mix_local=0.01)
    with pytest.warns(UserWarning) as record:
        m.fit(DOCS, iters=5, progress=False)
    assert m.global_fraction > 0.9
    text = str(record[0].message)
    assert text == (f"MGLDA: global_fraction={m.global_fraction:.3f} \u2014 the local grain captured almost no "
                    "tokens, so local_topic_word is prior-dominated and its topics are not identified. Treat local "
                    "topics as unreliable here; the local grain needs text with within-document aspect locality "
                    "(e.g. reviews). The global topics are unaffected.")
    fresh = MGLDA(2, 2, alpha_mix_global=50.0, alpha_mix_local=0.01)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^MGLDA: global_fraction="):
            fresh.fit(DOCS, iters=5, progress=False)
        with pytest.raises(UserWarning):
            m.fit(DOCS[:10], iters=5, progress=False)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        fresh.doc_topic
    assert len(m.doc_names) == len(DOCS)  # the earlier fit stays
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fit_small(iters=3)  # a fit whose local grain holds tokens does not warn


# ---- model files --------------------------------------------------------------------------------

def test_save_load_round_trip(tmp_path):
    m = fit_small(iters=6, window=2, gamma=0.3, seed=9)
    m.topic_names = ["a", "b", "c", "d", "e"]
    loaded, data = assert_round_trip(m, tmp_path / "m.merova")
    assert data[:8] == b"MEROVA\x01\x32"
    assert struct.unpack("<3Q", data[8:32]) == (2, 3, 2)
    assert struct.unpack("<Q", data[88:96]) == (9,) and data[96] == 1
    np.testing.assert_array_equal(loaded.coherence(4), m.coherence(4))
    with pytest.raises(TypeError, match="argument 'path'"):
        MGLDA.load(tmp_path / "m.merova")
    with pytest.raises(OSError):
        MGLDA.load(str(tmp_path / "missing"))


def test_load_errors(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = path.read_bytes()

    def load(blob):
        path.write_bytes(blob)
        return MGLDA.load(str(path))

    lda = tmp_path / "lda.merova"
    LDA(2).fit([["a", "b"], ["b", "c"]], iters=2, num_samples=1, progress=False).save(str(lda))
    with pytest.raises(ValueError, match=re.escape("file was saved by model LDA but you are trying to load it as MGLDA")):
        MGLDA.load(str(lda))
    cases = [
        (data[:7], "not a merova model file (unrecognized header"),
        (data[:6] + b"\x02" + data[7:], "unsupported save-format version 2 (this build supports version 1)"),
        (data[:8], "not a valid merova model file: io error: unexpected end of file"),
        (data[:-3], "not a valid merova model file: io error: unexpected end of file"),
        (data[:8] + bytes(8) + data[16:], "not a valid merova model file: num_global_topics is 0"),
        (data[:24] + struct.pack("<Q", 300) + data[32:], "not a valid merova model file: window is 300, expected 1 to 256"),
        (data[:32] + struct.pack("<d", -0.5) + data[40:], "not a valid merova model file: alpha_global -0.5 is not"),
        (data[:96] + b"\x02" + data[97:], "not a valid merova model file: invalid u8 while decoding bool"),
    ]
    for blob, message in cases:
        with pytest.raises(ValueError, match=re.escape(message)):
            load(blob)
    # The vocabulary's words disagree with the corpus's, and a short doc_names list.
    vocab = b"".join(len(w).to_bytes(8, "little") + w.encode() for w in model.vocabulary)
    i = data.index(vocab)
    swapped = model.vocabulary[1:2] + model.vocabulary[:1] + model.vocabulary[2:]
    other = b"".join(len(w).to_bytes(8, "little") + w.encode() for w in swapped)
    with pytest.raises(ValueError, match="vocabulary differs from the corpus vocabulary"):
        load(data[:i] + other + data[i + len(vocab):])
    # A file that says unfitted loads as an unfitted model.
    m = load(data[:96] + b"\x00" + data[97:])
    assert repr(m).endswith("fitted=false)")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word


def test_empty_topic_names_and_absent_scalars_load_as_defaults(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = path.read_bytes()
    names = (5).to_bytes(8, "little") + b"".join(len(n).to_bytes(8, "little") + n.encode() for n in model.topic_names)
    assert data[97:97 + len(names)] == names
    # Drop the names, and end the record with global_fraction, fit_history and converged absent.
    history = 8 + 16 * len(model.fit_history)
    tail = 9 + 1 + history + 2
    blob = data[:97] + bytes(8) + data[97 + len(names):len(data) - tail] + b"\x00\x00\x00"
    path.write_bytes(blob)
    m = MGLDA.load(str(path))
    assert m.topic_names == model.topic_names
    assert (m.global_fraction, m.fit_history, m.converged) == (0.0, [], False)


def test_damaged_files_raise_value_errors_and_never_crash(tmp_path):
    m = MGLDA(2, 2, window=2).fit(DOCS[:6], iters=3, progress=False)
    path = tmp_path / "m.merova"
    m.save(str(path))
    uses = [lambda x: x.top_words(3), lambda x: x.coherence(3), lambda x: x.doc_topic, lambda x: x.topic_names,
            lambda x: x.save(str(tmp_path / "c.merova")), lambda x: x.fit(DOCS[:2], iters=1, progress=False)]
    check_damaged_copies(path, path.read_bytes(), MGLDA.load, uses)


# ---- recovery ---------------------------------------------------------------------------------

def best_cosines(truth, fitted):
    a = truth / np.linalg.norm(truth, axis=1, keepdims=True)
    b = fitted / np.linalg.norm(fitted, axis=1, keepdims=True)
    return (a @ b.T).max(axis=1)


def test_planted_global_and_local_topics_are_recovered():
    # Gibbs fits of this model can settle with a topic in the other grain; six topics per grain
    # for three planted ones leave room, and this seed's fit finds every planted topic.
    docs, true_global, true_local = planted(seed=0)
    m = MGLDA(6, 6, alpha_mix_global=1.0, alpha_mix_local=1.0, seed=0).fit(docs, iters=150, progress=False)
    order = [int(w[1:]) for w in m.vocabulary]
    glob = np.zeros((6, true_global.shape[1]))
    loc = np.zeros((6, true_local.shape[1]))
    glob[:, order] = m.global_topic_word
    loc[:, order] = m.local_topic_word
    assert best_cosines(true_global, glob).min() >= 0.85
    assert best_cosines(true_local, loc).min() >= 0.85
    assert 0.35 < m.global_fraction < 0.65
