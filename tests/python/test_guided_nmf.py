import re
import warnings

import numpy as np
import pytest

from merova import NMF, GuidedNMF

from factorisation_util import Record, planted_docs
from model_file_util import assert_load_refuses, check_damaged_copies, header_cases
from model_checks import assert_round_trip, assert_unfitted, state_of

DOCS = planted_docs(60, topics=3, words_per_topic=6, length=20, seed=1, noise=0.05)
SEEDS = {"zero": ["t0w0", "t0w1"], "two": ["t2w0"]}
NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
COLLAPSE_END = (" Their document prevalence is indistinguishable — do not report one group's doc_topic share as "
                "another's (see seed_topic_map). Try a larger num_topics, a higher guidance, or more distinctive "
                "seed words.")


# ---------------------------------------------------------------------------- construction

NAN = float("nan")
A2 = np.ones((2, 2))


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((0, SEEDS), {}, ValueError, "num_topics must be >= 1, got 0"),
        # The range check of num_topics runs before seed_words converts.
        ((0, [("a", ["x"])]), {}, ValueError, "num_topics must be >= 1, got 0"),
        ((2, [("a", ["x"])]), {}, TypeError, "argument 'seed_words': 'list' object cannot be converted to 'PyDict'"),
        # Every conversion runs before the value checks.
        ((2, {}), {"seed": "x"}, TypeError, "argument 'seed'"),
        ((2, {}), {"init_a": [[1.0]]}, TypeError, "argument 'init_a': expected a 2-D float64 NumPy array"),
        ((2, {}), {"convergence_tol": -1.0}, ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
        ((2, {}), {"seed_match": "Fixed"}, ValueError, "provide at least one seeded/keyword topic"),
        ((2, {"a": "xy"}), {}, ValueError, "seed/keyword dict values must be lists of strings"),
        ((2, {1: ["x"]}), {}, ValueError, "seed/keyword dict keys must be strings (topic names)"),
        ((2, {"a": ["x"], "b": ["y"], "c": ["z"]}), {"seed_match": "Fixed"}, ValueError,
         "num_topics (2) must be >= the number of seed groups (3); GuidedNMF cannot guide more groups than there "
         "are topics"),
        ((2, SEEDS), {"seed_match": "Fixed", "init": "svd"}, ValueError,
         'seed_match must be "fixed", "glob", or "regex", got "Fixed"'),
        ((2, SEEDS), {"init": 'S"VD', "guidance": -1.0}, ValueError,
         "init must be 'random', 'nndsvd', or 'none' (got \"S\\\"VD\")"),
        ((2, SEEDS), {"guidance": -1.0, "seed_weight": 0.0}, ValueError, "guidance (lam) must be finite and >= 0"),
        ((2, SEEDS), {"guidance": 2.0, "lam": NAN}, ValueError, "guidance (lam) must be finite and >= 0"),
        ((2, SEEDS), {"seed_weight": -0.0}, ValueError, "seed_weight must be finite and > 0"),
        ((2, SEEDS), {"init": "none", "init_a": A2, "init_s": A2, "weighting": "bm25"}, ValueError,
         "init='none' requires init_a, init_s, and init_b (all three factors)"),
        ((2, SEEDS), {"init": "none", "init_a": A2, "init_s": np.array([[1.0, NAN]]), "init_b": -A2}, ValueError,
         "init=none:init_s entries must be finite and nonnegative"),
        ((2, SEEDS), {"weighting": "BM25"}, ValueError, "weighting must be 'count' or 'tfidf' (got \"bm25\")"),
    ],
)
def test_constructor_checks_in_order(args, kwargs, exc, message):
    with pytest.raises(exc, match="^" + re.escape(message)):
        GuidedNMF(*args, **kwargs)


