"""GaussianLDA: constructor and fit errors, outputs, collapse warning, transform, files,
interrupts and planted recovery."""

import math
import re
import warnings

import numpy as np
import pytest

from model_file_util import assert_load_refuses, header_cases, load_damaged_copies
from merova import GaussianLDA
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")


def ari(a, b):
    """Adjusted Rand index of two labelings."""
    a, b = np.asarray(a), np.asarray(b)
    table = np.array([[np.sum((a == x) & (b == y)) for y in np.unique(b)] for x in np.unique(a)])
    comb = lambda n: n * (n - 1) / 2.0
    index = comb(table).sum()
    rows, cols = comb(table.sum(1)).sum(), comb(table.sum(0)).sum()
    expected = rows * cols / comb(len(a))
    return (index - expected) / (0.5 * (rows + cols) - expected)


def planted(k=4, e=5, v=80, num_docs=40, length=30, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 6, (k, e))
    labels = rng.integers(0, k, v)
    emb = centres[labels] + rng.normal(0, 1, (v, e))
    vocab = [f"w{i}" for i in range(v)]
    docs = [[vocab[w] for w in rng.choice(np.where(labels == rng.integers(k))[0], length)] for _ in range(num_docs)]
    return docs, emb, vocab, labels


DOCS, EMB, VOCAB, LABELS = planted()


@pytest.fixture(scope="module")
def fitted():
    return GaussianLDA(4).fit(DOCS, EMB, VOCAB, iters=5)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(num_topics=0, init="bad", alpha=-1.0), "num_topics must be >= 1, got 0"),
        (dict(init="KMEANS"), 'init must be "kmeans" or "random"'),
        (dict(init="bad", alpha=0.0), 'init must be "kmeans" or "random"'),
        (dict(alpha=0.0), "alpha must be finite and > 0"),
        (dict(kappa=math.inf), "kappa must be finite and > 0"),
        (dict(nu=-1.0), "nu must be finite and > 0"),
        (dict(psi_scale=math.nan), "psi_scale must be finite and > 0"),
    ],
)
def test_constructor_refuses(kwargs, message):
    k = kwargs.pop("num_topics", 3)
    with pytest.raises(ValueError, match=re.escape(message)):
        GaussianLDA(k, **kwargs)


def test_unfitted_surface(tmp_path):
    m = GaussianLDA(5, alpha=None, nu=None, kappa=5e-324)
    assert repr(m) == "GaussianLDA(num_topics=5, fitted=false)"
    assert m.settings == {"num_topics": 5, "alpha": None, "kappa": 5e-324, "nu": None, "psi_scale": 3.0,
                          "init": "kmeans", "seed": 13}
    assert m.effective_alpha == 0.2 and m.seed == 13
    with pytest.raises(ValueError, match=re.escape("expected 5 topic names, got 2")):
        m.topic_names = ["a", "b"]
    m.topic_names = list("abcde")  # accepted, and the object stays unfitted
    assert_unfitted(m, tmp_path / "never.merova")


@pytest.mark.parametrize(
    "args, message",
    [
        ((["ab"], EMB, VOCAB), "fit() expects a Corpus or a list of token lists"),
        ((DOCS, EMB[:3], VOCAB), "word_embeddings has 3 rows but vocabulary has 80 words"),
        ((DOCS, np.where(np.arange(80)[:, None] == 7, np.nan, EMB), VOCAB),
         "word_embeddings contains non-finite values (NaN or inf) at row 7, col 0"),
        ((DOCS, np.zeros((0, 2)), []), "vocabulary must be non-empty"),
        # Ragged rows: the first row of another width is named; a NaN anywhere is refused first.
        ((DOCS, [r + [0.5] * (i in (3, 9)) for i, r in enumerate(EMB.tolist())], VOCAB),
         f"word_embeddings row 3 has {EMB.shape[1] + 1} values but row 0 has {EMB.shape[1]}"),
        ((DOCS, [r[:-1] if i == 5 else r for i, r in enumerate(EMB.tolist())], VOCAB),
         f"word_embeddings row 5 has {EMB.shape[1] - 1} values but row 0 has {EMB.shape[1]}"),
        ((DOCS, [r + [np.nan] * (i == 9) for i, r in enumerate(EMB.tolist())], VOCAB),
         f"word_embeddings contains non-finite values (NaN or inf) at row 9, col {EMB.shape[1]}"),
        ((DOCS, np.zeros((80, 0)), VOCAB), "word_embeddings must have at least one column"),
        (([["zz"]], EMB, VOCAB), "no in-vocabulary tokens in the documents"),
        (([], EMB, VOCAB), "no in-vocabulary tokens in the documents"),
    ],
)
def test_fit_refuses(args, message):
    m = GaussianLDA(3)
    with pytest.raises(ValueError, match=re.escape(message)):
        m.fit(*args, iters=1)
    assert not repr(m).endswith("fitted=true)")


