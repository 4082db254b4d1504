"""What every class shows of its arguments: the constructor's text signature on the class, STM as
the one class Python code may derive from, None refused by every argument whose default is not
None (before any fitted check) and accepted where the default is None, and float matrices that
must be rectangular."""

import ast
import inspect
import pydoc

import numpy as np
import pytest

import merova
from merova import _merova
import manifest
from recipes import RECIPES, registered_model_classes

MODEL_CLASSES = registered_model_classes()

# ---- class text signatures ----

def test_the_table_covers_every_model_class():
    assert MODEL_CLASSES == manifest.MODEL_CLASSES
    assert sorted(r.name for r in RECIPES if r.signature is not None) == sorted(MODEL_CLASSES)


# The constructor signature of every model class, as its recipe pins it.
SIGNATURES = {r.name: r.signature for r in RECIPES}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_class_reports_its_constructor_signature(name):
    cls = getattr(_merova, name)
    text = SIGNATURES[name]
    assert cls.__text_signature__ == text
    # __init__ takes the same parameters, and inspect and help() show them for the class.
    assert cls.__init__.__doc__.split("\n")[0] == "__init__(self" + (", " + text[1:] if text != "()" else ")")
    expected = inspect.Signature.from_callable(eval("lambda " + text[1:-1] + ": None"))
    assert inspect.signature(cls) == expected
    assert pydoc.render_doc(cls, renderer=pydoc.plaintext).count(name + str(expected)) == 1
    # The signature block is not part of the class's own documentation.
    assert not (cls.__doc__ or "").startswith(name + "(")


def test_corpus_has_no_constructor_signature():
    assert _merova.Corpus.__text_signature__ is None
    with pytest.raises(TypeError, match="^No constructor defined for Corpus$"):
        _merova.Corpus()


# ---- subclassing ----

@pytest.mark.parametrize("name", MODEL_CLASSES + ["Corpus"])
def test_only_stm_may_be_subclassed(name):
    cls = getattr(_merova, name)
    if name == "STM":
        sub = type("Sub", (cls,), {})
        assert issubclass(sub, cls) and inspect.signature(sub) == inspect.signature(cls)
        assert sub(2).settings == cls(2).settings
    else:
        with pytest.raises(TypeError, match="prohibits subclassing"):
            type("Sub", (cls,), {})


def _stm_docs(d=30):
    rng = np.random.default_rng(1)
    words = [f"w{i}" for i in range(12)]
    return [[words[j] for j in rng.integers(0, 6 if i % 2 else 12, 12)] for i in range(d)]


def test_a_stm_subclass_works_as_stm(tmp_path):
    class MySTM(merova.STM):
        """A subclass with a method and a constructor of its own."""

        def __init__(self, k, label="mine"):
            super().__init__(k, seed=3)
            self.label = label

        def first_words(self):
            return [words[0] for words in self.top_words(3)]

    docs = _stm_docs()
    x = np.arange(len(docs), dtype=float)[:, None] % 2
    model = MySTM(3)
    assert isinstance(model, merova.STM) and model.label == "mine" and model.settings["seed"] == 3
    assert str(inspect.signature(MySTM)) == "(k, label='mine')"
    assert model.fit(docs, x, iters=5) is model
    plain = merova.STM(3, seed=3).fit(docs, x, iters=5)
    np.testing.assert_array_equal(model.topic_word, plain.topic_word)
    np.testing.assert_array_equal(model.transform(docs[:4]), plain.transform(docs[:4]))
    assert model.first_words() == [words[0] for words in plain.top_words(3)]
    np.testing.assert_array_equal(model.coherence(3), plain.coherence(3))
    assert repr(model) == repr(plain)
    model.topic_names = ["a", "b", "c"]
    path = str(tmp_path / "stm.bin")
    model.save(path)
    # load, reached through the subclass, builds a plain STM from the file.
    loaded = MySTM.load(path)
    assert type(loaded) is merova.STM
    assert loaded.topic_names == ["a", "b", "c"]
    np.testing.assert_array_equal(loaded.topic_word, model.topic_word)
    # Members refuse instances of other classes, and an instance whose constructor never ran.
    with pytest.raises(TypeError, match="^'LDA' object cannot be converted to 'STM'$"):
        merova.STM.top_words(merova.LDA(2))
    uninitialised = MySTM.__new__(MySTM)
    with pytest.raises(TypeError, match="not initialised"):
        uninitialised.top_words()


