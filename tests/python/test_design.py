"""merova.design: categorical and numeric columns turned into the covariate matrices the models take."""

from pathlib import Path

import numpy as np
import pytest

import merova
from merova import design


DATA = {"region": ["north", "south", "north", "east", "south"], "year": [1, 3, 2, 3, 1],
        "urban": [True, False, True, True, False], "wave": np.array([2, 1, 2, 3, 1])}


class TestOneHot:
    @pytest.mark.parametrize("values, kwargs, expected_levels", [
        (["b", "a", "c", "a"], {}, ["a", "b", "c"]),                    # sorted by default
        (["b", "a", "c", "a"], {"levels": ["c", "a", "b"]}, ["c", "a", "b"]),  # the given order
        ([3, 1, 2, 1], {}, [1, 2, 3]),                                  # numbers numerically
        ([10, 9, 10], {}, [9, 10]),                                     # not as text ("10" < "9")
        (np.array([True, False, True]), {}, [False, True]),
        (("x", "y"), {"levels": ["y", "x", "z"]}, ["y", "x", "z"]),     # an unused level keeps its column
    ])
    def test_one_column_per_level_in_level_order(self, values, kwargs, expected_levels):
        out = design.one_hot(values, **kwargs)
        assert out.dtype == np.float64 and out.shape == (len(values), len(expected_levels))
        values = list(values)
        for i, value in enumerate(values):
            assert out[i].tolist() == [float(value == level) for level in expected_levels]
        if "levels" not in kwargs:
            assert design.levels(values) == expected_levels
        dropped = design.one_hot(values, drop_first=True, **kwargs)
        assert np.array_equal(dropped, out[:, 1:])

    @pytest.mark.parametrize("values, kwargs, error, message", [
        (["a", None, "b"], {}, ValueError, "values[1] is missing (None)"),
        ([1.0, float("nan")], {}, ValueError, "values[1] is missing (nan)"),
        (["a", "b"], {"levels": ["a"]}, ValueError, "values[1] = 'b' is not one of the levels ['a']"),
        (["a"], {"levels": ["a", "a"]}, ValueError, "levels of values contain 'a' twice"),
        (["a"], {"levels": "ab"}, TypeError, "not a single string"),
        ("north", {}, TypeError, "not a single string"),
        ([["a", "b"]], {}, ValueError, "one-dimensional"),
        (["a", 1], {}, TypeError, "pass levels= to fix the column order"),
        (["a"], {"drop_first": None}, TypeError, "drop_first must be True or False"),
        (np.array([["a"], "b"], dtype=object), {}, TypeError, "values[0] = ['a'] cannot be a level"),
        (["a"], {"levels": [["a"]]}, TypeError, "cannot be a level"),
        (np.array([["a"], "b"], dtype=object), {"levels": ["b"]}, ValueError, "values[0] = ['a'] is not one of"),
    ])
    def test_refusals(self, values, kwargs, error, message):
        with pytest.raises(error) as err:
            design.one_hot(values, **kwargs)
        assert message in str(err.value)

    def test_mixed_values_with_levels_and_numpy_scalars(self):
        out = design.one_hot(["a", 1, np.int64(1)], levels=[1, "a"])
        assert out.tolist() == [[0.0, 1.0], [1.0, 0.0], [1.0, 0.0]]
        assert design.levels(np.array([2, 1])) == [1, 2] and type(design.levels(np.array([2, 1]))[0]) is int


