"""The CSATM class: construction, fit with and without a reply structure and its messages, the
popularity and smoothing rules seen from Python, interrupts and borrows, model files, and the
smoothing's gain on threads whose topics are inherited along replies."""

import re
import struct

import numpy as np
import pytest

import merova
from merova import CSATM
from model_file_util import check_damaged_copies
from model_checks import assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")


def planted_threads(num_threads=60, k=4, block=10, length=12, seed=0):
    """Reply threads of comments whose topic mixture is inherited along replies: a root draws
    theta from Dirichlet(0.3); a reply keeps 70% of its parent's mixture and draws the rest
    afresh. Each thread has a root and 2 to 6 replies, each to a random earlier comment. Topic k
    puts its mass on word block k. Returns the token lists, the parents and the true thetas."""
    rng = np.random.default_rng(seed)
    docs, parents, thetas = [], [], []
    for _ in range(num_threads):
        first = len(docs)
        for j in range(1 + rng.integers(2, 7)):
            if j == 0:
                parent, theta = -1, rng.dirichlet([0.3] * k)
            else:
                parent = first + int(rng.integers(j))
                theta = 0.7 * thetas[parent] + 0.3 * rng.dirichlet([0.3] * k)
            topics = rng.choice(k, size=length, p=theta)
            docs.append([f"w{t * block + rng.integers(block)}" for t in topics])
            parents.append(parent)
            thetas.append(theta)
    return docs, parents, np.array(thetas)


DOCS = [["a", "b", "c"], ["b", "c"], ["c", "d", "a", "a"], ["d"], ["e", "a"], []]
PARENTS = [-1, 0, 1, -1, 3, 4]


@pytest.fixture(scope="module")
def model():
    return CSATM(3, seed=4).fit(DOCS, PARENTS, iters=30)


# ---- construction -----------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((0,), dict(alpha="x"), ValueError, "num_topics must be >= 1, got 0"),  # before other conversions
    ((-2,), {}, ValueError, "num_topics must be >= 1, got -2"),
    ((2,), dict(alpha=0.0), ValueError, "alpha must be finite and > 0"),
    ((2,), dict(beta=float("nan")), ValueError, "beta must be finite and > 0"),
    ((2,), dict(lambda_=float("inf")), ValueError, "lambda_ must be finite and > 0"),
    ((2,), dict(weight_seq="Geometric"), ValueError, "weight_seq must be 'arithmetic', 'geometric', or 'harmonic'"),
    ((2,), dict(weight_g=float("inf")), ValueError, "weight_g must be finite"),
    ((2,), dict(weight_c=float("nan")), ValueError, "weight_c must be finite"),
    ((2,), dict(weight_c=-1.0), ValueError, "weight_c must be finite and > 0 (got -1)"),
    ((2,), dict(weight_d=-0.5), ValueError, "weight_d must be finite and >= 0 (got -0.5)"),
    ((2,), dict(weight_seq="geometric", weight_d=0.0), ValueError,
     "geometric weight_d (ratio) must be in (0, 1] (a non-increasing sequence)"),
    ((2,), dict(weight_seq="geometric", weight_d=1.5), ValueError, "geometric weight_d (ratio) must be in (0, 1]"),
    ((2,), dict(weight_seq="harmonic", weight_g=-1.0), ValueError, "weight_g must be finite and >= 0 (got -1)"),
    ((2,), dict(weight_seq=1), TypeError, "argument 'weight_seq'"),
    ((2,), dict(alpha="x"), TypeError, "argument 'alpha'"),
    ((2.5,), {}, TypeError, "argument 'num_topics'"),
    ((2,), dict(seed=-1), OverflowError, ""),
    ((2, 0.1), {}, TypeError, ""),
    ((2,), dict(lambda_x=1.0), TypeError, "unexpected keyword"),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as e:
        CSATM(*args, **kwargs)
    assert message in str(e.value)


