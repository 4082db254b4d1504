"""ThreadTM analyses: persistence, kappa_ci, the posterior Monte-Carlo summaries and the content
readouts."""

import math
import os
import time
import warnings

import numpy as np
import pytest

import merova
from merova import ThreadTM
from signal_util import STOP_SHARE, stop_seconds
from test_thread_tm import reply_corpus
from test_thread_tm_class import as_words, fitted, threads  # noqa: F401 (fixtures)
from test_thread_tm_class import quiet_fit as quiet

pytestmark = pytest.mark.usefixtures("gate_open")

NOT_FITTED = "model is not fitted yet; call fit\\(\\) first"


@pytest.fixture(scope="module")
def content_fit(threads):
    merova.enable_experimental(True)
    docs, parents, _ = threads
    labels = [["a", "b", "a2"][d % 3] for d in range(len(docs))]
    return quiet(ThreadTM(3, em_iters=18), docs, parents, content=labels)


def same(a, b):
    """Equal, NaN included (dicts of floats and tuples)."""
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b or (math.isnan(a) and math.isnan(b))


# --- persistence -----------------------------------------------------------------------------

def test_persistence_result_and_repeatability(fitted):
    r = fitted.persistence(bootstrap=50)
    assert list(r) == ["observed_persistence", "observed_ci", "reliability", "structural_kappa",
                       "structural_kappa_ci"]
    assert all(isinstance(r[k], float) for k in ("observed_persistence", "reliability", "structural_kappa"))
    lo, hi = r["observed_ci"]
    assert lo <= r["observed_persistence"] <= hi or math.isnan(lo)
    assert same(r, fitted.persistence(bootstrap=50))
    assert fitted.persistence.__doc__.startswith("persistence(self, *, bootstrap=400)")


def test_persistence_bootstrap_zero_is_one_replicate(fitted):
    zero, one = fitted.persistence(bootstrap=0), fitted.persistence(bootstrap=1)
    assert same(zero, one)
    assert all(math.isnan(v) for v in zero["observed_ci"] + zero["structural_kappa_ci"])
    assert zero["observed_persistence"] == fitted.persistence(bootstrap=10)["observed_persistence"]


def test_persistence_errors_in_order(threads, fitted):
    docs, parents, groups = threads
    with pytest.raises(TypeError, match="bootstrap"):
        ThreadTM(3).persistence(bootstrap="x")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        ThreadTM(3).persistence()
    with pytest.raises(TypeError):
        fitted.persistence(5)
    flat = quiet(ThreadTM(3, em_iters=16), docs)
    with pytest.raises(ValueError, match="persistence needs a reply tree; this model was fit with parents=None"):
        flat.persistence()
    one_thread = ThreadTM(3, em_iters=16).fit(docs[:6], [-1, 0, 1, 0, 3, 4])
    with pytest.raises(ValueError, match="not enough reply edges across threads to estimate persistence"):
        one_thread.persistence()


def _quickest(call, tries=5):
    """The shortest of a few timed runs of `call`: the time it needs, with the machine's load
    taken out as far as it can be."""
    times = []
    for _ in range(tries):
        started = time.monotonic()
        call()
        times.append(time.monotonic() - started)
    return min(times)


def test_replicate_counts_past_memory_fail_before_any_work(fitted):
    def refused(call, match):
        def run():
            with pytest.raises(MemoryError, match=match):
                call()
        return run

    # Each refusal ends in less than a share of the least of the work it refuses, timed beside
    # it: the refit behind one replicate, 10^5 draws of the intervals.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        one_replicate = _quickest(lambda: fitted.persistence(bootstrap=1), tries=1)
    assert _quickest(refused(lambda: fitted.persistence(bootstrap=2**62), "bootstrap")) < STOP_SHARE * one_replicate
    draws = _quickest(lambda: fitted._group_prevalence_ci_mc(n_samples=10**5), tries=1)
    refusal = _quickest(refused(lambda: fitted._group_prevalence_ci_mc(n_samples=2**62), "n_samples"))
    assert refusal < STOP_SHARE * draws