# ---- None handling, derived from every signature ----

VOCAB = ["apple", "banana", "cherry", "date", "egg", "fig"]
DOCS = [["apple", "banana", "cherry"], ["banana", "cherry", "date"], ["date", "egg", "fig"],
        ["apple", "egg", "fig"], ["cherry", "date", "apple"], ["fig", "banana", "egg"]]

# A value that converts for each required argument, by name; (class, member) entries override.
REQUIRED = {
    "data": DOCS, "documents": DOCS, "data_a": DOCS, "data_b": DOCS, "path": "",
    "num_topics": 2, "k_class": 2, "k_shared": 2, "num_super": 2, "num_sub": 2, "num_global_topics": 2,
    "num_local_topics": 2, "factor_sizes": [2],
    "seed_words": {"fruit": ["apple"], "other": ["date"]}, "keywords": {"fruit": ["apple"], "egg": ["egg"]},
    "topic": 0, "doc": 0, "t": 0, "time": 0, "i": 0, "j": 1, "factor": 0, "component": 0, "label": 0, "node": 0,
    "level": 0, "batch_index": 0, "x": 0.0, "word": "apple", "domain": "d", "group_a": "a", "group_b": "b",
    "level_a": "a", "level_b": "b", "vector": [1.0, 0.0, 0.0], "vocabulary": VOCAB,
    "doc_embeddings": np.ones((6, 3)), "word_embeddings": np.ones((6, 3)), "vocab_embeddings": np.ones((6, 3)),
    "embeddings": np.ones((6, 3)), "y": [0.0, 1.0] * 3, "labels": [["x"], ["y"]] * 3,
    "sentiment_seed": [1.0, -1.0] * 3, "times": [0, 0, 0, 1, 1, 1], "authors": [["a"], ["b"]] * 3,
    "links": [(0, 1)], "speakers": ["s", "t"] * 3, "domains": ["d"] * 6, "left": ["apple"], "right": ["egg"],
    "dictionary": [("apple", "apple")], "groups": ["a", "b"] * 3, "group": ["a", "b"] * 3,
}
OVERRIDES = {
    ("DiscLDA", "class_topics"): {"label": "x"}, ("DiscLDA", "class_topic_ids"): {"label": "x"},
    ("Top2Vec", "similar_words"): {"keywords": ["apple"]},
    ("Top2Vec", "search_documents_by_keywords"): {"keywords": ["apple"]},
    ("Top2Vec", "search_topics"): {"keywords": ["apple"]},
    ("PartyEmbeddings", "nearest_words"): {"group": "a"},
}
STATIC = {("Corpus", "from_documents"), ("Corpus", "from_text_file"), ("Corpus", "load")}
# Arguments documented with a default other than None that also take None as that default.
NONE_MEANS_DEFAULT = {("CSATM", "coherence", "n"), ("Corpus", "from_text_file", "label_column")}
# How many arguments of each class refuse None, and how many take it (those of NONE_MEANS_DEFAULT
# among them): each model class's recipe gives its own, Corpus has these. A derivation that
# quietly finds fewer fails here instead of testing less.
NONE_ARGUMENTS = {r.name: r.none_arguments for r in RECIPES} | {"Corpus": (10, 10)}


def _parameters(member):
    """(name, default source text or None when required) of a member, from its text signature."""
    line = member.__doc__.split("\n")[0].split(" -> ")[0]
    args = ast.parse("def " + line + ": pass").body[0].args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    out = list(zip([p.arg for p in positional], defaults))
    out += [(p.arg, None if d is None else ast.unparse(d)) for p, d in zip(args.kwonlyargs, args.kw_defaults)]
    return [(n, d) for n, d in out if n not in ("self", "cls")]


