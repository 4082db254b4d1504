"""Matrix-like inputs, groupings, and the converters and declarations of method tables of the
binding kit."""

import math

import numpy as np
import pytest

import merova
from merova import _testkit as kit


GENERAL = ("could not convert the input to a float64 matrix. Pass a numeric array/DataFrame (a 2-D matrix or a "
           "1-D column); if these are categorical covariates, encode them first with "
           "merova.design.design_matrix / merova.design.one_hot.")


class FakeFrame:
    """Just enough of a data frame: numpy cannot convert it, select_dtypes names text columns."""

    def __init__(self, text_columns):
        self.text_columns = text_columns

    def __array__(self, *a, **k):
        raise ValueError("could not convert string to float: 'north'")

    def select_dtypes(self, exclude):
        assert exclude == "number"
        frame = self

        class Columns:
            def tolist(self):
                return list(frame.text_columns)

        class Selected:
            columns = Columns()

        return Selected()


def float_matrix(value):
    """The matrix converter's result under the default name and kind, as rows of floats."""
    return kit.to_matrix(value, "features", False).tolist()


class TestFloatMatrix:
    def test_layouts_give_the_same_rows(self):
        a = np.arange(6, dtype=np.float64).reshape(3, 2)
        expected = [[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]
        transposed = np.array([[0.0, 2.0, 4.0], [1.0, 3.0, 5.0]]).T
        for value in (a, np.asfortranarray(a), transposed, a[::-1][::-1]):
            assert float_matrix(value) == expected
        assert float_matrix(a[::-1]) == expected[::-1]
        assert float_matrix(a[:, ::-1]) == [[1.0, 0.0], [3.0, 2.0], [5.0, 4.0]]
        assert float_matrix(np.zeros((0, 3))) == []

    def test_columns_ragged_rows_and_other_dtypes(self):
        column = [[1.0], [2.0], [3.0], [4.0]]
        assert float_matrix(np.array([1.0, 2.0, 3.0, 4.0])) == column
        assert float_matrix([1.0, 2, 3, np.float32(4)]) == column
        # Ragged rows: their count, the first row's width, and the first row of another width.
        assert kit.read_matrix([[1, 2], [3]]) == (True, 2, 2, None, (1, 1))
        assert kit.read_matrix([[1], [2], [3, 4, 5], [6, 7]]) == (True, 4, 1, None, (2, 3))
        assert float_matrix([]) == []
        assert float_matrix(np.array([[1, 2], [3, 4]], dtype=np.int32)) == [[1.0, 2.0], [3.0, 4.0]]
        assert float_matrix(np.array([[True, False]])) == [[1.0, 0.0]]
        rows = float_matrix([["1.5", None]])
        assert rows[0][0] == 1.5 and math.isnan(rows[0][1])  # numpy parses numeric strings; None is NaN

    @pytest.mark.parametrize("value, dims", [(np.zeros((2, 2, 2)), 3), (2.5, 0)])
    def test_dimension_message(self, value, dims):
        with pytest.raises(ValueError) as err:
            float_matrix(value)
        assert str(err.value) == f"features must be a 1-D or 2-D array; got a {dims}-D array"

    def test_frame_with_text_columns_names_them(self):
        with pytest.raises(ValueError) as err:
            float_matrix(FakeFrame(["region", 'we"ird\tname']))
        assert str(err.value) == (
            'covariate column(s) ["region", "we\\"ird\\tname"] are non-numeric and cannot be cast to float. '
            "Encode categorical covariates first with merova.design.design_matrix(formula, data) or "
            "merova.design.one_hot(...), then pass the resulting numeric matrix.")

    @pytest.mark.parametrize("value", ["abc", FakeFrame([]), object()])
    def test_general_message(self, value):
        with pytest.raises(ValueError) as err:
            float_matrix(value)
        assert str(err.value) == GENERAL

    def test_beta_init(self):
        assert kit.check_beta_init(None, 3, 4, False) is None
        assert kit.check_beta_init(np.ones((2, 3)), 2, 3, False) == [[1.0] * 3] * 2
        with pytest.raises(ValueError) as err:
            kit.check_beta_init(np.ones((3, 5)), 3, 4, False)
        assert str(err.value) == "beta_init must have shape (num_topics=3, num_words=4); got 3x5"
        with pytest.raises(ValueError) as err:
            kit.check_beta_init([[1, 2, 3, 4], [1, 2]], 2, 4, False)
        assert str(err.value) == "beta_init must have shape (num_topics=2, num_words=4); got 2x4"
        with pytest.raises(ValueError) as err:
            kit.check_beta_init(np.ones((3, 4)), 3, 4, True)
        assert str(err.value) == 'beta_init is not supported with inference="svi" (batch only)'


class TestGroupsAndRows:
    def test_parse_groups(self):
        assert kit.parse_groups(["a", "b"]) == ["a", "b"]
        assert kit.parse_groups([1, -2, True, np.int64(7)]) == ["1", "-2", "1", "7"]
        for bad in (["a", 1], "ab", [1.5], [2**63], 3):
            with pytest.raises(ValueError, match="^groups must be a list of strings or ints$"):
                kit.parse_groups(bad)

    def test_flat_cells(self):
        assert kit.flat_cell_indices([0, 1, 1], ["x", "y", "x"], 2) == [0, 3, 2]


class TestSeedDict:
    def test_names_and_patterns_in_order(self):
        names, patterns = kit.parse_seed_dict({"econ": ["econom*", "market"], "sport": ("ball",), "empty": []})
        assert names == ["econ", "sport", "empty"]
        assert patterns == [["econom*", "market"], ["ball"], []]

    @pytest.mark.parametrize(
        "value, message",
        [
            ({"a": "word"}, "seed/keyword dict values must be lists of strings"),
            ({"a": ["x", 1]}, "seed/keyword dict values must be lists of strings"),
            ({1: ["x"]}, "seed/keyword dict keys must be strings (topic names)"),
            ({"a": ["x"], 2: "bad"}, "seed/keyword dict keys must be strings (topic names)"),
            ({}, "provide at least one seeded/keyword topic"),
        ],
    )
    def test_errors(self, value, message):
        with pytest.raises(ValueError) as err:
            kit.parse_seed_dict(value)
        assert str(err.value) == message


def outcome(call):
    """A conversion's result, or its exception's type and message."""
    try:
        return ("ok", call())
    except Exception as e:  # noqa: BLE001 - every refusal is compared
        return (type(e).__name__, str(e))


MATRIX_INPUTS = [
    np.arange(6, dtype=np.float64).reshape(3, 2),
    np.asfortranarray(np.arange(6, dtype=np.float64).reshape(3, 2)),
    np.arange(12, dtype=np.float64).reshape(3, 4)[::2, ::-2],
    np.array([[1, 2], [3, 4]], dtype=np.int32),
    np.array([[True, False]]),
    np.array([1.0, 2.0, 3.0]),
    np.zeros((0, 3)),
    [[1.0, 2.0], [3.0, 4.0]],
    [(1, 2), (3, np.float32(4))],
    [1.0, 2, 3],
    [],
    [[1, 2], [3]],
    [[1, 2], [3, 4], [5]],
    [["1.5", None]],
    [[1, "x"]],
    np.zeros((2, 2, 2)),
    2.5,
    "abc",
    object(),
    FakeFrame(["region", "town"]),
    FakeFrame([]),
]


def nested_rows(value):
    """The rows of a list or tuple of lists or tuples of numbers (not str), else None."""
    if not isinstance(value, (list, tuple)):
        return None
    rows = []
    for row in value:
        if not isinstance(row, (list, tuple)):
            return None
        if not all(isinstance(x, (int, float, np.number)) for x in row):
            return None
        rows.append([float(x) for x in row])
    return rows


class TestMatrixConverter:
    """The matrix converter and the read that leaves ragged rows to its caller agree: values,
    refusals, messages; ragged rows are the converter's general refusal."""

    @pytest.mark.parametrize("value", MATRIX_INPUTS, ids=lambda v: type(v).__name__)
    @pytest.mark.parametrize("name, embeddings", [("features", False), ("doc_embeddings", True)])
    def test_same_as_the_read(self, value, name, embeddings):
        new = outcome(lambda: kit.to_matrix(value, name, embeddings))
        read = outcome(lambda: kit.read_matrix(value))
        rows = nested_rows(value)
        if rows is not None and len({len(r) for r in rows}) > 1:
            assert read[0] == "ok" and read[1][0]
            assert new == ("ValueError", GENERAL if not embeddings else (
                "could not convert the input to a float64 matrix. Pass a numeric array/DataFrame (a 2-D matrix or "
                f"a 1-D column) as {name}."))
            return
        assert new[0] == read[0]
        if new[0] == "ok":
            ragged, r, c, values, other = read[1]
            assert not ragged and other is None
            assert new[1].shape == (r, c) and new[1].dtype == np.float64
            np.testing.assert_array_equal(new[1], values)
            if isinstance(value, np.ndarray):
                assert not np.shares_memory(new[1], value)  # a copy of the caller's array
        elif name == "features":
            assert new[1] == read[1]

    def test_ragged_rows_are_the_general_refusal(self):
        with pytest.raises(ValueError) as err:
            kit.to_matrix([[1, 2], [3]], "features", False)
        assert str(err.value) == GENERAL

    @pytest.mark.parametrize("value", MATRIX_INPUTS + [[[1, 2], [3], [4, 5, 6]], [[1], [2, "x"]], [[1, 2], [3], 4]],
                             ids=lambda v: type(v).__name__)
    def test_read_leaves_ragged_rows_to_the_caller(self, value):
        # Nested rows of numbers as given, with ragged rows counted (rows, the first row's width,
        # the first row of another width) instead of kept: a caller checks the count and words the
        # ragged refusal itself. Every other input reads as the matrix converter converts it.
        new = outcome(lambda: kit.read_matrix(value))
        rows = nested_rows(value)
        if rows is None or len({len(r) for r in rows}) <= 1:
            old = outcome(lambda: kit.to_matrix(value, "features", False))
            assert new[0] == old[0]
            if new[0] != "ok":
                assert new[1] == old[1]
                return
            ragged, r, c, values, other = new[1]
            assert not ragged and other is None and values.shape == old[1].shape == (r, c)
            np.testing.assert_array_equal(values, old[1])
            if rows is not None:
                np.testing.assert_array_equal(values, np.array(rows, dtype=np.float64).reshape(r, c))
            return
        assert new[0] == "ok"
        ragged, r, c, values, other = new[1]
        first_other = next(i for i, row in enumerate(rows) if len(row) != len(rows[0]))
        assert (ragged, r, c, values, other) == (True, len(rows), len(rows[0]), None,
                                                 (first_other, len(rows[first_other])))

    @pytest.mark.parametrize("rows", [
        [[1.0, 2.0], [np.nan], [3.0, np.inf]],       # in the first ragged row
        [[1.0, 2.0], [3.0], [4.0, -np.inf, 5.0]],    # in a later one
        [[1.0, np.nan], [2.0, 3.0], [4.0]],          # in a row kept before the ragged ones
        [[1.0, 2.0], [3.0, 4.0], [5.0], [np.nan]],   # after the first ragged row only
        [[1.0, 2.0], [3.0]],                         # none
        [[np.nan, 1.0], [2.0, np.nan]],              # rectangular
    ])
    def test_finiteness_of_a_read_sees_ragged_rows(self, rows):
        # The first non-finite entry in row order, as check_finite_rows finds it on the rows.
        new = outcome(lambda: kit.check_finite_read("covariates", rows))
        old = outcome(lambda: kit.check_finite_rows("covariates", rows))
        assert new == old


DOCUMENT_INPUTS = [
    [["a", "b"], ["b"]],
    [["a"], []],
    [],
    [[]],
    "ab",
    5,
    None,
    [["a", 1]],
    [["a"], "b"],
    [("x", "y")],
]


class TestDocumentConverters:
    """Each documents converter of a method table refuses as the function it stands for."""

    @pytest.mark.parametrize("data", DOCUMENT_INPUTS, ids=repr)
    @pytest.mark.parametrize("kind", ["corpus", "nonempty", "training", "token_lists"])
    @pytest.mark.parametrize("method", ["fit", "predict"])
    def test_same_outcome_and_message(self, kind, method, data):
        new = outcome(lambda: kit.documents(kind, method, data, True))
        old = outcome(lambda: kit.documents(kind, method, data, False))
        assert new == old

    def test_a_corpus_and_the_method_in_the_message(self):
        corpus = merova.Corpus.from_documents([["a", "b"], ["c"]])
        assert kit.documents("token_lists", "predict", corpus, True) == [["a", "b"], ["c"]]
        with pytest.raises(ValueError, match=r"^predict\(\) expects a Corpus or a list of token lists$"):
            kit.documents("token_lists", "predict", 5, True)
        with pytest.raises(ValueError, match=r"^corpus contains no documents$"):
            kit.documents("training", "fit", [], True)


class TestMethodTable:
    """A method declared from its table: name, signature, result, doc; converted arguments in passes."""

    def test_declaration(self):
        member = kit.Toy.describe
        assert member.__doc__.endswith("What the body received.")
        assert member.__nb_signature__[0][0] == (
            "def describe(self, data, n=2, *, progress=None, flag=False) -> tuple[int, int, bool, bool]")

    def test_arguments_arrive_converted(self):
        reports = []
        toy = kit.Toy()
        assert toy.describe([["a"], ["b"]]) == (2, 2, False, False)
        assert toy.describe([["a"]], 5, progress=lambda *r: reports.append(r), flag=True) == (1, 5, True, True)
        assert reports == [(1, 1, {"n": 5})]

    def test_true_progress_takes_the_table_label(self, monkeypatch):
        labels = []
        monkeypatch.setattr(merova, "progress", lambda label: labels.append(label) or (lambda *a: None))
        kit.Toy().describe([["a"]], progress=True)
        assert labels == ["ToyLabel"]

    @pytest.mark.parametrize(
        "kwargs, error, message",
        [
            # several bad arguments: the plain keywords convert first, then progress, then the documents
            ({"data": 5, "n": "x", "progress": 3}, TypeError, "argument 'n': "),
            ({"data": 5, "progress": 3}, TypeError, "progress must be callable, a bool, or None, got int"),
            ({"data": 5, "flag": None, "progress": 3}, TypeError, "argument 'flag': "),
            ({"data": 5}, ValueError, "fit() expects a Corpus or a list of token lists"),
            ({"data": []}, ValueError, "corpus has no words after tokenization (all documents are empty)"),
            ({"n": 1}, TypeError, "Toy.describe() missing 1 required positional argument: 'data'"),
            ({"data": [["a"]], "m": 1}, TypeError, "Toy.describe() got an unexpected keyword argument 'm'"),
        ],
    )
    def test_refusals_in_conversion_order(self, kwargs, error, message):
        with pytest.raises(error) as err:
            kit.Toy().describe(**kwargs)
        assert str(err.value).startswith(message)


    def test_writer_and_fit_transform_from_tables(self):
        toy = kit.Toy()
        assert kit.Toy.scale.__nb_signature__[0][0] == "def scale(self, factor) -> None"
        assert kit.Toy.fit_transform.__nb_signature__[0][0] == "def fit_transform(self, topic_word) -> list[float]"
        with pytest.raises(RuntimeError, match=r"^model is not fitted yet; call fit\(\) first$"):
            toy.scale(2.0)
        assert toy.fit_transform(np.array([[1.0, 2.0], [3.0, 4.0]])) == [3.0, 7.0]
        toy.scale(factor=0.5)
        np.testing.assert_array_equal(toy.topic_word, [[0.5, 1.0], [1.5, 2.0]])
        with pytest.raises(TypeError, match=r"^argument 'factor': "):
            toy.scale("x")


class TestDeclaredProperty:
    def test_type_and_doc_stand_at_the_definition_or_the_shared_property(self):
        label, seed = vars(kit.Toy)["label"], vars(kit.Toy)["seed"]
        assert label.__doc__ == "A fixed label."
        assert label.fget.__nb_signature__[0][0] == "def label(self, /) -> str"
        assert seed.fget.__nb_signature__[0][0] == "def seed(self, /) -> int"
        assert seed.__doc__.startswith("The random seed given to the constructor")
        assert kit.Toy().label == "toy" and kit.Toy().seed == 7

    @pytest.mark.parametrize("what", ["untyped property", "undocumented property", "untyped method"])
    def test_a_declaration_without_type_or_doc_refuses_to_register(self, what):
        with pytest.raises(BaseException, match=r"^(property x: a property states|member without a result)") as e:
            kit.Toy.declare(what)
        assert e.type.__name__ == "InternalError"
        assert kit.Toy.declare("typed method") == "def x(self, n=10) -> int"
