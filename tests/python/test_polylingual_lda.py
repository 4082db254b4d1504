"""The PolylingualLDA class: construction, input conversion, language selection, the fit and its
per-language read surface, transform, alignment of planted topics, interrupts and model files."""

import re

import numpy as np
import pytest

import merova
from model_file_util import assert_load_refuses, check_damaged_copies, header_cases
from merova import PolylingualLDA
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted, differing, surface_of

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
LANG_ERROR = 'lang must be one of ["en", "de"] or an index in 0..2; got '


def aligned_tuples(num_tuples=60, num_topics=3, block=8, length=30, seed=0, languages=("en", "de")):
    """Tuples drawn with shared topics: each tuple has one mixture; in every language each token
    takes a topic of that mixture and a word of the topic's row in that language (topic k puts
    90% of its mass on its own block of that language's words)."""
    rng = np.random.default_rng(seed)
    vocab = num_topics * block
    phi = np.full((num_topics, vocab), 0.1 / vocab)
    for k in range(num_topics):
        phi[k, k * block:(k + 1) * block] += 0.9 / block
    data = {lang: [] for lang in languages}
    for _ in range(num_tuples):
        theta = rng.dirichlet(np.full(num_topics, 0.2))
        for lang in languages:
            z = rng.choice(num_topics, size=length, p=theta)
            data[lang].append([f"{lang}{rng.choice(vocab, p=phi[k])}" for k in z])
    return data, block


DATA, BLOCK = aligned_tuples()
SMALL = {"en": [["cat", "dog", "cat"], ["sun", "moon"], ["dog", "sun", "star"]],
         "de": [["katze", "hund"], ["sonne", "mond", "mond"], ["hund", "stern"]]}


def fit_small(iters=20, seed=13, data=SMALL, **kwargs):
    return PolylingualLDA(2, seed=seed, **kwargs).fit(data, iters=iters, progress=False)


@pytest.fixture(scope="module")
def model():
    return fit_small()


# ---- construction ---------------------------------------------------------------------------

def test_constructor_defaults():
    m = PolylingualLDA(5)
    assert m.settings == {"num_topics": 5, "alpha": None, "beta": 0.01, "iters": 1000, "optimize_alpha": True,
                          "optimize_interval": 10, "optimize_burn_in": 200, "seed": 13}
    assert repr(m) == "PolylingualLDA(num_topics=5, languages=0, fitted=false)"
    assert m.seed == 13 and m.num_topics == 5 and m.model_family == "none"
    assert PolylingualLDA(2, optimize_interval=0, alpha=0.5).settings["alpha"] == 0.5


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((1,), {}, ValueError, "num_topics must be >= 2"),
    ((2,), {"alpha": 0}, ValueError, "alpha must be finite and > 0 (got 0)"),
    ((2,), {"alpha": 1e-7 * -1}, ValueError, "alpha must be finite and > 0 (got -0.0000001)"),
    ((2,), {"beta": float("inf")}, ValueError, "beta must be finite and > 0 (got inf)"),
    ((2,), {"beta": float("nan")}, ValueError, "beta must be finite and > 0 (got NaN)"),
    ((2,), {"iters": 0}, ValueError, "iters must be > 0"),
    ((2,), {"beta": None}, TypeError, "argument 'beta'"),
    ((2,), {"optimize_alpha": 1}, TypeError, "argument 'optimize_alpha'"),
    ((-1,), {}, OverflowError, "negative"),
    ((2.0,), {}, TypeError, "argument 'num_topics'"),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        PolylingualLDA(*args, **kwargs)


def test_unfitted_surface(tmp_path):
    m = PolylingualLDA(2)
    assert_unfitted(m, tmp_path / "never.merova")
    for read in (lambda: m.topic_word(), lambda: m.vocabulary()):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            read()
    with pytest.raises(TypeError, match="argument 'lang'"):
        m.topic_word(lang=1)  # the argument is converted before the fitted test
    m.topic_names = ["a", "b"]
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 2 (got 3)")):
        m.topic_names = ["a", "b", "c"]


def test_members_refuse_another_class_as_self():
    other = merova.AuthorTopic(2)
    for call in (lambda: PolylingualLDA.fit(other, SMALL), lambda: PolylingualLDA.topic_word(other),
                 lambda: PolylingualLDA.languages.fget(other)):
        with pytest.raises(TypeError, match=re.escape("'AuthorTopic' object cannot be converted to 'PolylingualLDA'")):
            call()