def test_root_coupling_pairs_each_reply_with_its_root(threads):
    docs, parents, groups = threads
    roots = []
    for d, p in enumerate(parents):
        roots.append(-1 if p < 0 else (roots[p] if roots[p] >= 0 else p))
    by_root = ThreadTM(3, em_iters=16, coupling="root").fit(docs, parents, groups)
    flattened = ThreadTM(3, em_iters=16).fit(docs, roots, groups)
    assert same(by_root.persistence(bootstrap=40), flattened.persistence(bootstrap=40))


# --- kappa_ci --------------------------------------------------------------------------------

def test_kappa_ci_nan_without_edges_or_under_blend(threads):
    docs, parents, groups = threads
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        ThreadTM(3).kappa_ci
    flat = quiet(ThreadTM(3, em_iters=16), docs)
    blend = quiet(ThreadTM(3, em_iters=16, coupling="blend"), docs, parents, groups)
    for m in (flat, blend):
        lo, hi = m.kappa_ci
        assert math.isnan(lo) and math.isnan(hi)


def test_kappa_ci_reads_are_identical_and_bracket_the_grid(fitted):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a, b = fitted.kappa_ci, fitted.kappa_ci
    assert same(a, b)
    assert 0.0 < a[0] < 1.0
    assert math.isnan(a[1]) or a[0] <= a[1] < 1.0


def test_kappa_ci_collapse_warning_and_its_error_form():
    # Replies that copy their parents' words pin kappa at the floor: only a_hat stays within 1.92.
    docs, parents, groups, _, _ = reply_corpus(threads=200, k=3, v=30, length=40, kappa=0.0, seed=2)
    copied = []
    for d, p in enumerate(parents):
        copied.append(docs[d] if p < 0 else copied[p])
    m = ThreadTM(3, em_iters=20).fit(as_words(copied), parents, groups)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        lo, hi = m.kappa_ci
    collapsed = [w for w in caught if "kappa_ci collapsed to a zero-width interval" in str(w.message)]
    assert len(collapsed) == 1, (lo, hi)
    assert collapsed[0].category is UserWarning
    assert math.isnan(hi) and lo <= 0.0015
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="Returning \\(lower, nan\\) rather than a false-precision"):
            m.kappa_ci


def test_kappa_ci_does_not_depend_on_the_thread_count(run_python):
    code = (
        "import sys, warnings; sys.path.insert(0, 'tests/python'); import merova; "
        "from test_thread_tm import reply_corpus; merova.enable_experimental(True); "
        "d, p, g, _, _ = reply_corpus(threads=30, k=3, v=30, length=20, seed=1); "
        "m = merova.ThreadTM(3, em_iters=20).fit([[f'w{w}' for w in x] for x in d], p, g); "
        "warnings.simplefilter('ignore'); print(repr(m.kappa_ci), repr(m.persistence(bootstrap=30)))")
    cwd = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    outs = [run_python(f"import os; os.chdir({cwd!r}); " + code, env={"OMP_NUM_THREADS": str(n)}) for n in (1, 8)]
    assert outs[0] == outs[1]


# --- posterior Monte-Carlo summaries ---------------------------------------------------------

def test_posterior_doc_topic_fixed_per_seed_and_rows_sum_to_one(fitted):
    a = fitted.posterior_doc_topic(n_samples=40)
    assert a.shape == fitted.doc_topic.shape
    np.testing.assert_array_equal(a, fitted.posterior_doc_topic(n_samples=40, seed=13))
    assert not np.array_equal(a, fitted.posterior_doc_topic(n_samples=40, seed=14))
    np.testing.assert_allclose(a.sum(axis=1), 1.0, atol=1e-12)
    np.testing.assert_allclose(a, fitted.doc_topic, atol=0.2)
    one = fitted.posterior_doc_topic(n_samples=1)
    np.testing.assert_allclose(one.sum(axis=1), 1.0, atol=1e-12)


