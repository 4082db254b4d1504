"""The AuthorTopic class: construction, the author vocabulary, the fit and its read surface,
top authors, recovery of planted author mixtures, interrupts and borrows, and model files."""

import re

import numpy as np
import pytest

import merova
from borrow_util import check_fit_holds_the_object
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted
from model_file_util import assert_load_refuses, check_damaged_copies, header_cases
from merova import AuthorTopic

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")


def author_topic_corpus(num_authors=8, num_topics=4, block=10, num_docs=80, length=40, seed=0, theta_alpha=0.3):
    """Documents drawn from the author-topic process: each author has a topic mixture, each
    document one or two authors, each token an author of its document (uniformly), a topic of
    that author's mixture and a word of that topic (topic k puts 90% of its mass on its own
    block of words)."""
    rng = np.random.default_rng(seed)
    vocab = num_topics * block
    phi = np.full((num_topics, vocab), 0.1 / vocab)
    for k in range(num_topics):
        phi[k, k * block:(k + 1) * block] += 0.9 / block
    theta = rng.dirichlet(np.full(num_topics, theta_alpha), size=num_authors)
    names = [f"author{a}" for a in range(num_authors)]
    docs, authors = [], []
    for d in range(num_docs):
        own = sorted(rng.choice(num_authors, size=1 + d % 2, replace=False))
        who = rng.choice(own, size=length)
        topics = [rng.choice(num_topics, p=theta[a]) for a in who]
        docs.append([f"w{rng.choice(vocab, p=phi[k])}" for k in topics])
        authors.append([names[a] for a in own])
    return docs, authors, theta, phi


DOCS, AUTHORS, THETA, PHI = author_topic_corpus()
SMALL_DOCS = [["apple", "pear", "apple", "fig"], ["pear", "kiwi", "fig"], ["kiwi", "plum", "plum"]]
SMALL_AUTHORS = [["x"], ["x", "y"], ["z"]]


def fit_small(iters=20, seed=13, k=3, **kwargs):
    return AuthorTopic(k, seed=seed, **kwargs).fit(SMALL_DOCS, SMALL_AUTHORS, iters=iters, progress=False)


@pytest.fixture(scope="module")
def model():
    return fit_small()


# ---- construction ---------------------------------------------------------------------------

def test_constructor_defaults():
    m = AuthorTopic(4)
    assert m.settings == {"num_topics": 4, "alpha": 12.5, "beta": 0.01, "seed": 13}
    assert list(m.settings) == ["num_topics", "alpha", "beta", "seed"]
    assert repr(m) == "AuthorTopic(num_topics=4, authors=0, fitted=false)"
    assert m.num_topics == 4 and m.seed == 13
    assert AuthorTopic(3, alpha=None, beta=5e-324).settings["beta"] == 5e-324


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((-3,), {"alpha": "x"}, ValueError, "num_topics must be >= 1, got -3"),  # num_topics is checked first
    ((2,), {"alpha": 0.0}, ValueError, "alpha must be finite and > 0"),
    ((2,), {"alpha": float("inf")}, ValueError, "alpha must be finite and > 0"),
    ((2,), {"beta": float("nan")}, ValueError, "beta must be finite and > 0"),
    ((2,), {"beta": -1}, ValueError, "beta must be finite and > 0"),
    ((2,), {"beta": None}, TypeError, "argument 'beta'"),
    ((2,), {"seed": None}, TypeError, "argument 'seed'"),
    ((2,), {"seed": -1}, OverflowError, "negative"),
    (("3",), {}, TypeError, "argument 'num_topics'"),
    ((2, 0.5), {}, TypeError, "positional argument"),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        AuthorTopic(*args, **kwargs)


def test_unfitted_surface(tmp_path):
    m = AuthorTopic(3)
    assert_unfitted(m, tmp_path / "never.merova")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.top_authors(0)
    m.topic_names = ["a", "b", "c"]  # allowed before a fit; the fit replaces them
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 3 (got 1)")):
        m.topic_names = ["a"]
    m.fit(SMALL_DOCS, SMALL_AUTHORS, iters=2, progress=False)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]


def test_members_refuse_another_class_as_self(model):
    other = merova.PolylingualLDA(2)
    for call in (lambda: AuthorTopic.fit(other, SMALL_DOCS, SMALL_AUTHORS),
                 lambda: AuthorTopic.top_authors(other, 0), lambda: AuthorTopic.__repr__(other),
                 lambda: AuthorTopic.author_topic.fget(other)):
        with pytest.raises(TypeError, match=re.escape("'PolylingualLDA' object cannot be converted to 'AuthorTopic'")):
            call()


# ---- the author vocabulary and fit inputs ---------------------------------------------------

