"""Numeric design matrices from categorical and numeric document covariates.

The covariate arguments of the models (``STM.fit(prevalence=...)``, ``STS.fit(prevalence=...)``,
``KeyATM.fit(covariates=...)``, ``DMR.fit(features=...)`` and the like) take a float matrix with
one row per document. This module builds that matrix from labels and columns:

- ``one_hot(values)``: one 0/1 column per level of one categorical column.
- ``levels(values)``: the levels ``one_hot`` uses, in its column order.
- ``design_matrix(formula, data)``: the covariate matrix of several columns of ``data`` (a dict
  of columns or a pandas DataFrame) named by a formula such as ``"~ region + year"``.
- ``design_names(formula, data)``: the names of those columns, for ``prevalence_names=`` or
  ``feature_names=``.

Those models add an intercept of their own, so ``design_matrix`` adds none by default and codes
every categorical column against its first level (the reference), which the intercept stands
for. Pass ``intercept=True`` for a model that takes the full design, intercept included.

    >>> import merova
    >>> data = {"region": ["north", "south", "north", "east"], "year": [1, 3, 2, 3]}
    >>> merova.design.design_names("~ region + year", data)
    ['region[north]', 'region[south]', 'year']
    >>> merova.design.design_matrix("~ region + year", data)
    array([[1., 0., 1.],
           [0., 1., 3.],
           [1., 0., 2.],
           [0., 0., 3.]])
"""

import math
import re
from collections.abc import Hashable, Iterable, Mapping, Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

__all__ = ["one_hot", "levels", "design_matrix", "design_names"]

INTERCEPT_NAME = "intercept"

# One term of a formula: a column name, or C(name) to read a numeric column as categorical.
_CATEGORICAL_TERM = re.compile(r"^C\(\s*(.*?)\s*\)$")
# "0", "1" or "- 1" at the end of a term: the intercept written as a formula term.
_INTERCEPT_TERM = re.compile(r"(^|\s)-\s*[01]$")


def _check_flag(name, value):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {type(value).__name__}")
    return bool(value)


def _is_missing(value):
    if value is None:
        return True
    try:
        return bool(isinstance(value, (float, np.floating)) and math.isnan(value))
    except TypeError:
        return False


def _as_column(values, what):
    """`values` as a 1-D NumPy array, refusing scalars, strings and tables."""
    if isinstance(values, (str, bytes)):
        raise TypeError(f"{what} must be a sequence of values, one per document, not a single string")
    array = np.asarray(values)
    if array.dtype.kind in "US" and isinstance(values, (list, tuple)) and array.ndim == 1:
        # NumPy turns ["a", 1] into strings; labels keep the types the user gave them.
        items = list(values)
        if not all(isinstance(item, (str, bytes)) for item in items):
            array = np.empty(len(items), dtype=object)
            array[:] = items
    if array.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional (one value per document); got a {array.ndim}-D array")
    return array


def _declared_levels(values):
    """The level order a pandas categorical carries (a Series' ``.cat`` or a Categorical), else None."""
    accessor = getattr(values, "cat", None)
    categories = getattr(accessor, "categories", None)
    if categories is None and hasattr(values, "codes"):
        categories = getattr(values, "categories", None)
    return None if categories is None else list(categories)


def _plain(value):
    """NumPy scalars as Python values, so that levels print and compare as the user wrote them."""
    return value.item() if isinstance(value, np.generic) else value


def _unique_levels(column, what):
    seen = {}
    for i, value in enumerate(column):
        value = _plain(value)
        if _is_missing(value):
            raise ValueError(f"{what}[{i}] is missing ({value!r}); give every document a level")
        try:
            seen.setdefault(value, None)
        except TypeError:
            raise TypeError(f"{what}[{i}] = {value!r} cannot be a level: levels must be hashable values "
                            "such as strings or numbers") from None
    try:
        return sorted(seen)
    except TypeError:
        raise TypeError(f"{what} mixes values that cannot be ordered; pass levels= to fix the column order") from None


