"""The LDA class: construction, fit with every sampler, the read surface, transform and
held-out evaluation, queries, model files, token-state files and exports."""

import gc
import gzip
import random
import re
import warnings

import numpy as np
import pytest

import merova
from model_file_util import corrupted_copies
from merova import LDA
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted, differing, state_of, surface_of

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")


def planted_docs(num_docs=30, length=30, seed=0):
    """Three planted topics over disjoint word blocks; documents mostly from one block."""
    rng = random.Random(seed)
    blocks = [[f"{name}{i}" for i in range(8)] for name in ("river", "music", "stock")]
    docs = []
    for d in range(num_docs):
        main = blocks[d % 3]
        docs.append([rng.choice(main) if rng.random() < 0.9 else rng.choice(blocks[rng.randrange(3)])
                     for _ in range(length)])
    return docs


DOCS = planted_docs()


def fit_small(**kwargs):
    fit_args = dict(iters=60, num_samples=2, sample_interval=5, progress=False)
    for key in list(kwargs):
        if key in ("iters", "num_samples", "sample_interval", "keep_theta_draws", "num_theta_draws",
                   "convergence_tol", "check_every", "turbo_merge_every", "progress", "progress_interval"):
            fit_args[key] = kwargs.pop(key)
    threads = kwargs.pop("fit_threads", None)
    if threads is not None:
        fit_args["num_threads"] = threads
    model = LDA(kwargs.pop("num_topics", 3), **kwargs)
    return model.fit(DOCS, **fit_args)


@pytest.fixture(scope="module")
def model():
    return fit_small(seed=3)


# ---- construction -------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, message", [
    (dict(num_topics=0), "num_topics must be >= 1, got 0"),
    (dict(num_topics=-3), "num_topics must be >= 1, got -3"),
    (dict(num_topics=2, beta=float("inf")), "beta must be > 0"),
    (dict(num_topics=2, alpha_sum=0.0), "alpha_sum must be a positive, finite number"),
    (dict(num_topics=2, sampler="Sparse"),
     'unknown sampler "Sparse"; expected "sparse", "lightlda", "warp", or "cvb0"'),
    (dict(num_topics=2, sampler="nope", init="nope"), 'unknown sampler "nope"'),
    (dict(num_topics=2, sampler="light", mh_steps=0), "mh_steps must be >= 1 for the lightlda sampler"),
    (dict(num_topics=2, init="svd"), "init must be 'spectral' or 'random'"),
])
def test_constructor_errors(kwargs, message):
    k = kwargs.pop("num_topics")
    with pytest.raises(ValueError) as e:
        LDA(k, **kwargs)
    assert str(e.value).startswith(message)


def test_constructor_settings_and_repr():
    m = LDA(20, sampler="warp", mh_steps=0, num_threads=0, init="spectral")
    assert m.settings == {"num_topics": 20, "alpha_sum": None, "beta": 0.01, "optimize_interval": 50,
                          "burn_in": 200, "seed": 13, "num_threads": 1, "sampler": "warp", "mh_steps": 0,
                          "use_symmetric_alpha": False, "init": "spectral"}
    assert repr(m) == "LDA(num_topics=20, beta=0.01, fitted=false)"
    assert repr(LDA(2, beta=1.0)) == "LDA(num_topics=2, beta=1, fitted=false)"
    with pytest.raises(TypeError, match="argument 'beta'"):
        LDA(2, beta="x")
    with pytest.raises(TypeError):
        LDA(2, 0.5)  # everything after num_topics is keyword-only


def test_unfitted_surface(tmp_path):
    m = LDA(3)
    assert m.num_topics == 3 and m.seed == 13 and m.theta_draws is None
    assert_unfitted(m, tmp_path / "never-written.bin")
    for call in (lambda: m.evaluate([["a"]]), lambda: m.diagnostics(), lambda: m.log_likelihood(),
                 lambda: m.top_documents(0)):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()
    m.topic_names = ["a", "b", "c"]  # accepted before a fit, replaced by the fit
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names


# ---- fit ----------------------------------------------------------------------------------