def test_author_vocabulary_and_counts():
    docs = [["a", "b"], ["b", "c"], ["c", "a"], []]
    m = AuthorTopic(2).fit(docs, [["b"], ["A", "a"], ("a", "b", "b"), ["A"]], iters=3, progress=False)
    assert m.authors == ["A", "a", "b"]
    assert m.author_doc_counts.dtype == np.int64
    assert m.author_doc_counts.tolist() == [2, 2, 2]  # a repeated label counts once
    assert repr(m) == "AuthorTopic(num_topics=2, authors=3, fitted=true)"
    assert m.doc_topic[3].tolist() == [0.5, 0.5]       # a document without tokens
    assert m.author_topic.shape == (3, 2) and m.doc_topic.shape == (4, 2) and m.topic_word.shape == (2, 3)


@pytest.mark.parametrize("data, authors, error, message", [
    (SMALL_DOCS, [["x"], ["y"]], ValueError, "authors has 2 entries but there are 3 documents"),
    (SMALL_DOCS, [["x"], [], ["y"]], ValueError,
     "document 1 has an empty author set; every document needs >= 1 author"),
    (SMALL_DOCS, "xyz", TypeError, "argument 'authors'"),
    (SMALL_DOCS, ["x", "y", "z"], TypeError, "argument 'authors'"),
    (SMALL_DOCS, [{"x"}, ["y"], ["z"]], TypeError, "argument 'authors'"),
    (SMALL_DOCS, [["x"], [1], ["z"]], TypeError, "argument 'authors'"),
    ([], [], ValueError, "corpus has no words after tokenization (all documents are empty)"),
    ([[], []], [["x"]], ValueError, "corpus has no words after tokenization (all documents are empty)"),
    ("text", [["x"]], ValueError, "fit() expects a Corpus or a list of token lists"),
    ([[1, 2]], [["x"]], ValueError, "fit() expects a Corpus or a list of token lists"),
])
def test_fit_input_errors_leave_the_model_as_it_was(model, data, authors, error, message):
    before = model.author_topic
    with pytest.raises(error, match=re.escape(message)):
        model.fit(data, authors, iters=5, progress=False)
    np.testing.assert_array_equal(model.author_topic, before)
    assert model.authors == ["x", "y", "z"]


def test_fit_argument_errors(model):
    with pytest.raises(TypeError, match="progress must be callable, a bool, or None, got int"):
        model.fit(SMALL_DOCS, SMALL_AUTHORS, iters=5, progress=3)
    with pytest.raises(TypeError, match="argument 'iters'"):
        model.fit(SMALL_DOCS, SMALL_AUTHORS, iters=None)
    with pytest.raises(OverflowError):
        model.fit(SMALL_DOCS, SMALL_AUTHORS, iters=-1)
    assert model.fit_history[-1][0] == 20


def test_corpus_input_matches_token_lists():
    corpus = merova.Corpus.from_documents(SMALL_DOCS)
    a = AuthorTopic(3).fit(corpus, SMALL_AUTHORS, iters=15, progress=False)
    b = fit_small(15)
    assert a.vocabulary == b.vocabulary and a.doc_names == b.doc_names == ["doc_0", "doc_1", "doc_2"]
    np.testing.assert_array_equal(a.author_topic, b.author_topic)


# ---- the fit --------------------------------------------------------------------------------

def test_estimates_and_trace():
    m = fit_small(iters=100)
    for name in ("topic_word", "doc_topic", "author_topic"):
        np.testing.assert_allclose(getattr(m, name).sum(axis=1), 1.0, rtol=0, atol=1e-12)
    steps = [s for s, _ in m.fit_history]
    assert steps == [1 + 2 * i for i in range(50)] + [100]
    assert all(isinstance(s, int) and isinstance(ll, float) and ll < 0 for s, ll in m.fit_history)
    assert m.converged is False and m.early_stopped is False
    assert fit_small(iters=0).fit_history == []
    one = fit_small(k=1, iters=3)
    np.testing.assert_array_equal(one.author_topic, np.ones((3, 1)))
    np.testing.assert_array_equal(one.doc_topic, np.ones((3, 1)))


def test_fit_is_deterministic_per_seed():
    a, b, c = fit_small(seed=4), fit_small(seed=4), fit_small(seed=5)
    for name in ("topic_word", "doc_topic", "author_topic"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))
    assert a.fit_history == b.fit_history != c.fit_history