@pytest.mark.parametrize("k, dim", [(2, 100_000), (10**6, 300)])
def test_fit_beyond_memory_is_a_memory_error(fitted, k, dim):
    """K E x E scale factors that cannot be held fail before the sampler allocates them topic by
    topic (a slow growth to an out-of-memory kill)."""
    m = GaussianLDA(k)
    emb = np.ones((len(VOCAB), dim)) + np.arange(len(VOCAB))[:, None]
    with pytest.raises(MemoryError, match="^num_topics is too large: the computation needs"):
        m.fit(DOCS, emb, VOCAB, iters=1)
    assert repr(m).endswith("fitted=false)")
    before = fitted.topic_means
    with pytest.raises(MemoryError):
        fitted.fit(DOCS, np.ones((len(VOCAB), 100_000)), VOCAB, iters=1)
    np.testing.assert_array_equal(fitted.topic_means, before)


def test_outputs(fitted):
    m = fitted
    np.testing.assert_allclose(m.topic_word.sum(1), 1.0)
    np.testing.assert_allclose(m.doc_topic.sum(1), 1.0)
    assert sum(m.topic_counts) == sum(len(d) for d in DOCS)
    assert [it for it, _ in m.fit_history] == list(range(1, 7))
    assert m.log_likelihood_history == [ll for _, ll in m.fit_history]
    assert m.converged is False and m.early_stopped is False
    assert m.effective_nu == 5.0 and m.topic_means.shape == (4, 5)
    scale = m.topic_scale_matrices
    assert scale.shape == (4, 5, 5)
    np.testing.assert_allclose(scale, np.transpose(scale, (0, 2, 1)))
    counts = np.array(m.topic_counts)
    np.testing.assert_allclose(m.topic_covariances, scale / (counts + 5.0 - 5 - 1)[:, None, None])
    assert m.topic_names == [f"topic_{i}" for i in range(4)] and m.doc_names[0] == "doc_0"
    assert len(m.top_words(3)) == 4 and m.coherence(3).shape == (4,)
    a, b = GaussianLDA(4).fit(DOCS, EMB, VOCAB, iters=5), GaussianLDA(4).fit(DOCS, EMB, VOCAB, iters=5)
    np.testing.assert_array_equal(a.topic_word, b.topic_word)
    one_d = GaussianLDA(2, init="random").fit(DOCS, EMB[:, 0], VOCAB, iters=2)
    assert one_d.topic_means.shape == (2, 1)


def test_transform(fitted):
    m = fitted
    theta = m.transform(DOCS[:5])
    np.testing.assert_allclose(theta.sum(1), 1.0)
    np.testing.assert_array_equal(theta, m.transform(DOCS[:5], EMB))
    np.testing.assert_allclose(m.transform([["W1", "nothing"]]), 0.25)  # no case folding
    assert m.transform(DOCS[:2], iters=0).shape == (2, 4)
    empty = m.transform([])  # no rows, hence no columns either
    assert empty.shape == (0, 0) and empty.dtype == np.float64
    with pytest.raises(TypeError, match="iters"):
        m.transform(DOCS[:2], iters=None)
    with pytest.raises(ValueError, match=re.escape("transform() expects a Corpus or a list of token lists")):
        m.transform("abc")


def test_collapse_warning_raised_as_error_stores_nothing():
    m = GaussianLDA(3).fit(DOCS, EMB, VOCAB, iters=2)
    before = m.topic_word.copy()
    vocab = VOCAB[:4]
    docs = [["w0", "w1"]]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        GaussianLDA(3).fit(docs, EMB[:4], vocab, iters=2)
    assert any("GaussianLDA collapsed to" in str(w.message) for w in caught)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=r"GaussianLDA collapsed to \d of 3 topics"):
            m.fit(docs, EMB[:4], vocab, iters=2)
    np.testing.assert_array_equal(m.topic_word, before)
    assert len(m.vocabulary) == 80


def test_interrupt_keeps_previous_fit(fitted):
    m = GaussianLDA(4).fit(DOCS, EMB, VOCAB, iters=2)
    seen = assert_interrupt_keeps(m, lambda **kw: m.fit(DOCS, EMB, VOCAB, iters=30, **kw), at=2)
    assert [(it, total, sorted(info)) for it, total, info in seen] == [(1, 30, ["ll"]), (2, 30, ["ll"])]


def test_save_load(fitted, tmp_path):
    path = tmp_path / "g.merova"
    m, data = assert_round_trip(fitted, path)
    assert data[7] == 52
    np.testing.assert_array_equal(m.transform(DOCS[:3]), fitted.transform(DOCS[:3]))
    assert_load_refuses(path, GaussianLDA.load, header_cases(data, "GaussianLDA"))
    probes = (lambda x: x.transform(DOCS[:2], iters=2), lambda x: x.top_words(3), lambda x: x.coherence(3),
              lambda x: x.topic_covariances, lambda x: x.save(str(tmp_path / "h.merova")))
    loaded = load_damaged_copies(GaussianLDA, data, path, probes)
    assert 0 < loaded < 300


def test_planted_recovery():
    docs, emb, vocab, labels = planted(k=4, e=5, v=120, num_docs=80, seed=3)
    m = GaussianLDA(4, seed=2).fit(docs, emb, vocab, iters=30)
    posterior = m.topic_word * np.array(m.topic_counts, float)[:, None]  # p(k | w) up to a constant
    assert ari(labels, posterior.argmax(0)) >= 0.9