@pytest.mark.parametrize("sampler", ["sparse", "lightlda", "warp", "cvb0"])
def test_each_sampler_recovers_the_planted_topics(sampler):
    m = fit_small(sampler=sampler, iters=80, seed=1)
    tw = m.topic_word
    assert tw.shape == (3, len(m.vocabulary))
    np.testing.assert_allclose(tw.sum(axis=1), 1.0)
    np.testing.assert_allclose(m.doc_topic.sum(axis=1), 1.0)
    prefixes = sorted({w[:4] for w in m.top_words(4, topic=t)}.pop() for t in range(3)
                      if len({w[:4] for w in m.top_words(4, topic=t)}) == 1)
    assert prefixes == ["musi", "rive", "stoc"]
    assert (m.theta_draws is None) == (sampler == "cvb0")
    assert (m.fit_history == []) == (sampler in ("lightlda", "warp"))
    assert m.settings["sampler"] == sampler


def test_fit_on_a_corpus_matches_token_lists():
    corpus = merova.Corpus.from_documents(DOCS)
    a = LDA(3, seed=4).fit(corpus, iters=30, progress=False)
    b = LDA(3, seed=4).fit(DOCS, iters=30, progress=False)
    assert a.vocabulary == b.vocabulary
    np.testing.assert_array_equal(a.topic_word, b.topic_word)
    assert a.doc_lengths == [30] * 30


def test_a_model_keeps_the_corpus_it_was_fitted_on_after_the_corpus_object_goes(tmp_path):
    # The fitted state shares the Corpus object's record instead of copying it: the record must
    # outlive the object, stay as it was, and save as a corpus of its own.
    corpus = merova.Corpus.from_documents(DOCS)
    model = LDA(3, seed=4).fit(corpus, iters=5, progress=False)
    twin = LDA(3, seed=4).fit(corpus, iters=5, progress=False)
    corpus.metadata = {"changed": True}
    del corpus
    gc.collect()
    assert model.vocabulary == twin.vocabulary and model.doc_lengths == [30] * 30
    model.save(str(tmp_path / "m.bin"))
    del model
    gc.collect()
    loaded = LDA.load(str(tmp_path / "m.bin"))
    assert loaded.vocabulary == twin.vocabulary and loaded.log_likelihood() == twin.log_likelihood()
    np.testing.assert_array_equal(loaded.transform(DOCS[:3], seed=1), twin.transform(DOCS[:3], seed=1))


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_fit_is_deterministic_per_seed_and_thread_count(threads):
    a = fit_small(seed=9, fit_threads=threads)
    b = fit_small(seed=9, fit_threads=threads)
    np.testing.assert_array_equal(a.topic_word, b.topic_word)
    np.testing.assert_array_equal(a.doc_topic, b.doc_topic)
    np.testing.assert_array_equal(a.theta_draws, b.theta_draws)
    assert a.settings["num_threads"] == 1  # the fit's own value is not stored


@pytest.mark.parametrize("huge", [100000, 2**63])
def test_a_huge_thread_count_gives_one_block_per_document(huge):
    # The sampler's blocks are min(documents, num_threads): every count from D up gives the
    # D-block result (and a typo like 100000 starts no more threads than the machine has).
    want = fit_small(seed=4, num_threads=len(DOCS))
    for got in (fit_small(seed=4, num_threads=huge), fit_small(seed=4, fit_threads=huge)):
        np.testing.assert_array_equal(got.topic_word, want.topic_word)
        np.testing.assert_array_equal(got.doc_topic, want.doc_topic)
    assert not np.array_equal(fit_small(seed=4, num_threads=len(DOCS) - 1).topic_word, want.topic_word)


def test_fit_errors_leave_the_model_as_it_was(model):
    before = model.topic_word
    cases = [
        (dict(data=DOCS, num_samples=0, convergence_tol=-1.0), "convergence_tol must be finite and >= 0 (got -1)"),
        (dict(data=DOCS, num_samples=0), "num_samples must be >= 1"),
        (dict(data=["a", "b"]), "fit() expects a Corpus or a list of token lists (list[list[str]])"),
        (dict(data=[]), "corpus has no words after tokenization"),
        (dict(data=[[], []]), "corpus has no words after tokenization"),
        (dict(data=[["a", "b"]]), "num_topics (3) exceeds the vocabulary size (2)"),
        (dict(data=DOCS, turbo_merge_every=0), "turbo_merge_every must be >= 1"),
        # Two faults: the corpus is checked before turbo_merge_every.
        (dict(data=[["a", "b"]], turbo_merge_every=0), "num_topics (3) exceeds the vocabulary size (2)"),
    ]
    for kwargs, message in cases:
        data = kwargs.pop("data")
        with pytest.raises(ValueError) as e:
            model.fit(data, progress=False, iters=2, **kwargs)
        assert str(e.value).startswith(message), str(e.value)
    with pytest.raises(TypeError, match="progress must be callable, a bool, or None, got int"):
        model.fit(DOCS, progress=3)
    np.testing.assert_array_equal(model.topic_word, before)
    LDA(3).fit([["a", "b", "c"]], iters=2, progress=False)  # K = V is accepted