def _members(cls):
    for attr, value in vars(cls).items():
        if isinstance(value, property) or (attr.startswith("__") and attr != "__init__"):
            continue
        f = value.__func__ if isinstance(value, (staticmethod, classmethod)) else value
        first = (getattr(f, "__doc__", None) or "").split("\n")[0]
        if first.startswith(attr + "("):
            yield attr, _parameters(f), isinstance(value, (staticmethod, classmethod))


def _cases():
    refusing, accepting = [], []
    for name in _merova.__all__:
        cls = getattr(_merova, name)
        if not isinstance(cls, type):
            continue
        for attr, params, static in _members(cls):
            required = {n: REQUIRED[n] for n, d in params if d is None}
            required.update(OVERRIDES.get((name, attr), {}))
            for p, default in params:
                if default is None:
                    continue
                case = pytest.param(name, attr, static or (name, attr) in STATIC, required, p,
                                    id=f"{name}.{attr}-{p}")
                if default == "None" or (name, attr, p) in NONE_MEANS_DEFAULT:
                    accepting.append(case)
                else:
                    refusing.append(case)
    return refusing, accepting


REFUSING, ACCEPTING = _cases()


def _call_with_none(name, attr, static, required, p):
    cls = getattr(_merova, name)
    if attr == "__init__":
        return cls(**required, **{p: None})
    if static:
        return getattr(cls, attr)(**required, **{p: None})
    constructor = {n: REQUIRED[n] for n, d in _parameters(cls.__init__) if d is None}
    return getattr(cls(**constructor), attr)(**required, **{p: None})


def test_the_derived_tables_cover_every_argument():
    def per_class(cases):
        return {name: sum(1 for case in cases if case.values[0] == name) for name in NONE_ARGUMENTS}

    refusing, accepting = per_class(REFUSING), per_class(ACCEPTING)
    assert {name: (refusing[name], accepting[name]) for name in NONE_ARGUMENTS} == NONE_ARGUMENTS
    assert len(REFUSING) == sum(n for n, _ in NONE_ARGUMENTS.values())
    assert len(ACCEPTING) == sum(n for _, n in NONE_ARGUMENTS.values())


@pytest.fixture(scope="module")
def open_gate():
    before = merova.experimental_is_enabled()
    merova.enable_experimental(True)
    yield
    merova.enable_experimental(before)


@pytest.mark.parametrize("name, attr, static, required, p", REFUSING)
@pytest.mark.filterwarnings("ignore")
def test_none_is_refused_where_the_default_is_not_none(open_gate, name, attr, static, required, p):
    # On an unfitted object: the conversion error comes before "model is not fitted yet".
    with pytest.raises(TypeError, match=f"^argument '{p}': "):
        _call_with_none(name, attr, static, required, p)


@pytest.mark.parametrize("name, attr, static, required, p", ACCEPTING)
@pytest.mark.filterwarnings("ignore")
def test_none_is_taken_where_the_default_is_none(open_gate, name, attr, static, required, p, tmp_path):
    if "path" in required:
        required = dict(required, path=str(tmp_path / "file"))
    try:
        _call_with_none(name, attr, static, required, p)
    except TypeError as e:
        assert not str(e).startswith(f"argument '{p}'"), str(e)
    except (RuntimeError, ValueError, OSError):
        pass  # unfitted, or refused for what the generic values are, not for the None


def test_csatm_coherence_takes_none_for_ten():
    model = merova.CSATM(2, seed=1).fit(DOCS * 3, iters=20)
    np.testing.assert_array_equal(model.coherence(None), model.coherence(10))
    np.testing.assert_array_equal(model.coherence(n=None), model.coherence())
    with pytest.raises(TypeError, match="^argument 'coherence_type': "):
        model.coherence(coherence_type=None)


