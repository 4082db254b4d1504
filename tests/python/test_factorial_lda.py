"""FactorialLDA: constructor checks, fit arguments, outputs, files, interrupts, planted recovery."""

import math
import re

import numpy as np
import pytest

from model_file_util import assert_load_refuses, header_cases, load_damaged_copies
from merova import FactorialLDA
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")


def planted(num_docs=60, length=60, vocab=24, seed=0):
    """Two factors: factor 0 (3 topics) picks a block of 6 topic words, factor 1 (2 sentiments)
    a block of 3 sentiment words; each token is drawn from the pair's union."""
    rng = np.random.default_rng(seed)
    topic_words = [[f"t{z}_{i}" for i in range(6)] for z in range(3)]
    sent_words = [[f"s{e}_{i}" for i in range(3)] for e in range(2)]
    docs, topics, sents = [], [], []
    for _ in range(num_docs):
        z, e = rng.integers(3), rng.integers(2)
        pool = topic_words[z] + sent_words[e]
        docs.append([pool[i] for i in rng.integers(len(pool), size=length)])
        topics.append(int(z))
        sents.append(int(e))
    return docs, topics, sents, topic_words, sent_words


DOCS, TOPICS, SENTS, TOPIC_WORDS, SENT_WORDS = planted()
SMALL = DOCS[:12]


@pytest.fixture(scope="module")
def fitted():
    return FactorialLDA([3, 2], weight_burnin=2).fit(SMALL, iters=12, samples=4, eval_every=5)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(factor_sizes=[]), "factor_sizes must list at least one factor"),
        (dict(factor_sizes=[3, 0, 2]), "every factor must have at least one component"),
        (dict(factor_sizes=[2**32, 2**32]), "factor_sizes product overflows usize"),
        (dict(factor_sizes=[2], block_freq=0, sigma_alpha=0.0), "block_freq must be >= 1"),
        (dict(factor_sizes=[2], sigma_omega=math.inf), "sigma_omega must be finite and > 0"),
        (dict(factor_sizes=[2], delta1=math.nan), "delta0 and delta1 must be > 0"),
        (dict(factor_sizes=[2], delta0=math.inf), "delta0 must be finite and > 0"),
        (dict(factor_sizes=[2], step_beta=-1.0), "step_beta must be finite and >= 0"),
        (dict(factor_sizes=[2], step_alpha_corpus=math.nan), "step_alpha_corpus must be finite and >= 0"),
        (dict(factor_sizes=[2], alpha_bias_init=math.nan), "alpha_bias_init must be finite"),
        (dict(factor_sizes=[2], omega_bias_init=-math.inf), "omega_bias_init must be finite"),
    ],
)
def test_constructor_refuses(kwargs, message):
    sizes = kwargs.pop("factor_sizes")
    with pytest.raises(ValueError, match=re.escape(message)):
        FactorialLDA(sizes, **kwargs)


def test_constructor_accepts_and_converts(tmp_path):
    m = FactorialLDA([2**32, 2**31], sigma_alpha=5e-324, weight_burnin=0)
    assert m.num_tuples == m.num_topics == 2**63
    assert FactorialLDA([1, 1]).num_tuples == 1
    with pytest.raises(TypeError, match="sigma_alpha"):
        FactorialLDA([0], sigma_alpha="abc")
    with pytest.raises(TypeError, match="word_priors"):
        FactorialLDA([2], word_priors=1)
    with pytest.raises(TypeError):
        FactorialLDA("23")
    m = FactorialLDA([20, 2])
    assert repr(m) == "FactorialLDA(factor_sizes=[20, 2], num_topics=40, fitted=false)"
    assert m.settings["step_alpha_corpus"] is None and list(m.settings)[0] == "factor_sizes"
    assert_unfitted(m, tmp_path / "never.merova")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.factor_word(0)