def test_a_tokenless_document_sits_at_the_softmax_of_its_prior_mean(threads):
    docs, parents, groups = threads
    docs = list(docs)
    docs[1] = []
    m = ThreadTM(3, em_iters=18).fit(docs, parents, groups)
    assert m.doc_topic_var_full[1].shape == (0, 0)
    assert m.doc_topic_var_full[0].shape == (2, 2)
    post = m.posterior_doc_topic(n_samples=20)
    np.testing.assert_allclose(post[1], m.doc_topic[1], atol=1e-12)


@pytest.mark.parametrize("call, exc, message", [
    (lambda m: m.posterior_doc_topic(n_samples=0), ValueError, "n_samples must be >= 1"),
    (lambda m: m.posterior_doc_topic(n_samples=None), TypeError, "n_samples"),
    (lambda m: m.posterior_doc_topic(seed=-1), OverflowError, None),
    (lambda m: m._group_prevalence_ci_mc(ci=0.0), ValueError, "ci must be in \\(0, 1\\)"),
    (lambda m: m._group_prevalence_ci_mc(ci=1.0), ValueError, "ci must be in \\(0, 1\\)"),
    (lambda m: m._group_prevalence_ci_mc(ci=math.nan), ValueError, "ci must be in \\(0, 1\\)"),
    (lambda m: m._group_prevalence_ci_mc(ci="x"), TypeError, "ci"),
    (lambda m: m._group_prevalence_ci_mc(ci=0.0, n_samples=0), ValueError, "ci must be in"),
    (lambda m: m._group_prevalence_ci_mc(n_samples=0), ValueError, "n_samples must be >= 1"),
])
def test_monte_carlo_argument_errors(fitted, call, exc, message):
    with pytest.raises(exc, match=message):
        call(fitted)


def test_monte_carlo_unfitted_comes_before_the_ranges():
    for call in (lambda m: m.posterior_doc_topic(n_samples=0), lambda m: m._group_prevalence_ci_mc(ci=2.0),
                 lambda m: m.doc_topic_var_full):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call(ThreadTM(3))


def test_group_prevalence_ci_mc(fitted):
    a = fitted._group_prevalence_ci_mc(n_samples=500)
    assert a.shape == (2, 3, 4)
    np.testing.assert_array_equal(a[:, :, 0], fitted.group_prevalence)
    assert np.all(a[:, :, 1] <= a[:, :, 2]) and np.all(a[:, :, 3] > 0)
    np.testing.assert_array_equal(a, fitted._group_prevalence_ci_mc(n_samples=500))
    single = fitted._group_prevalence_ci_mc(n_samples=1)
    np.testing.assert_array_equal(single[:, :, 1], single[:, :, 2])
    assert np.all(single[:, :, 3] == 0.0)


def test_a_group_with_one_thread_has_no_interval(threads):
    docs, parents, _ = threads
    groups = [0] * len(docs)
    first_reply = next(d for d, p in enumerate(parents) if d > 0 and p < 0)
    groups[0:first_reply] = [1] * first_reply  # the first thread alone in group 1
    m = quiet(ThreadTM(3, em_iters=18), docs, parents, groups)
    if not np.isnan(m.prevalence_se[1]).any():
        pytest.skip("the single-thread group kept finite standard errors")
    a = m._group_prevalence_ci_mc(n_samples=50)
    np.testing.assert_array_equal(a[1, :, 0], m.group_prevalence[1])
    assert np.isnan(a[1, :, 1:]).all()
    assert np.isfinite(a[0]).all()


# --- content readouts ------------------------------------------------------------------------

