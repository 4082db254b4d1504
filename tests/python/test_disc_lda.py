"""DiscLDA: construction and its errors in order, fit's label and layout rules, the class prior,
classification (tie rule, empty documents, exact lookup), the block queries, save/load (exact,
damaged files), interrupts, and planted recovery against LDA plus logistic regression."""

import _thread
import threading

import numpy as np
import pytest

from merova import LDA, Corpus, DiscLDA
from model_file_util import assert_load_refuses, check_damaged_copies, header_cases
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted

NOT_FITTED = "model is not fitted yet; call fit\\(\\) first"


def planted(n, seed, classes=3, block=10, shared=4, frac=0.06, length=30):
    """Documents of `classes` classes: a fraction `frac` of each document's words from its
    class's block, the rest from shared topics mixed by Dirichlet(0.3)."""
    rng = np.random.default_rng(seed)
    docs, y = [], []
    for i in range(n):
        c = i % classes
        theta = rng.dirichlet([0.3] * shared)
        doc = []
        for _ in range(length):
            if rng.random() < frac:
                doc.append(f"c{c}_{rng.integers(block)}")
            else:
                doc.append(f"s{rng.choice(shared, p=theta)}_{rng.integers(block)}")
        docs.append(doc)
        y.append(f"k{c}")
    return docs, y


DOCS, LABELS = planted(30, 7, classes=2, frac=0.3)


@pytest.fixture(scope="module")
def model():
    return DiscLDA(2, 1, iters=30, infer_sweeps=10).fit(DOCS, ["a" if y == "k0" else "b" for y in LABELS],
                                                        progress=False)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0, 5), {}, ValueError, "k_class must be >= 1"),
    ((2, 0), {}, ValueError, "k_shared must be >= 1"),
    ((2, 1), {"class_prior": "Uniform"}, ValueError,
     'class_prior must be "empirical", "uniform", or a sequence of per-class weights, got "Uniform"'),
    ((0, 2), {"class_prior": "x"}, ValueError, "per-class weights, got \"x\""),
    ((2, 1), {"class_prior": []}, ValueError, "class_prior weights must be non-empty, finite, and > 0"),
    ((2, 1), {"class_prior": [1.0, 0.0]}, ValueError, "class_prior weights must be non-empty, finite, and > 0"),
    ((2, 1), {"class_prior": 5}, ValueError, 'class_prior must be "empirical", "uniform", or a sequence of floats'),
    ((2, 1), {"alpha": 0.0}, ValueError, "alpha must be finite and > 0.0"),
    ((2, 1), {"beta": float("nan")}, ValueError, "beta must be finite and > 0.0"),
    ((2, 1), {"beta": None}, TypeError, "argument 'beta'"),
    ((2, 1), {"iters": 0}, ValueError, "iters must be > 0"),
    ((2, 1), {"infer_sweeps": 0}, ValueError, "infer_sweeps must be > 0"),
])
def test_constructor_errors_in_order(args, kwargs, error, message):
    with pytest.raises(error) as e:
        DiscLDA(*args, **kwargs)
    assert message in str(e.value)


def test_unfitted_surface(tmp_path):
    m = DiscLDA(2, 3)
    assert repr(m) == "DiscLDA(k_class=2, k_shared=3, classes=0, fitted=false)"
    assert m.settings == {"k_class": 2, "k_shared": 3, "alpha": None, "beta": 0.01, "iters": 1000,
                          "infer_sweeps": 100, "class_prior": "empirical", "seed": 13}
    assert (m.model_family, m.fit_history, m.converged, m.early_stopped) == ("none", [], None, None)
    assert_unfitted(m, tmp_path / "x")
    for get in (lambda: m.predict([["a"]]), lambda: m.shared_topic_ids(), lambda: m.coherence(5)):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            get()
    with pytest.raises(TypeError):
        m.save(tmp_path / "x")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names = ["a"] * 3
    assert DiscLDA(2, 1, class_prior=[1, 3]).settings["class_prior"] == [1.0, 3.0]