def test_settings_repr_and_the_unfitted_surface(tmp_path):
    m = GuidedNMF(10, {"a": ["x"], "b": ["y"]})
    assert repr(m) == "GuidedNMF(num_topics=10, seed_groups=2, guidance=3, fitted=false)"
    m = GuidedNMF(4, SEEDS, guidance=2.0, lam=0.5, init="NNDSVD", weighting="TF-IDF", convergence_tol=-0.0,
                  init_a=np.full((2, 2), -1.0))
    assert m.guidance == 0.5 and m.num_topics == 4 and m.seed == 13
    assert m.settings == {"num_topics": 4, "guidance": 0.5, "seed_weight": 1.0, "init": "nndsvd",
                          "weighting": "tfidf", "convergence_tol": 0.0, "seed_match": "fixed",
                          "case_insensitive": False, "seed": 13}
    assert list(m.settings) == ["num_topics", "guidance", "seed_weight", "init", "weighting", "convergence_tol",
                                "seed_match", "case_insensitive", "seed"]
    assert m.seed_group_names == ["zero", "two"]
    assert GuidedNMF(2, SEEDS, guidance=2.0, lam=None).guidance == 2.0
    assert GuidedNMF(2, SEEDS, guidance=0.0).guidance == 0.0
    assert_unfitted(m, tmp_path / "never.bin")
    with pytest.raises(TypeError, match="got a bool"):
        m.coherence(True)
    with pytest.raises(TypeError, match="texts="):
        m.coherence(DOCS)


# ---------------------------------------------------------------------------- fit


def test_fit_errors_leave_the_previous_fit():
    m = GuidedNMF(3, SEEDS).fit(DOCS, iters=5)
    m.topic_names = ["a", "b", "c"]
    before = m.factor_s.copy()
    cases = [
        (m, ([],), "corpus has no words after tokenization (all documents are empty)"),
        (m, (5,), "fit() expects a Corpus or a list of token lists"),
        (GuidedNMF(3, {"zero": ["t0w0"], "b": ["nope", "NOPE"]}), (DOCS,),
         "seed group b matched no vocabulary words; adjust the seed words, seed_match, or case_insensitive"),
        (GuidedNMF(3, {"x": ["("]}, seed_match="regex"), (DOCS,), 'invalid seed pattern "(": '),
        (GuidedNMF(4, {"a": ["x"]}, init="nndsvd"), ([["x", "y"], ["y", "z"], ["x"]],),
         'init="nndsvd" requires num_topics <= min(num_documents, num_words) = 3 (got 4). Use init="random".'),
        (GuidedNMF(3, SEEDS, init="none", init_a=np.ones((2, 3)), init_s=np.ones((3, 2)), init_b=np.ones((1, 1))),
         (DOCS,), "init=init_a must have shape (60, 3)"),
        (GuidedNMF(3, SEEDS, init="none", init_a=np.ones((60, 3)), init_s=np.ones((3, 18)), init_b=np.ones((2, 2))),
         (DOCS,), "init=init_b must have shape (2, 3)"),
    ]
    for model, args, message in cases:
        with pytest.raises(ValueError, match="^" + re.escape(message)):
            model.fit(*args)
    # The random start sizes S and A from num_topics alone, and the K x K Gram matrices of the
    # sweeps from its square: a huge K is refused before allocating.
    for k in (10**15, 10**6):
        with pytest.raises(MemoryError, match="^num_topics is too large"):
            GuidedNMF(k, SEEDS).fit(DOCS)
    np.testing.assert_array_equal(m.factor_s, before)
    assert m.topic_names == ["a", "b", "c"]
    # The random start takes a rank beyond min(D, V).
    assert GuidedNMF(4, {"a": ["x"]}).fit([["x", "y"], ["y", "z"], ["x"]], iters=2).topic_word.shape == (4, 3)


