"""The IdealPointSentenceTM class: the gate and the constructor's checks in order, fit's inputs
and their order of checks, authors and anchors, the iteration endings, the results and the
position standard errors by their formula (read from the model file), the model file itself,
thread-count independence, Ctrl-C, and recovery of planted positions and topics."""

import re
import struct

import numpy as np
import pytest

import merova
from ideal_point_util import adjusted_rand, planted_sentence_embeddings, spearman
from model_file_util import assert_load_refuses, check_damaged_copies, header_cases
from model_checks import assert_round_trip, assert_unfitted

Sentence = merova.IdealPointSentenceTM
NOT_FITTED = re.escape("model is not fitted yet; call fit() first")


pytestmark = pytest.mark.usefixtures("gate_open")


planted = planted_sentence_embeddings


E, GROUP, X, Z = planted(num_authors=30, per_author=6, K=3, D=8, seed=1)


@pytest.fixture(scope="module")
def fitted():
    merova.enable_experimental(True)
    return Sentence(3, seed=2).fit(E, group=GROUP, iters=20)


# ---- construction ---------------------------------------------------------------------------

def test_constructor_checks_in_order_with_the_gate():
    merova.enable_experimental(False)
    with pytest.raises(ValueError, match=re.escape("num_topics must be >= 1, got 0")):
        Sentence(0)
    with pytest.raises(OverflowError):
        Sentence(3, num_dims=-1)
    with pytest.raises(RuntimeError, match="^IdealPointSentenceTM is experimental and unvalidated"):
        Sentence(1)
    merova.enable_experimental(True)
    for kwargs, message in [(dict(num_topics=1), "num_topics must be >= 2"),
                            (dict(num_topics=3, num_dims=0), "num_dims must be >= 1"),
                            (dict(num_topics=3, x_prior_variance=float("inf")), "x_prior_variance must be > 0"),
                            (dict(num_topics=3, x_prior_variance=0.0), "x_prior_variance must be > 0"),
                            (dict(num_topics=3, convergence_tol=-1.0),
                             "convergence_tol must be finite and >= 0 (got -1)")]:
        with pytest.raises(ValueError, match=re.escape(message)):
            Sentence(**kwargs)
    with pytest.raises(TypeError, match="argument 'seed'"):
        Sentence(3, seed=None)
    Sentence(3, convergence_tol=-0.0)


def test_unfitted_surface(tmp_path):
    m = Sentence(4, num_dims=2, seed=5)
    assert repr(m) == "IdealPointSentenceTM(num_topics=4, num_dims=2, fitted=false)"
    assert m.settings == {"num_topics": 4, "num_dims": 2, "convergence_tol": 1e-4, "x_prior_variance": 1.0,
                          "seed": 5}
    assert m.num_topics == 4 and m.num_dims == 2 and m.seed == 5
    assert_unfitted(m, tmp_path / "unfitted.merova")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.position_centroid(0, [0.0, 0.0])
    with pytest.raises(TypeError, match="argument 'topic'"):
        m.position_centroid("a", [0.0])
    with pytest.raises(TypeError, match="argument 'x'"):
        m.position_centroid(0, "ab")


# ---- fit inputs -----------------------------------------------------------------------------

@pytest.mark.parametrize("embeddings, kwargs, error, message", [
    ([], {}, ValueError, "embeddings is empty"),
    ([[1.0, np.nan], [0.0, 1.0]], {}, ValueError,
     "embeddings contains non-finite values (NaN or inf) at row 0, col 1"),
    ([[1.0, 2.0], [0.0]], {}, ValueError, "embeddings rows must all have the same length"),
    (np.ones((3, 2)), dict(group=["a", "b"]), ValueError, "group must have length N (3), got 2"),
    (np.ones((1, 2)), {}, ValueError, "IdealPointSentenceTM needs at least 2 authors/observations to scale"),
    (np.ones((3, 2)), dict(group=["a"] * 3), ValueError,
     "IdealPointSentenceTM needs at least 2 authors/observations to scale"),
    (np.ones((3, 2)), dict(group=["a", "b", "a"], anchors={"c\"": 1.0}), ValueError,
     'anchor label "c\\"" is not an author label'),
    (np.ones((3, 2)), dict(group="abc"), TypeError, "argument 'group'"),
    (np.ones((3, 2)), dict(iters=-1), OverflowError, None),
    (np.zeros((2, 2, 2)), {}, ValueError, "embeddings must be a 1-D or 2-D array; got a 3-D array"),
])
def test_fit_checks_in_order(embeddings, kwargs, error, message):
    m = Sentence(3)
    with pytest.raises(error, match=message and re.escape(message)):
        m.fit(embeddings, **kwargs)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.doc_topic


