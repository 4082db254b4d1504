"""The IdealPointTM class: the experimental gate and the constructor's checks, fit's inputs and
their order of checks, both representations' results, the iteration endings, positions
(standardised, anchored, spectral or uniform start), thread-count independence, Ctrl-C,
borrows, and recovery of planted positions and topics."""

import math
import re

import numpy as np
import pytest

import merova
from ideal_point_util import planted_ideal_point, recovery
from model_file_util import assert_load_refuses, check_damaged_copies, header_cases
from recipes import canonical, public_properties
from model_checks import assert_round_trip, assert_unfitted, differing, surface_of

IdealPointTM = merova.IdealPointTM
NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
DOCS, GROUP, X, LOGITS, _ = planted_ideal_point(num_authors=30, num_topics=3, vocab=45, tokens=30, seed=1)
EDOCS, EGROUP, EX, ELOGITS, RHO = planted_ideal_point(num_authors=30, num_topics=3, vocab=45, tokens=30, seed=2,
                                                      embeddings=True, dim=6)
VOCAB = [f"w{v}" for v in range(45)]


pytestmark = pytest.mark.usefixtures("gate_open")


@pytest.fixture(scope="module")
def counts():
    merova.enable_experimental(True)
    return IdealPointTM(3, seed=2).fit(DOCS, group=GROUP, iters=6)


@pytest.fixture(scope="module")
def embedded():
    merova.enable_experimental(True)
    return IdealPointTM(3, num_dims=2, seed=2).fit(EDOCS, group=EGROUP, word_embeddings=RHO, vocabulary=VOCAB,
                                                   iters=6)


# ---- construction ---------------------------------------------------------------------------

def test_closed_gate_comes_after_num_topics_and_before_the_value_checks():
    merova.enable_experimental(False)
    with pytest.raises(ValueError, match=re.escape("num_topics must be >= 1, got 0")):
        IdealPointTM(0)
    for args in [(1,), (3,)]:
        with pytest.raises(RuntimeError, match=r"^IdealPointTM is experimental and unvalidated: .*MEROVA_EXPERIMENTAL=1"):
            IdealPointTM(*args, sigma_shrink=2.0)
    with pytest.raises(TypeError, match="argument 'num_dims'"):
        IdealPointTM(3, num_dims="x")


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(num_topics=-4), ValueError, "num_topics must be >= 1, got -4"),
    (dict(num_topics=1), ValueError, "num_topics must be >= 2"),
    (dict(num_dims=0), ValueError, "num_dims must be >= 1"),
    (dict(num_dims=-1), OverflowError, ""),
    (dict(prior_variance=math.inf), ValueError, "prior_variance, w_prior_variance and x_prior_variance must be > 0"),
    (dict(w_prior_variance=0.0), ValueError, "prior_variance, w_prior_variance and x_prior_variance must be > 0"),
    (dict(x_prior_variance=math.nan), ValueError, "prior_variance, w_prior_variance and x_prior_variance must be > 0"),
    (dict(sigma_shrink=1.0), ValueError, "sigma_shrink must be in [0, 1) (got 1)"),
    (dict(sigma_shrink=-0.5), ValueError, "sigma_shrink must be in [0, 1) (got -0.5)"),
    (dict(convergence_tol=-0.001), ValueError, "convergence_tol must be finite and >= 0 (got -0.001)"),
    (dict(num_dims=0, sigma_shrink=3.0), ValueError, "num_dims must be >= 1"),
    (dict(seed=None), TypeError, "argument 'seed'"),
    (dict(iters=3), TypeError, "unexpected keyword argument 'iters'"),
])
def test_constructor_checks(kwargs, error, message):
    kwargs = {"num_topics": 3, **kwargs}
    with pytest.raises(error, match=re.escape(message) if message else None):
        IdealPointTM(**kwargs)