# ---- input conversion -----------------------------------------------------------------------

def test_dict_and_list_inputs_name_the_languages():
    assert fit_small().languages == ["en", "de"]
    assert fit_small(data={"de": SMALL["de"], "en": SMALL["en"]}).languages == ["de", "en"]
    as_list = fit_small(data=[SMALL["en"], SMALL["de"]])
    assert as_list.languages == ["lang_0", "lang_1"]
    np.testing.assert_array_equal(as_list.doc_topic, fit_small().doc_topic)
    assert as_list.doc_names == ["doc_0", "doc_1", "doc_2"]
    # A Corpus per language is fitted on its decoded words, numbered anew by first appearance.
    corpus = merova.Corpus.from_documents(SMALL["en"], max_features=3)
    m = fit_small(data={"en": corpus, "de": SMALL["de"]})
    decoded = [[w for w in doc if w in corpus.vocabulary] for doc in SMALL["en"]]
    assert m.vocabulary("en") == list(dict.fromkeys(w for doc in decoded for w in doc))


@pytest.mark.parametrize("data, message", [
    ({1: SMALL["en"]}, "language keys must be strings"),
    ({"en": SMALL["en"], 2: SMALL["de"]}, "language keys must be strings"),
    ({"en": SMALL["en"], "de": "text"}, "each language must be a Corpus or a list of token lists (list[list[str]])"),
    ({"en": [["a", 1]]}, "each language must be a Corpus or a list of token lists (list[list[str]])"),
    (SMALL["en"], "each language must be a Corpus or a list of token lists (list[list[str]])"),
    ({}, "need at least one language"),
    ([], "need at least one language"),
    ("en", "fit() expects a dict {language: docs} or a list of per-language corpora"),
    (5, "fit() expects a dict {language: docs} or a list of per-language corpora"),
    ({"en": [["a", "b"], ["c"]], "de": [["x"], ["y"], ["z"]]},
     "all languages must have the same number of tuples; de has 3 but the first language has 2"),
    ({"en": [["a", "b", "c"]], "de": [["x", "x"]]}, "each language's vocabulary must have at least num_topics words"),
    ({"en": [[], []], "de": [["x", "y"], []]}, "corpus has no words after tokenization (all documents are empty)"),
])
def test_fit_input_errors_leave_the_model_as_it_was(model, data, message):
    before = model.doc_topic
    with pytest.raises(ValueError, match=re.escape(message)):
        model.fit(data, progress=False)
    np.testing.assert_array_equal(model.doc_topic, before)
    assert model.languages == ["en", "de"]


def test_fit_argument_errors(model):
    with pytest.raises(TypeError, match="progress must be callable, a bool, or None, got str"):
        model.fit(SMALL, progress="yes")
    with pytest.raises(TypeError, match="argument 'iters'"):
        model.fit(SMALL, iters="5")
    with pytest.raises(OverflowError):
        model.fit(SMALL, iters=-5)


# ---- language selection ---------------------------------------------------------------------

@pytest.mark.parametrize("lang, index", [(None, 0), ("en", 0), ("de", 1), ("1", 1), ("+1", 1), ("0", 0)])
def test_lang_selects_by_name_then_index(model, lang, index):
    name = ["en", "de"][index]
    np.testing.assert_array_equal(model.topic_word(lang), model.topic_word(name))
    assert model.vocabulary(lang=lang) == model.vocabulary(name)
    assert model.top_words(2, lang=lang) == model.top_words(2, lang=name)
    np.testing.assert_array_equal(model.coherence(2, lang=lang), model.coherence(2, lang=name))


@pytest.mark.parametrize("lang", ["2", "-1", " 1", "EN", "", "1.0", "99999999999999999999"])
def test_lang_errors(model, lang):
    for call in (lambda: model.topic_word(lang), lambda: model.vocabulary(lang), lambda: model.top_words(lang=lang),
                 lambda: model.coherence(lang=lang)):
        with pytest.raises(ValueError, match=re.escape(LANG_ERROR + f'"{lang}"')):
            call()