def _checked_levels(given, what):
    if isinstance(given, (str, bytes)):
        raise TypeError(f"levels of {what} must be a sequence of levels, not a single string")
    out = [_plain(level) for level in given]
    seen = set()
    for level in out:
        if _is_missing(level):
            raise ValueError(f"levels of {what} contain a missing value ({level!r})")
        try:
            repeated = level in seen
        except TypeError:
            raise TypeError(f"levels of {what} contain {level!r}, which cannot be a level: levels must be "
                            "hashable values such as strings or numbers") from None
        if repeated:
            raise ValueError(f"levels of {what} contain {level!r} twice")
        seen.add(level)
    return out


def _resolve_levels(column, given, declared, what):
    if given is not None:
        return _checked_levels(given, what)
    if declared is not None:
        return _checked_levels(declared, what)
    return _unique_levels(column, what)


def _indicator(column, level_list, what):
    """The (n, len(level_list)) 0/1 matrix of `column` against `level_list`."""
    index = {level: j for j, level in enumerate(level_list)}
    out = np.zeros((len(column), len(level_list)), dtype=np.float64)
    for i, value in enumerate(column):
        value = _plain(value)
        if _is_missing(value):
            raise ValueError(f"{what}[{i}] is missing ({value!r}); give every document a level")
        try:
            j = index.get(value)
        except TypeError:
            j = None
        if j is None:
            raise ValueError(f"{what}[{i}] = {value!r} is not one of the levels {level_list!r}")
        out[i, j] = 1.0
    return out


def levels(values: Iterable[Any]) -> list[Any]:
    """The levels of a categorical column in the order ``one_hot`` gives them columns.

    A pandas categorical keeps its own category order; any other column gets its distinct
    values sorted (numbers numerically, strings by code point). Missing values (None, NaN) are
    refused with ValueError.
    """
    column = _as_column(values, "values")
    return _resolve_levels(column, None, _declared_levels(values), "values")


def one_hot(values: Iterable[Any], levels: Sequence[Hashable] | None = None, *,
            drop_first: bool = False) -> NDArray[np.float64]:
    """One 0/1 column per level of a categorical column: a float64 array of shape (n, L).

    ``values`` holds one label per document (strings, integers, booleans, a pandas Series or
    Categorical). Column j is 1.0 where the label is the j-th level: of ``levels`` when given
    (every label must be one of them), else of ``merova.design.levels(values)``. With
    ``drop_first=True`` the first level's column is left out, so the first level becomes the
    reference of a model that has an intercept. Missing labels are refused with ValueError.
    """
    drop_first = _check_flag("drop_first", drop_first)
    column = _as_column(values, "values")
    level_list = _resolve_levels(column, levels, _declared_levels(values), "values")
    out = _indicator(column, level_list, "values")
    return out[:, 1:] if drop_first else out


def _parse_formula(formula):
    """[(column name, forced categorical)] in formula order."""
    if not isinstance(formula, str):
        raise TypeError(f"formula must be a string such as \"~ region + year\", got {type(formula).__name__}")
    text = formula.strip()
    if text.startswith("~"):
        text = text[1:]
    terms = []
    for raw in text.split("+"):
        term = raw.strip()
        if not term:
            raise ValueError(f"formula {formula!r} has an empty term; write the terms as \"~ a + b + C(c)\"")
        if term in ("0", "1") or _INTERCEPT_TERM.search(term):
            raise ValueError(f"formula {formula!r}: intercept terms are not written in the formula; "
                             "pass intercept=True or intercept=False")
        match = _CATEGORICAL_TERM.match(term)
        name, categorical = (match.group(1), True) if match else (term, False)
        if not name:
            raise ValueError(f"formula {formula!r} has an empty term; write the terms as \"~ a + b + C(c)\"")
        if any(name == seen for seen, _ in terms):
            raise ValueError(f"formula {formula!r} names the column {name!r} twice")
        terms.append((name, categorical))
    return terms


def _column(data, name):
    try:
        present = name in data
    except TypeError:
        present = False
    if not present:
        if not (isinstance(data, Mapping) or hasattr(data, "columns")):
            raise TypeError("data must map column names to columns (a dict or a pandas DataFrame), got "
                            f"{type(data).__name__}")
        raise ValueError(f"data has no column {name!r}")
    return data[name]