def test_seed_modes_build_the_seed_matrix():
    docs = [["econ", "economy", "Economics", "ecology", "war"], ["war", "peace"], ["econometrics", "peace"]]
    vocab = ["econ", "economy", "Economics", "ecology", "war", "peace", "econometrics"]
    cases = [
        ({"seed_match": "regex"}, ["^econ"], ["econ", "economy", "econometrics"]),
        ({"seed_match": "regex", "case_insensitive": True}, ["^econ"],
         ["econ", "economy", "Economics", "econometrics"]),
        ({"seed_match": "glob"}, ["econ*"], ["econ", "economy", "econometrics"]),
        ({"seed_match": "glob"}, ["e?ology"], ["ecology"]),
        ({}, ["economics", "Economics", "missing"], ["Economics"]),
        ({"case_insensitive": True}, ["economics"], ["Economics"]),
    ]
    for kwargs, words, marked in cases:
        # One sweep from given factors: B's update numerator Y S^T shows which words Y marks.
        s = np.arange(1.0, 15.0).reshape(2, 7)
        m = GuidedNMF(2, {"g": words}, init="none", init_a=np.ones((3, 2)), init_s=s,
                      init_b=np.ones((1, 2)), seed_weight=2.0, **kwargs).fit(docs, iters=0)
        assert m.vocabulary == vocab
        y = np.array([[2.0 if w in marked else 0.0 for w in vocab]])
        bs = m.factor_b @ m.factor_s
        x_part = m.error_history[0] - 3.0 * ((y - bs) ** 2).sum()
        assert x_part == pytest.approx(m.reconstruction_error ** 2, rel=1e-9), (kwargs, words)


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_history_budget_tolerance_and_normalisation():
    m = GuidedNMF(3, SEEDS).fit(DOCS, iters=0)
    assert m.iters_run == 0 and len(m.error_history) == 1 and m.converged is False
    m.fit(DOCS, iters=7)
    assert m.iters_run == 7 and m.converged is False and m.early_stopped is False
    assert m.fit_history == [(i + 1, e) for i, e in enumerate(m.error_history)]
    assert len(m.fit_history) == m.iters_run + 1
    assert m.error_history[-1] < m.error_history[0]
    np.testing.assert_allclose(m.topic_word.sum(axis=1), 1.0)
    np.testing.assert_allclose(m.doc_topic.sum(axis=1), 1.0)
    assert m.factor_a.shape == (60, 3) and m.factor_s.shape == (3, 18) and m.factor_b.shape == (2, 3)
    assert not np.allclose(m.factor_s.sum(axis=1), 1.0)
    s = m.factor_s.sum(axis=1)
    assert m.seed_topic_indices == [int(np.argmax(m.factor_b[g] * s)) for g in range(2)]
    assert m.seed_topic_map == dict(zip(["zero", "two"], m.seed_topic_indices))
    stopped = GuidedNMF(3, SEEDS, convergence_tol=1e-3).fit(DOCS, iters=100000)
    assert stopped.converged is True and stopped.iters_run < 100000
    # A fit's override is not checked: NaN switches the rule off; the stored tolerance stays.
    assert stopped.fit(DOCS, iters=5, convergence_tol=NAN).iters_run == 5
    assert stopped.settings["convergence_tol"] == 0.001
    # Same results for any team size and for repeated fits; NNDSVD ignores the seed.
    a = GuidedNMF(3, SEEDS, seed=4).fit(DOCS, iters=10, num_threads=1)
    b = GuidedNMF(3, SEEDS, seed=4).fit(DOCS, iters=10, num_threads=4)
    np.testing.assert_array_equal(a.factor_s, b.factor_s)
    n1 = GuidedNMF(3, SEEDS, init="nndsvd", seed=1).fit(DOCS, iters=5)
    n2 = GuidedNMF(3, SEEDS, init="nndsvd", seed=2).fit(DOCS, iters=5)
    np.testing.assert_array_equal(n1.factor_a, n2.factor_a)
    assert n1.fit(DOCS, iters=5).error_history == n2.error_history


def collapse_model(k, groups_to_topic, docs):
    """GuidedNMF from given factors with iters 0: group g attaches to groups_to_topic[g]."""
    vocab_size = len({w for d in docs for w in d})
    b = np.zeros((len(groups_to_topic), k))
    for g, t in enumerate(groups_to_topic):
        b[g, t] = 1.0
    names = "abcdefgh"[: len(groups_to_topic)]
    return GuidedNMF(k, {n: [docs[0][0]] for n in names}, init="none", init_a=np.ones((len(docs), k)),
                     init_s=np.ones((k, vocab_size)), init_b=b)