@pytest.mark.parametrize("data, y, message", [
    ([["a"], ["b"], ["c"]], ["x", "x", "x"], "need at least 2 distinct classes"),
    ([["a"]] * 4, ["x", "y", "x"], "y has 3 labels but there are 4 documents"),
    ([["a"], ["b"]], ["x", 1], "y must be a sequence of class labels (str or int), one per document"),
    ([["a"], ["b"]], [1.0, 2.0], "y must be a sequence of class labels"),
    ([["a"], ["b"]], "ab", "y must be a sequence of class labels"),
    ("text", ["x", "y"], "fit() expects a Corpus or a list of token lists"),
    ([["a"], ["b"]], ["x", None], "y must be a sequence"),
    (5, ["x", "y"], "fit() expects a Corpus or a list of token lists"),
    ([list("abcdefg"), list("abc")], ["x", "y"], "vocabulary must have at least num_classes*k_class + k_shared words"),
])
def test_fit_errors(data, y, message):
    with pytest.raises(ValueError) as e:
        DiscLDA(3, 2, iters=2).fit(data, y, progress=False)
    assert message in str(e.value)


def test_fit_errors_after_the_checks():
    docs = [list("abcdefgh"), list("abcd")]
    DiscLDA(3, 2, iters=2).fit(docs, ["x", "y"], progress=False)  # 8 words suffice
    with pytest.raises(ValueError, match="class_prior has 3 weights but there are 2 classes"):
        DiscLDA(1, 1, iters=2, class_prior=[1, 2, 3]).fit(docs, ["x", "y"], progress=False)
    with pytest.raises(ValueError, match="iters must be > 0"):
        DiscLDA(1, 1).fit(docs, ["x", "y"], iters=0, progress=False)
    with pytest.raises(TypeError, match="progress must be callable"):
        DiscLDA(1, 1).fit(docs, ["x", "y"], progress=3)
    with pytest.raises(ValueError, match="vocabulary must have"):  # a K that would wrap
        DiscLDA(2**63, 2**63, iters=2).fit(docs, ["x", "y"], progress=False)


def test_classes_layout_prior_and_estimates():
    docs = [list("abcdefgh")] * 3
    m = DiscLDA(2, 1, iters=5, alpha=None).fit(docs + [[]], ["b", "a", "b", "b"], progress=False)
    assert m.classes == ["a", "b"] and m.class_counts == [1, 3]
    np.testing.assert_allclose(m.class_prior, [0.25, 0.75])
    assert m.num_topics == 5 and m.settings["alpha"] is None
    assert m.class_topic_ids("a") == [0, 1] and m.class_topic_ids("b") == [2, 3] and m.shared_topic_ids() == [4]
    assert m.topic_names == ["a_0", "a_1", "b_0", "b_1", "shared_0"]
    assert repr(m).endswith("classes=2, fitted=true)")
    dt = m.doc_topic
    assert dt.shape == (4, 5)
    np.testing.assert_allclose(dt.sum(1), 1.0)
    np.testing.assert_allclose(m.topic_word.sum(1), 1.0)
    assert (dt[0, [0, 1]] == 0).all() and (dt[1, [2, 3]] == 0).all()  # classes b and a
    np.testing.assert_allclose(dt[3, [2, 3, 4]], 1 / 3)  # the empty document at alpha 0.1
    blocks = m.class_topics("b", n=3)
    assert len(blocks) == 2 and all(len(t) == 3 and isinstance(t[0], tuple) for t in blocks)
    assert len(m.shared_topics(n=100)[0]) == 8 and m.shared_topics(n=0) == [[]]
    with pytest.raises(ValueError, match=r'^unknown class "c"; known classes: \["a", "b"\]$'):
        m.class_topics("c")
    with pytest.raises(ValueError, match="topic out of range"):
        m.top_words(topic=5)
    assert isinstance(m.top_words(topic=4)[0], str) and isinstance(m.top_words(weights=True)[0][0], tuple)
    ints = DiscLDA(1, 1, iters=3).fit(docs, [2, 10, np.int64(2)], progress=False)
    assert ints.classes == ["10", "2"] and ints.class_topic_ids("2") == [1]
    with pytest.raises(TypeError):
        ints.class_topic_ids(2)
    assert ints.predict([["zzz"]]) == ["2"]  # the empirical prior favours "2"
    uniform = DiscLDA(1, 1, iters=3, class_prior="uniform").fit(docs, ["a", "b", "c"], progress=False)
    np.testing.assert_allclose(uniform.class_prior, [1 / 3] * 3)
    np.testing.assert_allclose(DiscLDA(1, 1, iters=3, class_prior=[1, 3]).fit(docs[:2], ["x", "y"], progress=False)
                               .class_prior, [0.25, 0.75])


