"""Bad input over every class that takes it, one table per kind of fault: a None corpus gets the
corpus argument's own error; a setting is refused in every mode that uses it; degenerate data
(embeddings without columns or of extreme scale, documents without a vocabulary word, missing
labels) is refused instead of fitting to NaN or uniform rows; messages name the argument the user
passed and what was expected, and sizes beyond memory are refused before anything is allocated.
Every refusal leaves the object as it was, fitted or not."""

import os
import time
import warnings

import numpy as np
import pytest

import merova
from merova import _merova as M
from recipes import (BY_NAME, RECIPES, _cov, _ec, _embed, _etm, _fastopic, _gaussian, _ip, _keynmf, _s3, _scholar,
                     _sentence, _shoal, _tm, canonical, docs, party_fixture, sentence_docs, short_docs, surface)
from signal_util import STOP_SHARE, stop_seconds


@pytest.fixture(scope="module", autouse=True)
def gate():
    before = merova.experimental_is_enabled()
    merova.enable_experimental(True)
    yield
    merova.enable_experimental(before)


@pytest.fixture(scope="module")
def fitted():
    """`fitted(name)`: the recipe's object of that class, fitted once for the module."""
    done = {}

    def get(name):
        if name not in done:
            done[name] = BY_NAME[name].fitted(seed=5)
        return done[name]

    return get


def refused(obj, call, kind, message, recipe=None):
    """`call()` raises exactly `kind` with a message starting with `message`, and every property
    and read-out of `obj` is bit for bit what it was."""
    recipe = recipe or BY_NAME[type(obj).__name__]
    before = canonical(surface(recipe, obj))
    with pytest.raises(kind) as info:
        call()
    assert type(info.value) is kind
    assert str(info.value).startswith(message), str(info.value)
    assert canonical(surface(recipe, obj)) == before
    return info.value


# ---- a None corpus -------------------------------------------------------------------------

class FirstArgument:
    """Stands in for a model object in a recipe's fit: `fit` gets `value` in place of its first
    positional argument (the documents, or the embeddings of IdealPointSentenceTM)."""

    def __init__(self, obj, value):
        self.obj, self.value = obj, value

    def fit(self, *args, **kwargs):
        return self.obj.fit(self.value, *args[1:], **kwargs)


@pytest.mark.parametrize("recipe", RECIPES, ids=lambda r: r.name)
def test_a_none_corpus_gets_the_corpus_arguments_own_error(recipe, fitted):
    obj = fitted(recipe.name)
    with pytest.raises(Exception) as other:  # what the class says to a number in place of its documents
        recipe.fit(FirstArgument(obj, 5))
    assert type(other.value) in (ValueError, TypeError)
    expected = str(other.value).replace("'int'", "'NoneType'")
    refused(obj, lambda: recipe.fit(FirstArgument(obj, None)), type(other.value), expected, recipe)


@pytest.mark.parametrize("call", [
    lambda m: m.fit(None),
    lambda m: m.fit(None, [-1, 0]),
    lambda m: m.fit(data=None),
    lambda m: m.fit(data=None, parents=_tm()["parents"]),
], ids=["positional", "with-parents", "keyword", "keyword-with-parents"])
def test_threadtm_refuses_a_none_corpus_in_every_form(call, fitted):
    obj = fitted("ThreadTM")
    refused(obj, lambda: call(obj), ValueError, "expected a Corpus or a list of token lists (list[list[str]])")


# ---- settings, in every mode that uses them ------------------------------------------------

SETTINGS = [
    # (class, call on the fitted object, message)
    ("CTM", lambda m: m.fit(docs(), inference="svi", tau=float("nan"), progress=False),
     "tau must be finite and >= 0 (got NaN)"),
    ("CTM", lambda m: m.fit(docs(), inference="svi", kappa=-1.0, progress=False),
     "kappa must be finite and >= 0 (got -1)"),
    ("STM", lambda m: m.fit(_cov()["docs"], content=_cov()["levels"], content_prior_var=float("nan"), progress=False),
     "content_prior_var must be finite and > 0 (got NaN)"),
    ("STM", lambda m: m.fit(_cov()["docs"], _cov()["covariates"], gamma_prior="l1", gamma_enet=-1.0, progress=False),
     "gamma_enet must be in (0, 1]"),
    ("ThreadTM", lambda m: m.fit(_tm()["docs"], _tm()["parents"], seed_words={"a": ["t0w0"]}, weight=float("nan")),
     "weight must be finite and in [0, 1]"),
    ("ThreadTM", lambda m: m.fit(_tm()["docs"], _tm()["parents"], _tm()["groups"], prevalence_anchor={"0": [0.5, 0.3, 0.2]},
                                 prevalence_strength=-1.0),
     "prevalence_strength must be finite and in [0, 1]"),
]