def test_accepted_settings_and_unfitted_surface(tmp_path):
    for kwargs in (dict(weight_g=-1.0), dict(weight_seq="geometric", weight_g=-1.0, weight_d=1.0),
                   dict(weight_seq="harmonic", weight_d=0.0, weight_g=0.0), dict(alpha=5e-324)):
        CSATM(2, **kwargs)
    m = CSATM(4)
    assert repr(m) == "CSATM(num_topics=4, fitted=false)"
    assert m.settings == {"num_topics": 4, "alpha": 0.1, "beta": 0.01, "lambda_": 0.1, "weight_seq": "arithmetic",
                          "weight_c": 1.0, "weight_d": 0.5, "weight_g": 1.0, "seed": 13}
    assert list(m.settings) == ["num_topics", "alpha", "beta", "lambda_", "weight_seq", "weight_c", "weight_d",
                                "weight_g", "seed"]
    assert CSATM(**m.settings).settings == m.settings
    assert (m.num_topics, m.seed) == (4, 13)
    assert_unfitted(m, tmp_path / "never.merova")
    for call in (lambda: m.top_words(2), lambda: m.coherence(2)):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()
    with pytest.raises(TypeError, match="got a bool"):
        m.coherence(True)
    for absent in ("doc_names", "topic_names", "fit_history", "transform"):
        assert not hasattr(m, absent)


# ---- fit --------------------------------------------------------------------------------------

@pytest.mark.parametrize("parents, message", [
    ([-1, 0], "parents has 2 entries but there are 3 documents"),
    ([0, 9], "parents has 2 entries but there are 3 documents"),
    ([-1, 0, 3], "parents[2] = 3 is out of range; must be -1 (a thread root) or a document index in [0, 3)"),
    ([-2, 0, 0], "parents[0] = -2 is out of range; must be -1 (a thread root) or a document index in [0, 3)"),
    ([0, -1, -1], "parents[0] = 0 points at itself; a document cannot be its own parent"),
    ([1, 0, -1], "parents contains a cycle reachable from document 0; the reply structure must be a forest (acyclic)"),
    ([1, 2, 1], "parents contains a cycle reachable from document 0; the reply structure must be a forest (acyclic)"),
    ([1, 0, 7], "parents[2] = 7 is out of range"),
])
def test_reply_structure_errors_leave_the_model_as_it_was(parents, message, model):
    before = model.doc_topic
    with pytest.raises(ValueError) as e:
        model.fit(DOCS[:3], parents, iters=2)
    assert str(e.value).startswith(message)
    np.testing.assert_array_equal(model.doc_topic, before)


def test_argument_and_data_errors():
    m = CSATM(2)
    cases = [
        (lambda: m.fit("text"), ValueError, "fit() expects a Corpus or a list of token lists"),
        (lambda: m.fit([["a", 1]]), ValueError, "fit() expects a Corpus or a list of token lists"),
        (lambda: m.fit([]), ValueError, "corpus has no words after tokenization (all documents are empty)"),
        (lambda: m.fit([[], []], [0, 0]), ValueError, "corpus has no words after tokenization"),
        (lambda: m.fit(DOCS, "ab"), TypeError, "argument 'parents'"),
        (lambda: m.fit(DOCS, [0.5] * 6), TypeError, "argument 'parents'"),
        (lambda: m.fit("text", [1.5]), TypeError, "argument 'parents'"),  # conversions come first
        (lambda: m.fit(DOCS, iters=None), TypeError, "argument 'iters'"),
        (lambda: m.fit(DOCS, iters=-1), OverflowError, ""),
        (lambda: m.fit(DOCS, None, 5), TypeError, ""),  # iters is keyword-only
    ]
    for call, error, message in cases:
        with pytest.raises(error) as e:
            call()
        assert message in str(e.value)
    assert repr(m) == "CSATM(num_topics=2, fitted=false)"


def test_without_parents_every_document_is_a_root():
    m = CSATM(3).fit(DOCS, iters=10)
    np.testing.assert_array_equal(m.popularity, np.ones(len(DOCS)))
    np.testing.assert_array_equal(m.doc_topic, m.doc_topic_raw)
    np.testing.assert_array_equal(CSATM(3).fit(DOCS, None, iters=10).doc_topic, m.doc_topic)