def test_collapsed_groups_warning():
    docs = [["x", "y"], ["y", "z"]]
    m = collapse_model(11, [10, 10, 2, 2, 5], docs)
    with pytest.warns(UserWarning) as record:
        assert m.fit(docs, iters=0) is m
    assert len(record) == 1
    assert str(record[0].message) == ("GuidedNMF: seed groups collapsed onto a shared topic (topic 10: a, b; "
                                      "topic 2: c, d)." + COLLAPSE_END)
    assert m.seed_topic_map == {"a": 10, "b": 10, "c": 2, "d": 2, "e": 5}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert m.fit(docs, iters=0) is m  # the failing warning is dropped
        collapse_model(3, [0, 2], docs).fit(docs, iters=0)  # no collapse, no warning
    assert m.iters_run == 0


def test_topic_names_top_words_and_coherence():
    m = GuidedNMF(3, SEEDS)
    m.topic_names = ["p", "q", "r"]  # accepted before a fit, replaced by it
    m.fit(DOCS, iters=10)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 3 (got 2)")):
        m.topic_names = ["a", "b"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    top = m.top_words(3, topic=0, weights=True)
    row = m.topic_word[0]
    assert [w for _, w in top] == sorted(row, reverse=True)[:3]
    assert [w for w, _ in top] == [m.vocabulary[i] for i in np.argsort(-row, kind="stable")[:3]]
    assert len(m.top_words(100, topic=1)) == 18
    with pytest.raises(ValueError, match="topic out of range"):
        m.top_words(3, topic=3)
    assert m.coherence(5).shape == (3,)
    with pytest.raises(TypeError, match="non-negative int"):
        m.coherence(-1)


def test_planted_seed_groups_land_on_their_topics():
    docs = planted_docs(240, topics=4, words_per_topic=12, length=40, seed=3, noise=0.1)
    seeds = {"one": ["t1w0", "t1w1", "t1w2"], "three": ["t3w0", "t3w1"]}
    m = GuidedNMF(4, seeds, seed=2).fit(docs, iters=150)
    nmf = NMF(4).fit(docs, iters=150)
    for name, planted in [("one", 1), ("three", 3)]:
        top = m.top_words(10, topic=m.seed_topic_map[name])
        hits = sum(w.startswith(f"t{planted}w") for w in top)
        nmf_hits = max(sum(w.startswith(f"t{planted}w") for w in t) for t in nmf.top_words(10))
        assert hits >= 8, (name, hits, nmf_hits)


# ---------------------------------------------------------------------------- files


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_save_load_round_trip_and_refit(tmp_path):
    m = GuidedNMF(3, SEEDS, lam=0.7, seed_weight=2.0, weighting="count", seed_match="glob",
                  case_insensitive=True, convergence_tol=1e-6, seed=5).fit(DOCS, iters=9)
    m.topic_names = ["u", "v", "w"]
    path = str(tmp_path / "g.bin")
    assert m.save(path) is None
    r, _ = assert_round_trip(m, tmp_path / "g.bin")
    assert repr(r) == "GuidedNMF(num_topics=3, seed_groups=2, guidance=0.7, fitted=true)"
    np.testing.assert_array_equal(r.coherence(4), m.coherence(4))
    assert r.fit(DOCS, iters=9).error_history == m.error_history  # a random start refits the same

    given = GuidedNMF(3, SEEDS, init="none", init_a=np.ones((60, 3)), init_s=np.ones((3, 18)),
                      init_b=np.ones((2, 3))).fit(DOCS, iters=2)
    given.save(path)
    loaded = GuidedNMF.load(path)
    with pytest.raises(ValueError, match=re.escape("init='none' requires init_a, init_s, init_b, but none are set "
                                                   "(e.g. this model was loaded from disk)")):
        loaded.fit(DOCS)
    assert loaded.iters_run == 2


def test_damaged_and_foreign_files(tmp_path):
    m = GuidedNMF(3, SEEDS).fit(DOCS[:12], iters=3)
    path = str(tmp_path / "g.bin")
    m.save(path)
    data = open(path, "rb").read()
    assert_load_refuses(tmp_path / "bad.bin", GuidedNMF.load, header_cases(data, "GuidedNMF", 22, "NMF"))
    probes = [lambda x: x.top_words(3), lambda x: x.coherence(3), lambda x: x.doc_topic, lambda x: x.seed_topic_map,
              lambda x: repr(x)]
    check_damaged_copies(tmp_path / "d.bin", data, GuidedNMF.load, probes)
    with pytest.raises(TypeError, match="argument 'path'"):
        GuidedNMF.load(tmp_path / "g.bin")


def guided_file(k=2, names=("a",), words=(("x",),), guidance=3.0, seed_weight=1.0, corpus=True,
                topic_word=None, doc_topic=None, a=None, s=None, b=None, seeds=(0,)):
    vocab, docs = ["x", "y", "z"], [[0, 1], [2, 2], [1]]
    r = Record(47).u64(k).strings(list(names)).u64(len(words))
    for w in words:
        r.strings(list(w))
    r.f64(guidance).f64(seed_weight).string("random").u8(1).f64(0.0).string("fixed").u8(0).u64(13).u8(1)
    r.strings([f"topic_{i}" for i in range(k)])
    if corpus:
        r.present().corpus(vocab, docs)
    else:
        r.absent()
    r.present().u64(3).present().u64(len(names))
    for rows in [topic_word or [[1 / 3] * 3] * k, doc_topic or [[1 / k] * k] * 3, a or [[1.0] * k] * 3,
                 s or [[1.0] * 3] * k, b or [[1.0] * k] * len(names)]:
        r.present().rows(rows)
    r.present().u64(len(seeds))
    for t in seeds:
        r.u64(t)
    return r.present().f64(0.5).present().f64s([1.0]).present().u8(0).present().u64(0)


@pytest.mark.parametrize(
    "kwargs, fragment",
    [
        ({}, None),
        ({"names": ("a", "b"), "b": [[1.0, 1.0]] * 2, "seeds": (0, 1)}, "2 seed groups but 1 seed word lists"),
        ({"k": 1, "names": ("a", "b"), "words": (("x",), ("y",))}, "2 seed groups for 1 topics"),
        ({"guidance": -1.0}, "guidance is not finite and >= 0"),
        ({"seed_weight": 0.0}, "seed_weight is not finite and > 0"),
        ({"corpus": False}, "the training corpus is missing"),
        ({"topic_word": [[0.5, 0.5]] * 2}, "topic_word is 2 x 2, expected 2 x 3"),
        ({"doc_topic": [[1.0, 0.0]] * 4}, "doc_topic is 4 x 2, expected 3 x 2"),
        ({"a": [[1.0]] * 3}, "factor_a is 3 x 1, expected 3 x 2"),
        ({"s": [[1.0] * 4] * 2}, "factor_s is 2 x 4, expected 2 x 3"),
        ({"b": [[1.0, 1.0]] * 2}, "factor_b is 2 x 2, expected 1 x 2"),
        ({"seeds": (2,)}, "seed-topic index 2 is not below 2"),
        ({"seeds": ()}, "0 seed-topic indices for 1 seed groups"),
    ],
)
def test_inconsistent_records_are_refused(tmp_path, kwargs, fragment):
    path = guided_file(**kwargs).write(tmp_path / "x.bin")
    if fragment is None:
        m = GuidedNMF.load(path)
        assert m.top_words(2) == [["x", "y"], ["x", "y"]] and m.seed_topic_map == {"a": 0}
        return
    with pytest.raises(ValueError, match="^" + re.escape("not a valid merova model file: " + fragment)):
        GuidedNMF.load(path)


def test_sigint_stops_the_solver_and_stores_nothing(ctrl_c):
    def make():
        return GuidedNMF(3, SEEDS)

    def fit(m, iters):
        m.fit(DOCS, iters=iters, num_threads=1)

    m = make()
    ctrl_c(fit, m, make, probe=20)
    assert repr(m).endswith("fitted=false)")
    fit(m, 4)
    before = state_of(m)
    ctrl_c(fit, m, make, probe=20)
    assert state_of(m) == before
    assert m.iters_run == 4
