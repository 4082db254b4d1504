"""The Wordshoal class: construction, fit from documents with speaker and domain labels, the
components warning, the read surface and word scores, interrupts, and model files of fitted and
unfitted objects."""

import math
import re
import time
import warnings

import numpy as np
import pytest

import merova
from merova import Wordfish, Wordshoal

from borrow_util import check_fit_holds_the_object
from model_file_util import assert_load_refuses, check_damaged_copies, header_cases
from scaling_util import boolean, f64, model_file, opt, planted_shoal, strs, u64, vec, vec_vec
from signal_util import STOP_SHARE, stop_seconds
from recipes import canonical
from model_checks import assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
DOCS, SPEAKERS, DOMAINS, THETA = planted_shoal(12, 4, 40, seed=2)
SPLIT = planted_shoal(8, 4, 30, seed=4, split=True)


@pytest.fixture(scope="module")
def model():
    return Wordshoal().fit(DOCS, speakers=SPEAKERS, domains=DOMAINS)


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, error, message", [
    (dict(theta_prior_sd=0), ValueError, "theta_prior_sd must be a finite positive number; got 0"),
    (dict(theta_prior_sd=-0.0), ValueError, "theta_prior_sd must be a finite positive number; got -0"),
    (dict(tau_prior=math.inf), ValueError, "tau_prior must be a finite positive number; got inf"),
    (dict(intercept_prior_sd=math.nan), ValueError, "intercept_prior_sd must be a finite positive number; got NaN"),
    (dict(convergence_tol=-1e-3), ValueError, "convergence_tol must be finite and >= 0 (got -0.001)"),
    (dict(loading_prior_sd=-1, convergence_tol=math.nan), ValueError, "loading_prior_sd must be a finite positive"),
    (dict(theta_prior_sd=0, tau_prior=0), ValueError, "theta_prior_sd must be"),
    (dict(tau_prior="1"), TypeError, "argument 'tau_prior'"),
    (dict(min_count=-1), OverflowError, None),
])
def test_constructor_checks(kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        Wordshoal(**kwargs)


def test_settings_repr_and_the_unfitted_surface(tmp_path):
    m = Wordshoal(min_count=0, convergence_tol=-0.0, theta_prior_sd=5e-324)
    assert m.settings["min_count"] == 1
    assert Wordshoal().settings == {"theta_prior_sd": 1.0, "loading_prior_sd": 0.5, "intercept_prior_sd": 0.5,
                                    "tau_prior": 1.0, "min_count": 1, "convergence_tol": 0.001, "seed": 13}
    assert list(Wordshoal().settings)[0] == "theta_prior_sd"
    assert repr(m) == "Wordshoal(fitted=false)" and m.seed == 13
    assert_unfitted(m, tmp_path / "unfitted.merova")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.word_scores("d00")
    with pytest.raises(TypeError, match="argument 'domain'"):
        m.word_scores(10)


# ---- fit checks -----------------------------------------------------------------------------

D4 = [["a", "b"], ["b", "c"], ["a", "c"], ["c", "c"]]


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((D4,), dict(domains=["x"] * 4), TypeError, "missing 1 required keyword-only argument: 'speakers'"),
    ((D4,), dict(speakers="abcd", domains=["x"] * 4), TypeError, "argument 'speakers'"),
    ((D4,), dict(speakers=["a"] * 4, domains="xxxx"), TypeError, "argument 'domains'"),
    ((D4,), dict(speakers=5, domains=["x"] * 4), ValueError, "speakers must be a sequence of labels"),
    ((D4,), dict(speakers=["a"] * 4, domains=None), ValueError, "domains must be a sequence of labels"),
    ((D4,), dict(speakers=5, domains=["x"] * 4, iters=-1), OverflowError, None),
    ((D4,), dict(speakers=5, domains=["x"] * 4, anchors=3), TypeError, "argument 'anchors'"),
    ((5,), dict(speakers=["a"] * 4, domains=["x"] * 4), ValueError, "fit() expects a Corpus or a list of token lists"),
    (([],), dict(speakers=[], domains=[]), ValueError, "data contains no documents"),
    ((D4,), dict(speakers=["a"] * 3, domains=["x"] * 3), ValueError, "speakers must have length num_docs (4), got 3"),
    ((D4,), dict(speakers=["a", "b"] * 2, domains=["x"] * 3), ValueError,
     "domains must have length num_docs (4), got 3"),
    ((D4,), dict(speakers=["a"] * 4, domains=["q"]), ValueError, "domains must have length num_docs (4), got 1"),
    ((D4,), dict(speakers=["a"] * 4, domains=["x", "y", "y", "x"]), ValueError,
     "Wordshoal needs at least 2 distinct speakers to scale"),
    ((D4,), dict(speakers=["a", "b"] * 2, domains=["z", "y\n", "x", "x"]), ValueError,
     'domain "y\\n" has fewer than 2 documents; every domain needs >= 2 to scale'),
    ((D4,), dict(speakers=["a", "b"] * 2, domains=["x"] * 4, anchors={"a": 1, "q": 2}), ValueError,
     'anchor label "q" is not a speaker label'),
])
def test_fit_checks_in_order(args, kwargs, error, message):
    m = Wordshoal()
    with pytest.raises(error, match=re.escape(message) if message else None):
        m.fit(*args, **kwargs)
    assert repr(m) == "Wordshoal(fitted=false)"