def test_popularity_and_smoothing_of_a_chain():
    m = CSATM(3).fit(DOCS[:3], [-1, 0, 1], iters=5)
    np.testing.assert_array_equal(m.popularity, [1.5, 1.5, 1.0])
    raw, smooth = m.doc_topic_raw, m.doc_topic
    np.testing.assert_array_equal(smooth[0], raw[0])
    np.testing.assert_array_equal(smooth[1], (raw[1] + 0.5 * raw[0]) / 1.5)
    np.testing.assert_array_equal(smooth[2], (raw[2] + 0.5 * raw[1]) / 1.5)
    geo = CSATM(3, weight_seq="geometric").fit(DOCS[:3], [-1, 0, 1], iters=5)
    np.testing.assert_array_equal(geo.popularity, [1.75, 1.5, 1.0])
    har = CSATM(3, weight_seq="harmonic").fit(DOCS[:3], np.array([-1, 0, 1]), iters=5)
    np.testing.assert_allclose(har.popularity, [13 / 6, 5 / 3, 1.0], rtol=1e-15)
    # A root with two replies and one reply to a reply.
    tree = CSATM(2).fit(DOCS[:4], (-1, 0, 0, 1), iters=1)
    np.testing.assert_array_equal(tree.popularity, [2.0, 1.5, 1.0, 1.0])