@pytest.mark.filterwarnings("ignore")
def test_none_on_fitted_models_as_reported():
    lda_like = merova.TopicalNGrams(2, seed=1).fit(DOCS * 3, iters=5)
    with pytest.raises(TypeError, match="^argument 'n': "):
        lda_like.top_words(n=None)
    keynmf = merova.KeyNMF(2, top_n=3).fit(DOCS, np.eye(6)[[0, 1, 2, 3, 4, 5]] + 0.1, word_embeddings=np.eye(6) + 0.1,
                                           vocabulary=VOCAB)
    with pytest.raises(TypeError, match="^argument 'n': "):
        keynmf.top_words(None)
    with pytest.raises(TypeError, match="^argument 'beta': "):
        merova.DMR(3, beta=None)


# ---- float matrices must be rectangular ----

GENERAL = "^could not convert the input to a float64 matrix"
RAGGED = [[[1.0, 2.0], [3.0]], [[1.0], [2.0, 3.0]], [[1.0, 2.0], []], [[], [1.0]]]


@pytest.mark.parametrize("rows", RAGGED)
@pytest.mark.parametrize("call", [
    lambda rows: merova.project(rows),
    lambda rows: merova.project(rows, 1, method="tsne"),
    lambda rows: merova._hdbscan_labels_debug(rows),
], ids=["project-pca", "project-tsne", "hdbscan"])
def test_ragged_rows_fail_the_float64_conversion(call, rows):
    with pytest.raises(ValueError, match=GENERAL):
        call(rows)


def test_ragged_rows_of_model_inputs_are_refused():
    docs = DOCS * 2
    rows = [[1.0, 2.0]] * (len(docs) - 1) + [[1.0]]
    with pytest.raises(ValueError, match="^all prevalence rows must have the same length$"):
        merova.STM(2).fit(docs, rows)
    with pytest.raises(ValueError, match="^doc_embeddings rows must all have the same length$"):
        merova.CombinedTM(2).fit(docs, rows)
    with pytest.raises(ValueError, match="^word_embeddings rows must all have the same length$"):
        merova.ETM(2).fit(docs, [[1.0, 2.0]] * 5 + [[1.0]], VOCAB)


# ---- every default a signature shows is its record's ----

# Constructors whose keywords the record tie does not reach: ThreadTM's record cannot share a
# translation unit with the others' headers, and Top2Vec and BERTopic convert every keyword
# into nested clustering settings through converters of their own.
UNTIED_CONSTRUCTORS = {"ThreadTM", "Top2Vec", "BERTopic"}


def signature_of(cls, method):
    """(every parameter name, {name: default} of those with one) of the class's text signature,
    or of the method's signature line."""
    line = "f" + cls.__text_signature__ if not method else getattr(cls, method).__doc__.split("\n")[0]
    args = ast.parse("def " + line.split(" -> ")[0] + ": pass").body[0].args
    named = list(zip(args.args[::-1], args.defaults[::-1])) + list(zip(args.kwonlyargs, args.kw_defaults))
    return [a.arg for a in args.args + args.kwonlyargs], {a.arg: ast.literal_eval(d) for a, d in named if d is not None}


def test_every_default_a_signature_shows_is_its_records():
    # The defaults a signature shows are those of the settings and fit-option records the model
    # code starts from (a value-initialised record, as a file that ends early loads it), value and
    # type alike, for every keyword table that converts into a record. A default shown as "..."
    # is the record's own by construction; a required keyword has none.
    from merova import _testkit as kit

    records = kit.record_defaults()
    assert {name for name in records if "." not in name} == set(MODEL_CLASSES) - UNTIED_CONSTRUCTORS
    compared, wrong = 0, []
    for name, defaults in records.items():
        cls, _, method = name.partition(".")
        names, shown = signature_of(getattr(merova, cls), method)
        for key, value in defaults.items():
            assert key in names, (name, key)
            if key in shown and shown[key] is not Ellipsis:
                compared += 1
                if (type(shown[key]), shown[key]) != (type(value), value):
                    wrong.append((name, key, shown[key], value))
    assert wrong == []
    assert compared >= 375  # every keyword of the tables above