def test_topic_names_are_replaced_by_a_fit():
    m = fit_small()
    m.topic_names = ["x", "y", "z"]
    assert m.topic_names == ["x", "y", "z"]
    m.fit(DOCS, iters=5, progress=False)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    with pytest.raises(ValueError, match=r"topic_names must have length 3 \(got 2\)"):
        m.topic_names = ["a", "b"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "abc"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names


def test_early_stop_and_trace():
    m = fit_small(iters=400, convergence_tol=0.05, check_every=5)
    assert m.converged and m.early_stopped
    assert m.fit_history[-1][0] < 400
    assert m.fit_history == m.log_likelihood_history
    assert [s for s, _ in m.fit_history] == list(range(5, m.fit_history[-1][0] + 1, 5))
    full = fit_small(iters=40, check_every=10)
    assert not full.converged and [s for s, _ in full.fit_history] == [10, 20, 30, 40]


def test_theta_draws_keep_the_last_draws():
    m = fit_small(iters=40, num_theta_draws=3)
    assert m.theta_draws.shape == (3, 30, 3) and m.theta_draws.dtype == np.float32
    np.testing.assert_allclose(m.theta_draws.sum(axis=2), 1.0, rtol=1e-5)
    assert fit_small(keep_theta_draws=False).theta_draws is None


def test_progress_calls_and_metrics():
    calls = []
    fit_small(iters=50, progress=lambda i, total, metrics: calls.append((i, total, dict(metrics))),
              progress_interval=10)
    assert [c[0] for c in calls][:5] == [10, 20, 30, 40, 50]
    assert all(c[1] == 50 and set(c[2]) == {"ll"} and c[2]["ll"] < 0 for c in calls)


def test_progress_errors_do_not_stop_but_interrupts_do():
    def failing(i, total, metrics):
        raise ValueError("ignored")
    fit_small(iters=20, progress=failing, progress_interval=5)

    m = fit_small(seed=2)
    seen = assert_interrupt_keeps(m, lambda **kw: m.fit(DOCS, iters=200, progress_interval=10, **kw), at=2)
    assert [i for i, _, _ in seen] == [10, 20]


@pytest.mark.parametrize("sampler, threads", [("sparse", 1), ("sparse", 2), ("warp", 1), ("lightlda", 1), ("cvb0", 1)])
def test_sigint_stops_every_sampler_without_a_reporter(ctrl_c, sampler, threads):
    # Larger documents than DOCS, few sweeps per second of work: a sweep takes well under a
    # millisecond, so the per-sweep poll is the only thing that can end the fit in time.
    docs = planted_docs(num_docs=200, length=40, seed=5)

    def make():
        return LDA(3, sampler=sampler, num_threads=threads, seed=4)

    def fit(m, iters):
        m.fit(docs, iters=iters, num_samples=1, sample_interval=0, progress=False)

    m = make()
    ctrl_c(fit, m, make)
    assert "fitted=false" in repr(m)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word
    fit(m, 30)
    before = state_of(m)
    ctrl_c(fit, m, make)
    assert state_of(m) == before


@pytest.mark.parametrize("method", ["transform", "evaluate"])
def test_sigint_stops_held_out_inference(ctrl_c, method):
    m = fit_small(seed=2)
    docs = [DOCS[0] * 5]

    def infer(model, n):
        if method == "transform":
            model.transform(docs, iters=n, burn_in=0)
        else:
            model.evaluate(docs, num_particles=n)

    ctrl_c(infer, m, lambda: m, probe=50)


# ---- read surface ---------------------------------------------------------------------------

def test_properties_copy(model):
    a = model.topic_word
    a[:] = 0
    assert model.topic_word.sum() > 0
    assert model.alpha.shape == (3,) and model.beta == pytest.approx(0.01)
    assert model.vocabulary[0] == DOCS[0][0] and len(model.vocabulary) == 24  # first appearance
    assert model.doc_names[:2] == ["doc_0", "doc_1"]


def test_top_words(model):
    assert model.top_words(0) == [[], [], []]
    assert all(sorted(t) == sorted(model.vocabulary) for t in model.top_words(100))
    pairs = model.top_words(5, topic=1, weights=True)
    row = model.topic_word[1]
    assert [w for w, _ in pairs] == model.top_words(5, topic=1)
    for word, weight in pairs:
        assert weight == row[model.vocabulary.index(word)]
    assert [p[1] for p in pairs] == sorted((p[1] for p in pairs), reverse=True)
    with pytest.raises(ValueError, match=r"topic 3 out of range \(num_topics=3\)"):
        model.top_words(topic=3)


def test_topic_divergence(model):
    d = model.topic_divergence
    assert d.shape == (3, 3)
    np.testing.assert_array_equal(d, d.T)
    assert (np.diag(d) == 0).all() and (d >= 0).all() and (d <= 1).all()
    assert d[0, 1] > 0.5  # planted topics are far apart


# ---- transform and evaluate ---------------------------------------------------------------------

def test_transform(model):
    new = [DOCS[0][:10], ["unknown"], DOCS[1][:10]]
    a = model.transform(new, seed=5)
    assert a.shape == (3, 3)
    np.testing.assert_allclose(a.sum(axis=1), 1.0)
    np.testing.assert_array_equal(a, model.transform(new, seed=5))
    np.testing.assert_allclose(a[1], model.alpha / model.alpha.sum())
    # An out-of-vocabulary document draws nothing, so removing it leaves the others unchanged.
    b = model.transform([new[0], new[2]], seed=5)
    np.testing.assert_array_equal(a[[0, 2]], b)
    assert model.transform([]).shape == (0, 3)
    # Exact matching: a capitalised vocabulary word is out of vocabulary.
    upper = model.transform([[w.upper() for w in DOCS[0]]])
    np.testing.assert_allclose(upper[0], model.alpha / model.alpha.sum())
    assert model.transform(merova.Corpus.from_documents(new)).shape == (3, 3)
    with pytest.raises(ValueError, match=r"expected a Corpus or a list of token lists \(list\[list\[str\]\]\)"):
        model.transform(["abc"])


def test_transform_iterations_alias(model):
    doc = [DOCS[0][:10]]
    with pytest.warns(DeprecationWarning, match=r"transform\(iterations=\) is deprecated"):
        a = model.transform(doc, iterations=50)
    np.testing.assert_array_equal(a, model.transform(doc, iters=50))
    with pytest.warns(DeprecationWarning):
        b = model.transform(doc, iters=30, iterations=50)
    np.testing.assert_array_equal(b, model.transform(doc, iters=30))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.transform(doc, iterations=None)


def test_evaluate(model):
    held_out = [DOCS[3][:15] + ["zzz"], DOCS[4][:10]]
    r = model.evaluate(held_out, num_particles=3, seed=1)
    assert list(r) == ["log_likelihood", "perplexity", "num_tokens", "num_oov"]
    assert r["num_tokens"] == 25 and r["num_oov"] == 1
    assert r["perplexity"] == pytest.approx(np.exp(-r["log_likelihood"] / 25))
    assert model.perplexity(held_out, num_particles=3, seed=1) == r["perplexity"]
    # The three planted blocks make words far more predictable than uniform over 24 words.
    assert r["perplexity"] < 24
    empty = model.evaluate([["nothing", "known"]])
    assert empty["log_likelihood"] == 0.0 and np.isnan(empty["perplexity"])
    assert (empty["num_tokens"], empty["num_oov"]) == (0, 2)
    with pytest.raises(ValueError, match="num_particles must be >= 1"):
        model.evaluate("not even looked at", num_particles=0)


# ---- queries ------------------------------------------------------------------------------------

def test_document_queries(model):
    top = model.top_documents(0, n=5)
    assert len(top) == 5 and [w for _, w in top] == sorted((w for _, w in top), reverse=True)
    assert model.top_documents(0, n=0) == []
    assert len(model.top_documents(0, n=100)) == 30
    with pytest.raises(ValueError, match=r"topic 3 out of range \(num_topics=3\)"):
        model.top_documents(3)
    sim = model.similar_documents(0, n=29)
    assert len(sim) == 29 and "doc_0" not in [name for name, _ in sim]
    assert all(0.0 <= d <= 1.0 for _, d in sim)
    assert sim[0][0] in {f"doc_{i}" for i in range(3, 30, 3)}  # same planted block
    with pytest.raises(ValueError, match=r"doc 30 out of range \(num_docs=30\)"):
        model.similar_documents(30)


def test_coherence_and_log_likelihood(model):
    c = model.coherence(5)
    assert c.shape == (3,) and (c <= 0.1).all()
    assert (model.coherence(0) == 0).all()
    with pytest.raises(TypeError, match="argument 'n'.*got a bool"):
        model.coherence(True)
    with pytest.raises(TypeError, match="argument 'n'.*must be a non-negative int."):
        model.coherence(-1)
    with pytest.raises(TypeError, match="texts="):
        model.coherence(DOCS)
    assert model.log_likelihood() == model.log_likelihood() < 0


def test_diagnostics(model):
    rows = model.diagnostics(4)
    assert len(rows) == 3
    assert list(rows[0]) == ["topic", "tokens", "coherence", "exclusivity", "effective_words",
                             "document_entropy", "uniform_dist", "corpus_dist", "rank1_docs", "alpha",
                             "top_words"]
    assert sum(r["rank1_docs"] for r in rows) == 30
    assert sum(r["tokens"] for r in rows) == 900
    assert [r["top_words"] for r in rows] == model.top_words(4)
    assert all(r["exclusivity"] > 0.8 for r in rows)
    zero = model.diagnostics(0)
    assert all(r["top_words"] == [] and r["exclusivity"] == 0.0 and r["coherence"] == 0.0 for r in zero)


# ---- model files -----------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs", [dict(sampler="sparse", alpha_sum=2.5, mh_steps=7),
                                    dict(sampler="cvb0", init="spectral"),
                                    dict(sampler="lightlda", keep_theta_draws=False)])