CONSTRUCTOR_SETTINGS = [
    (lambda: M.ETM(3, inference="vae", contrastive=True, contrastive_weight=-1.0), "contrastive_weight must be >= 0 and finite"),
    (lambda: M.ProdLDA(3, contrastive=True, contrastive_temp=float("nan")), "contrastive_temp must be > 0 and finite"),
    (lambda: M.CombinedTM(3, contrastive=True, contrastive_weight=float("nan")), "contrastive_weight must be >= 0 and finite"),
    (lambda: M.CSATM(3, weight_seq="harmonic", weight_g=-1.0), "weight_g must be finite and >= 0 (got -1)"),
    (lambda: M.CSATM(3, weight_d=-0.5), "weight_d must be finite and >= 0 (got -0.5)"),
    (lambda: M.CTM(3, sigma_shrink=float("nan")), "sigma_shrink must be in [0, 1]"),
]


@pytest.mark.parametrize("name, call, message", SETTINGS, ids=[f"{c[0]}-{i}" for i, c in enumerate(SETTINGS)])
def test_a_setting_is_refused_wherever_the_fit_uses_it(name, call, message, fitted):
    obj = fitted(name)
    refused(obj, lambda: call(obj), ValueError, message)


@pytest.mark.parametrize("make, message", CONSTRUCTOR_SETTINGS, ids=range(len(CONSTRUCTOR_SETTINGS)))
def test_a_constructor_refuses_a_setting_its_mode_uses(make, message):
    with pytest.raises(ValueError) as info:
        make()
    assert str(info.value) == message


@pytest.mark.parametrize("make, setting, value", [
    (lambda: M.ETM(3, contrastive_weight=-1.0), "contrastive_weight", -1.0),  # contrastive is off
    (lambda: M.ETM(3, lr=-1.0), "lr", -1.0),  # the variational EM has no learning rate
    (lambda: M.ProdLDA(3, contrastive_temp=-1.0), None, None),
    (lambda: M.CSATM(3, weight_g=-1.0), None, None),  # the arithmetic sequence has no exponent
], ids=["etm-contrastive", "etm-em-lr", "prodlda-contrastive", "csatm-arithmetic"])
def test_a_setting_its_mode_does_not_use_is_kept_unchecked(make, setting, value):
    # Checked only where it takes part in the fit, as the sibling settings are: such a value
    # changes nothing and is reported back as given.
    obj = make()
    if setting is not None:
        assert obj.settings[setting] == value


def test_a_vae_etm_refuses_its_learning_rate_at_fit():
    e = _etm()
    obj = M.ETM(3, inference="vae", hidden_size=8, batch_size=16, lr=float("nan"))
    refused(obj, lambda: obj.fit(e["docs"], e["word_embeddings"], e["vocabulary"], iters=2, progress=False),
            ValueError, "lr must be finite and > 0 (got NaN)", BY_NAME["ETM"])


# ---- degenerate data -----------------------------------------------------------------------