def test_planted_author_mixtures_are_recovered():
    m = AuthorTopic(4, alpha=0.1, seed=3).fit(DOCS, AUTHORS, iters=300, progress=False)
    # Align learned topics with planted ones through their word rows, then compare each
    # author's mixture with its planted one.
    vocab = [int(w[1:]) for w in m.vocabulary]
    learned = np.zeros((4, PHI.shape[1]))
    learned[:, vocab] = m.topic_word
    cos = (PHI / np.linalg.norm(PHI, axis=1, keepdims=True)) @ (learned / np.linalg.norm(learned, axis=1,
                                                                                          keepdims=True)).T
    match = cos.argmax(axis=1)
    assert sorted(match) == [0, 1, 2, 3] and cos.max(axis=1).min() > 0.9
    rows = m.author_topic[:, match]
    order = [m.authors.index(f"author{a}") for a in range(THETA.shape[0])]
    rows = rows[order]
    cosine = (rows * THETA).sum(axis=1) / np.linalg.norm(rows, axis=1) / np.linalg.norm(THETA, axis=1)
    assert cosine.mean() >= 0.9, cosine


# ---- top authors, top words, coherence ------------------------------------------------------

def test_top_authors(model):
    full = model.top_authors(0)
    assert [a for a, _ in full] and len(full) == 3
    probs = [p for _, p in full]
    assert probs == sorted(probs, reverse=True)
    assert all(isinstance(a, str) and isinstance(p, float) for a, p in full)
    assert probs == [model.author_topic[model.authors.index(a), 0] for a, _ in full]
    assert model.top_authors(1, n=2) == model.top_authors(1)[:2] == model.top_authors(1, 2)
    assert model.top_authors(2, n=0) == []
    with pytest.raises(ValueError, match=re.escape("topic 3 out of range (num_topics=3)")):
        model.top_authors(3)
    for kwargs, name in (({"topic": "0"}, "topic"), ({"topic": 0, "n": 1.5}, "n"), ({"topic": 0, "n": None}, "n")):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            model.top_authors(**kwargs)
    with pytest.raises(OverflowError):
        model.top_authors(-1)


def test_top_authors_ties_keep_the_vocabulary_order():
    # Authors with no tokens share the prior row: every one of them ties with every other.
    docs = [["a", "b", "c"], [], [], []]
    m = AuthorTopic(2, alpha=1.0).fit(docs, [["m"], ["q"], ["c"], ["k"]], iters=5, progress=False)
    tied = [a for a, p in m.top_authors(0) if p == 0.5]
    assert tied == ["c", "k", "q"]


def test_top_words_and_coherence(model):
    words = model.top_words(2)
    assert len(words) == 3 and all(len(w) == 2 for w in words)
    assert model.top_words(2, topic=1) == words[1]
    pairs = model.top_words(2, topic=1, weights=True)
    assert [w for w, _ in pairs] == words[1]
    assert pairs[0][1] == model.topic_word[1, model.vocabulary.index(pairs[0][0])]
    with pytest.raises(ValueError, match="topic out of range"):
        model.top_words(topic=3)
    c = model.coherence(3)
    assert c.shape == (3,) and c.dtype == np.float64
    for bad, message in ((True, "must be a non-negative int, got a bool."), (-1, "must be a non-negative int."),
                         (SMALL_DOCS, "Pass reference texts as the keyword `texts=`")):
        with pytest.raises(TypeError, match=re.escape("argument 'n': coherence()'s ")):
            model.coherence(bad)
        with pytest.raises(TypeError, match=re.escape(message)):
            model.coherence(bad)


