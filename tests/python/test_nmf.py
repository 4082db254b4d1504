import math
import re

import numpy as np
import pytest

from merova import LSA, NMF, Corpus

from factorisation_util import Record, doc_term_matrix, planted_docs
from model_checks import assert_round_trip, assert_unfitted, state_of

DOCS = planted_docs(60, topics=3, words_per_topic=6, length=20, seed=1, noise=0.05)
NOT_FITTED = re.escape("model is not fitted yet; call fit() first")


# ---------------------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"num_topics": 0}, ValueError, "num_topics must be >= 1, got 0"),
        ({"num_topics": -3}, ValueError, "num_topics must be >= 1, got -3"),
        ({"num_topics": 1}, ValueError, "need at least 2 topics"),
        ({"num_topics": 2, "beta_loss": "L2"}, ValueError,
         "beta_loss must be 'frobenius' or 'kullback-leibler' (got \"l2\")"),
        ({"num_topics": 2, "init": "NNDSVDA"}, ValueError, "init must be 'nndsvd' or 'random' (got \"nndsvda\")"),
        ({"num_topics": 2, "weighting": 'BM"25'}, ValueError,
         "weighting must be 'count' or 'tfidf' (got \"bm\\\"25\")"),
        ({"num_topics": 2, "convergence_tol": float("nan")}, ValueError,
         "convergence_tol must be finite and >= 0 (got NaN)"),
        ({"num_topics": 2, "convergence_tol": -1.5}, ValueError,
         "convergence_tol must be finite and >= 0 (got -1.5)"),
        ({"num_topics": 2, "convergence_tol": float("inf")}, ValueError,
         "convergence_tol must be finite and >= 0 (got inf)"),
        ({"num_topics": 2, "seed": None}, TypeError, "argument 'seed'"),
        ({"num_topics": 2, "beta_loss": None}, TypeError, "argument 'beta_loss'"),
        # num_topics 1 is refused only after every keyword has converted.
        ({"num_topics": 1, "seed": "x"}, TypeError, "argument 'seed'"),
        ({"num_topics": 2, "seed": -1}, OverflowError, ""),
    ],
)
def test_constructor_refusals(kwargs, exc, message):
    with pytest.raises(exc) as info:
        NMF(**kwargs)
    assert message in str(info.value)


def test_constructor_canonical_settings_and_unfitted_surface(tmp_path):
    m = NMF(3, beta_loss="KL", init="RANDOM", weighting="TF-IDF", convergence_tol=-0.0, seed=7)
    assert m.settings == {"num_topics": 3, "beta_loss": "kullback-leibler", "init": "random",
                          "weighting": "tfidf", "convergence_tol": 0.0, "seed": 7}
    assert list(m.settings) == ["num_topics", "beta_loss", "init", "weighting", "convergence_tol", "seed"]
    assert NMF(2, convergence_tol=1e300).settings["convergence_tol"] == 1e300
    assert NMF(num_topics=4).settings["weighting"] == "tfidf"
    assert repr(m) == "NMF(num_topics=3, fitted=false)"
    assert (m.num_topics, m.seed) == (3, 7)
    assert_unfitted(m, tmp_path / "never.bin")
    with pytest.raises(TypeError):
        NMF(2, "frobenius")  # beta_loss is keyword-only


# ---------------------------------------------------------------------------- fit inputs