@pytest.mark.parametrize("args, kwargs, argument", [
    ((2,), dict(num_dims=2**62), "num_dims"),
    ((2,), dict(num_dims=2**63), "num_dims"),
    ((2,), dict(num_dims=2**64 - 1), "num_dims"),
    ((2,), dict(num_dims=2**40), "num_dims"),
    ((2**62,), {}, "num_topics"),
    ((2**63 - 1,), {}, "num_topics"),
    ((2**31,), {}, "num_topics"),
])
def test_huge_sizes_are_a_memory_error_before_anything_is_allocated(args, kwargs, argument):
    # Products of the topic and dimension counts once wrapped around to small allocations.
    m = Sentence(*args, **kwargs)
    with pytest.raises(MemoryError, match=f"^{argument} is too large"):
        m.fit(np.ones((12, 4)), group=[f"a{i % 4}" for i in range(12)], iters=2)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.doc_topic


def test_authors_from_group_and_from_observations():
    m = Sentence(2).fit(np.arange(6.0).reshape(3, 2), group=["b", "a", "b"], anchors={}, iters=2)
    assert m.author_names == ["a", "b"] and m.num_authors == 2 and m.author_positions.shape == (2, 1)
    m = Sentence(2).fit(np.random.default_rng(0).normal(size=12), iters=1)  # 1-D: one column
    assert m.author_names == [f"obs_{i}" for i in range(12)] and m.topic_centroids.shape == (2, 1)


def test_results(fitted):
    m, K, D, A = fitted, 3, 8, 30
    assert repr(m) == "IdealPointSentenceTM(num_topics=3, num_dims=1, fitted=true)"
    assert m.doc_topic.shape == (len(E), K) and np.allclose(m.doc_topic.sum(1), 1.0)
    assert m.topic_centroids.shape == (K, D) and m.author_positions.shape == (A, 1)
    x = m.author_positions
    assert abs(x.mean()) < 1e-12 and abs(x.std() - 1.0) < 1e-12
    h = m.fit_history
    assert [i for i, _ in h] == list(range(1, m.iters_run + 1)) and m.converged == m.early_stopped
    assert np.array_equal(m.position_centroid(1, [0.0]), m.topic_centroids[1])
    with pytest.raises(ValueError, match="topic out of range"):
        m.position_centroid(3, [0.0])
    with pytest.raises(ValueError, match="x must have length num_dims"):
        m.position_centroid(0, [0.0, 1.0])
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 3 (got 2)")):
        m.topic_names = ["a", "b"]
    assert np.isfinite(m.log_likelihood)


def test_iteration_endings():
    m = Sentence(3).fit(E, group=GROUP, iters=0)
    assert m.fit_history == [] and m.iters_run == 0 and not m.converged and not m.doc_topic.any()
    se = m.position_se
    assert np.all(se == se[0, 0])  # the prior term alone
    free = Sentence(3, convergence_tol=1e-3).fit(E, group=GROUP, iters=500)
    assert free.converged and free.iters_run > 1
    capped = Sentence(3, convergence_tol=1e-3).fit(E, group=GROUP, iters=free.iters_run)
    assert capped.converged and capped.iters_run == free.iters_run
    m = Sentence(3).fit(E, group=GROUP, iters=9, convergence_tol=-1.0)
    assert m.iters_run == 9 and not m.converged and m.settings["convergence_tol"] == 1e-4
    # More topics than observations; a refit resets the names.
    few = Sentence(5).fit(E[:3], iters=3)
    few.topic_names = list("abcde")
    assert few.fit(E[:3], iters=1).topic_names == [f"topic_{k}" for k in range(5)]


# ---- the model file -------------------------------------------------------------------------

def read_record(data):
    """The fields of a kind-34 file, decoded by hand."""
    pos = 8

    def take(fmt):
        nonlocal pos
        v = struct.unpack_from("<" + fmt, data, pos)
        pos += struct.calcsize(fmt)
        return v[0]

    def strings():
        out = []
        for _ in range(take("Q")):
            n = take("Q")
            out.append(data[pos:pos + n].decode())
            advance(n)
        return out

    def advance(n):
        nonlocal pos
        pos += n

    def floats():
        return [take("d") for _ in range(take("Q"))]

    def rows():
        return [floats() for _ in range(take("Q"))]

    def optional(read):
        return read() if take("B") else None

    r = dict(num_topics=take("Q"), num_dims=take("Q"), convergence_tol=take("d"), x_prior_variance=take("d"),
             seed=take("Q"), fitted=take("B"), topic_names=strings(), author_names=strings())
    r["embedding_dim"], r["num_authors"] = optional(lambda: take("Q")), optional(lambda: take("Q"))
    r["topic_centroids"] = optional(rows)
    r["loadings"] = optional(lambda: [rows() for _ in range(take("Q"))])
    r["author_positions"], r["mixture_weights"] = optional(rows), optional(floats)
    r["sigma2"], r["doc_topic"] = optional(lambda: take("d")), optional(rows)
    r["observation_authors"] = optional(lambda: [take("Q") for _ in range(take("Q"))])
    r["log_likelihood"], r["fit_history"] = optional(lambda: take("d")), optional(floats)
    r["converged"], r["iters_run"] = optional(lambda: take("B")), optional(lambda: take("Q"))
    r["position_scale"] = optional(floats)
    r["end"] = pos
    return r