def test_unfitted_surface(tmp_path):
    m = IdealPointTM(20, num_dims=2, sigma_shrink=-0.0, min_count=0)
    assert repr(m) == "IdealPointTM(num_topics=20, num_dims=2, representation=unset, fitted=false)"
    assert m.representation is None and m.num_topics == 20 and m.num_dims == 2 and m.seed == 13
    assert m.settings == {"num_topics": 20, "num_dims": 2, "convergence_tol": 1e-4, "sigma_shrink": 0.0,
                          "prior_variance": 1e6, "w_prior_variance": 10.0, "x_prior_variance": 1.0,
                          "max_inner": 15, "min_count": 1, "seed": 13}
    assert list(m.settings) == ["num_topics", "num_dims", "convergence_tol", "sigma_shrink", "prior_variance",
                                "w_prior_variance", "x_prior_variance", "max_inner", "min_count", "seed"]
    assert_unfitted(m, tmp_path / "unfitted.merova")
    m.topic_names = [f"t{i}" for i in range(20)]  # allowed before a fit
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 20 (got 19)")):
        m.topic_names = ["t"] * 19
    with pytest.raises(TypeError):
        m.topic_names = "abc"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names


# ---- fit inputs -----------------------------------------------------------------------------

EMB3 = np.ones((3, 2))


@pytest.mark.parametrize("data, kwargs, message", [
    ("not docs", dict(vocabulary=["a"]), "vocabulary is only used with word_embeddings; omit both for the count "
                                         "representation (the vocabulary is built from the corpus by min_count)"),
    ("not docs", dict(word_embeddings=EMB3), "word_embeddings requires the aligned vocabulary= argument"),
    ("not docs", {}, "fit() expects a Corpus or a list of token lists"),
    ([["a"], "ab"], {}, "fit() expects a Corpus or a list of token lists"),
    ([], {}, "data contains no documents"),
    ([["a"]] * 4, dict(group=["x"] * 3), "group must have length num_docs (4), got 3"),
    ([["a"]] * 2, dict(anchors={"x\t\"": 1.0}), 'anchor label "x\\t\\"" is not an author label'),
    ([["a"]] * 2, dict(anchors={"zz": 1.0, "doc_0": 1.0, "b": 2.0}), 'anchor label "b" is not an author label'),
    ([["a"]], dict(word_embeddings=np.ones((4, 2)), vocabulary=["a", "b", "c"]),
     "word_embeddings has 4 rows but vocabulary has 3 words"),
    ([["a"]], dict(word_embeddings=[[1.0, 2.0], [1.0, math.nan], [0.0, 0.0]], vocabulary=["a", "b", "c"]),
     "word_embeddings contains non-finite values (NaN or inf) at row 1, col 1"),
    ([["a"]], dict(word_embeddings=np.ones((3, 2)), vocabulary=["x", "y", "x"]),
     'vocabulary contains a duplicate: "x"'),
    ([["a"]], dict(word_embeddings=np.ones((2, 2)), vocabulary=["a", "b"]),
     "vocabulary must have at least num_topics words"),
    ([["q"], []], dict(word_embeddings=EMB3, vocabulary=["a", "b", "c"]), "no in-vocabulary tokens in the documents"),
    ([["a", "b"], ["a"]], {}, "vocabulary must have at least num_topics words after min_count pruning"),
])
def test_fit_checks_in_order(data, kwargs, message):
    m = IdealPointTM(3)
    with pytest.raises(ValueError, match=re.escape(message)):
        m.fit(data, **kwargs)
    assert m.representation is None and repr(m).endswith("fitted=false)")