def test_fit_refusals_leave_the_model_untouched():
    m = NMF(3).fit(DOCS, iters=5)
    before = m.topic_word.copy()
    m.topic_names = ["x", "y", "z"]
    cases = [
        (lambda: m.fit("some text"), ValueError, "fit() expects a Corpus or a list of token lists"),
        (lambda: m.fit(42), ValueError, "fit() expects a Corpus or a list of token lists"),
        (lambda: m.fit([["a", "b"], ["a"]]), ValueError, "vocabulary must have at least num_topics words"),
        (lambda: m.fit([]), ValueError, "corpus has no words after tokenization (all documents are empty)"),
        (lambda: m.fit(DOCS, convergence_tol=-1.0), ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
        (lambda: m.fit(DOCS, iters=-1), OverflowError, ""),
        (lambda: m.fit(DOCS, num_threads="2"), TypeError, "argument 'num_threads'"),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as info:
            call()
        assert message in str(info.value)
    np.testing.assert_array_equal(m.topic_word, before)
    assert m.topic_names == ["x", "y", "z"]


def test_nndsvd_rank_bound_and_random_start_beyond_it():
    docs = [[f"w{(d * 37 + i) % 100}" for i in range(100)] for d in range(3)]
    with pytest.raises(ValueError) as info:
        NMF(5).fit(docs)
    assert str(info.value) == (
        'init="nndsvd" requires num_topics <= min(num_documents, num_words) = 3 (got num_topics=5 with 3 '
        'documents and 100 words). Reduce num_topics, or use init="random", which supports a larger rank.')
    m = NMF(5, init="random").fit(docs, iters=10)
    assert m.doc_topic.shape == (3, 5)


def test_fit_on_corpus_and_token_lists():
    corpus = Corpus.from_documents(DOCS)
    a = NMF(3).fit(corpus, iters=30)
    assert a.vocabulary == corpus.vocabulary
    assert a.doc_names == corpus.doc_names
    b = NMF(3).fit(corpus.documents(), iters=30)
    assert b.vocabulary == a.vocabulary  # Corpus.from_documents keeps these tokens as they are
    np.testing.assert_array_equal(a.topic_word, b.topic_word)
    np.testing.assert_array_equal(a.doc_topic, b.doc_topic)
    c = NMF(3).fit(DOCS, iters=30)
    assert c.doc_names == [f"doc_{i}" for i in range(len(DOCS))]
    assert c.vocabulary[:2] == [DOCS[0][0], next(t for t in DOCS[0] if t != DOCS[0][0])]


# ---------------------------------------------------------------------------- the fit


@pytest.mark.parametrize("beta_loss", ["frobenius", "kullback-leibler"])
@pytest.mark.parametrize("init", ["nndsvd", "random"])
@pytest.mark.parametrize("weighting", ["tfidf", "count"])
def test_fit_outputs_and_history(beta_loss, init, weighting):
    m = NMF(3, beta_loss=beta_loss, init=init, weighting=weighting, convergence_tol=0.0).fit(DOCS, iters=40)
    v = len(m.vocabulary)
    assert m.topic_word.shape == (3, v) and m.doc_topic.shape == (len(DOCS), 3)
    np.testing.assert_allclose(m.topic_word.sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_allclose(m.doc_topic.sum(axis=1), 1.0, rtol=1e-12)
    assert (m.topic_word >= 0).all() and (m.doc_topic >= 0).all()
    h = m.error_history
    assert m.iters_run == 40 and len(h) == 41 and m.converged is False and m.early_stopped is False
    assert m.fit_history == [(i + 1, e) for i, e in enumerate(h)]
    assert h[-1] == m.reconstruction_error
    assert all(b <= a * (1 + 1e-9) + 1e-12 for a, b in zip(h, h[1:])), h
    assert h[-1] < h[0]
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert repr(m) == "NMF(num_topics=3, fitted=true)"


@pytest.mark.parametrize("beta_loss", ["frobenius", "kl"])
def test_planted_topics_are_recovered(beta_loss):
    docs = planted_docs(90, topics=3, words_per_topic=8, length=30, seed=3)
    m = NMF(3, beta_loss=beta_loss).fit(docs)
    vocab = m.vocabulary
    blocks = sorted({w.split("w")[0] for w in vocab})
    owners = []
    for k in range(3):
        mass = {b: sum(m.topic_word[k, i] for i, w in enumerate(vocab) if w.startswith(b + "w")) for b in blocks}
        best = max(mass, key=mass.get)
        assert mass[best] > 0.95
        owners.append(best)
        assert all(w.startswith(best + "w") for w in m.top_words(5, topic=k))
    assert sorted(owners) == blocks
    # Every document is dominated by the topic of its block.
    for d, doc in enumerate(docs):
        k = int(np.argmax(m.doc_topic[d]))
        assert doc[0].startswith(owners[k] + "w")


def test_budget_and_tolerance():
    m = NMF(3).fit(DOCS, iters=0)
    assert m.error_history == [m.reconstruction_error]
    assert m.fit_history == [(1, m.reconstruction_error)]
    assert m.iters_run == 0 and m.converged is False and m.early_stopped is False
    m.fit(DOCS, iters=7, convergence_tol=0)
    assert m.iters_run == 7 and m.converged is False
    m.fit(DOCS, iters=5, convergence_tol=1e300)
    assert m.iters_run == 1 and m.converged is True and len(m.error_history) == 2
    # The stop rule fires on the first sweep whose relative change is below the tolerance.
    m.fit(DOCS, iters=500, convergence_tol=1e-3)
    h = m.error_history
    assert m.converged
    rel = [abs(a - b) / (abs(a) + 1e-12) for a, b in zip(h, h[1:])]
    assert rel[-1] < 1e-3 and all(r >= 1e-3 for r in rel[:-1])
    # Met on the last permitted sweep: still converged.
    m.fit(DOCS, iters=len(rel), convergence_tol=1e-3)
    assert m.iters_run == len(rel) and m.converged is True
    # A per-fit tolerance is not a setting.
    assert m.settings["convergence_tol"] == 1e-4
    assert NMF(2).fit(DOCS, iters=2 ** 64 - 1, convergence_tol=0.5).iters_run >= 1


def test_results_independent_of_threads_and_of_seed_for_nndsvd():
    base = NMF(4, seed=1).fit(DOCS, iters=30, num_threads=1)
    for threads in [8, 2, None, 0, 10 ** 6]:  # a pool too large to build falls back
        other = NMF(4, seed=99).fit(DOCS, iters=30, num_threads=threads)
        np.testing.assert_array_equal(base.topic_word, other.topic_word)
        np.testing.assert_array_equal(base.doc_topic, other.doc_topic)
        assert base.error_history == other.error_history
    r1 = NMF(4, init="random", beta_loss="kl", seed=5).fit(DOCS, iters=30, num_threads=1)
    r8 = NMF(4, init="random", beta_loss="kl", seed=5).fit(DOCS, iters=30, num_threads=8)
    np.testing.assert_array_equal(r1.topic_word, r8.topic_word)
    assert r1.error_history == r8.error_history
    r_other = NMF(4, init="random", beta_loss="kl", seed=6).fit(DOCS, iters=30)
    assert not np.array_equal(r1.topic_word, r_other.topic_word)


def test_empty_document_is_uniform():
    docs = DOCS[:20] + [[]]
    m = NMF(3).fit(docs, iters=5)
    np.testing.assert_array_equal(m.doc_topic[-1], np.full(3, 1 / 3))


# ---------------------------------------------------------------------------- names, top words, coherence


def test_topic_names():
    m = NMF(2)
    m.topic_names = ["a", "b"]  # no fit needed
    m.fit(DOCS, iters=3)
    assert m.topic_names == ["topic_0", "topic_1"]
    with pytest.raises(ValueError, match=r"topic_names must have length 2 \(got 3\)"):
        m.topic_names = ["a", "b", "c"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "ab"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    assert m.topic_names == ["topic_0", "topic_1"]


def test_top_words_and_coherence():
    m = NMF(3).fit(DOCS, iters=20)
    tw = m.topic_word
    top = m.top_words(4, topic=1, weights=True)
    order = sorted(range(tw.shape[1]), key=lambda i: (-tw[1, i], i))[:4]
    assert top == [(m.vocabulary[i], tw[1, i]) for i in order]
    assert len(m.top_words(10 ** 6)[0]) == tw.shape[1]
    assert [len(t) for t in m.top_words(2)] == [2, 2, 2]
    with pytest.raises(ValueError, match="topic out of range"):
        m.top_words(3, topic=3)
    scores = m.coherence(5)
    assert scores.shape == (3,) and np.isfinite(scores).all()
    for bad in [True, -1, 2.5]:
        with pytest.raises(TypeError, match="coherence\\(\\)'s `n`"):
            m.coherence(bad)
    with pytest.raises(TypeError, match="not the reference texts"):
        m.coherence(DOCS)


# ---------------------------------------------------------------------------- model files


def test_save_load_round_trip(tmp_path):
    m = NMF(3, beta_loss="kl", init="random", weighting="count", seed=11).fit(DOCS, iters=15, convergence_tol=0)
    m.topic_names = ["u", "v", "w"]
    assert m.save(str(tmp_path / "nmf.bin")) is None
    r, _ = assert_round_trip(m, tmp_path / "nmf.bin")
    assert r.settings["convergence_tol"] == 1e-4  # the constructor's value, not the per-fit one
    assert repr(r) == "NMF(num_topics=3, fitted=true)"
    assert r.top_words(3) == m.top_words(3)
    np.testing.assert_array_equal(r.coherence(4), m.coherence(4))
    # A loaded model fits again.
    r.fit(DOCS, iters=2)
    assert r.iters_run == 2


def test_corrupted_and_foreign_files(tmp_path):
    m = NMF(2).fit(DOCS, iters=3)
    path = str(tmp_path / "nmf.bin")
    m.save(path)
    data = open(path, "rb").read()
    trunc = tmp_path / "trunc.bin"
    trunc.write_bytes(data[: len(data) // 2])
    with pytest.raises(ValueError, match="^not a valid merova model file: "):
        NMF.load(str(trunc))
    bad = tmp_path / "bad.bin"
    bad.write_bytes(b"NOTMEROVA")
    with pytest.raises(ValueError, match="not a merova model file"):
        NMF.load(str(bad))
    lsa = tmp_path / "lsa.bin"
    LSA(2).fit(DOCS).save(str(lsa))
    with pytest.raises(ValueError, match="file was saved by model LSA but you are trying to load it as NMF"):
        NMF.load(str(lsa))
    with pytest.raises(OSError):
        NMF.load(str(tmp_path / "missing.bin"))
    with pytest.raises(TypeError, match="argument 'path'"):
        NMF.load(tmp_path / "nmf.bin")


def nmf_record(topic_rows, corpus=True, fitted=1, doc_rows=None, k=2, tol=1e-4):
    r = Record(22).u64(k).u8(0).u8(0).u8(1).f64(tol).u64(13).u8(fitted).strings(["a", "b"])
    if corpus:
        r.present().corpus(["x", "y", "z"], [[0, 1], [2, 2], [1]])
    else:
        r.absent()
    r.present().u64(3)
    if topic_rows is None:
        r.absent()
    else:
        r.present().rows(topic_rows)
    if doc_rows is None:
        r.absent()
    else:
        r.present().rows(doc_rows)
    return r.absent().absent().absent().absent().absent().absent()


@pytest.mark.parametrize(
    "record, fragment",
    [
        (nmf_record([[0.5, 0.5, 0.0]] * 3), "topic rows has 3 rows, expected 2"),
        (nmf_record([[0.5, 0.5]] * 2), "topic rows rows hold 2 values, expected 3"),
        (nmf_record([[0.2, 0.3, 0.5]] * 2, corpus=False), "training corpus is missing"),
        (nmf_record([[0.2, 0.3, 0.5]] * 2, doc_rows=[[0.5, 0.5]] * 5), "document rows has 5 rows, expected 3"),
        (nmf_record([[0.2, 0.3, 0.5]] * 2, doc_rows=[[1.0]] * 3), "document rows rows hold 1 values, expected 2"),
    ],
)
def test_inconsistent_fit_is_refused(tmp_path, record, fragment):
    path = record.write(tmp_path / "x.bin")
    with pytest.raises(ValueError) as info:
        NMF.load(path)
    assert fragment in str(info.value) and "x.bin" in str(info.value)


@pytest.mark.parametrize(
    "record, message",
    [
        (nmf_record([[0.2, 0.3, 0.5]], k=1), "need at least 2 topics"),
        (nmf_record(None, k=0), "need at least 2 topics"),
        (nmf_record([[0.2, 0.3, 0.5]] * 2, tol=math.nan), "convergence_tol must be finite and >= 0 (got NaN)"),
        (nmf_record(None, tol=-1.0), "convergence_tol must be finite and >= 0 (got -1)"),
    ],
)
def test_settings_the_constructor_refuses_are_refused_at_load(tmp_path, record, message):
    with pytest.raises(ValueError, match="^" + re.escape("not a valid merova model file: settings: " + message)):
        NMF.load(record.write(tmp_path / "s.bin"))


def test_hand_made_files_with_and_without_a_fit(tmp_path):
    # A fit with only its topic rows: the rest takes the defaults.
    m = NMF.load(nmf_record([[0.2, 0.3, 0.5], [0.6, 0.2, 0.2]]).write(tmp_path / "a.bin"))
    assert m.topic_word.shape == (2, 3) and m.doc_topic.shape == (0, 0)
    assert m.error_history == [] and m.iters_run == 0 and m.converged is False
    assert math.isnan(m.reconstruction_error)
    assert m.top_words(2, topic=1) == ["x", "y"]
    # The fitted flag without topic rows, or topic rows without the flag: no fit restored, and
    # the repr says so.
    for rec in [nmf_record(None), nmf_record([[1, 2]], corpus=False, fitted=0)]:
        u = NMF.load(rec.write(tmp_path / "u.bin"))
        assert repr(u) == "NMF(num_topics=2, fitted=false)"
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            u.topic_word
    bad_bool = nmf_record(None)
    bad_bool.buf[8 + 8 + 2] = 7  # the weighting flag
    with pytest.raises(ValueError, match="expected 0 or 1, found 7"):
        NMF.load(bad_bool.write(tmp_path / "b.bin"))


@pytest.mark.parametrize("beta_loss", ["frobenius", "kullback-leibler"])
def test_sigint_stops_the_updates_and_stores_nothing(ctrl_c, beta_loss):
    def make():
        return NMF(3, beta_loss=beta_loss)

    def fit(m, iters):
        # One worker: a team's start-up would dominate these small products on a busy machine.
        m.fit(DOCS, iters=iters, convergence_tol=0.0, num_threads=1)

    m = make()
    ctrl_c(fit, m, make, probe=5)
    assert repr(m) == "NMF(num_topics=3, fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word
    fit(m, 10)
    m.topic_names = ["a", "b", "c"]
    before = state_of(m)
    ctrl_c(fit, m, make, probe=5)
    assert state_of(m) == before and m.iters_run == 10
    assert m.topic_names == ["a", "b", "c"]