def test_huge_factor_sizes_refused_at_fit():
    with pytest.raises(ValueError, match="factor_sizes is too large to allocate"):
        FactorialLDA([2**32, 2**31]).fit(SMALL, iters=1, samples=1)
    # Tuples that fit the size type but not memory: a MemoryError before any table is filled.
    m = FactorialLDA([2**20, 2**12])
    with pytest.raises(MemoryError, match="^factor_sizes is too large: the computation needs"):
        m.fit(SMALL, iters=1, samples=1)
    assert repr(m).endswith("fitted=false)")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(iters=0, samples=0), "iters must be >= 1"),
        (dict(iters=4, samples=0), "samples must be >= 1"),
        (dict(iters=4, samples=5), "samples must be <= iters"),
        (dict(omega_priors=[1]), "omega_priors must be a dict"),
        (dict(omega_priors={"background": [1.0, 2.0]}), "omega_priors array length 2 != vocabulary size"),
        (dict(omega_priors={"background": "abc"}), "omega_priors values must be a {word: float} dict or a length-V list"),
        (dict(omega_priors={"background": None}), "omega_priors values must be a {word: float} dict"),
        (dict(omega_priors={"background": {"t0_0": math.nan}}), "omega_priors values must be finite"),
        (dict(omega_priors={"components": [[1.0]]}), "omega_priors['components'] must be a dict"),
        (dict(omega_priors={"components": {(0, 5): {}}}), "omega_priors component (0, 5) is out of range for factor_sizes"),
        (dict(omega_priors={"components": {(0,): {}}}), "omega_priors['components'] keys must be (factor, component) tuples"),
        (dict(omega_priors={"components": {"0,1": {}}}), "keys must be (factor, component) tuples"),
        (dict(observed_factors=[1]), "observed_factors must be a dict {factor: labels}"),
        (dict(observed_factors={2: [0] * 12}), "observed factor 2 out of range (K = 2)"),
        (dict(observed_factors={1: [0, 1]}), "observed_factors[1] has 2 labels but the corpus has 12 documents"),
        (dict(observed_factors={1: [0, -1] + [None] * 10}), "observed label -1 for factor 1 is out of range [0, 2)"),
        (dict(observed_factors={1: [0.0] + [1] * 11}), "observed_factors[factor] must be a sequence of ints or None"),
        (dict(observed_factors={1: "0" * 12}), "observed_factors[factor] must be a sequence of ints or None"),
        (dict(observed_factors={"0": [0] * 12}), "observed_factors keys must be factor indices"),
    ],
)
def test_fit_refuses(kwargs, message):
    m = FactorialLDA([3, 2])
    with pytest.raises(ValueError, match=re.escape(message)):
        m.fit(SMALL, **{"iters": 3, "samples": 1, **kwargs})
    assert repr(m).endswith("fitted=false)")


def test_fit_inputs_and_progress_errors():
    m = FactorialLDA([2])
    with pytest.raises(ValueError, match=re.escape("fit() expects a Corpus or a list of token lists")):
        m.fit(["a", "b"], iters=2, samples=1)
    with pytest.raises(TypeError, match="progress"):
        m.fit(SMALL, iters=2, samples=1, progress=5)


def test_priors_and_observed_factors_shape_the_fit():
    vocab_size = len({w for d in SMALL for w in d})
    base = FactorialLDA([3, 2], seed=3).fit(SMALL, iters=6, samples=2)
    same = FactorialLDA([3, 2], seed=3).fit(SMALL, iters=6, samples=2, omega_priors={"background": {"unseen": 3.0}})
    np.testing.assert_array_equal(base.topic_word, same.topic_word)
    with_prior = FactorialLDA([3, 2], seed=3, weight_burnin=100).fit(
        SMALL, iters=6, samples=2, omega_priors={"components": {(0, 1): [2.0] * vocab_size}})
    np.testing.assert_allclose(with_prior.factor_word(0)[1], 2.0)  # start = prior mean; no word step yet
    labels = [0, None] + [1] * 10
    m = FactorialLDA([3, 2], seed=3).fit(SMALL, iters=6, samples=2, observed_factors={1: labels})
    tuples = np.array(m.tuples)
    assert np.all(m.doc_topic[0, tuples[:, 1] != 0] == 0.0)
    assert np.all(m.doc_topic[2, tuples[:, 1] != 1] == 0.0)
    assert np.all(m.doc_topic[1] > 0.0)


def test_outputs(fitted):
    m = fitted
    assert m.tuples == [[0, 0], [0, 1], [1, 0], [1, 1], [2, 0], [2, 1]]
    v = len(m.vocabulary)
    assert m.topic_word.shape == (6, v) and m.doc_topic.shape == (12, 6)
    np.testing.assert_allclose(m.topic_word.sum(1), 1.0)
    np.testing.assert_allclose(m.doc_topic.sum(1), 1.0)
    assert m.factor_word(0).shape == (3, v) and m.factor_word(1).shape == (2, v)
    with pytest.raises(ValueError, match=re.escape("factor 2 out of range (K = 2)")):
        m.factor_word(2)
    with pytest.raises(ValueError, match="factor/component out of range"):
        m.factor_top_words(0, 5)
    assert m.factor_top_words(0, 0, n=0) == []
    assert len(m.factor_top_words(0, 0, n=10**6)) == v
    weights = [w for _, w in m.factor_top_words(1, 0, n=v)]
    assert weights == sorted(weights, reverse=True)
    assert m.converged is False and m.early_stopped is False
    assert [it for it, _ in m.fit_history] == [5, 10, 12]
    assert np.all((m.tuple_activity > 0) & (m.tuple_activity < 1))
    assert len(m.top_words(3)) == 6 and m.coherence(3).shape == (6,)
    with pytest.raises(ValueError, match="topic out of range"):
        m.top_words(3, topic=6)