def test_vocabulary_check_and_label_conversion():
    with pytest.raises(ValueError, match="vocabulary has fewer than 2 words after min_count pruning"):
        Wordshoal(min_count=5).fit(D4, speakers=["a", "b"] * 2, domains=["x"] * 4)
    # Numbers and mixed items go through str(); labels sort byte-wise.
    docs, speakers, domains, _ = planted_shoal(6, 2, 20, seed=1)
    numeric = {s: (9, 10, 1.0, "B", "a", "x")[int(s[1:])] for s in set(speakers)}
    m = Wordshoal().fit(docs, speakers=(numeric[s] for s in speakers), domains=np.array([d == "d00" for d in domains]))
    assert m.author_names == ["1.0", "10", "9", "B", "a", "x"]
    assert m.domain_names == ["False", "True"]


def test_a_corpus_gives_the_same_result_as_its_token_lists(model):
    corpus = merova.Corpus.from_documents(DOCS)
    again = Wordshoal().fit(corpus, speakers=SPEAKERS, domains=DOMAINS)
    np.testing.assert_array_equal(again.author_positions, model.author_positions)
    assert again.vocabulary == model.vocabulary


def test_recovers_planted_positions_and_beats_pooled_wordfish():
    docs, speakers, domains, theta = planted_shoal(40, 10, 150, seed=0)
    m = Wordshoal().fit(docs, speakers=speakers, domains=domains)
    shoal = abs(np.corrcoef(m.author_positions[:, 0], theta)[0, 1])
    pooled = Wordfish().fit(docs, group=speakers, progress=False)
    fish = abs(np.corrcoef(pooled.author_positions[:, 0], theta)[0, 1])
    assert shoal >= 0.9 and shoal > fish
    assert m.num_components == 1 and m.author_positions.shape == (40, 1) and m.domain_scales.shape == (10, 2)
    assert m.author_positions[0, 0] <= m.author_positions[1, 0]
    assert m.early_stopped == m.converged
    assert m.log_likelihood == m.fit_history[-1][1] and len(m.fit_history) == m.iters_run + 1
    # The standard errors by their formula.
    beta, tau = m.domain_scales[:, 1], m.author_precision
    dom = {name: j for j, name in enumerate(m.domain_names)}
    sums = np.ones(40)  # P_theta = 1
    for s, d in zip(speakers, domains):
        sums[m.author_names.index(s)] += beta[dom[d]] ** 2
    np.testing.assert_allclose(m.position_se, np.sqrt(1.0 / sums / tau), rtol=1e-12)
    # Anchors orient the axis.
    flipped = Wordshoal().fit(docs, speakers=speakers, domains=domains,
                              anchors={m.author_names[0]: -1.0 if m.author_positions[0, 0] > 0 else 1.0})
    np.testing.assert_array_equal(flipped.author_positions, -m.author_positions)