def test_shapes_empty_documents_and_no_sweeps(model):
    m = CSATM(3).fit(DOCS, PARENTS, iters=0)
    v = len(m.vocabulary)
    assert m.vocabulary == ["a", "b", "c", "d", "e"]
    assert m.topic_word.shape == (3, v) and m.doc_topic.shape == (6, 3) and m.popularity.shape == (6,)
    for name in ("topic_word", "doc_topic", "doc_topic_raw"):
        np.testing.assert_allclose(getattr(m, name).sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_allclose(model.doc_topic_raw[5], 1 / 3, rtol=1e-15)  # the empty comment
    assert model.popularity[5] == 1.0 and model.popularity[3] == 1.5  # 3 <- 4 <- 5, a(2) = 0


def test_corpus_input_and_repeatability(model):
    corpus = merova.Corpus.from_documents(DOCS)
    m = CSATM(3, seed=4).fit(corpus, PARENTS, iters=30)
    for name in ("topic_word", "doc_topic", "doc_topic_raw", "popularity"):
        np.testing.assert_array_equal(getattr(m, name), getattr(model, name))
    assert m.vocabulary == model.vocabulary
    assert not np.array_equal(CSATM(3, seed=5).fit(DOCS, PARENTS, iters=30).doc_topic_raw, model.doc_topic_raw)


def test_top_words_and_coherence(model):
    assert repr(model) == "CSATM(num_topics=3, fitted=true)"
    tops = model.top_words(2)
    assert len(tops) == 3 and all(len(t) == 2 for t in tops)
    assert model.top_words(2, topic=1) == tops[1]
    assert [w for w, _ in model.top_words(2, topic=1, weights=True)] == tops[1]
    with pytest.raises(ValueError, match="^topic out of range$"):
        model.top_words(topic=3)
    c = model.coherence(2)
    assert c.shape == (3,)
    with pytest.raises(TypeError, match="not the reference texts"):
        model.coherence([["a"]])


# ---- interrupts and borrows -------------------------------------------------------------------


# ---- model files --------------------------------------------------------------------------------

def test_save_load_round_trip(tmp_path, model):
    m = CSATM(3, weight_seq="harmonic", weight_d=0.25, weight_g=2.0, lambda_=0.5, seed=8).fit(DOCS, PARENTS, iters=5)
    loaded, data = assert_round_trip(m, tmp_path / "c.merova")
    assert data[:8] == b"MEROVA\x01\x38"
    assert loaded.top_words(3) == m.top_words(3)
    np.testing.assert_array_equal(loaded.coherence(3), m.coherence(3))


def test_load_errors(tmp_path, model):
    path = tmp_path / "c.merova"
    model.save(str(path))
    data = path.read_bytes()

    def load(blob):
        path.write_bytes(blob)
        return CSATM.load(str(path))

    seq = (10).to_bytes(8, "little") + b"arithmetic"
    i = data.index(seq)
    other = (10).to_bytes(8, "little") + b"Arithmetic"
    cases = [
        (data[:7] + b"\x32" + data[8:], "file was saved by model MGLDA but you are trying to load it as CSATM"),
        (data[:8], "not a valid merova model file: io error: unexpected end of file"),
        (data[:-2], "not a valid merova model file: io error: unexpected end of file"),
        (data[:8] + bytes(8) + data[16:], "not a valid merova model file: num_topics is 0"),
        (data[:16] + struct.pack("<d", 0.0) + data[24:], "not a valid merova model file: alpha must be finite and > 0"),
        (data[:i] + other + data[i + len(seq):],
         "not a valid merova model file: weight_seq must be 'arithmetic', 'geometric', or 'harmonic'"),
    ]
    for blob, message in cases:
        with pytest.raises(ValueError, match=re.escape(message)):
            load(blob)
    # The fitted flag sits after the nine settings; a file saying unfitted loads unfitted.
    flag = i + len(seq) + 32
    assert data[flag] == 1 and data[flag + 1] == 1  # fitted, then the corpus tag
    m = load(data[:flag] + b"\x00" + data[flag + 1:])
    assert repr(m) == "CSATM(num_topics=3, fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.popularity
    # A fitted file without its corpus is refused.
    corpus_end = len(data) - len(_tail(model))
    with pytest.raises(ValueError, match="a fitted state has no corpus"):
        load(data[:flag + 1] + b"\x00" + data[corpus_end:])


def _tail(model):
    """The bytes of a saved CSATM after its corpus: the four arrays, each present."""
    def rows(a):
        return struct.pack("<Q", len(a)) + b"".join(struct.pack("<Q", len(r)) + r.astype("<f8").tobytes() for r in a)
    n = len(model.popularity)
    lengths = struct.pack("<Q", n) + b"".join(struct.pack("<Q", len(d)) for d in DOCS)
    return (b"\x01" + rows(model.topic_word) + b"\x01" + rows(model.doc_topic) + b"\x01" + rows(model.doc_topic_raw)
            + b"\x01" + struct.pack("<Q", n) + model.popularity.astype("<f8").tobytes() + b"\x01" + lengths)


def test_damaged_files_raise_value_errors_and_never_crash(tmp_path, model):
    path = tmp_path / "c.merova"
    model.save(str(path))
    data = path.read_bytes()
    assert data.endswith(_tail(model))
    uses = [lambda x: x.top_words(2), lambda x: x.coherence(2), lambda x: x.doc_topic, lambda x: x.vocabulary,
            lambda x: x.save(str(tmp_path / "x.merova")), lambda x: x.fit(DOCS, PARENTS, iters=1)]
    check_damaged_copies(path, data, CSATM.load, uses)


# ---- smoothing on inherited topics ----------------------------------------------------------------

def test_smoothing_brings_doc_topic_closer_to_inherited_topics():
    docs, parents, theta = planted_threads(num_threads=80, seed=1)
    m = CSATM(4, alpha=0.5, lambda_=1.0, seed=3).fit(docs, parents, iters=200)
    # Match each learned topic to the planted block that holds most of its mass.
    block = np.zeros((4, 4))
    for w, word in enumerate(m.vocabulary):
        block[:, int(word[1:]) // 10] += m.topic_word[:, w]
    match = block.argmax(axis=1)
    assert sorted(match) == [0, 1, 2, 3]
    truth = theta[:, match]
    raw_error = np.abs(m.doc_topic_raw - truth).sum(axis=1).mean()
    smooth_error = np.abs(m.doc_topic - truth).sum(axis=1).mean()
    assert smooth_error < 0.9 * raw_error