def test_save_load_round_trip(tmp_path, kwargs):
    m = fit_small(iters=20, **kwargs)
    m.topic_names = ["a", "b", "c"]
    # The file keeps no mh_steps: the copy has the default.
    back, _ = assert_round_trip(m, tmp_path / "m.merova", comes_back={"settings": {**m.settings, "mh_steps": 2}})
    np.testing.assert_array_equal(m.transform(DOCS[:3]), back.transform(DOCS[:3]))
    assert m.log_likelihood() == back.log_likelihood()


def test_load_errors(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = path.read_bytes()
    cases = [
        (data[:7], "not a merova model file (unrecognized header"),
        (b"MEROVX" + data[6:], "not a merova model file (unrecognized header"),
        (data[:6] + b"\x02" + data[7:], "unsupported save-format version 2 (this build supports version 1)"),
        (data[:7] + b"\x0d" + data[8:], "file was saved by model SeededLDA but you are trying to load it as LDA"),
        (data[:7] + b"\x1c" + data[8:], "file was saved by model unknown"),
        (data[:8], "not a valid merova model file: io error: unexpected end of file"),
        (data[:len(data) // 2], "not a valid merova model file: "),
    ]
    for content, message in cases:
        path.write_bytes(content)
        with pytest.raises(ValueError) as e:
            LDA.load(str(path))
        assert str(e.value).startswith(message), str(e.value)
    path.write_bytes(data + b"trailing")
    assert differing(surface_of(model), surface_of(LDA.load(str(path)))) == []
    with pytest.raises(TypeError, match="argument 'path'"):
        LDA.load(path)  # path-like objects are refused
    with pytest.raises(OSError):
        LDA.load(str(tmp_path / "missing"))


@pytest.mark.parametrize("call", [
    lambda m, path: m.save(path),
    lambda m, path: m.save_state(path),
    lambda m, path: m.save_doc_topic(path),
    lambda m, path: m.save_topic_word(path),
    lambda m, path: LDA.load(path),
    lambda m, path: LDA.load_state(path),
])
def test_a_path_with_a_nul_byte_is_refused(tmp_path, model, call):
    # The system would cut the path at the NUL and read or replace another file.
    model.save(str(tmp_path / "m"))
    before = (tmp_path / "m").read_bytes()
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(model, str(tmp_path / "m") + "\0.bak")
    assert (tmp_path / "m").read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m"]


def test_a_saved_unfitted_flag_loads_unfitted(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = bytearray(path.read_bytes())
    fitted_at = 8 + 8 + 1 + 8 * 5  # header, num_topics, absent alpha_sum, five 8-byte settings
    assert data[fitted_at] == 1
    data[fitted_at] = 0
    path.write_bytes(bytes(data))
    m = LDA.load(str(path))
    assert m.num_topics == 3 and m.seed == 3
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word


def test_corrupted_files_never_crash(tmp_path):
    m = fit_small(iters=10)
    path = tmp_path / "m.merova"
    m.save(str(path))
    data = bytearray(path.read_bytes())
    loaded = 0
    for bad in corrupted_copies(data):
        path.write_bytes(bad)
        try:
            x = LDA.load(str(path))
        except ValueError as e:
            assert str(e).startswith(("not a valid merova model file", "corrupt saved"))
            continue
        loaded += 1
        # Whatever loads is consistent enough for every method to run.
        x.transform(DOCS[:2], iters=5)
        x.evaluate(DOCS[:1], num_particles=1)
        x.diagnostics(3)
        x.top_words(3)
        x.save_state(str(tmp_path / "s.gz"))
    assert 0 < loaded < 300


def test_corrupted_token_state_files_never_crash(tmp_path, model):
    path = tmp_path / "s.txt"
    model.save_state(str(tmp_path / "s.gz"))
    text = gzip.decompress((tmp_path / "s.gz").read_bytes())
    rng = random.Random(2)
    for trial in range(200):
        bad = bytearray(text[: rng.randrange(len(text))] if trial % 3 == 0 else text)
        for _ in range(rng.randint(1, 5)):
            bad[rng.randrange(len(bad))] = rng.choice(b"0123456789 #\n\t-+x\xff")
        path.write_bytes(bytes(bad))
        try:
            x = LDA.load_state(str(path))
        except ValueError:
            continue
        x.transform(DOCS[:1], iters=3)
        x.diagnostics(2)


def test_load_refuses_inconsistent_states(tmp_path, model):
    # doc_topic claims one row fewer than the corpus holds documents: the decoded rows counter
    # is the first 8 bytes of the array (after its optional tag). Find it by its value.
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = path.read_bytes()
    tw = (3).to_bytes(8, "little") + len(model.vocabulary).to_bytes(8, "little")
    i = data.index(tw)
    bad = data[:i] + (2).to_bytes(8, "little") + data[i + 8:]
    path.write_bytes(bad)
    with pytest.raises(ValueError, match="not a valid merova model file: topic_word"):
        LDA.load(str(path))


# ---- token-state files --------------------------------------------------------------------------

def test_token_state_round_trip(tmp_path, model):
    path = str(tmp_path / "state.gz")
    model.save_state(path)
    raw = open(path, "rb").read()
    assert raw[:10] == bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF])
    text = gzip.decompress(raw).decode()
    lines = text.split("\n")
    assert lines[0] == "#doc source pos typeindex type topic"
    assert lines[1] == "#alpha : 1 1 1" and lines[2] == "#beta : 0.01"
    assert len(lines) == 3 + 900 + 1 and lines[-1] == ""
    back = LDA.load_state(path)
    assert back.vocabulary == model.vocabulary and back.doc_names == model.doc_names
    np.testing.assert_array_equal(back.alpha, model.alpha)
    assert back.settings["sampler"] == "sparse" and back.fit_history == [] and back.theta_draws is None
    assert back.log_likelihood() == model.log_likelihood()  # same assignments
    np.testing.assert_allclose(back.topic_word.sum(axis=1), 1.0)
    # The plain text with CRLF line ends and tabs loads the same.
    plain = tmp_path / "state.txt"
    plain.write_text(text.replace(" ", "\t").replace("\n", "\r\n"), encoding="utf-8")
    again = LDA.load_state(str(plain))
    np.testing.assert_array_equal(again.topic_word, back.topic_word)


def test_token_state_errors(tmp_path):
    path = tmp_path / "s.txt"
    for content, exc, message in [
        ("0 a 0 0 x\n", ValueError, "malformed state row: 0 a 0 0 x"),
        ("# nothing\n", ValueError, "state file contains no token rows"),
        ("#alpha : 1 1\n0 a 0 0 x 2\n", ValueError, "document 0 has topic id 2 but the model has only 2 topics"),
        ("#alpha : 1 -2\n0 a 0 0 x 0\n", ValueError, "state file line 1: alpha values must be finite and > 0"),
        ("#beta : inf\n0 a 0 0 x 0\n", ValueError, "state file line 1: beta must be finite and > 0"),
        ("0 a 0 0 x 0\n1 b 0 99999999999999 y 0\n", ValueError, "state file line 2: typeindex"),
    ]:
        path.write_text(content)
        with pytest.raises(exc) as e:
            LDA.load_state(str(path))
        assert str(e.value).startswith(message), str(e.value)
    path.write_bytes(b"\x1f\x8b\x08\x00garbage")
    with pytest.raises(OSError):
        LDA.load_state(str(path))


def test_names_the_formats_cannot_carry(tmp_path):
    docs = [["a b", "c"], ["c", "d"], ["a b", "d"]]
    m = LDA(2).fit(docs, iters=5, progress=False)
    target = tmp_path / "s.gz"
    with pytest.raises(ValueError, match='word "a b" contains whitespace'):
        m.save_state(str(target))
    assert not target.exists()
    m.save_topic_word(str(tmp_path / "tw.tsv"))  # a space is fine in a TSV field
    tabbed = LDA(2).fit([["a\tb", "c"], ["c", "d"]], iters=5, progress=False)
    with pytest.raises(ValueError, match=r'word "a\\tb" contains a tab'):
        tabbed.save_topic_word(str(tmp_path / "tw2.tsv"))
    tabbed.save_doc_topic(str(tmp_path / "dt.tsv"))
    corpus = merova.Corpus.from_documents([["a", "b"], ["b", "c"]], doc_names=["one\tdoc", "two"])
    named = LDA(2).fit(corpus, iters=5, progress=False)
    with pytest.raises(ValueError, match="document name"):
        named.save_doc_topic(str(tmp_path / "dt2.tsv"))


# ---- exports ------------------------------------------------------------------------------------

def test_exports(tmp_path, model):
    dt_path = tmp_path / "dt.tsv"
    model.save_doc_topic(str(dt_path))
    lines = dt_path.read_text().split("\n")
    assert lines[0] == "doc\ttopic_0\ttopic_1\ttopic_2"
    assert len(lines) == 1 + 30 + 1 and lines[-1] == ""
    first = lines[1].split("\t")
    assert first[0] == "doc_0"
    assert [float(x) for x in first[1:]] == pytest.approx(model.doc_topic[0], abs=1e-8)
    assert all(len(x.split(".")[1]) == 8 for x in first[1:])
    tw_path = tmp_path / "tw.tsv"
    model.save_topic_word(str(tw_path))
    tw = tw_path.read_text().split("\n")
    assert tw[0] == "topic\tword\tprobability" and len(tw) == 1 + 3 * 24 + 1
    assert tw[1].split("\t")[:2] == ["0", model.vocabulary[0]]
    model.save_topic_word(str(tw_path))  # replaces the file
    assert tw_path.read_text().count("\n") == 1 + 3 * 24
    with pytest.raises(OSError):
        model.save_doc_topic(str(tmp_path / "missing" / "dt.tsv"))
    with pytest.raises(TypeError, match="argument 'path'"):
        model.save_doc_topic(dt_path)


def test_labels_add_a_column(tmp_path):
    corpus = merova.Corpus.from_documents([["a", "b"], ["b", "c"]], doc_labels=["", "x"])
    m = LDA(2).fit(corpus, iters=5, progress=False)
    path = tmp_path / "dt.tsv"
    m.save_doc_topic(str(path))
    lines = path.read_text().split("\n")
    assert lines[0] == "doc\tlabel\ttopic_0\ttopic_1"
    assert lines[1].split("\t")[1] == "" and lines[2].split("\t")[1] == "x"
