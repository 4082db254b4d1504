"""The Wordfish class: construction, fit from documents with author, control and anchor labels,
the read surface (standard errors, discriminating words), progress and interrupts, and model
files of fitted and unfitted objects."""

import math
import re

import numpy as np
import pytest

import merova
from merova import Wordfish

from borrow_util import check_fit_holds_the_object
from model_file_util import assert_load_refuses, check_damaged_copies, header_cases
from scaling_util import boolean, f64, model_file, opt, planted_wordfish, strs, u64, vec, vec_vec
from recipes import canonical
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
DOCS, CONTROL, THETA = planted_wordfish(40, 120, num_levels=2, seed=1)
GROUPS = [f"a{i % 20:02d}" for i in range(40)]


@pytest.fixture(scope="module")
def model():
    return Wordfish().fit(DOCS, iters=30, progress=False)


@pytest.fixture(scope="module")
def controlled():
    control = [CONTROL[i % 20] for i in range(40)]
    return Wordfish().fit(DOCS, group=GROUPS, control=control, iters=20, progress=False)


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, error, message", [
    (dict(beta_prior_sd=-1), ValueError, "beta_prior_sd must be >= 0 (or +inf for a flat prior); got -1"),
    (dict(theta_prior_sd=math.nan), ValueError, "theta_prior_sd must be >= 0 (or +inf for a flat prior); got NaN"),
    (dict(convergence_tol=math.inf), ValueError, "convergence_tol must be finite and >= 0 (got inf)"),
    (dict(convergence_tol=-1e-7), ValueError, "convergence_tol must be finite and >= 0 (got -0.0000001)"),
    (dict(beta_prior_sd=-1, convergence_tol=math.nan), ValueError, "beta_prior_sd must be >= 0"),
    (dict(beta_prior_sd="x"), TypeError, "argument 'beta_prior_sd'"),
    (dict(min_count=-1), OverflowError, ""),
    (dict(seed=2**64), OverflowError, ""),
    (dict(iters=3), TypeError, "unexpected keyword argument 'iters'"),
])
def test_constructor_checks(kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        Wordfish(**kwargs)


def test_constructor_accepts_flat_priors_and_reports_settings():
    assert Wordfish().settings == {"beta_prior_sd": 3.0, "theta_prior_sd": 1.0, "min_count": 1,
                                   "convergence_tol": 1e-06, "seed": 13}
    assert list(Wordfish().settings) == ["beta_prior_sd", "theta_prior_sd", "min_count", "convergence_tol", "seed"]
    m = Wordfish(beta_prior_sd=math.inf, theta_prior_sd=0, min_count=0, convergence_tol=-0.0, seed=2**64 - 1)
    assert m.settings["min_count"] == 1 and m.seed == 2**64 - 1
    with pytest.raises(TypeError):
        Wordfish(1.0)


def test_an_unfitted_object_answers_only_seed_settings_and_repr(tmp_path):
    m = Wordfish()
    assert repr(m) == "Wordfish(fitted=false)"
    assert_unfitted(m, tmp_path / "unfitted.merova")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.discriminating_words()
    with pytest.raises(OverflowError):
        m.discriminating_words(-1)  # n converts before the fitted state is looked at
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.settings


# ---- fit checks -----------------------------------------------------------------------------

SMALL = [["a", "b", "a"], ["b", "c"], ["c", "a"]]


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((5,), {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    (("abc",), {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    (([],), {}, ValueError, "data contains no documents"),
    ((SMALL,), dict(group=["x", "y"], control=["q"]), ValueError, "group must have length num_docs (3), got 2"),
    (([["a", "b"]],), {}, ValueError, "Wordfish needs at least 2 authors/documents to scale"),
    ((SMALL,), dict(group=["x"] * 3, control=["q"]), ValueError,
     "Wordfish needs at least 2 authors/documents to scale"),
    ((SMALL,), dict(control=["q"]), ValueError, "control must have length num_docs (3), got 1"),
    ((SMALL,), dict(group=["x", "x", "y"], control=["p", "q", "p"]), ValueError,
     "control must be constant within each author group"),
    ((SMALL,), dict(anchors={"nobody": 1.0}, min_count_model=4), ValueError,
     "vocabulary has fewer than 2 words after min_count pruning"),
    ((SMALL,), dict(anchors={"doc_0": 1.0, "no\tbody\0": 1.0}, progress=5), ValueError,
     'anchor label "no\\tbody\\0" is not an author label'),
    ((SMALL,), dict(progress=5), TypeError, "progress must be callable, a bool, or None, got int"),
    ((SMALL,), dict(group="xyz"), TypeError, "argument 'group'"),
    ((SMALL,), dict(control="xyz"), TypeError, "argument 'control'"),
    ((SMALL,), dict(anchors=[("doc_0", 1.0)]), TypeError, "argument 'anchors'"),
    ((SMALL,), dict(anchors={1: 1.0}), TypeError, "argument 'anchors'"),
    ((SMALL,), dict(anchors={"doc_0": "left"}), TypeError, "argument 'anchors'"),
    ((SMALL,), dict(iters=-1), OverflowError, ""),
    ((SMALL,), dict(iters=1.5), TypeError, "argument 'iters'"),
    ((SMALL,), dict(convergence_tol="x"), TypeError, "argument 'convergence_tol'"),
    ((5,), dict(group="xyz"), TypeError, "argument 'group'"),  # conversions come first
    ((SMALL, 1), {}, TypeError, "takes 1 positional argument"),
])
def test_fit_checks_in_order(args, kwargs, error, message):
    m = Wordfish(min_count=kwargs.pop("min_count_model", 1))
    with pytest.raises(error, match=re.escape(message) if message else None):
        m.fit(*args, **kwargs)
    assert repr(m) == "Wordfish(fitted=false)"


def test_labels_vocabulary_and_anchors_follow_their_rules():
    m = Wordfish().fit(SMALL, group=["9", "10", "2"], iters=2, progress=False)
    assert m.author_names == ["10", "2", "9"]
    # Totals c 7, a 5, b 5 (and d 1, below min_count): c first, then the tie a before b.
    docs = [["b", "b", "a", "c", "c", "c", "d"], ["a", "a", "a", "a", "b", "b", "b"], ["c"] * 4]
    m = Wordfish(min_count=2).fit(docs, iters=2, progress=False)
    assert m.vocabulary == ["c", "a", "b"]
    assert m.author_names == ["doc_0", "doc_1", "doc_2"]
    assert m.control_names == []
    np.testing.assert_array_equal(m.control_word_offsets, np.zeros((1, 3)))
    # Anchors refer to document names; one control label gives one level and no offsets.
    corpus = merova.Corpus.from_documents(DOCS[:6], doc_names=[f"speech {i}" for i in range(6)])
    m = Wordfish().fit(corpus, control=["one"] * 6, anchors={"speech 0": 1.0}, iters=5, progress=False)
    assert m.author_names == [f"speech {i}" for i in range(6)]
    assert m.control_names == ["one"]
    assert m.author_positions[0, 0] >= 0
    np.testing.assert_array_equal(m.control_word_offsets, np.zeros((1, len(m.vocabulary))))
    flipped = Wordfish().fit(corpus, anchors={"speech 0": -1.0}, iters=5, progress=False)
    np.testing.assert_array_equal(flipped.author_positions, -m.author_positions)
    # A Corpus and its token lists give the same scaling.
    same = Wordfish().fit(DOCS[:6], iters=5, progress=False)
    np.testing.assert_array_equal(same.author_positions, Wordfish().fit(corpus, iters=5, progress=False).author_positions)


def test_iteration_counts_tolerance_and_the_empty_anchor_dict():
    m = Wordfish().fit(DOCS, iters=0, progress=False)
    assert m.fit_history == [] and m.iters_run == 0 and m.log_likelihood == -math.inf and not m.converged
    theta = m.author_positions[:, 0]
    assert abs(theta.mean()) < 1e-12 and abs(theta.std() - 1) < 1e-12 and theta[0] <= theta[1]
    m = Wordfish(convergence_tol=0).fit(DOCS, iters=6, progress=False)
    assert m.iters_run == 6 and not m.converged and not m.early_stopped
    assert [k for k, _ in m.fit_history] == [1, 2, 3, 4, 5, 6]
    assert m.log_likelihood == m.fit_history[-1][1]
    m = Wordfish().fit(DOCS, iters=50, convergence_tol=1e300, anchors={}, progress=False)
    assert m.iters_run == 2 and m.converged and m.early_stopped
    assert m.author_positions[0, 0] <= m.author_positions[1, 0]
    # A huge cap reserves nothing up front.
    m = Wordfish().fit(DOCS, iters=10**12, convergence_tol=1e-3, progress=False)
    assert m.converged and m.iters_run < 100
    assert m.settings["convergence_tol"] == 1e-06


def test_control_levels_times_words_past_memory_fail_before_any_work(run_python):
    # One author, one control level and one new word per document: the per-level word tables
    # (levels x words) outgrow physical memory and used to exhaust the machine. The child's
    # address space is capped so that an unchecked allocation fails at once.
    code = """
import math, os, resource
import merova
memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
n = int(1.2 * math.sqrt(memory / 32)) + 1
docs = [[f"w{i}", f"w{(i + 1) % n}"] for i in range(n)]
resource.setrlimit(resource.RLIMIT_AS, (8 << 30, resource.RLIM_INFINITY))
m = merova.Wordfish()
try:
    m.fit(docs, control=[f"c{i}" for i in range(n)], iters=1, progress=False)
except MemoryError as e:
    print(str(e).split(":")[0], repr(m))
"""
    assert run_python(code) == "control is too large Wordfish(fitted=false)"


def test_recovers_planted_positions_with_a_control():
    docs, control, theta = planted_wordfish(300, 2000, num_levels=2, seed=3)
    m = Wordfish().fit(docs, control=control, progress=False)
    assert abs(np.corrcoef(m.author_positions[:, 0], theta)[0, 1]) >= 0.95
    assert m.control_word_offsets.shape == (2, 2000 - (2000 - len(m.vocabulary)))
    assert not m.control_word_offsets[0].any() and m.control_word_offsets[1].any()


# ---- progress, interrupts, borrows ------------------------------------------------------------

def test_progress_reports_every_iteration():
    calls = []
    m = Wordfish(convergence_tol=0).fit(DOCS, iters=4, progress=lambda *a: calls.append(a))
    assert [(k, n) for k, n, _ in calls] == [(1, 4), (2, 4), (3, 4), (4, 4)]
    assert [c[2] for c in calls] == [{"ll": ll} for _, ll in m.fit_history]
    calls.clear()
    m = Wordfish().fit(DOCS, iters=100, convergence_tol=1e-4, progress=lambda *a: calls.append(a))
    k = m.iters_run
    assert m.converged and calls[-1] == (k, k, {"ll": m.log_likelihood})
    assert all(n == 100 for _, n, _ in calls[:-1])

    def raises(*_):
        raise ValueError("ignored")

    assert Wordfish().fit(DOCS, iters=3, convergence_tol=0, progress=raises).iters_run == 3


def test_an_interrupt_in_the_reporter_leaves_the_earlier_fit(model):
    # The interrupted refit reads fewer documents: none of it may reach the model.
    assert_interrupt_keeps(model, lambda **kw: model.fit(DOCS[:10], iters=50, **kw), at=2)


def test_ctrl_c_without_a_reporter_stops_the_fit(ctrl_c):
    docs, _, _ = planted_wordfish(80, 500, seed=5)
    target = Wordfish(convergence_tol=0).fit(docs[:5], iters=2, progress=False)
    ctrl_c(lambda m, iters: m.fit(docs, iters=iters, progress=False), target,
           lambda: Wordfish(convergence_tol=0))
    assert target.num_authors == 5


# ---- results ----------------------------------------------------------------------------------

def test_position_se_follows_its_formula(tmp_path):
    theta, alpha, psi, beta = [0.5, -1.0, 0.2], [1.0, 2.0, 0.5], [0.3, -0.2, 0.1, 0.0], [0.4, -0.7, 0.05, 1.1]
    delta = [[0.0] * 4, [0.2, -0.3, 0.0, 0.5]]
    level = [0, 1, 1]
    path = tmp_path / "m.merova"
    expected = {}
    for theta_sd in (1.5, 0.0, math.inf):
        path.write_bytes(wordfish_record(names=("x", "y", "z"), vocabulary=("a", "b", "c", "d"), theta=theta,
                                         alpha=alpha, psi=psi, beta=beta, delta=delta, author_level=level,
                                         controls=("p", "q"), theta_prior_sd=theta_sd))
        m = Wordfish.load(str(path))
        p = 1.0 / theta_sd**2 if 0 < theta_sd < math.inf else 0.0
        want = []
        for i in range(3):
            rate = np.exp(theta[i] * np.array(beta) + (np.array(psi) + alpha[i]) + np.array(delta[level[i]]))
            s0, s1, s2 = rate.sum(), (rate * beta).sum(), p + (rate * np.square(beta)).sum()
            want.append(math.sqrt(s0 / (s0 * s2 - s1 * s1)))
        np.testing.assert_allclose(m.position_se, want, rtol=1e-13)
        expected[theta_sd] = m.position_se
    np.testing.assert_array_equal(expected[0.0], expected[math.inf])
    # Rates that all underflow give NaN.
    path.write_bytes(wordfish_record(names=("x", "y"), theta=(0.5, -0.5), alpha=(-1e4, 0.0)))
    se = Wordfish.load(str(path)).position_se
    assert math.isnan(se[0]) and math.isfinite(se[1])


def test_flat_position_priors_agree_whether_zero_or_infinite():
    zero = Wordfish(theta_prior_sd=0).fit(DOCS, iters=5, progress=False)
    inf = Wordfish(theta_prior_sd=math.inf).fit(DOCS, iters=5, progress=False)
    np.testing.assert_array_equal(zero.position_se, inf.position_se)
    np.testing.assert_array_equal(zero.author_positions, inf.author_positions)


def test_discriminating_words_rank_both_ends(model):
    beta = model.word_discrimination
    pos, neg = model.discriminating_words(5)
    order = np.argsort(-beta, kind="stable")
    assert [w for w, _ in pos] == [model.vocabulary[i] for i in order[:5]]
    assert [w for w, _ in neg] == [model.vocabulary[i] for i in order[::-1][:5]]
    assert all(isinstance(b, float) for _, b in pos + neg)
    assert model.discriminating_words(0) == ([], [])
    pos, neg = model.discriminating_words(10**6)
    assert len(pos) == len(model.vocabulary) and pos == neg[::-1]


def test_discriminating_words_break_ties_by_word_id():
    # Words a and b occur identically, so their discriminations are equal.
    docs = [["a", "b", "c", "c", "c"], ["a", "b", "d", "d"], ["c", "d", "a", "b", "a", "b"]]
    m = Wordfish().fit(docs, iters=3, progress=False)
    ia, ib = m.vocabulary.index("a"), m.vocabulary.index("b")
    assert m.word_discrimination[ia] == m.word_discrimination[ib]
    pos, neg = m.discriminating_words(4)
    names_pos, names_neg = [w for w, _ in pos], [w for w, _ in neg]
    assert names_pos.index("a") < names_pos.index("b")
    assert names_neg.index("b") < names_neg.index("a")


# ---- model files ------------------------------------------------------------------------------

def read_all(m):
    return dict(positions=m.author_positions, se=m.position_se, beta=m.word_discrimination,
                psi=m.word_intercept, offsets=m.control_word_offsets, history=m.fit_history,
                ll=m.log_likelihood, converged=m.converged, iters=m.iters_run, names=m.author_names,
                vocabulary=m.vocabulary, controls=m.control_names, settings=m.settings, words=m.discriminating_words(7))


def test_save_and_load_round_trip(tmp_path, controlled):
    path = tmp_path / "m.merova"
    Wordfish(beta_prior_sd=2.5, seed=7).save(str(path))
    data = path.read_bytes()
    assert len(data) == 85 and data[:8] == b"MEROVA\x01\x20"
    back = Wordfish.load(str(path))
    assert repr(back) == "Wordfish(fitted=false)" and back.settings["beta_prior_sd"] == 2.5 and back.seed == 7
    assert repr(controlled) == "Wordfish(fitted=true)"
    back, _ = assert_round_trip(controlled, path)
    assert canonical(read_all(back)) == canonical(read_all(controlled))  # the discriminating words too


def test_load_refuses_damaged_files(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = path.read_bytes()
    assert_load_refuses(path, Wordfish.load, header_cases(data, "Wordfish"))
    for call in (lambda: model.save(tmp_path), lambda: Wordfish.load(tmp_path)):
        with pytest.raises(TypeError, match="argument 'path'"):
            call()
    with pytest.raises(OSError):
        Wordfish.load(str(tmp_path / "missing"))
    check_damaged_copies(path, data, Wordfish.load,
                         [read_all, lambda m: m.discriminating_words(3), lambda m: repr(m)])


def wordfish_record(fitted=True, names=("x", "y"), vocabulary=("a", "b", "c"), theta=(0.5, -0.5), alpha=(1.0, 2.0),
                    psi=None, beta=(0.1, -0.1, 0.0), delta=None, author_level=None, controls=(), beta_prior_sd=3.0,
                    theta_prior_sd=1.0, num_words=None, trace=(-3.0,), iters_run=1):
    """A Wordfish record with the given fit fields; None leaves a field absent."""
    psi = [0.0] * len(vocabulary) if psi is None else psi
    return model_file(32, [
        f64(beta_prior_sd), f64(theta_prior_sd), u64(1), f64(1e-6), u64(13), boolean(fitted), strs(list(names)),
        strs(list(vocabulary)), opt(None if theta is None else u64(len(theta))),
        opt(None if num_words is None else u64(num_words)),
        opt(None if theta is None else vec(theta, "d")), opt(vec(alpha, "d")), opt(vec(psi, "d")),
        opt(vec(beta, "d")), opt(f64(-3.0)), opt(vec(trace, "d")), opt(boolean(False)),
        opt(u64(iters_run)), opt(None if delta is None else vec_vec(delta, "d")),
        opt(None if author_level is None else vec(author_level, "Q")), strs(list(controls))])


def test_load_fills_absent_fields_from_the_data(tmp_path):
    path = tmp_path / "m.merova"
    path.write_bytes(wordfish_record())
    m = Wordfish.load(str(path))
    np.testing.assert_array_equal(m.control_word_offsets, np.zeros((1, 3)))
    assert m.position_se.shape == (2,) and m.num_authors == 2
    # The flag set without positions: no fit, in repr and results; saved again as it was.
    path.write_bytes(wordfish_record(theta=None))
    m = Wordfish.load(str(path))
    assert repr(m) == "Wordfish(fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.author_positions
    m.save(str(path))
    assert path.read_bytes()[48] == 1


@pytest.mark.parametrize("kwargs, detail", [
    (dict(beta_prior_sd=-1.0), "settings: beta_prior_sd must be >= 0 (or +inf for a flat prior); got -1"),
    (dict(names=("x",)), "author_names has 1 entries, expected 2"),
    (dict(num_words=4), "num_words is 4, but the record holds 3"),
    (dict(delta=[[0.0] * 3, [1.0] * 3]), "delta has 2 entries, expected 1"),
    (dict(delta=[[0.0] * 2]), "a delta row has 2 entries, expected 3"),
    (dict(author_level=[0, 1]), "author level 1 is out of range (must be below 1)"),
    (dict(author_level=[0]), "author_level has 1 entries, expected 2"),
    (dict(iters_run=2), "ll_trace has 1 entries for 2 iterations"),
])
def test_load_refuses_inconsistent_records(tmp_path, kwargs, detail):
    path = tmp_path / "m.merova"
    path.write_bytes(wordfish_record(**kwargs))
    with pytest.raises(ValueError, match=re.escape("not a valid merova model file: " + detail)):
        Wordfish.load(str(path))