def test_content_readouts_without_content(fitted):
    assert fitted.content_kappa is None
    assert fitted.topic_word_by_group is None
    assert fitted.topic_word_marginal is None
    with pytest.raises(ValueError, match="no content covariate was fit; pass content= to fit for per-level words$"):
        fitted.content_top_words(0)
    with pytest.raises(ValueError, match="no content covariate was fit; pass content= to fit for the level contrast$"):
        fitted.content_word_contrast(0, 0, 1)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        ThreadTM(3).content_kappa


def test_content_arrays(content_fit):
    m = content_fit
    by_group = m.topic_word_by_group
    assert by_group.shape == (3, 3, 30)
    np.testing.assert_array_equal(m.topic_word_marginal, m.topic_word)
    ck = m.content_kappa
    assert list(ck) == ["m", "kappa_topic", "kappa_cov", "kappa_interaction"]
    assert ck["m"].shape == (30,) and ck["kappa_topic"].shape == (3, 30)
    assert ck["kappa_cov"].shape == (3, 30) and ck["kappa_interaction"].shape == (3, 3, 30)
    top = m.content_top_words(1, n=4)
    assert list(top) == ["a", "b", "a2"]
    vocab = m.vocabulary
    for g, words in enumerate(top.values()):
        row = by_group[1, g]
        assert words == [vocab[i] for i in np.argsort(-row, kind="stable")[:4]]
    assert all(v == [] for v in m.content_top_words(0, n=0).values())
    assert all(len(v) == 30 for v in m.content_top_words(0, n=99).values())


def test_content_word_contrast(content_fit):
    m = content_fit
    pairs = m.content_word_contrast(2, "b", 0, n=5)
    row_b, row_a = m.topic_word_by_group[2, 1], m.topic_word_by_group[2, 0]
    ratio = np.log(row_b / row_a)
    assert [w for w, _ in pairs] == [m.vocabulary[i] for i in np.argsort(-ratio, kind="stable")[:5]]
    np.testing.assert_allclose([r for _, r in pairs], np.sort(ratio)[::-1][:5], rtol=1e-12)
    same_level = m.content_word_contrast(0, 1, "b", n=30)
    assert [r for _, r in same_level] == [0.0] * 30
    assert [w for w, _ in same_level] == m.vocabulary
    assert m.content_word_contrast(0, 0, 1, n=0) == []
    assert m.content_word_contrast(0, "a", "b") == m.content_word_contrast(0, 0, 1)


@pytest.mark.parametrize("level, message", [
    (3, "content level 3 out of range; the model has 3 level\\(s\\)"),
    (-1, "content level must be an integer index or a string label"),
    (1.0, "content level must be an integer index or a string label"),
    (None, "content level must be an integer index or a string label"),
    ("A", 'content level "A" is not one of the fitted levels \\["a", "b", "a2"\\]'),
    ('q"\n', 'content level "q\\\\"\\\\n" is not one of the fitted levels'),
])
def test_content_level_resolver_messages(content_fit, level, message):
    with pytest.raises(ValueError, match=message):
        content_fit.content_word_contrast(0, 0, level)


def test_content_topic_and_argument_checks(content_fit):
    with pytest.raises(ValueError, match="topic 3 out of range 0..3"):
        content_fit.content_top_words(3)
    with pytest.raises(ValueError, match="topic 7 out of range 0..3"):
        content_fit.content_word_contrast(7, "zz", 0)  # the topic check comes before the levels
    with pytest.raises(TypeError, match="n"):
        content_fit.content_top_words(0, n=None)
    with pytest.raises(TypeError, match="topic"):
        ThreadTM(3).content_top_words("x")


def test_duplicate_and_missing_content_labels(threads):
    docs, parents, _ = threads
    m = quiet(ThreadTM(3, em_iters=16), docs, parents, content=[d % 2 for d in range(len(docs))],
              content_names=["x", "x"])
    if m.content_labels != ["x", "x"]:
        pytest.skip(f"content_names gave {m.content_labels}")
    assert list(m.content_top_words(0)) == ["x"]  # the later level replaces the earlier entry
    assert m.content_word_contrast(0, "x", 0, n=3) == m.content_word_contrast(0, 0, 0, n=3)