def test_lang_types_and_escapes(model):
    for call in (lambda: model.topic_word(1), lambda: model.vocabulary(lang=1), lambda: model.top_words(lang=1),
                 lambda: model.coherence(lang=1)):
        with pytest.raises(TypeError, match="argument 'lang'"):
            call()
    m = fit_small(data={'q"x': SMALL["en"], "0": SMALL["de"]})
    assert m.vocabulary("0") == m.vocabulary("1") != m.vocabulary()  # a language named 0 wins over index 0
    with pytest.raises(ValueError, match=re.escape('lang must be one of ["q\\"x", "0"] or an index in 0..2; '
                                                   'got "a\\\\b\\n"')):
        m.topic_word("a\\b\n")


# ---- the fit --------------------------------------------------------------------------------

def test_estimates_are_distributions(model):
    for lang in ("en", "de"):
        tw = model.topic_word(lang)
        assert tw.shape == (2, len(model.vocabulary(lang)))
        np.testing.assert_allclose(tw.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    assert model.doc_topic.shape == (3, 2)
    np.testing.assert_allclose(model.doc_topic.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    assert model.vocabulary("en") == ["cat", "dog", "sun", "moon", "star"]
    assert repr(model) == "PolylingualLDA(num_topics=2, languages=2, fitted=true)"
    assert model.topic_names == ["topic_0", "topic_1"] and model.doc_names == ["doc_0", "doc_1", "doc_2"]


def test_prior_reestimation_schedule():
    fixed = PolylingualLDA(3, alpha=0.2, optimize_burn_in=10, optimize_interval=5)
    for m in (fixed, PolylingualLDA(3, alpha=0.2, optimize_alpha=False, optimize_burn_in=0),
              PolylingualLDA(3, alpha=0.2, optimize_interval=0, optimize_burn_in=0)):
        m.fit(DATA, iters=10, progress=False)
        np.testing.assert_array_equal(m.alpha, [0.2] * 3)  # re-estimation starts after sweep 10 at the earliest
    fixed.fit(DATA, iters=15, progress=False)
    assert not np.array_equal(fixed.alpha, [0.2] * 3) and np.all(fixed.alpha > 0)
    assert fixed.settings["iters"] == 1000  # fit(iters=) leaves the constructor's iters
    start = PolylingualLDA(2).fit(SMALL, iters=0, progress=False)
    np.testing.assert_array_equal(start.alpha, [0.01, 0.01])
    np.testing.assert_allclose(start.doc_topic.sum(axis=1), 1.0)


def test_refits_reset_names_and_languages(model):
    m = fit_small()
    m.topic_names = ["p", "q"]
    assert m.topic_names == ["p", "q"]
    m.fit({"fr": SMALL["en"], "it": SMALL["de"], "es": SMALL["de"]}, iters=3, progress=False)
    assert m.topic_names == ["topic_0", "topic_1"] and m.languages == ["fr", "it", "es"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "pq"


def test_an_empty_tuple_gets_the_prior_and_case_matters():
    data = {"en": [["Cat", "cat"], [], ["dog"]], "de": [["katze", "x"], [], ["hund"]]}
    m = PolylingualLDA(2, alpha=0.3).fit(data, iters=5, progress=False)
    assert m.vocabulary("en") == ["Cat", "cat", "dog"]
    np.testing.assert_array_equal(m.doc_topic[1], m.alpha / m.alpha.sum())


def test_fit_is_deterministic_per_seed():
    a, b, c = fit_small(seed=2), fit_small(seed=2), fit_small(seed=3, iters=0)
    np.testing.assert_array_equal(a.doc_topic, b.doc_topic)
    np.testing.assert_array_equal(a.topic_word("de"), b.topic_word("de"))
    assert not np.array_equal(fit_small(seed=2, iters=0).doc_topic, c.doc_topic)


def test_planted_topics_share_one_index_across_languages():
    m = PolylingualLDA(3, alpha=0.1, seed=1).fit(DATA, iters=150, progress=False)
    planted = {}
    for lang in ("en", "de"):
        vocab = m.vocabulary(lang)
        block_of = np.array([int(w[len(lang):]) // BLOCK for w in vocab])
        mass = np.stack([m.topic_word(lang)[:, block_of == b].sum(axis=1) for b in range(3)], axis=1)
        assert mass.max(axis=1).min() > 0.8, mass
        planted[lang] = mass.argmax(axis=1)
    assert sorted(planted["en"]) == [0, 1, 2]
    np.testing.assert_array_equal(planted["en"], planted["de"])


# ---- transform ------------------------------------------------------------------------------

def test_transform_matches_languages(model):
    theta = model.transform(SMALL)
    assert theta.shape == (3, 2) and theta.dtype == np.float64
    np.testing.assert_allclose(theta.sum(axis=1), 1.0)
    np.testing.assert_array_equal(model.transform({"de": SMALL["de"], "en": SMALL["en"]}), theta)
    np.testing.assert_array_equal(model.transform([SMALL["en"], SMALL["de"]]), theta)
    np.testing.assert_array_equal(model.transform(SMALL), theta)
    swapped = model.transform([SMALL["de"], SMALL["en"]])  # read by position: no word is known
    alpha = model.alpha
    np.testing.assert_array_equal(swapped, np.tile(alpha / alpha.sum(), (3, 1)))
    unknown = model.transform({"en": [["CAT", "zebra"]], "de": [["Hund"]]})
    np.testing.assert_array_equal(unknown[0], alpha / alpha.sum())
    start = model.transform(SMALL, sweeps=0)
    np.testing.assert_allclose(start.sum(axis=1), 1.0)
    assert model.transform({"en": [], "de": []}).shape == (0, 0)


@pytest.mark.parametrize("data, message", [
    ({"en": SMALL["en"]}, "transform got 1 languages but the model was fit on 2"),
    ([SMALL["en"]] * 3, "transform got 3 languages but the model was fit on 2"),
    ({"en": SMALL["en"], "fr": SMALL["de"]}, 'transform got unknown language fr; the model was fit on ["en", "de"]'),
    ({"de": SMALL["de"][:2], "en": SMALL["en"]}, "all languages must have the same number of tuples; de differs"),
    ([SMALL["en"], SMALL["de"][:1]], "all languages must have the same number of tuples; lang_1 differs"),
    ("text", "fit() expects a dict {language: docs} or a list of per-language corpora"),
    ({"en": "x", "de": SMALL["de"]}, "each language must be a Corpus or a list of token lists (list[list[str]])"),
])
def test_transform_errors(model, data, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        model.transform(data)


def test_transform_argument_errors(model):
    with pytest.raises(TypeError, match="argument 'sweeps'"):
        model.transform(SMALL, sweeps=None)
    with pytest.raises(OverflowError):
        model.transform(SMALL, sweeps=-1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'iters'"):
        model.transform(SMALL, iters=3)


def test_transform_recovers_planted_mixtures():
    m = PolylingualLDA(3, alpha=0.1, seed=1).fit(DATA, iters=150, progress=False)
    theta = m.transform({lang: docs[:10] for lang, docs in DATA.items()}, sweeps=50)
    cos = (theta * m.doc_topic[:10]).sum(axis=1) / np.linalg.norm(theta, axis=1) / np.linalg.norm(
        m.doc_topic[:10], axis=1)
    assert cos.mean() > 0.9


# ---- progress, interrupts, borrows ----------------------------------------------------------

def test_progress_is_called_every_sweep():
    calls = []
    PolylingualLDA(2).fit(SMALL, iters=5, progress=lambda i, n, d: calls.append((i, n, d)))
    assert calls == [(i, 5, {}) for i in range(1, 6)]

    def failing(i, n, d):
        raise ValueError("ignored")
    assert PolylingualLDA(2).fit(SMALL, iters=3, progress=failing).languages == ["en", "de"]


def test_an_interrupt_from_the_reporter_keeps_the_earlier_fit(model):
    # The interrupted refit names other languages: none of them may reach the model.
    assert_interrupt_keeps(model, lambda **kw: model.fit({"xx": SMALL["en"], "yy": SMALL["de"]}, iters=50, **kw), at=2)


def test_sigint_stops_a_fit_without_a_reporter(ctrl_c, model):
    def fit(m, iters):
        m.fit(DATA, iters=iters, progress=False)
    ctrl_c(fit, model, lambda: PolylingualLDA(3))
    assert model.languages == ["en", "de"]


# ---- model files ----------------------------------------------------------------------------

@pytest.mark.parametrize("alpha", [None, 0.25])
def test_save_load_round_trip(tmp_path, alpha):
    m = PolylingualLDA(2, alpha=alpha).fit(SMALL, iters=15, progress=False)
    m.topic_names = ["x", "y"]
    path = tmp_path / "m.merova"
    back, data = assert_round_trip(m, path)
    assert data[:8] == b"MEROVA\x01\x27"
    assert data[16] == (0 if alpha is None else 1)  # alpha left unset is saved as absent
    assert back.settings["alpha"] == alpha
    np.testing.assert_array_equal(back.transform(SMALL), m.transform(SMALL))
    path.write_bytes(data + b"\x00trailing")  # trailing bytes that start like a field
    assert differing(surface_of(m), surface_of(PolylingualLDA.load(str(path)))) == []


def test_save_and_load_errors(tmp_path, model):
    path = tmp_path / "m.merova"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        PolylingualLDA(2).save(str(path))
    assert not path.exists()
    with pytest.raises(TypeError, match="argument 'path'"):
        model.save(path)
    model.save(str(path))
    data = path.read_bytes()
    cases = header_cases(data, "PolylingualLDA", 49, "AuthorTopic") + [
        (data[:len(data) // 2], "not a valid merova model file: io error: unexpected end of file"),
        (data[:8] + (1).to_bytes(8, "little") + data[16:], "not a valid merova model file: num_topics is 1"),
    ]
    # iters 0, which the constructor refuses, is refused on load too.
    iters = 8 + 8 + (1 + 8 * data[16]) + 8
    cases.append((data[:iters] + bytes(8) + data[iters + 8:], "not a valid merova model file: iters is 0"))
    assert_load_refuses(path, PolylingualLDA.load, cases)


def field_offsets(data):
    """Offsets of fields 9 (fitted) to 18 of a saved file, read through the encoding."""
    def u64(at):
        return int.from_bytes(data[at:at + 8], "little")

    def skip_strings(at):
        n = u64(at)
        at += 8
        for _ in range(n):
            at += 8 + u64(at)
        return at

    def skip_u32s(at):
        return at + 8 + 4 * u64(at)

    at = 8 + 8 + (1 + 8 * data[16]) + 8 + 8 + 1 + 8 + 8 + 8
    out = {"fitted": at}
    at += 1
    at = skip_strings(at)  # topic_names
    at = skip_strings(at)  # languages
    n = u64(at)
    at += 8
    for _ in range(n):  # corpora: vocabulary, docs, names, labels, doc freqs, word counts
        at = skip_strings(at)
        docs = u64(at)
        at += 8
        for _ in range(docs):
            at = skip_u32s(at)
        at = skip_strings(skip_strings(at))
        at = skip_u32s(skip_u32s(at))
    out["vocab_sizes"] = at
    return out


def test_load_checks_the_record(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = path.read_bytes()
    at = field_offsets(data)
    sizes = at["vocab_sizes"]
    assert data[sizes] == 1 and int.from_bytes(data[sizes + 1:sizes + 9], "little") == 2
    v_en = len(model.vocabulary("en"))
    assert int.from_bytes(data[sizes + 9:sizes + 17], "little") == v_en
    cases = [
        (data[:sizes + 9] + (v_en + 1).to_bytes(8, "little") + data[sizes + 17:],
         f"vocab_sizes entry 0 is {v_en + 1} but its corpus has {v_en} words"),
        # learned_alpha (after two vocab sizes) with a zero entry.
        (data[:sizes + 25 + 9] + bytes(8) + data[sizes + 25 + 17:], "learned_alpha entry 0 is 0"),
    ]
    assert_load_refuses(path, PolylingualLDA.load, cases)
    # Fitted, but with every result absent: refused; unfitted: loads without a fit.
    bare = data[:sizes] + bytes(6)
    path.write_bytes(bare)
    with pytest.raises(ValueError, match=re.escape("not a valid merova model file: the model is marked fitted but "
                                                   "has no topic_word")):
        PolylingualLDA.load(str(path))
    path.write_bytes(bare[:at["fitted"]] + b"\x00" + bare[at["fitted"] + 1:])
    m = PolylingualLDA.load(str(path))
    assert repr(m) == "PolylingualLDA(num_topics=2, languages=2, fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.doc_topic


def test_damaged_files_never_crash(tmp_path):
    m = fit_small(iters=4)
    path = tmp_path / "m.merova"
    m.save(str(path))
    uses = (lambda x: x.transform(SMALL, sweeps=2), lambda x: x.top_words(2, lang="1"), lambda x: x.coherence(2),
            lambda x: x.topic_word("de"), repr, lambda x: x.save(str(tmp_path / "c.merova")),
            lambda x: x.fit(SMALL, iters=1, progress=False))
    check_damaged_copies(path, path.read_bytes(), PolylingualLDA.load, uses,
                         ("model is not fitted yet", "lang must be", "transform got"))