def test_iteration_counts_and_tolerances():
    m = Wordshoal(theta_prior_sd=2.0).fit(DOCS, speakers=SPEAKERS, domains=DOMAINS, iters=0)
    assert len(m.fit_history) == 1 and m.fit_history[0][0] == 0 and m.iters_run == 0 and not m.converged
    np.testing.assert_array_equal(m.author_positions[:, 0], -2 + 4 * np.arange(12) / 11)
    np.testing.assert_array_equal(m.position_se, np.full(12, 2.0))
    np.testing.assert_array_equal(m.author_precision, np.ones(12))
    np.testing.assert_array_equal(m.domain_scales, np.zeros((4, 2)))
    m = Wordshoal().fit(DOCS, speakers=SPEAKERS, domains=DOMAINS, iters=3, convergence_tol=0)
    assert [k for k, _ in m.fit_history] == [0, 1, 2, 3] and m.log_likelihood == m.fit_history[-1][1]
    m = Wordshoal().fit(DOCS, speakers=SPEAKERS, domains=DOMAINS, convergence_tol=math.nan)
    assert m.iters_run == 0 and m.settings["convergence_tol"] == 0.001
    # Here the fourth iteration lowers the log posterior: the loop ends, but that is no convergence.
    m = Wordshoal().fit(DOCS, speakers=SPEAKERS, domains=DOMAINS, iters=200, convergence_tol=0)
    history = [lp for _, lp in m.fit_history]
    assert m.iters_run == 4 and history[-1] < history[-2] and not m.converged
    # A rise within the tolerance is.
    m = Wordshoal().fit(DOCS, speakers=SPEAKERS, domains=DOMAINS, iters=200, convergence_tol=0.1)
    history = [lp for _, lp in m.fit_history]
    assert m.iters_run == 3 and 0 <= history[-1] - history[-2] <= 0.1 and m.converged and m.early_stopped


def test_disconnected_speakers_warn_once_and_a_raised_warning_stores_nothing(model):
    docs, speakers, domains, _ = SPLIT
    with pytest.warns(UserWarning) as record:
        m = Wordshoal().fit(docs, speakers=speakers, domains=domains)
    assert [str(w.message) for w in record] == [
        "the speaker-domain graph has 2 disconnected components; actor positions are NOT comparable across "
        "components (the scale is only identified within a connected component)"]
    assert m.num_components == 2
    assert list(m.author_components) == [0] * 4 + [1] * 4 and m.author_components.dtype == np.int64
    before = model.author_positions.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="2 disconnected components"):
            model.fit(docs, speakers=speakers, domains=domains)
    np.testing.assert_array_equal(model.author_positions, before)
    assert model.num_authors == 12


def test_word_scores(model):
    scores = model.word_scores("d01")
    betas = [b for _, b in scores]
    assert betas == sorted(betas, reverse=True) and all(isinstance(w, str) for w, _ in scores)
    assert model.word_scores("d01", 0) == [] and model.word_scores("d01", 3) == scores[:3]
    assert model.word_scores("d01", n=10**6) == scores == model.word_scores("d01", None)
    with pytest.raises(ValueError, match=re.escape('domain "D01" is not a domain label')):
        model.word_scores("D01")
    with pytest.raises(TypeError, match="argument 'domain'"):
        model.word_scores(1)
    # A domain whose documents use one vocabulary word is not scaled; numeric labels are strings.
    docs = DOCS + [["w0", "w0"], ["w0"]]
    m = Wordshoal().fit(docs, speakers=SPEAKERS + ["s000", "s001"], domains=DOMAINS + [10, 10])
    assert m.word_scores("10") == []
    assert m.domain_scales[0].tolist() == [0.0, 0.0]
    with pytest.raises(TypeError):
        m.word_scores(10)


def test_ctrl_c_stops_both_stages():
    docs, speakers, domains, _ = planted_shoal(30, 40, 120, seed=3)
    m = Wordshoal().fit(DOCS, speakers=SPEAKERS, domains=DOMAINS)
    # A one-pass fit of two of the domains, beside the interrupted fit and scaled by the domain
    # count: about what the whole fit takes on this machine now.
    started = time.monotonic()
    Wordshoal(convergence_tol=0).fit(docs[:60], speakers=speakers[:60], domains=domains[:60], iters=1)
    whole = (time.monotonic() - started) * len(set(domains)) / len(set(domains[:60]))
    stop = stop_seconds(lambda: m.fit(docs, speakers=speakers, domains=domains, convergence_tol=0), 0.2)
    assert stop is not None and stop < STOP_SHARE * whole
    assert m.num_authors == 12


# ---- model files ------------------------------------------------------------------------------

def read_all(m):
    out = dict(positions=m.author_positions, precision=m.author_precision, scales=m.domain_scales,
               se=m.position_se, history=m.fit_history, ll=m.log_likelihood, converged=m.converged,
               iters=m.iters_run, components=m.num_components, labels=m.author_components,
               names=(m.author_names, m.domain_names, m.vocabulary), settings=m.settings)
    out["scores"] = [m.word_scores(d) for d in m.domain_names]
    return out


