"""Matrix-like inputs, groupings and the rows-to-matrix copy of the binding kit."""

import math

import numpy as np
import pytest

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


class TestFloatMatrix:
    def test_layouts_give_the_same_rows(self):
        a = np.arange(6, dtype=np.float64).reshape(3, 2)
        expected = [[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]
        transposed = np.array([[0.0, 2.0, 4.0], [1.0, 3.0, 5.0]]).T
        for value in (a, np.asfortranarray(a), transposed, a[::-1][::-1]):
            assert kit.to_float_matrix(value) == expected
        assert kit.to_float_matrix(a[::-1]) == expected[::-1]
        assert kit.to_float_matrix(a[:, ::-1]) == [[1.0, 0.0], [3.0, 2.0], [5.0, 4.0]]
        assert kit.to_float_matrix(np.zeros((0, 3))) == []

    def test_columns_ragged_rows_and_other_dtypes(self):
        column = [[1.0], [2.0], [3.0], [4.0]]
        assert kit.to_float_matrix(np.array([1.0, 2.0, 3.0, 4.0])) == column
        assert kit.to_float_matrix([1.0, 2, 3, np.float32(4)]) == column
        assert kit.to_float_matrix([[1, 2], [3]]) == [[1.0, 2.0], [3.0]]
        assert kit.to_float_matrix([]) == []
        assert kit.to_float_matrix(np.array([[1, 2], [3, 4]], dtype=np.int32)) == [[1.0, 2.0], [3.0, 4.0]]
        assert kit.to_float_matrix(np.array([[True, False]])) == [[1.0, 0.0]]
        rows = kit.to_float_matrix([["1.5", None]])
        assert rows[0][0] == 1.5 and math.isnan(rows[0][1])  # numpy parses numeric strings; None is NaN

    @pytest.mark.parametrize("value, dims", [(np.zeros((2, 2, 2)), 3), (2.5, 0)])
    def test_dimension_message(self, value, dims):
        with pytest.raises(ValueError) as err:
            kit.to_float_matrix(value)
        assert str(err.value) == f"features must be a 1-D or 2-D array; got a {dims}-D array"

    def test_frame_with_text_columns_names_them(self):
        with pytest.raises(ValueError) as err:
            kit.to_float_matrix(FakeFrame(["region", 'we"ird\tname']))
        assert str(err.value) == (
            'covariate column(s) ["region", "we\\"ird\\tname"] are non-numeric and cannot be cast to float. '
            "Encode categorical covariates first with merova.design.design_matrix(formula, data) or "
            "merova.design.one_hot(...), then pass the resulting numeric matrix.")

    @pytest.mark.parametrize("value", ["abc", FakeFrame([]), object()])
    def test_general_message(self, value):
        with pytest.raises(ValueError) as err:
            kit.to_float_matrix(value)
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

    def test_rows_to_matrix_pads_and_flat_cells(self):
        np.testing.assert_array_equal(kit.rows_to_matrix([[1.0, 2.0], [3.0]]), [[1.0, 2.0], [3.0, 0.0]])
        assert kit.rows_to_matrix([]).shape == (0, 0)
        with pytest.raises(ValueError, match="row 1 has 3 entries"):
            kit.rows_to_matrix([[1.0], [1.0, 2.0, 3.0]])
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