def test_read_surface_copies(model):
    a = model.author_topic
    a[:] = 0
    assert model.author_topic.sum() > 0
    names = model.authors
    names.append("intruder")
    assert model.authors == ["x", "y", "z"]
    assert model.vocabulary == ["apple", "pear", "fig", "kiwi", "plum"]
    m = fit_small()
    m.topic_names = ("p", "q", "r")
    assert m.topic_names == ["p", "q", "r"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "pqr"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names


# ---- progress, interrupts, borrows ----------------------------------------------------------

def test_progress_is_called_every_sweep():
    calls = []
    AuthorTopic(3).fit(SMALL_DOCS, SMALL_AUTHORS, iters=6, progress=lambda i, n, m: calls.append((i, n, m)))
    assert calls == [(i, 6, {}) for i in range(1, 7)]

    def failing(i, n, m):
        raise ValueError("ignored")
    assert AuthorTopic(3).fit(SMALL_DOCS, SMALL_AUTHORS, iters=4, progress=failing).fit_history[-1][0] == 4


def test_an_interrupt_from_the_reporter_stores_nothing(model):
    # Stopped at the third sweep of a fit on another corpus (other authors, other words).
    assert_interrupt_keeps(model, lambda **kw: model.fit(DOCS, AUTHORS, iters=50, **kw), at=3)


def test_a_running_fit_holds_the_object_for_top_authors():
    m = fit_small()
    check_fit_holds_the_object(lambda reporter: m.fit(SMALL_DOCS, SMALL_AUTHORS, iters=2, progress=reporter),
                               reads=[lambda: m.top_authors(0)], writes=[])
    assert m.fit_history[-1][0] == 2


# ---- model files ----------------------------------------------------------------------------

def test_save_load_round_trip(tmp_path):
    m = fit_small(iters=12)
    m.topic_names = ["r", "s", "t"]
    back, data = assert_round_trip(m, tmp_path / "m.merova")
    assert data[:8] == b"MEROVA\x01\x31" and data[40] == 1
    assert back.top_authors(1) == m.top_authors(1)
    back.fit(SMALL_DOCS, SMALL_AUTHORS, iters=3, progress=False)  # a loaded model fits again
    assert back.topic_names == ["topic_0", "topic_1", "topic_2"]


def test_save_and_load_errors(tmp_path, model):
    path = tmp_path / "m.merova"
    with pytest.raises(TypeError, match="argument 'path'"):
        model.save(path)
    with pytest.raises(TypeError, match="argument 'path'"):
        AuthorTopic.load(path)
    with pytest.raises(OSError):
        AuthorTopic.load(str(tmp_path / "missing"))
    model.save(str(path))
    data = path.read_bytes()
    cases = header_cases(data, "AuthorTopic") + [
        (data[:40] + b"\x02" + data[41:], "not a valid merova model file: invalid u8 while decoding bool"),
        (data[:8] + bytes(8) + data[16:], "not a valid merova model file: num_topics is 0"),
        (data[:16] + bytes(8) + data[24:], "not a valid merova model file: alpha 0 is not a positive finite number"),
    ]
    assert_load_refuses(path, AuthorTopic.load, cases)


def test_load_refuses_inconsistent_records(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = path.read_bytes()
    k, v = 3, len(model.vocabulary)

    def u64(n):
        return n.to_bytes(8, "little")

    names = u64(3) + b"".join(u64(1) + a.encode() for a in model.authors)
    cases = [
        # topic_word claims one word fewer in its first row.
        (lambda d: d.replace(b"\x01" + u64(k) + u64(v), b"\x01" + u64(k) + u64(v - 1), 1)[:-8],
         "not a valid merova model file"),
        # Authors out of order.
        (lambda d: d.replace(names, u64(3) + b"".join(u64(1) + a.encode() for a in ["y", "x", "z"]), 1),
         'authors "y" and "x" are not distinct and ascending'),
        # num_authors disagreeing with the labels.
        (lambda d: d.replace(b"\x01" + u64(3) + b"\x01" + u64(k), b"\x01" + u64(2) + b"\x01" + u64(k), 1),
         "num_authors is 2 but 3 authors are named"),
    ]
    for damage, message in cases:
        bad = damage(data)
        assert bad != data
        path.write_bytes(bad)
        with pytest.raises(ValueError, match=re.escape(message)):
            AuthorTopic.load(str(path))


def test_a_saved_unfitted_flag_loads_unfitted(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = bytearray(path.read_bytes())
    data[40] = 0
    path.write_bytes(bytes(data))
    m = AuthorTopic.load(str(path))
    assert repr(m) == "AuthorTopic(num_topics=3, authors=3, fitted=false)"
    assert m.settings == model.settings and m.num_topics == 3
    for read in (lambda: m.author_topic, lambda: m.top_authors(0), lambda: m.save(str(path))):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            read()


def test_a_fitted_flag_without_results_is_refused(tmp_path):
    # A hand-made record: settings, fitted, one author, three names, no corpus, every result absent.
    def s(t):
        return len(t).to_bytes(8, "little") + t.encode()
    body = ((3).to_bytes(8, "little") + np.float64(0.5).tobytes() + np.float64(0.01).tobytes()
            + (13).to_bytes(8, "little") + b"\x01" + (1).to_bytes(8, "little") + s("a")
            + (3).to_bytes(8, "little") + s("t0") + s("t1") + s("t2") + bytes(10))
    path = tmp_path / "bare.merova"
    path.write_bytes(b"MEROVA\x01\x31" + body)
    with pytest.raises(ValueError, match=re.escape("not a valid merova model file: the model is marked fitted but "
                                                   "has no corpus")):
        AuthorTopic.load(str(path))
    path.write_bytes(b"MEROVA\x01\x31" + body[:32] + b"\x00" + body[33:])
    assert repr(AuthorTopic.load(str(path))) == "AuthorTopic(num_topics=3, authors=1, fitted=false)"


def test_damaged_files_never_crash(tmp_path):
    m = fit_small(iters=4)
    path = tmp_path / "m.merova"
    m.save(str(path))
    uses = (lambda x: x.top_authors(0), lambda x: x.top_words(3), lambda x: x.coherence(3), repr,
            lambda x: x.author_topic, lambda x: x.save(str(tmp_path / "c.merova")),
            lambda x: x.fit(SMALL_DOCS, SMALL_AUTHORS, iters=2, progress=False))
    check_damaged_copies(path, path.read_bytes(), AuthorTopic.load, uses)