def test_topic_names_setter(model):
    k = model.num_topics
    with pytest.raises(ValueError, match=f"topic_names must have length {k} \\(got {k - 1}\\)"):
        model.topic_names = ["t"] * (k - 1)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del model.topic_names
    with pytest.raises(TypeError):
        model.topic_names = "abc"


def test_coherence_argument_errors(model):
    for bad, text in [(True, "got a bool"), (-1, "must be a non-negative int."), (2.5, "must be a non-negative int."),
                      ([["a", "b"]], "first positional argument is `n`")]:
        with pytest.raises(TypeError, match=text):
            DiscLDA(1, 1).coherence(bad)
    assert model.coherence(3).shape == (model.num_topics,)


def test_classification_rules(model):
    assert model.predict([]) == [] and model.predict_proba([]).shape == (0, 0) and model.transform([]).shape == (0, 0)
    for bad in ("text", 5, [["a", 3]]):
        with pytest.raises(ValueError, match=r"expected a Corpus or a list of token lists \(list\[list\[str\]\]\)"):
            model.predict(bad)
    p = model.predict_proba(DOCS[:6])
    np.testing.assert_allclose(p.sum(1), 1.0)
    np.testing.assert_array_equal(p, model.predict_proba(DOCS[:6]))  # fresh generator per call
    assert model.predict(DOCS[:6]) == [model.classes[i] for i in p.argmax(1)]
    t = model.transform(DOCS[:6])
    np.testing.assert_allclose(t.sum(1), 1.0)
    assert (t[:, 4] > 0).all()  # the shared block is open to every class
    # Unknown or differently cased tokens are dropped: the posterior is the class prior.
    upper = [[w.upper() for w in DOCS[0]]]
    np.testing.assert_allclose(model.predict_proba(upper)[0], model.class_prior)
    tie = DiscLDA(1, 1, iters=2, class_prior="uniform").fit([list("abc"), list("abc")], ["x", "y"], progress=False)
    np.testing.assert_allclose(tie.predict_proba([["q"]]), [[0.5, 0.5]])
    assert tie.predict([["q"]]) == ["y"]  # equal maxima: the last class wins
    corpus = Corpus.from_documents(DOCS[:3])
    np.testing.assert_array_equal(model.predict_proba(corpus), model.predict_proba(DOCS[:3]))


def test_same_seed_same_fit():
    a = DiscLDA(1, 2, iters=10).fit(DOCS, LABELS, progress=False)
    b = DiscLDA(1, 2, iters=10).fit(DOCS, LABELS, progress=False)
    np.testing.assert_array_equal(a.topic_word, b.topic_word)
    np.testing.assert_array_equal(a.doc_topic, b.doc_topic)