def test_fit_argument_conversions():
    m = IdealPointTM(2)
    with pytest.raises(TypeError, match="argument 'vocabulary'"):
        m.fit(DOCS, word_embeddings=EMB3, vocabulary="abc")
    with pytest.raises(TypeError, match="argument 'anchors'"):
        m.fit(DOCS, anchors=["a"])
    with pytest.raises(OverflowError):
        m.fit(DOCS, iters=-1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'progress'"):
        m.fit(DOCS, progress=False)


def test_authors_vocabulary_and_corpus_inputs():
    docs = [["a", "b", "b"], ["c", "b", "a"], ["b", "a"], ["a", "c"]]
    m = IdealPointTM(2, min_count=2).fit(docs, group=["b", "a", "b", "c"], iters=1)
    assert m.author_names == ["a", "b", "c"] and m.num_authors == 3
    assert m.vocabulary == ["a", "b", "c"]  # counts 4, 4, 2: ties by bytes
    assert m.doc_names == ["doc_0", "doc_1", "doc_2", "doc_3"]
    assert IdealPointTM(2).fit(docs, group=["a", "B", "a", "a"], iters=0).author_names == ["B", "a"]
    m = IdealPointTM(2, min_count=2).fit([["a", "b", "b"], ["c", "b", "a"], ["q"]], iters=1)
    assert m.vocabulary == ["b", "a"] and m.author_names == ["doc_0", "doc_1", "doc_2"]
    assert np.allclose(m.doc_topic[2], 0.5)  # an empty document keeps its prior
    corpus = merova.Corpus.from_documents([["x", "y", "y", "z", "z", "z"], ["z", "y", "x", "y"]])
    m = IdealPointTM(2).fit(corpus, iters=1)
    assert m.vocabulary == ["y", "z", "x"] and m.doc_names == corpus.doc_names
    # Tokens outside the caller's vocabulary are dropped; a document left empty keeps its place.
    e = IdealPointTM(2).fit([["a", "q"], ["q"], ["b", "c"]], word_embeddings=np.eye(3), vocabulary=["a", "b", "c"],
                            iters=1)
    assert e.representation == "word2vec" and e.doc_topic.shape == (3, 2) and e.vocabulary == ["a", "b", "c"]


# ---- results --------------------------------------------------------------------------------

def test_count_results(counts):
    m = counts
    K, V, A, D = 3, len(m.vocabulary), 30, len(DOCS)
    assert repr(m) == "IdealPointTM(num_topics=3, num_dims=1, representation=counts, fitted=true)"
    assert m.representation == "counts" and m.num_authors == A and m.author_names[:2] == ["a000", "a001"]
    assert m.topic_word.shape == (K, V) and np.allclose(m.topic_word.sum(1), 1.0)
    assert m.doc_topic.shape == (D, K) and np.allclose(m.doc_topic.sum(1), 1.0)
    assert m.loadings.shape == (K, V) and m.author_positions.shape == (A, 1)
    assert np.allclose(m.topic_discrimination, np.linalg.norm(m.loadings, axis=1))
    h = m.fit_history
    assert [i for i, _ in h] == list(range(1, len(h) + 1)) and m.iters_run == len(h) and m.bound == h[-1][1]
    assert m.converged == m.early_stopped
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"] and m.doc_names[0] == "doc_0"
    top = m.top_words(3, weights=True)
    assert len(top) == K and all(len(t) == 3 for t in top)
    assert top[1][0] == (m.vocabulary[int(np.argmax(m.topic_word[1]))], m.topic_word[1].max())
    with pytest.raises(ValueError, match="topic out of range"):
        m.top_words(topic=3)
    c = m.coherence(5)
    assert c.shape == (K,) and np.all(c <= 0)
    with pytest.raises(TypeError, match="must be a non-negative int, got a bool"):
        m.coherence(True)
    assert m.topic_word is not m.topic_word and np.array_equal(m.topic_word, m.topic_word)


def test_embedding_results(embedded):
    m = embedded
    K, L, E = 3, 2, RHO.shape[1]
    assert m.representation == "word2vec" and repr(m).endswith("representation=word2vec, fitted=true)")
    assert m.loadings.shape == (K, L * E) and m.author_positions.shape == (30, L)
    assert m.topic_word.shape == (K, 45) and np.allclose(m.topic_word.sum(1), 1.0)
    # The neutral topics are the softmax of the topic embeddings' scores: reproducible from
    # the loadings' neighbour, alpha, only inside the model; check the positions instead.
    x = m.author_positions
    assert np.allclose(x.mean(0), 0.0, atol=1e-12) and np.allclose(x.std(0), 1.0)
    assert np.allclose(m.topic_discrimination, np.linalg.norm(m.loadings, axis=1))


def test_refit_resets_topic_names_and_failed_fit_keeps_the_old_one():
    m = IdealPointTM(3).fit(DOCS, iters=1)
    m.topic_names = ["x", "y", "z"]
    before = m.topic_word
    with pytest.raises(ValueError, match="group must have length"):
        m.fit(DOCS, group=["a"], iters=1)
    assert m.topic_names == ["x", "y", "z"] and np.array_equal(m.topic_word, before)
    assert m.fit(DOCS, iters=1) is m and m.topic_names == ["topic_0", "topic_1", "topic_2"]


# ---- iterations -----------------------------------------------------------------------------

def test_no_iterations_return_the_start():
    m = IdealPointTM(3).fit(DOCS, group=GROUP, iters=0)
    assert m.fit_history == [] and math.isnan(m.bound) and m.iters_run == 0 and not m.converged
    assert np.allclose(m.doc_topic, 1 / 3)
    x = m.author_positions
    assert np.allclose(x.mean(), 0.0, atol=1e-12) and np.isclose(x.std(), 1.0)


def test_convergence_stops_the_fit_and_a_zero_tolerance_runs_every_iteration():
    m = IdealPointTM(3, convergence_tol=1e-3).fit(DOCS, group=GROUP, iters=60)
    assert m.converged and m.early_stopped and 2 <= m.iters_run < 60 and len(m.fit_history) == m.iters_run
    b = [v for _, v in m.fit_history]
    assert abs(b[-1] - b[-2]) / (abs(b[-2]) + 1e-12) < 1e-3
    assert all(abs(b[i] - b[i - 1]) / (abs(b[i - 1]) + 1e-12) >= 1e-3 for i in range(1, len(b) - 1))
    for tol in [0.0, -1.0, math.nan]:
        m = IdealPointTM(3).fit(DOCS, group=GROUP, iters=3, convergence_tol=tol)
        assert m.iters_run == 3 and not m.converged


def test_max_inner_zero_only_rescales_and_flips_the_loadings():
    start = IdealPointTM(3, max_inner=0).fit(DOCS, group=GROUP, iters=0).loadings
    later = IdealPointTM(3, max_inner=0).fit(DOCS, group=GROUP, iters=3).loadings
    ratio = later / start
    assert np.allclose(ratio, ratio.flat[0])


def test_positions_are_standardised_in_every_dimension():
    m = IdealPointTM(3, num_dims=2).fit(DOCS, group=GROUP, iters=3)
    x = m.author_positions
    assert np.allclose(x.mean(0), 0.0, atol=1e-12) and np.allclose(x.std(0), 1.0)
    assert m.loadings.shape == (3, 2 * len(m.vocabulary))


def test_anchors_orient_axis_zero():
    plain = IdealPointTM(3).fit(DOCS, group=GROUP, iters=3).author_positions
    label = GROUP[0]
    up = IdealPointTM(3).fit(DOCS, group=GROUP, iters=3, anchors={label: 1.0})
    down = IdealPointTM(3).fit(DOCS, group=GROUP, iters=3, anchors={label: -2.0})
    zero = IdealPointTM(3).fit(DOCS, group=GROUP, iters=3, anchors={label: 0.0})
    a = up.author_names.index(label)
    assert up.author_positions[a, 0] > 0 and down.author_positions[a, 0] < 0
    assert np.allclose(down.author_positions, -up.author_positions)
    assert np.allclose(down.topic_word, up.topic_word)
    assert np.array_equal(zero.author_positions, plain) and np.array_equal(
        IdealPointTM(3).fit(DOCS, group=GROUP, iters=3, anchors={}).author_positions, plain)


@pytest.mark.parametrize("authors, spectral", [(1500, True), (1501, False)])
def test_spectral_start_up_to_1500_authors(authors, spectral):
    # Two camps with their own words: the spectral start separates them, uniform draws do not.
    docs = [["l1", "l2", "l3", "c"] if i % 2 else ["r1", "r2", "r3", "c"] for i in range(authors)]
    x = IdealPointTM(2).fit(docs, iters=0).author_positions[:, 0]
    camp = np.arange(authors) % 2
    assert (abs(np.corrcoef(x, camp)[0, 1]) > 0.99) == spectral


def test_same_results_for_one_and_eight_threads(run_python):
    code = """
import hashlib, numpy as np, merova, sys
sys.path.insert(0, %r)
from ideal_point_util import planted_ideal_point
merova.enable_experimental()
docs, group, _, _, rho = planted_ideal_point(num_authors=80, num_topics=4, vocab=60, tokens=40, seed=3)
out = []
m = merova.IdealPointTM(4, num_dims=2).fit(docs, group=group, iters=3)
e = merova.IdealPointTM(4).fit(docs, word_embeddings=np.random.default_rng(0).normal(size=(60, 5)),
                               vocabulary=[f"w{v}" for v in range(60)], iters=3)
for f in (m, e):
    out.append(hashlib.sha256(f.topic_word.tobytes() + f.author_positions.tobytes() + f.doc_topic.tobytes()
                              + f.loadings.tobytes()).hexdigest())
print(" ".join(out))
""" % str(__import__("pathlib").Path(__file__).parent)
    assert run_python(code, {"OMP_NUM_THREADS": "1"}) == run_python(code, {"OMP_NUM_THREADS": "8"})


# ---- interrupts and borrows -----------------------------------------------------------------


def test_wrong_self_is_refused():
    with pytest.raises(TypeError, match="'Wordfish' object cannot be converted to 'IdealPointTM'"):
        IdealPointTM.fit(merova.Wordfish(), DOCS)


# ---- recovery -------------------------------------------------------------------------------

@pytest.mark.parametrize("embeddings", [False, True], ids=["counts", "word2vec"])
def test_recovers_planted_positions_and_topics(embeddings):
    docs, group, x, logits, rho = planted_ideal_point(num_authors=200, num_topics=10, vocab=200, tokens=100,
                                                      seed=0, embeddings=embeddings, dim=8)
    kwargs = dict(word_embeddings=rho, vocabulary=[f"w{v}" for v in range(200)]) if embeddings else {}
    m = IdealPointTM(10, seed=2).fit(docs, group=group, iters=15, **kwargs)
    spearman, best = recovery(m, x, logits)
    assert abs(spearman) >= 0.9
    assert best.mean() >= 0.8 and np.median(best) >= 0.8


# ---- model files ----------------------------------------------------------------------------

def read_everything(m):
    """Every result a fitted model answers (raising what a damaged one refuses)."""
    return ([getattr(m, name) for name in public_properties(IdealPointTM)]
            + [m.top_words(4, weights=True), m.position_shift(0, n=5), m.coherence(4)])


def assert_loads_the_same(m, path):
    """The round trip of every class, and the position shifts a model answers beside it."""
    back, data = assert_round_trip(m, path)
    assert canonical(back.position_shift(0, n=5)) == canonical(m.position_shift(0, n=5))
    return data


# Body offset of the `fitted` byte: eight 8-byte settings, min_count in kind 33, the seed.
FITTED_AT = {31: 8 + 9 * 8, 33: 8 + 10 * 8}


@pytest.mark.parametrize("which, kind", [("counts", 33), ("embedded", 31)])
def test_save_and_load_by_representation(tmp_path, request, which, kind):
    m = request.getfixturevalue(which)
    path = tmp_path / "m.merova"
    data = assert_loads_the_same(m, path)
    assert data[:8] == b"MEROVA\x01" + bytes([kind])
    # Bytes after the record that start like a field change nothing.
    path.write_bytes(data + b"\x00junk")
    assert differing(surface_of(IdealPointTM.load(str(path))), surface_of(m)) == []
    # A loaded model fits again.
    assert IdealPointTM.load(str(path)).fit(DOCS, group=GROUP, iters=1).iters_run == 1


def test_zero_width_word_embeddings_fit_saves_and_loads(tmp_path):
    # A content of width 0 is a legal fit; its file used to be refused on load.
    m = IdealPointTM(3, num_dims=2).fit(EDOCS, group=EGROUP, word_embeddings=np.zeros((45, 0)), vocabulary=VOCAB,
                                        iters=2)
    assert m.loadings.shape == (3, 0)
    assert_loads_the_same(m, tmp_path / "m.merova")


@pytest.mark.parametrize("num_dims, embeddings", [
    (2**64 - 1, None), (2**64 - 1, np.ones((45, 2))), (2**64 - 1, np.zeros((45, 0))), (2**62, np.zeros((45, 0))),
])
def test_the_largest_num_dims_is_refused_by_the_size_checks(num_dims, embeddings):
    # num_dims + 1 once wrapped around to 0 in the size checks.
    m = IdealPointTM(3, num_dims=num_dims)
    kwargs = {} if embeddings is None else dict(word_embeddings=embeddings, vocabulary=VOCAB)
    with pytest.raises((MemoryError, ValueError), match="^num_dims is too large"):
        m.fit(EDOCS, group=EGROUP, iters=1, **kwargs)
    assert m.representation is None


def test_unfitted_model_saves_as_kind_31_and_min_count_travels_in_the_extension(tmp_path):
    path = tmp_path / "u.merova"
    m = IdealPointTM(4, num_dims=2, min_count=3, seed=9)
    m.topic_names = ["a", "b", "c", "d"]
    m.save(str(path))
    data = path.read_bytes()
    assert data[7] == 31 and data[FITTED_AT[31]] == 0
    back = IdealPointTM.load(str(path))
    assert back.settings == m.settings and back.settings["min_count"] == 3 and back.representation is None
    assert repr(back) == repr(m)
    for read in [lambda: back.topic_names, lambda: back.topic_word, lambda: back.position_se]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            read()
    back.save(str(path))
    assert path.read_bytes() == data
    # Without the extension (tag, length, value: 24 bytes) min_count comes back as 1.
    assert data[-24:-16] == b"IPTMMINC"
    path.write_bytes(data[:-24])
    assert IdealPointTM.load(str(path)).settings["min_count"] == 1
    # A count fit keeps min_count as a field of its own.
    counts = IdealPointTM(3, min_count=2, seed=2).fit(DOCS, group=GROUP, iters=1)
    counts.save(str(path))
    assert IdealPointTM.load(str(path)).settings["min_count"] == 2


def test_flags_without_fit_fields_and_fit_fields_without_flag_load_unfitted(tmp_path, counts):
    path = tmp_path / "u.merova"
    IdealPointTM(3).save(str(path))
    data = bytearray(path.read_bytes())
    data[FITTED_AT[31]] = 1  # fitted, but alpha absent
    path.write_bytes(bytes(data))
    m = IdealPointTM.load(str(path))
    assert m.representation is None and repr(m).endswith("fitted=false)")  # the mark without a fit
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word
    counts.save(str(path))
    data = bytearray(path.read_bytes())
    data[FITTED_AT[33]] = 0
    path.write_bytes(bytes(data))
    m = IdealPointTM.load(str(path))
    assert m.representation is None and repr(m).endswith("fitted=false)")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.author_positions


def test_load_refuses_damaged_files_and_consults_the_gate(tmp_path, counts, embedded):
    path = tmp_path / "m.merova"
    counts.save(str(path))
    data = path.read_bytes()
    cases = header_cases(data, "IdealPointTM")
    cases += [(data[:7] + bytes([34]) + data[8:],
               "file was saved by model IdealPointSentenceTM but you are trying to load it as IdealPointTM"),
              (data[:7] + bytes([250]) + data[8:],
               "file was saved by model unknown but you are trying to load it as IdealPointTM"),
              (data[:FITTED_AT[33]] + b"\x02" + data[FITTED_AT[33] + 1:],
               "not a valid merova model file: invalid u8 while decoding bool, expected 0 or 1, found 2")]
    assert_load_refuses(path, IdealPointTM.load, cases)
    for call in (lambda: counts.save(tmp_path), lambda: IdealPointTM.load(tmp_path)):
        with pytest.raises(TypeError, match="argument 'path'"):
            call()
    with pytest.raises(OSError):
        IdealPointTM.load(str(tmp_path / "missing"))
    uses = [read_everything, lambda m: repr(m)]
    check_damaged_copies(path, data, IdealPointTM.load, uses, trials=150)
    embedded.save(str(path))
    check_damaged_copies(path, path.read_bytes(), IdealPointTM.load, uses, trials=150)
    merova.enable_experimental(False)
    counts.save(str(path))  # save needs no gate
    with pytest.raises(RuntimeError, match="^IdealPointTM is experimental"):
        IdealPointTM.load(str(tmp_path / "missing"))


# ---- position analyses ----------------------------------------------------------------------

def test_position_shift_checks_in_order(counts):
    m = IdealPointTM(3)
    with pytest.raises(TypeError, match="argument 'magnitude'"):
        m.position_shift(0, magnitude="x")
    with pytest.raises(OverflowError):
        m.position_shift(-1)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.position_shift(9, weighting="no")
    for kwargs, message in [(dict(topic=3, dim=1, weighting="x"), "topic out of range"),
                            (dict(topic=0, dim=1, weighting="x"), "dim out of range"),
                            (dict(topic=0, weighting="Prob"), 'weighting must be "prob" or "logratio"')]:
        with pytest.raises(ValueError, match=re.escape(message)):
            counts.position_shift(**kwargs)


def beta_at(m, k, x):
    """Topic k's word distribution at position x, from the neutral topic_word and the loadings."""
    V, L = m.topic_word.shape[1], m.num_dims
    s = np.log(m.topic_word[k]) + x @ m.loadings[k].reshape(L, V)
    p = np.exp(s - s.max())
    return p / p.sum()


@pytest.mark.parametrize("weighting", ["prob", "logratio"])
def test_position_shift_ranks_the_score_difference(counts, weighting):
    m, V = counts, len(counts.vocabulary)
    plus, minus = beta_at(m, 1, np.array([0.7])), beta_at(m, 1, np.array([-0.7]))
    score = plus - minus if weighting == "prob" else np.log(plus) - np.log(minus)
    pos, neg = m.position_shift(1, n=4, magnitude=0.7, weighting=weighting)
    assert [w for w, _ in pos] == [m.vocabulary[v] for v in np.argsort(-score, kind="stable")[:4]]
    assert [w for w, _ in neg] == [m.vocabulary[v] for v in np.argsort(score, kind="stable")[:4]]
    np.testing.assert_allclose([s for _, s in pos], np.sort(score)[::-1][:4], rtol=1e-9, atol=1e-15)
    assert neg[0][1] < 0
    # n = 0 and n > V; a negative magnitude swaps the ends.
    assert m.position_shift(1, n=0) == ([], [])
    every = m.position_shift(1, n=V + 5, magnitude=0.7, weighting=weighting)
    assert len(every[0]) == V == len(every[1])
    swapped = m.position_shift(1, n=4, magnitude=-0.7, weighting=weighting)
    assert [w for w, _ in swapped[0]] == [w for w, _ in neg]


def test_position_shift_at_magnitude_zero_keeps_vocabulary_order(counts):
    pos, neg = counts.position_shift(0, n=5, magnitude=0.0)
    assert pos == neg == [(w, 0.0) for w in counts.vocabulary[:5]]


@pytest.mark.parametrize("num_dims", [1, 2])
def test_position_se_by_formula(num_dims):
    m = IdealPointTM(3, num_dims=num_dims, x_prior_variance=2.0, seed=3).fit(DOCS, group=GROUP, iters=3)
    K, V, L = 3, len(m.vocabulary), num_dims
    lengths = np.array([sum(1 for w in d if w in set(m.vocabulary)) for d in DOCS], dtype=float)
    names = m.author_names
    T = np.zeros((len(names), K))
    for d, g in enumerate(GROUP):
        T[names.index(g)] += m.doc_topic[d] * lengths[d]
    want = np.empty((len(names), L))
    for a, x in enumerate(m.author_positions):
        H = np.eye(L) / 2.0
        for k in range(K):
            beta = beta_at(m, k, x)
            R = m.loadings[k].reshape(L, V)
            mean = R @ beta
            H += T[a, k] * ((R * beta) @ R.T - np.outer(mean, mean))
        want[a] = np.sqrt(np.diag(np.linalg.inv(H)))
    se = m.position_se
    assert se.shape == (len(names), L)
    np.testing.assert_allclose(se, want, rtol=1e-6)


def test_position_se_of_a_tokenless_author_is_the_prior(tmp_path):
    docs = DOCS + [["zzz-unseen"]]
    m = IdealPointTM(3, min_count=2, x_prior_variance=4.0, seed=2).fit(docs, group=GROUP + ["empty"], iters=2)
    row = m.author_names.index("empty")
    assert m.position_se[row, 0] == 2.0
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        IdealPointTM(3).position_se