def test_switches_and_determinism():
    off = FactorialLDA([2, 2], sparsity=False, word_priors=False, symmetric_word_prior=True, weight_burnin=1)
    off.fit(SMALL, iters=4, samples=2)
    np.testing.assert_array_equal(off.tuple_activity, 1.0)
    np.testing.assert_array_equal(off.factor_word(0), 0.0)
    np.testing.assert_array_equal(off.omega_word, 0.0)
    late = FactorialLDA([2, 2], weight_burnin=100).fit(SMALL, iters=4, samples=1)
    np.testing.assert_array_equal(late.tuple_activity, 0.5)
    assert late.omega_background == -5.0
    a = FactorialLDA([2, 2], block_freq=2).fit(SMALL, iters=5, samples=2)
    b = FactorialLDA([2, 2], block_freq=2).fit(SMALL, iters=5, samples=2)
    np.testing.assert_array_equal(a.topic_word, b.topic_word)
    assert a.fit_history == b.fit_history


def test_interrupt_keeps_previous_fit(fitted):
    m = FactorialLDA([3, 2]).fit(SMALL, iters=3, samples=1)
    seen = assert_interrupt_keeps(m, lambda **kw: m.fit(SMALL, iters=50, samples=1, **kw), at=2)
    assert seen == [(1, 50, {}), (2, 50, {})]

    def noisy(it, total, info):
        raise ValueError("ignored")

    m.fit(SMALL, iters=3, samples=1, progress=noisy)
    assert m.fit_history[-1][0] == 3


def test_save_load_exact(fitted, tmp_path):
    m, data = assert_round_trip(fitted, tmp_path / "f.merova")
    assert data[6] == 1 and data[7] == 46
    np.testing.assert_array_equal(m.factor_word(1), fitted.factor_word(1))


def test_damaged_files(fitted, tmp_path):
    path = tmp_path / "f.merova"
    fitted.save(str(path))
    data = path.read_bytes()
    assert_load_refuses(path, FactorialLDA.load, header_cases(data, "FactorialLDA"))
    probes = (lambda x: x.top_words(3), lambda x: x.coherence(3), lambda x: x.factor_word(1),
              lambda x: x.factor_top_words(1, 1, 3), lambda x: x.tuples, lambda x: x.save(str(tmp_path / "g.merova")))
    loaded = load_damaged_copies(FactorialLDA, data, path, probes)
    assert 0 < loaded < 300


def test_fitted_record_without_corpus_refused(fitted, tmp_path):
    path = tmp_path / "f.merova"
    fitted.save(str(path))
    data = bytearray(path.read_bytes())
    # the corpus tag follows the fitted byte: header 8 + sizes 8 + 16 + 8 + 9 floats 72 + 3 tags
    # (absent steps) + 2 floats 16 + 2 ints 16 + 3 bools + seed 8 + fitted 1
    pos = 8 + 8 + 16 + 8 + 72 + 1 + 1 + 8 + 1 + 8 + 16 + 3 + 8
    assert data[pos] == 1 and data[pos + 1] == 1
    # drop the corpus: its tag becomes 0 and its bytes go (the tuples field follows it: tag 1,
    # 6 rows, the first of 2 components)
    cut = data.index(b"\x01" + (6).to_bytes(8, "little") + (2).to_bytes(8, "little"), pos + 2)
    path.write_bytes(bytes(data[: pos + 1]) + b"\x00" + bytes(data[cut:]))
    with pytest.raises(ValueError, match="not a valid merova model file: a fitted model holds no training corpus"):
        FactorialLDA.load(str(path))


def test_planted_recovery():
    docs, topics, sents, topic_words, sent_words = planted(num_docs=120, length=80, seed=5)
    m = FactorialLDA([3, 2], weight_burnin=20, step_omega=0.02, seed=1).fit(docs, iters=150, samples=20)
    vocab = {w: i for i, w in enumerate(m.vocabulary)}
    # the truth: per component of each factor, an indicator over the words of its block
    for factor, blocks in ((0, topic_words), (1, sent_words)):
        weights = m.factor_word(factor)
        truth = np.zeros((len(blocks), len(vocab)))
        for z, block in enumerate(blocks):
            truth[z, [vocab[w] for w in block]] = 1.0
        corr = np.corrcoef(np.vstack([weights, truth]))[: len(blocks), len(blocks):]
        best = max(
            np.mean([corr[i, p[i]] for i in range(len(blocks))])
            for p in __import__("itertools").permutations(range(len(blocks)))
        )
        assert best >= 0.8, (factor, corr)