@pytest.mark.parametrize("num_dims", [1, 2])
def test_position_se_by_formula(tmp_path, num_dims):
    m = Sentence(3, num_dims=num_dims, x_prior_variance=2.0, seed=3).fit(E, group=GROUP, iters=8)
    path = tmp_path / "m.merova"
    m.save(str(path))
    r = read_record(path.read_bytes())
    V = np.array(r["loadings"])  # K x L x D
    R = np.zeros((m.num_authors, 3))
    np.add.at(R, np.array(r["observation_authors"]), np.array(r["doc_topic"]))
    prior = np.array(r["position_scale"]) ** 2 / 2.0
    want = []
    for a in range(m.num_authors):
        H = np.diag(prior) + sum(R[a, k] / r["sigma2"] * V[k] @ V[k].T for k in range(3))
        want.append(np.sqrt(np.diag(np.linalg.inv(H))))
    np.testing.assert_allclose(m.position_se, np.array(want), rtol=1e-10)


def test_unfitted_file_is_79_bytes_and_keeps_its_names(tmp_path):
    path = tmp_path / "u.merova"
    m = Sentence(3, num_dims=2, convergence_tol=0.5, x_prior_variance=3.0, seed=8)
    m.save(str(path))
    data = path.read_bytes()
    assert len(data) == 79 and data[:8] == b"MEROVA\x01\x22"
    back = Sentence.load(str(path))
    assert back.settings == m.settings and repr(back) == repr(m)
    m.topic_names = ["x", "y", "z"]
    m.save(str(path))
    assert read_record(path.read_bytes())["topic_names"] == ["x", "y", "z"]
    back = Sentence.load(str(path))
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        back.topic_names
    back.save(str(path))
    assert read_record(path.read_bytes())["topic_names"] == ["x", "y", "z"]


def test_save_and_load_are_exact(tmp_path, fitted):
    path = tmp_path / "m.merova"
    back, data = assert_round_trip(fitted, path)
    assert read_record(data)["end"] == len(data)
    path.write_bytes(data + b"\x01extra")
    assert Sentence.load(str(path)).doc_topic.tobytes() == fitted.doc_topic.tobytes()
    assert Sentence.load(str(path)).fit(E, group=GROUP, iters=1).iters_run == 1


def test_load_refuses_damaged_files_and_consults_the_gate(tmp_path, fitted):
    path = tmp_path / "m.merova"
    fitted.save(str(path))
    data = path.read_bytes()
    cases = header_cases(data, "IdealPointSentenceTM")
    cases += [(data[:7] + bytes([33]) + data[8:],
               "file was saved by model IdealPointTM but you are trying to load it as IdealPointSentenceTM"),
              (data[:8 + 40] + b"\x02" + data[8 + 41:],
               "not a valid merova model file: invalid u8 while decoding bool, expected 0 or 1, found 2")]
    assert_load_refuses(path, Sentence.load, cases)
    for cut in range(8, len(data), 97):
        path.write_bytes(data[:cut])
        # A cut string reports the short "io error: " detail, any other cut the end of file.
        with pytest.raises(ValueError, match="^not a valid merova model file: io error: "):
            Sentence.load(str(path))
    uses = [lambda m: (m.position_se, m.position_centroid(0, [1.0]), m.topic_discrimination, m.doc_topic,
                       m.author_names, m.topic_names, m.fit_history, repr(m))]
    check_damaged_copies(path, data, Sentence.load, uses, trials=200)
    with pytest.raises(TypeError, match="argument 'path'"):
        Sentence.load(tmp_path)
    merova.enable_experimental(False)
    fitted.save(str(path))
    with pytest.raises(RuntimeError, match="^IdealPointSentenceTM is experimental"):
        Sentence.load(str(tmp_path / "missing"))


# ---- threads, interrupts, recovery ----------------------------------------------------------

def test_same_results_for_one_and_eight_threads(run_python):
    code = """
import hashlib, numpy as np, merova
merova.enable_experimental()
e = np.random.default_rng(4).normal(size=(3000, 16))
m = merova.IdealPointSentenceTM(4, num_dims=2).fit(e, group=[str(i % 700) for i in range(3000)], iters=4)
print(hashlib.sha256(m.topic_centroids.tobytes() + m.author_positions.tobytes() + m.doc_topic.tobytes()
                     + np.array([m.log_likelihood]).tobytes()).hexdigest())
"""
    assert run_python(code, {"OMP_NUM_THREADS": "1"}) == run_python(code, {"OMP_NUM_THREADS": "8"})


def test_recovers_planted_positions_and_topics():
    e, group, x, z = planted(num_authors=100, per_author=10, K=5, D=32, seed=7)
    m = Sentence(5, seed=1).fit(e, group=group, iters=100)
    assert abs(spearman(m.author_positions[:, 0], x)) >= 0.9
    assert adjusted_rand(m.doc_topic.argmax(1), z) >= 0.9