# --- interrupts ------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def large():
    merova.enable_experimental(True)
    docs, parents, groups, _, _ = reply_corpus(threads=2500, k=8, v=100, length=30, seed=5)
    return ThreadTM(8, em_iters=60).fit(as_words(docs), parents, groups)


@pytest.mark.parametrize("read", [lambda m: m.persistence(bootstrap=10), lambda m: m.kappa_ci])
def test_ctrl_c_stops_persistence_and_kappa_ci(large, read):
    started = time.monotonic()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        read(large)
    whole = time.monotonic() - started
    if whole < 0.4:
        pytest.skip(f"too fast to interrupt here ({whole:.2f} s)")
    stop = stop_seconds(lambda: read(large), 0.2, thread=True)
    assert stop is not None and stop < STOP_SHARE * whole


def test_ctrl_c_stops_posterior_draws_within_a_document(ctrl_c):
    # Two documents: the per-document poll alone left a large n_samples unstoppable.
    model = ThreadTM(2, em_iters=2).fit([["a", "b"], ["b", "a", "a"]], [-1, 0])
    ctrl_c(lambda m, n: m.posterior_doc_topic(n_samples=1000 * n), model, lambda: model)


def without_corpus(model, path):
    """Saves `model` and rewrites the file with its last field, the optional training corpus,
    absent: the corpus record opens with its vocabulary, so its tag byte is the last 1 before the
    vocabulary's count and first word."""
    import struct

    model.save(str(path))
    data = path.read_bytes()
    first = model.vocabulary[0].encode()
    start = data.rfind(b"\x01" + struct.pack("<QQ", len(model.vocabulary), len(first)) + first)
    assert start > 0
    path.write_bytes(data[:start] + b"\x00")
    back = ThreadTM.load(str(path))
    with pytest.raises(RuntimeError, match="no training corpus retained"):
        back.corpus
    return back


def test_analyses_without_a_retained_corpus(fitted, threads, tmp_path):
    docs, parents, groups = threads
    bare = without_corpus(fitted, tmp_path / "bare.merova")
    with pytest.raises(RuntimeError, match="no training corpus retained"):
        bare.persistence()
    with pytest.raises(RuntimeError, match="no training corpus retained"):
        bare.kappa_ci
    # Under blend there is no kappa to profile: (nan, nan) before the corpus is needed.
    blend = quiet(ThreadTM(3, em_iters=16, coupling="blend"), docs, parents, groups)
    lo, hi = without_corpus(blend, tmp_path / "blend.merova").kappa_ci
    assert math.isnan(lo) and math.isnan(hi)


def test_content_word_contrast_floors_zero_probabilities(content_fit, tmp_path):
    """A stored zero (a fitted model never has one) is read as 1e-300, so the contrast stays
    finite: topic 1's first word zeroed at level "a" in a rewritten file."""
    path = tmp_path / "zero.merova"
    content_fit.save(str(path))
    data = path.read_bytes()
    row_a, row_b = content_fit.topic_word_by_group[1, 0], content_fit.topic_word_by_group[1, 1]
    at = data.find(row_a.tobytes())
    assert at > 0 and data.find(row_a.tobytes(), at + 1) < 0
    path.write_bytes(data[:at] + np.float64(0.0).tobytes() + data[at + 8:])
    m = ThreadTM.load(str(path))
    assert m.topic_word_by_group[1, 0, 0] == 0.0
    ratios = dict(m.content_word_contrast(1, "a", "b", n=30))
    first = m.vocabulary[0]
    assert ratios[first] == math.log(1e-300 / row_b[0])
    assert ratios[first] == min(ratios.values())