def _build(formula, data, intercept, levels):
    intercept = _check_flag("intercept", intercept)
    terms = _parse_formula(formula)
    if levels is None:
        levels = {}
    elif not isinstance(levels, Mapping):
        raise TypeError(f"levels must be a dict of column name -> levels, got {type(levels).__name__}")
    unknown = [key for key in levels if key not in {name for name, _ in terms}]
    if unknown:
        raise ValueError(f"levels names column(s) {unknown!r} that the formula does not use")

    blocks, names, num_rows = [], [], None
    for name, forced in terms:
        raw = _column(data, name)
        what = f"column {name!r}"
        column = _as_column(raw, what)
        if num_rows is None:
            num_rows = len(column)
            if num_rows == 0:
                raise ValueError(f"{what} is empty; data needs one row per document")
        elif len(column) != num_rows:
            raise ValueError(f"{what} has {len(column)} values but the formula's first column has {num_rows}")
        declared = _declared_levels(raw)
        numeric = column.dtype.kind in "iuf" and not forced and name not in levels and declared is None
        if numeric:
            values = column.astype(np.float64)
            bad = np.flatnonzero(~np.isfinite(values))
            if bad.size:
                raise ValueError(f"{what} has a missing or non-finite value at row {bad[0]} ({values[bad[0]]!r})")
            blocks.append(values.reshape(-1, 1))
            names.append(name)
            continue
        if column.dtype.kind not in "iufbOUS":
            raise TypeError(f"{what} has dtype {column.dtype}, which is neither numeric nor categorical; "
                            "convert it to numbers or labels first")
        level_list = _resolve_levels(column, levels.get(name), declared, what)
        if len(level_list) < 2:
            raise ValueError(f"{what} has a single level {level_list!r}: a constant covariate carries no "
                             "information; leave it out of the formula")
        # The first level is the reference: the model's intercept (or intercept=True) stands for it.
        blocks.append(_indicator(column, level_list, what)[:, 1:])
        names.extend(f"{name}[{level}]" for level in level_list[1:])

    if intercept:
        blocks.insert(0, np.ones((num_rows, 1)))
        names.insert(0, INTERCEPT_NAME)
    return np.ascontiguousarray(np.hstack(blocks), dtype=np.float64), names


def design_matrix(formula: str, data: Any, *, intercept: bool = False,
                  levels: Mapping[str, Sequence[Hashable]] | None = None) -> NDArray[np.float64]:
    """The covariate matrix of the columns of ``data`` that ``formula`` names: float64 (n, P).

    ``formula`` lists columns joined by ``+``, with an optional leading ``~``:
    ``"~ region + year"``. ``data`` maps each name to one value per document (a dict of lists
    or arrays, or a pandas DataFrame). A numeric column becomes one column as it is; a column
    of labels (strings, booleans, a pandas categorical), a numeric column written ``C(name)``,
    or one named in ``levels`` is categorical and becomes one 0/1 column per level after the
    first, named ``"name[level]"``. The first level is the reference: the first of
    ``levels[name]`` when given, else of ``merova.design.levels(column)``.

    The covariate arguments of STM, STS, KeyATM and DMR add their own intercept, so none is
    added by default; ``intercept=True`` puts a column of ones (named "intercept") first.
    ``design_names`` gives the column names in the same order. Missing or non-finite values,
    unknown columns, columns of unequal length and categorical columns of a single level are
    refused with ValueError.
    """
    return _build(formula, data, intercept, levels)[0]


def design_names(formula: str, data: Any, *, intercept: bool = False,
                 levels: Mapping[str, Sequence[Hashable]] | None = None) -> list[str]:
    """The names of the columns ``design_matrix`` builds from the same arguments, in order.

    Numeric columns keep their name, categorical ones give ``"name[level]"`` per level after the
    reference, and ``intercept=True`` puts "intercept" first; pass the list as
    ``prevalence_names=`` (STM, STS) or ``feature_names=`` (KeyATM, DMR).
    """
    return _build(formula, data, intercept, levels)[1]