def _times():
    return [i * 3 // 40 for i in range(40)]


def _no_columns(rows):
    return np.zeros((len(rows), 0))


DEGENERATE = [
    # (class, call(obj), exception, message)
    ("ETM", lambda m: m.fit(_etm()["docs"], _no_columns(_etm()["word_embeddings"]), _etm()["vocabulary"], iters=2,
                            progress=False),
     ValueError, "word_embeddings must have at least one column"),
    ("DETM", lambda m: m.fit(_etm()["docs"], _no_columns(_etm()["word_embeddings"]), _etm()["vocabulary"],
                             times=_times(), iters=1, progress=False),
     ValueError, "word_embeddings must have at least one column"),
    ("GaussianLDA", lambda m: m.fit(_gaussian()["docs"], _no_columns(_gaussian()["word_embeddings"]),
                                    _gaussian()["vocabulary"], iters=2, progress=False),
     ValueError, "word_embeddings must have at least one column"),
    ("IdealPointSentenceTM", lambda m: m.fit(_no_columns(_sentence()["embeddings"]), group=_sentence()["group"], iters=2),
     ValueError, "embeddings must have at least one column"),
    ("CombinedTM", lambda m: m.fit(_embed()["docs"], _no_columns(_embed()["doc_embeddings"]), iters=1),
     ValueError, "doc_embeddings must have at least one column"),
    ("ZeroShotTM", lambda m: m.fit(_embed()["docs"], _no_columns(_embed()["doc_embeddings"]), iters=1),
     ValueError, "doc_embeddings must have at least one column"),
    ("FASTopic", lambda m: m.fit(_fastopic()["docs"], _no_columns(_fastopic()["doc_embeddings"]), iters=1,
                                 progress=False),
     ValueError, "doc_embeddings must have at least one column"),
    ("KeyNMF", lambda m: m.fit(_keynmf()["docs"], _no_columns(_keynmf()["doc_embeddings"]),
                               word_embeddings=_no_columns(_keynmf()["word_embeddings"]),
                               vocabulary=_keynmf()["vocabulary"]),
     ValueError, "doc_embeddings has zero width"),
    # Embeddings of extreme scale overflow the fit's arithmetic: refused, naming the input.
    ("ETM", lambda m: m.fit(_etm()["docs"], _etm()["word_embeddings"] * 1e300, _etm()["vocabulary"], iters=3,
                            progress=False),
     ValueError, "word_embeddings is too large in scale"),
    ("FASTopic", lambda m: m.fit(_fastopic()["docs"], _fastopic()["doc_embeddings"] * 1e300, iters=3, progress=False),
     ValueError, "doc_embeddings is too large in scale"),
    ("GaussianLDA", lambda m: m.fit(_gaussian()["docs"], _gaussian()["word_embeddings"] * 1e300,
                                    _gaussian()["vocabulary"], iters=2, progress=False),
     ValueError, "word_embeddings is too large in scale"),
    ("IdealPointSentenceTM", lambda m: m.fit(_sentence()["embeddings"] * 1e300, group=_sentence()["group"], iters=3),
     ValueError, "embeddings is too large in scale"),
    # Documents without a single vocabulary word leave nothing to factorise.
    ("KeyNMF", lambda m: m.fit([[] for _ in range(40)], _keynmf()["doc_embeddings"],
                               word_embeddings=_keynmf()["word_embeddings"], vocabulary=_keynmf()["vocabulary"]),
     ValueError, "no in-vocabulary tokens in the documents"),
    ("KeyNMF", lambda m: m.fit([["unknown"]] * 40, _keynmf()["doc_embeddings"],
                               word_embeddings=_keynmf()["word_embeddings"], vocabulary=_keynmf()["vocabulary"]),
     ValueError, "no in-vocabulary tokens in the documents"),
    # A missing label is refused as the other label arguments refuse it, not read as "None".
    ("Wordshoal", lambda m: m.fit(_shoal()["docs"], speakers=[None] + list(_shoal()["speakers"][1:]),
                                  domains=_shoal()["domains"]),
     TypeError, "argument 'speakers': 'NoneType' object cannot be converted to 'PyString'"),
    ("Wordshoal", lambda m: m.fit(_shoal()["docs"], speakers=_shoal()["speakers"],
                                  domains=list(_shoal()["domains"][:-1]) + [None]),
     TypeError, "argument 'domains': 'NoneType' object cannot be converted to 'PyString'"),
]


def test_fastopic_transform_refuses_embeddings_of_extreme_scale(fitted):
    obj = fitted("FASTopic")
    rows = _fastopic()["doc_embeddings"][:5]
    refused(obj, lambda: obj.transform(None, rows * 1e300), ValueError,
            "doc_embeddings is too large in scale: the transform's results came out non-finite")
    assert np.isfinite(obj.transform(None, rows)).all()


@pytest.mark.parametrize("name, call, kind, message", DEGENERATE, ids=[f"{c[0]}-{i}" for i, c in enumerate(DEGENERATE)])
def test_degenerate_data_is_refused_instead_of_fitted(name, call, kind, message, fitted):
    obj = fitted(name)
    refused(obj, lambda: call(obj), kind, message)


def test_seeded_lda_keeps_a_seed_group_that_matches_nothing_as_an_unseeded_topic():
    # The seeded topic's patterns match no word: it behaves as a topic without seeds, and a fit
    # that was given seed words for it says so.
    for seeds in ({"a": []}, {"games": [""]}, {"games": ["nothing-like-this"]}):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            m = M.SeededLDA(seeds, residual=2).fit(docs(), iters=20, progress=False)
        assert m.topic_word.shape[0] == 3 and np.isfinite(m.topic_word).all()
        said = [str(w.message) for w in seen if "match no word of the vocabulary" in str(w.message)]
        assert len(said) == (0 if seeds == {"a": []} else 1), said
        assert all(s.startswith('SeededLDA: the seed words of topic "games"') for s in said)


# ---- messages ------------------------------------------------------------------------------

CUBE = np.zeros((4, 3, 2))


class TextFrame:
    """What the converter reads of a data frame whose column "a" holds text: NumPy cannot make
    floats of it, and `select_dtypes(exclude="number")` names that column."""

    class _Columns:
        @staticmethod
        def tolist():
            return ["a"]

    class _Selected:
        columns = None

    def select_dtypes(self, exclude):
        assert exclude == "number"
        selected = self._Selected()
        selected.columns = self._Columns()
        return selected


# (class, call(obj, bad), the argument's name): `bad` stands in for that matrix argument.
MATRIX_ARGUMENTS = [
    ("CombinedTM", lambda m, x: m.fit(_embed()["docs"], x, iters=1), "doc_embeddings"),
    ("ZeroShotTM", lambda m, x: m.fit(_embed()["docs"], x, iters=1), "doc_embeddings"),
    ("FASTopic", lambda m, x: m.fit(_fastopic()["docs"], x, iters=1, progress=False), "doc_embeddings"),
    ("Top2Vec", lambda m, x: m.fit(_ec()["docs"], x), "doc_embeddings"),
    ("BERTopic", lambda m, x: m.fit(_ec()["docs"], x), "doc_embeddings"),
    ("SemanticSignalSeparation", lambda m, x: m.fit(_s3()["docs"], x, _s3()["vocab_embeddings"]), "doc_embeddings"),
    ("SemanticSignalSeparation", lambda m, x: m.fit(_s3()["docs"], _s3()["doc_embeddings"], x), "vocab_embeddings"),
    ("KeyNMF", lambda m, x: m.fit(_keynmf()["docs"], x, word_embeddings=_keynmf()["word_embeddings"],
                                  vocabulary=_keynmf()["vocabulary"]), "doc_embeddings"),
    ("KeyNMF", lambda m, x: m.fit(_keynmf()["docs"], _keynmf()["doc_embeddings"], word_embeddings=x,
                                  vocabulary=_keynmf()["vocabulary"]), "word_embeddings"),
    ("ETM", lambda m, x: m.fit(_etm()["docs"], x, _etm()["vocabulary"], iters=1, progress=False), "word_embeddings"),
    ("DETM", lambda m, x: m.fit(_etm()["docs"], x, _etm()["vocabulary"], times=_times(), iters=1, progress=False),
     "word_embeddings"),
    ("GaussianLDA", lambda m, x: m.fit(_gaussian()["docs"], x, _gaussian()["vocabulary"], iters=1, progress=False),
     "word_embeddings"),
    ("IdealPointSentenceTM", lambda m, x: m.fit(x, group=_sentence()["group"], iters=1), "embeddings"),
    ("IdealPointTM", lambda m, x: m.fit(_ip()["docs"], group=_ip()["group"], word_embeddings=x,
                                        vocabulary=sorted({w for d in _ip()["docs"] for w in d}), iters=1),
     "word_embeddings"),
]
COVARIATE_ARGUMENTS = [
    ("DMR", lambda m, x: m.fit(_cov()["docs"], x, iters=2, progress=False), "features"),
    ("STM", lambda m, x: m.fit(_cov()["docs"], x, progress=False), "prevalence"),
    ("KeyATM", lambda m, x: m.fit(_cov()["docs"], covariates=x, iters=2, progress=False), "covariates"),
    ("Scholar", lambda m, x: m.fit(_scholar()["docs"], covariates=x, labels=_scholar()["labels"],
                                   content=_scholar()["content"], iters=1, progress=False), "covariates"),
]


def _ids(table):
    return [f"{c[0]}-{c[2]}" for c in table]


@pytest.mark.parametrize("name, call, argument", MATRIX_ARGUMENTS + COVARIATE_ARGUMENTS,
                         ids=_ids(MATRIX_ARGUMENTS + COVARIATE_ARGUMENTS))
def test_a_three_dimensional_matrix_is_refused_under_its_own_name(name, call, argument, fitted):
    obj = fitted(name)
    refused(obj, lambda: call(obj, CUBE), ValueError, f"{argument} must be a 1-D or 2-D array; got a 3-D array")


@pytest.mark.parametrize("name, call, argument", MATRIX_ARGUMENTS, ids=_ids(MATRIX_ARGUMENTS))
def test_non_numeric_embeddings_are_named_without_covariate_advice(name, call, argument, fitted):
    obj = fitted(name)
    error = refused(obj, lambda: call(obj, TextFrame()), ValueError,
                    f'{argument} column(s) ["a"] are non-numeric and cannot be cast to float. Pass numeric embeddings.')
    assert "merova.design" not in str(error)
    error = refused(obj, lambda: call(obj, "text"), ValueError, "could not convert the input to a float64 matrix.")
    assert str(error).endswith(f" as {argument}.") and "merova.design" not in str(error)


def _wide_vocabulary():
    """100 documents of 1000 distinct words each: a vocabulary of 10^5 words in 10^5 tokens."""
    return [[f"w{d * 1000 + i}" for i in range(1000)] for d in range(100)]


def _one_word_each(n):
    """n documents of one word each, no two alike: an n x n document-term matrix."""
    return [[f"w{i}"] for i in range(n)]


# Counts far beyond memory: MemoryError naming the argument the user passed, before allocating.
SIZES = [
    (lambda: M.SupervisedLDA(10**9).fit(_cov()["docs"], _cov()["y"], iters=1, progress=False), "num_topics"),
    (lambda: M.PartyEmbeddings(10**9).fit(party_fixture()[0], group=party_fixture()[1], iters=1), "num_dims"),
    (lambda: M.DETM(3, eta_nlayers=10**9).fit(_etm()["docs"], _etm()["word_embeddings"], _etm()["vocabulary"],
                                              times=_times(), iters=1, progress=False), "eta_nlayers"),
    (lambda: M.DETM(3, eta_hidden_size=10**6).fit(_etm()["docs"], _etm()["word_embeddings"], _etm()["vocabulary"],
                                                  times=_times(), iters=1, progress=False), "eta_hidden_size"),
    (lambda: M.OnlineLDA(10**9).fit(docs(), iters=1, progress=False), "num_topics"),
    (lambda: M.DMR(10**9).fit(_cov()["docs"], _cov()["features"], iters=2, progress=False), "num_topics"),
    (lambda: M.GSDMM(10**9).fit(short_docs(), iters=1, progress=False), "num_topics"),
    (lambda: M.CSATM(10**9).fit(_tm()["docs"], _tm()["parents"], iters=1), "num_topics"),
    (lambda: M.RTM(10**9).fit(docs(40), [(0, 1), (2, 3)], iters=1, progress=False), "num_topics"),
    (lambda: M.RTM(10**9, inference="gibbs").fit(docs(40), [(0, 1), (2, 3)], iters=1, progress=False), "num_topics"),
    (lambda: M.MGLDA(10**9, 3).fit(sentence_docs(), iters=1, progress=False), "num_global_topics"),
    (lambda: M.MGLDA(2, 10**9).fit(sentence_docs(), iters=1, progress=False), "num_local_topics"),
    (lambda: M.TopicsOverTime(10**9).fit(_cov()["docs"], _cov()["stamps"], iters=1, progress=False), "num_topics"),
    (lambda: M.TopicalNGrams(10**9).fit(docs(40), iters=1, progress=False), "num_topics"),
    (lambda: M.SeededLDA({"a": ["t0w0"]}, residual=10**9).fit(docs(), iters=1, progress=False), "residual"),
    (lambda: M.HLDA(depth=10**9).fit(docs(30), iters=1, progress=False), "depth"),
    # 10^5 topics over 10^5 words: the topic-word estimates alone are 80 GB, for every sampler.
    *[(lambda sampler=sampler: M.LDA(10**5, sampler=sampler).fit(_wide_vocabulary(), iters=1, progress=False),
       "num_topics") for sampler in ("cvb0", "sparse", "warp", "lightlda")],
    (lambda: M.NMF(10**5).fit(_one_word_each(10**5), iters=1), "num_topics"),
    (lambda: M.LSA(10**5).fit(_one_word_each(10**5)), "num_topics"),
    (lambda: M.AuthorTopic(10**5).fit(_wide_vocabulary(), [["a"]] * 100, iters=1, progress=False), "num_topics"),
    (lambda: M.PolylingualLDA(10**5).fit({"a": _wide_vocabulary(), "b": _wide_vocabulary()}, iters=1,
                                         progress=False), "num_topics"),
    (lambda: M.KeyATM({"k": ["w1"]}, num_topics=10**5).fit(_wide_vocabulary(), iters=1, progress=False), "num_topics"),
    (lambda: M.PA(2, 10**5).fit(_wide_vocabulary(), iters=1, progress=False), "num_sub"),
]


# Inputs beyond what a cap on the address space (RLIMIT_AS) leaves: each runs in a process of its
# own, capped a little above what it has mapped once its inputs are built, and must end at once
# in a MemoryError naming the argument, never in a bare "std::bad_alloc".
_CAPPED = {
    "NMF on a dense 10^4 x 10^4 corpus": (
        "words = ['w%d' % j for j in range(10**4)]\ndata = [words] * 10**4",
        "M.NMF(10).fit(data, iters=1)", 1 << 30, "data"),
    "Corpus of 10^6 distinct words": (
        "data = [['w%d' % i] for i in range(10**6)]", "M.Corpus.from_documents(data)", 64 << 20, "documents"),
    "text file of 10^6 distinct words": (
        "import itertools, string\n"
        "words = (''.join(w) for w in itertools.product(string.ascii_lowercase, repeat=5))\n"
        "with open('words.txt', 'w') as f:\n"
        "    for line in range(1000):\n"
        "        f.write(' '.join(next(words) for _ in range(1000)) + '\\n')",
        "M.Corpus.from_text_file('words.txt')", 32 << 20, "path"),
    "BTM of 10^5 topics over 10^5 words": (
        "data = [['w%d' % i, 'w%d' % ((i + 1) % 10**5), 'w%d' % ((i + 7) % 10**5)] for i in range(10**5)]",
        "M.BTM(10**5).fit(data, iters=1, progress=False)", 1 << 30, "num_topics"),
    "BERTopic transform of 3 x 10^5 documents": (
        f"import sys\nsys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
        "from recipes import BY_NAME\n"
        "model = BY_NAME['BERTopic'].fitted(seed=1)\n"
        "words = model.vocabulary\n"
        "data = [[words[i % len(words)]] * 3 for i in range(3 * 10**5)]",
        "model.transform(data)", 1 << 20, "data"),
}
_CAPPED_RUN = """
import resource
from merova import _merova as M
{setup}
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + {room}, resource.RLIM_INFINITY))
try:
    {call}
    print("no error")
except MemoryError as e:
    print(e)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="the address space of a Linux process")
@pytest.mark.parametrize("case", _CAPPED, ids=str)
def test_a_size_beyond_an_address_space_cap_names_the_argument(case, tmp_path):
    import subprocess
    import sys

    setup, call, room, argument = _CAPPED[case]
    script = _CAPPED_RUN.format(setup=setup, call=call, room=room)
    out = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(f"{argument} is too large: "), out.stdout + out.stderr


# Reference texts whose tokens are not strings (ids, bytes, nested lists) would match no word
# and score every topic 0: refused, naming the argument and the first such token.
BAD_TEXTS = [
    ([[1, 2], [3]], " of str (got int 1 at document 0, position 0)"),
    ([["a", "b"], [b"a"]], " of str (got bytes b'a' at document 1, position 0)"),
    ([["a", ["b", "c"]]], " of str (got list ['b', 'c'] at document 0, position 1)"),
    ([["a", None]], " of str (got NoneType None at document 0, position 1)"),
    ([["a"], 5], " (got int 5 as document 1)"),
]
COHERENCE_CLASSES = [r for r in RECIPES if hasattr(r.cls, "coherence")]


@pytest.mark.parametrize("texts, got", BAD_TEXTS, ids=range(len(BAD_TEXTS)))
@pytest.mark.parametrize("recipe", COHERENCE_CLASSES, ids=lambda r: r.name)
def test_coherence_refuses_reference_texts_of_other_tokens_than_strings(recipe, texts, got, fitted):
    import re

    model = fitted(recipe.name)
    for coherence_type in ("u_mass", "c_npmi"):
        with pytest.raises(TypeError, match="^" + re.escape("texts must be a list of token lists" + got) + "$"):
            model.coherence(texts=texts, coherence_type=coherence_type)
    assert np.shape(model.coherence(texts=[["x", "y"], ["y"]])) == np.shape(model.coherence())  # strings pass


# A list argument of the wrong shape keeps the converter's reason and says what it should hold.
SHAPES = [
    ("Corpus.from_documents", lambda: M.Corpus.from_documents("river bank"),
     "argument 'documents': Can't extract `str` to `Vec`; documents must be a list of documents, each a list of "
     "token strings"),
    ("Corpus.from_documents", lambda: M.Corpus.from_documents(["river", "bank"]),
     "argument 'documents': Can't extract `str` to `Vec`; documents must be a list of documents"),
    ("AuthorTopic", lambda: BY_NAME["AuthorTopic"].make().fit(docs(40), [f"author{i}" for i in range(40)]),
     "argument 'authors': Can't extract `str` to `Vec`; authors must be one list of author names per document"),
    ("AuthorTopic", lambda: BY_NAME["AuthorTopic"].make().fit(docs(40), "author0"),
     "argument 'authors': Can't extract `str` to `Vec`; authors must be one list of author names per document"),
    ("AuthorTopic", lambda: BY_NAME["AuthorTopic"].make().fit(docs(40), [[1]] * 40),
     "argument 'authors': 'int' object cannot be converted to 'PyString'; authors must be one list of author names"),
    ("LabeledLDA", lambda: BY_NAME["LabeledLDA"].make().fit(_cov()["docs"], _cov()["labels"], iters=2, progress=False),
     "argument 'labels': Can't extract `str` to `Vec`; labels must be one list of label names per document"),
]


@pytest.mark.parametrize("where, call, message", SHAPES, ids=[f"{c[0]}-{i}" for i, c in enumerate(SHAPES)])
def test_a_list_argument_of_the_wrong_shape_says_what_it_should_hold(where, call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith(message), str(info.value)


def test_a_refused_authors_list_leaves_a_fitted_author_topic_as_it_was(fitted):
    obj = fitted("AuthorTopic")
    refused(obj, lambda: obj.fit(docs(40), ["author0"] * 40, iters=2, progress=False), TypeError,
            "argument 'authors': Can't extract `str` to `Vec`; authors must be")


@pytest.mark.filterwarnings("ignore:keep_theta_draws will retain", "ignore:feature_effect_se is not computed")
@pytest.mark.parametrize("call, argument", SIZES, ids=[f"{i}-{c[1]}" for i, c in enumerate(SIZES)])
def test_a_size_beyond_memory_names_the_argument(call, argument):
    with pytest.raises(MemoryError) as info:
        call()
    assert str(info.value).startswith(f"{argument} is too large"), str(info.value)


@pytest.mark.parametrize("progress, kind, message", [
    (False, None, None),
    (True, None, None),
    (0, TypeError, "progress must be callable, a bool, or None, got int"),
    ("yes", TypeError, "progress must be callable, a bool, or None, got str"),
])
def test_tokenize_many_reads_progress_as_the_fits_do(progress, kind, message):
    if kind is None:
        assert M.tokenize_many(["river bank", "sand"], progress=progress) == [["river", "bank"], ["sand"]]
        return
    with pytest.raises(kind) as info:
        M.tokenize_many(["river bank"], progress=progress)
    assert message in str(info.value)


def test_threadtm_transform_says_why_a_short_fit_has_no_tree_step():
    t = _tm()
    obj = M.ThreadTM(4, em_iters=10).fit(t["docs"], t["parents"], t["groups"])
    assert np.isnan(obj.kappa) and np.isnan(obj.sigma2)  # the tree step starts at EM iteration 16
    refused(obj, lambda: obj.transform(t["docs"][:5], t["parents"][:5], t["groups"][:5]), ValueError,
            "transform needs a model fit with a reply tree; this model was fit with parents but em_iters=10",
            BY_NAME["ThreadTM"])
    rootless = M.ThreadTM(4, em_iters=20)
    with pytest.warns(UserWarning):
        rootless.fit(t["docs"], None, t["groups"])
    refused(rootless, lambda: rootless.transform(t["docs"][:5], t["parents"][:5], t["groups"][:5]), ValueError,
            "transform needs a model fit with a reply tree; this model was fit with parents=None", BY_NAME["ThreadTM"])


def test_top2vec_stops_on_ctrl_c_however_many_negative_samples_it_was_asked_for():
    # 10^9 negative samples per positive one is hours of layout work; Ctrl-C must still end it,
    # and within a share of a fit asked for 50, timed beside it (the layout's work grows with the
    # rate: that fit does a 2*10^7th of the interrupted one's).
    e = _ec()
    started = time.monotonic()
    M.Top2Vec(min_cluster_size=5, negative_sample_rate=50).fit(e["docs"], e["doc_embeddings"])
    fifty = time.monotonic() - started
    obj = M.Top2Vec(min_cluster_size=5, negative_sample_rate=10**9)
    stop = stop_seconds(lambda: obj.fit(e["docs"], e["doc_embeddings"]), 0.5)
    assert stop is not None and stop < STOP_SHARE * fifty
    with pytest.raises(RuntimeError, match="model is not fitted yet"):
        obj.doc_topic


# Calls with two faults: the first refusal in the order the call converts and checks its
# arguments (the options' checks before the progress reporter and the documents, the progress
# reporter before the covariates' checks), so that moving a conversion shows.
_D = docs(12)
TWO_FAULTS = [
    (lambda: merova.LDA(2).fit(None, convergence_tol=-1.0, progress=5), ValueError, "convergence_tol"),
    (lambda: merova.LDA(2).fit(None, num_samples=0, progress=5), TypeError, "progress must be callable"),
    (lambda: merova.LDA(2).fit(None, num_samples=0), ValueError, "num_samples must be >= 1"),
    (lambda: merova.OnlineLDA(2).fit(None, convergence_tol=-1.0, progress=5), ValueError, "convergence_tol"),
    (lambda: merova.OnlineLDA(2).fit(None, progress=5), ValueError, "expects a Corpus"),
    (lambda: merova.LabeledLDA().fit(None, 5, convergence_tol=-1.0), TypeError, "labels must be one list"),
    (lambda: merova.LabeledLDA().fit(None, [["a"]] * 12, convergence_tol=-1.0, progress=5), ValueError,
     "convergence_tol"),
    (lambda: merova.LabeledLDA().fit(None, [["a"]] * 12, num_samples=0, progress=5), TypeError,
     "progress must be callable"),
    (lambda: merova.LabeledLDA().fit(None, [["a"]] * 12, num_samples=0), ValueError, "num_samples must be >= 1"),
    (lambda: merova.SeededLDA({"a": ["w0"]}, residual=1).fit(None, convergence_tol=-1.0, doc_topic_prior=5),
     ValueError, "convergence_tol"),
    (lambda: merova.SeededLDA({"a": ["w0"]}, residual=1).fit(None, doc_topic_prior=5, progress=5), ValueError,
     "expects a Corpus"),
    (lambda: merova.DMR(2).fit(None, features=[[1.0]] * 12, covariates=[[1.0]] * 12, progress=5), TypeError,
     "progress must be callable"),
    (lambda: merova.DMR(2).fit(None, features=[[1.0]] * 12, covariates=[[1.0]] * 12), ValueError,
     "pass either features= or covariates="),
    (lambda: merova.DMR(2).fit(None, features=[[1.0]] * 12, offset=5), ValueError, "expects a Corpus"),
    (lambda: merova.KeyATM({"a": ["w0"]}, num_topics=2).fit(None, convergence_tol=-1.0, progress=5), ValueError,
     "convergence_tol"),
    (lambda: merova.KeyATM({"a": ["w0"]}, num_topics=2).fit(None, times=[1] * 12, timestamps=[1] * 12,
                                                             progress=5), TypeError, "progress must be callable"),
    (lambda: merova.KeyATM({"a": ["w0"]}, num_topics=2).fit(_D, times=[1] * 12, timestamps=[1] * 12), ValueError,
     "pass either times= or timestamps="),
]


@pytest.mark.parametrize("call, error, message", TWO_FAULTS, ids=range(len(TWO_FAULTS)))
def test_of_two_faults_the_one_checked_first_is_refused(call, error, message):
    with pytest.raises(error, match=message):
        call()