def test_save_and_load_round_trip(tmp_path, model):
    path = tmp_path / "m.merova"
    Wordshoal(tau_prior=2.0).save(str(path))
    data = path.read_bytes()
    assert len(data) == 105 and data[:8] == b"MEROVA\x01\x35"
    back = Wordshoal.load(str(path))
    assert repr(back) == "Wordshoal(fitted=false)" and back.settings["tau_prior"] == 2.0
    assert repr(model) == "Wordshoal(fitted=true)"
    back, _ = assert_round_trip(model, path)
    assert canonical(read_all(back)) == canonical(read_all(model))  # the per-domain word scores too


def test_load_refuses_damaged_files(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = path.read_bytes()
    assert_load_refuses(path, Wordshoal.load, header_cases(data, "Wordshoal", 32, "Wordfish"))
    with pytest.raises(TypeError, match="argument 'path'"):
        model.save(tmp_path)
    check_damaged_copies(path, data, Wordshoal.load, [read_all, repr])


def wordshoal_record(fitted=True, theta=(0.5, -0.5), theta_prior_sd=1.0, num_components=None, components=None,
                     ids=((0, 1), (1, 2)), betas=((0.3, -0.3), (0.1, 0.2)), ll=None, iters_run=1, history=(1.0, 2.0)):
    """A Wordshoal record of two speakers, two domains and three words; None leaves a field absent."""
    return model_file(53, [
        f64(theta_prior_sd), f64(0.5), f64(0.5), f64(1.0), u64(1), f64(1e-3), u64(13), boolean(fitted),
        strs(["x", "y"]), strs(["d1", "d2"]), strs(["a", "b", "c"]), opt(u64(2)), opt(u64(2)),
        opt(None if theta is None else vec(theta, "d")), opt(vec([1.0, 2.0], "d")), opt(vec([0.1, 0.2], "d")),
        opt(vec([1.0, -1.0], "d")), opt(vec([0.3, 0.4], "d")), opt(None if ll is None else f64(ll)),
        opt(vec(history, "d")), opt(boolean(True)), opt(u64(iters_run)),
        opt(None if ids is None else vec_vec(ids, "I")), opt(None if betas is None else vec_vec(betas, "d")),
        opt(vec([0.0] * 4, "d")), opt(None if num_components is None else u64(num_components)),
        opt(None if components is None else vec(components, "q"))])


def test_load_fills_absent_fields(tmp_path):
    path = tmp_path / "m.merova"
    path.write_bytes(wordshoal_record())
    m = Wordshoal.load(str(path))
    assert m.num_components == 1 and list(m.author_components) == [0, 0] and math.isnan(m.log_likelihood)
    assert m.word_scores("d2") == [("c", 0.2), ("b", 0.1)]
    path.write_bytes(wordshoal_record(ids=None, betas=None))
    assert Wordshoal.load(str(path)).word_scores("d1") == []
    path.write_bytes(wordshoal_record(theta=None))
    m = Wordshoal.load(str(path))
    assert repr(m) == "Wordshoal(fitted=false)"  # the flag without positions: no fit
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.word_scores("d1")
    m.save(str(path))
    data = path.read_bytes()
    assert data[64] == 1 and data.endswith(b"\x00" * 16)


@pytest.mark.parametrize("kwargs, detail", [
    (dict(theta_prior_sd=0.0), "settings: theta_prior_sd must be a finite positive number; got 0"),
    (dict(theta=(1.0,)), "author_names has 2 entries, expected 1"),
    (dict(ids=((0, 3), (1, 2))), "domain word id 3 is out of range (must be below 3)"),
    (dict(betas=((0.3,), (0.1, 0.2))), "a domain's word betas has 1 entries, expected 2"),
    (dict(ids=((0, 1),)), "domain_word_ids has 1 entries, expected 2"),
    (dict(components=(0, 1)), "author component 1 is out of range (must be below 1)"),
    (dict(iters_run=2), "fit_history has 2 entries for 2 iterations"),
])
def test_load_refuses_inconsistent_records(tmp_path, kwargs, detail):
    path = tmp_path / "m.merova"
    path.write_bytes(wordshoal_record(**kwargs))
    with pytest.raises(ValueError, match=re.escape("not a valid merova model file: " + detail)):
        Wordshoal.load(str(path))