class TestDesignMatrix:
    def test_numeric_and_categorical_columns_against_a_reference_level(self):
        x = design.design_matrix("~ region + year", DATA)
        assert design.design_names("~ region + year", DATA) == ["region[north]", "region[south]", "year"]
        assert x.dtype == np.float64 and x.flags.c_contiguous
        assert x.tolist() == [[1, 0, 1], [0, 1, 3], [1, 0, 2], [0, 0, 3], [0, 1, 1]]  # "east" is the reference

    @pytest.mark.parametrize("formula, kwargs, names, first_row", [
        ("year + region", {}, ["year", "region[north]", "region[south]"], [1, 1, 0]),  # no "~", formula order
        ("~ region", {"intercept": True}, ["intercept", "region[north]", "region[south]"], [1, 1, 0]),
        ("~ C(wave)", {}, ["wave[2]", "wave[3]"], [1, 0]),                  # a numeric column read as labels
        ("~ wave", {"levels": {"wave": [3, 2, 1]}}, ["wave[2]", "wave[1]"], [1, 0]),  # levels make it categorical
        ("~ region", {"levels": {"region": ["south", "north", "east"]}}, ["region[north]", "region[east]"], [1, 0]),
        ("~urban+year", {}, ["urban[True]", "year"], [1, 1]),
        ("~ wave", {}, ["wave"], [2]),
    ])
    def test_terms_and_options(self, formula, kwargs, names, first_row):
        assert design.design_names(formula, DATA, **kwargs) == names
        x = design.design_matrix(formula, DATA, **kwargs)
        assert x.shape == (5, len(names)) and x[0].tolist() == first_row

    @pytest.mark.parametrize("formula, data, kwargs, error, message", [
        ("~ regoin", DATA, {}, ValueError, "data has no column 'regoin'"),
        ("~ region + ", DATA, {}, ValueError, "has an empty term"),
        ("~ C()", DATA, {}, ValueError, "has an empty term"),
        ("~ 0 + region", DATA, {}, ValueError, "pass intercept=True or intercept=False"),
        ("~ region - 1", DATA, {}, ValueError, "pass intercept=True or intercept=False"),
        ("~ 1", DATA, {}, ValueError, "pass intercept=True or intercept=False"),
        ("~ year + year", DATA, {}, ValueError, "names the column 'year' twice"),
        ("~ a + b", {"a": [1, 2], "b": [1, 2, 3]}, {}, ValueError, "column 'b' has 3 values but"),
        ("~ a", {"a": [1.0, float("inf")]}, {}, ValueError, "column 'a' has a missing or non-finite value at row 1"),
        ("~ a", {"a": ["x", None]}, {}, ValueError, "column 'a'[1] is missing"),
        ("~ a", {"a": ["x", "x"]}, {}, ValueError, "column 'a' has a single level ['x']"),
        ("~ a", {"a": []}, {}, ValueError, "column 'a' is empty"),
        ("~ a", {"a": [[1, 2], [3, 4]]}, {}, ValueError, "one-dimensional"),
        ("~ a", {"a": np.array(["2020-01-01"], dtype="datetime64[D]")}, {}, TypeError, "neither numeric nor"),
        ("~ region", DATA, {"levels": {"year": [1, 2, 3]}}, ValueError, "the formula does not use"),
        ("~ region", DATA, {"levels": {"region": ["north", "south"]}}, ValueError, "'east' is not one of the levels"),
        ("~ region", DATA, {"levels": [("region", ["east"])]}, TypeError, "levels must be a dict"),
        ("~ region", DATA, {"intercept": None}, TypeError, "intercept must be True or False"),
        ("~ region", [["north"]], {}, TypeError, "data must map column names to columns"),
        (["region"], DATA, {}, TypeError, "formula must be a string"),
    ])
    def test_refusals(self, formula, data, kwargs, error, message):
        for build in (design.design_matrix, design.design_names):
            with pytest.raises(error) as err:
                build(formula, data, **kwargs)
            assert message in str(err.value)

    def test_data_frame_columns_and_categorical_order(self):
        pd = pytest.importorskip("pandas")
        frame = pd.DataFrame(DATA)
        frame["size"] = pd.Categorical(["big", "small", "small", "big", "big"], categories=["small", "big"])
        assert design.design_names("~ size + region", frame) == ["size[big]", "region[north]", "region[south]"]
        assert design.design_matrix("~ size", frame)[:, 0].tolist() == [1, 0, 0, 1, 1]
        assert design.levels(frame["size"]) == ["small", "big"]
        assert np.array_equal(design.design_matrix("~ region + year", frame), design.design_matrix("~ region + year", DATA))


class FakeSeries:
    """A data-frame column as pandas gives it: values through NumPy, categories through `.cat`."""

    def __init__(self, values, categories=None):
        self.values = values
        if categories is not None:
            self.cat = type("Accessor", (), {"categories": categories})()

    def __array__(self, dtype=None, copy=None):
        return np.asarray(self.values, dtype=dtype)

    def __len__(self):
        return len(self.values)


class FakeFrame:
    def __init__(self, columns):
        self.data = columns
        self.columns = list(columns)

    def __contains__(self, name):
        return name in self.data

    def __getitem__(self, name):
        return self.data[name]


def test_frame_like_data_and_declared_category_order():
    frame = FakeFrame({"size": FakeSeries(["big", "small", "big"], categories=["small", "big"]),
                       "score": FakeSeries([0.5, 1.5, 2.5])})
    assert design.levels(frame["size"]) == ["small", "big"]
    assert design.one_hot(frame["size"]).tolist() == [[0, 1], [1, 0], [0, 1]]
    assert design.design_names("~ size + score", frame) == ["size[big]", "score"]
    assert design.design_matrix("~ size + score", frame).tolist() == [[1, 0.5], [0, 1.5], [1, 2.5]]
    with pytest.raises(ValueError, match="data has no column 'sise'"):
        design.design_matrix("~ sise", frame)


def test_public_functions_are_documented_and_the_module_example_is_current():
    import doctest

    assert all(getattr(design, name).__doc__ for name in design.__all__)
    assert merova.design is design and "design" in merova.__all__
    result = doctest.testmod(design)
    assert result.attempted > 0 and result.failed == 0


@pytest.fixture(scope="module")
def sample_docs():
    sample = Path(__file__).resolve().parents[2] / "examples" / "sample_corpus.txt"
    texts = [line for line in sample.read_text(encoding="utf-8").splitlines() if line.strip()]
    return merova.tokenize_many(texts, stopwords="english")


# Each model's covariate argument, its names keyword and a short fit; all add the intercept themselves.
COVARIATE_FITS = [
    ("STM", lambda docs, x, names: merova.STM(3, seed=1).fit(docs, x, prevalence_names=names, iters=3)),
    ("DMR", lambda docs, x, names: merova.DMR(3, seed=1).fit(docs, x, feature_names=names, iters=10)),
    ("KeyATM", lambda docs, x, names: merova.KeyATM({"w": ["rain"]}, num_topics=2, seed=1).fit(
        docs, covariates=x, feature_names=names, iters=30, burn_in=10, optimize_interval=10)),
]


@pytest.mark.parametrize("name, fit", COVARIATE_FITS, ids=[c[0] for c in COVARIATE_FITS])
def test_the_matrix_and_names_fit_the_covariate_models(name, fit, sample_docs):
    data = {"region": ["north", "south", "east"] * 10, "year": list(range(30))}
    x = design.design_matrix("~ region + year", data)
    model = fit(sample_docs, x, design.design_names("~ region + year", data))
    assert model.feature_names == ["intercept", "region[north]", "region[south]", "year"]


def test_the_covariate_error_points_to_this_module(sample_docs):
    labels = np.array(["north", "south", "east"] * 10, dtype=object)[:, None]
    with pytest.raises(ValueError, match=r"merova\.design\.design_matrix"):
        merova.STM(3, seed=1).fit(sample_docs, labels, iters=2)