def test_save_load_exact(model, tmp_path):
    back, data = assert_round_trip(model, tmp_path / "disc.model")
    assert data[:8] == b"MEROVA\x01\x28"
    np.testing.assert_array_equal(back.predict_proba(DOCS[:5]), model.predict_proba(DOCS[:5]))
    back.fit(DOCS, LABELS, iters=3, progress=False)  # a loaded object fits again
    assert_load_refuses(tmp_path / "bad", DiscLDA.load, header_cases(data, "DiscLDA"))
    # The settings from byte 8: k_class, k_shared, alpha (absent: one tag byte), beta, iters, then
    # infer_sweeps, seed and the fitted flag at byte 57. A stored iters of 0, which the constructor
    # refuses, is refused at load, fitted or not.
    assert data[24] == 0 and data[33:41] == (30).to_bytes(8, "little") and data[57] == 1
    no_iters = data[:33] + bytes(8) + data[41:]
    assert_load_refuses(tmp_path / "bad", DiscLDA.load, [
        (no_iters, "not a valid merova model file: settings: iters must be > 0"),
        (no_iters[:57] + b"\x00" + no_iters[58:], "not a valid merova model file: settings: iters must be > 0"),
    ])
    check_damaged_copies(tmp_path / "fuzz", data, DiscLDA.load,
                         [lambda m: m.predict_proba(DOCS[:2]), lambda m: m.top_words(3), lambda m: m.class_topics("a"),
                          lambda m: m.shared_topics(), lambda m: m.doc_topic, lambda m: m.coherence(3)],
                         allowed=("model is not fitted yet", "unknown class", "custom class_prior"))


def test_interrupts_store_nothing(model):
    fresh = DiscLDA(1, 1, iters=5)
    assert assert_interrupt_keeps(fresh, lambda **kw: fresh.fit(DOCS, LABELS, **kw)) == [(1, 5, {})]
    calls = []
    DiscLDA(1, 1, iters=4).fit(DOCS, LABELS, progress=lambda i, n, m: calls.append((i, n)))
    assert calls == [(1, 4), (2, 4), (3, 4), (4, 4)]
    before = model.topic_word
    timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            model.fit(DOCS, ["a" if y == "k0" else "b" for y in LABELS], iters=10_000_000, progress=False)
    finally:
        timer.cancel()
    np.testing.assert_array_equal(model.topic_word, before)
    slow = DiscLDA(1, 1, iters=2, infer_sweeps=20_000).fit(DOCS, LABELS, progress=False)
    timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            slow.predict(DOCS[:3] * 2000)
    finally:
        timer.cancel()


def test_ctrl_c_stops_one_long_classification_chain(ctrl_c, model):
    """A single document with many sweeps polls within its chains, not only between documents."""
    def classify(_, sweeps):
        DiscLDA(1, 1, iters=1, infer_sweeps=sweeps).fit(DOCS[:4], LABELS[:4], progress=False).predict([DOCS[0][:1]])
    ctrl_c(classify, model, lambda: None, probe=20_000)


def logistic_regression(x, y, classes, iters=500, lr=0.5, l2=1e-3):
    targets = np.array([[float(t == c) for c in classes] for t in y])
    x1 = np.hstack([x, np.ones((len(x), 1))])
    w = np.zeros((x1.shape[1], len(classes)))
    for _ in range(iters):
        z = x1 @ w
        p = np.exp(z - z.max(1, keepdims=True))
        p /= p.sum(1, keepdims=True)
        w -= lr * (x1.T @ (p - targets) / len(x) + l2 * w)
    return lambda xn: np.array(classes)[np.argmax(np.hstack([xn, np.ones((len(xn), 1))]) @ w, 1)]


def test_planted_classes_beat_lda_with_logistic_regression():
    train, y_train = planted(150, 1)
    test, y_test = planted(90, 2)
    disc = DiscLDA(1, 4, iters=100, infer_sweeps=20).fit(train, y_train, progress=False)
    disc_accuracy = np.mean(np.array(disc.predict(test)) == np.array(y_test))
    lda = LDA(7, burn_in=50).fit(train, iters=100, progress=False)
    classify = logistic_regression(lda.doc_topic, y_train, sorted(set(y_train)))
    lda_accuracy = np.mean(classify(lda.transform(test)) == np.array(y_test))
    assert disc_accuracy >= 0.8
    assert disc_accuracy > lda_accuracy + 0.2
