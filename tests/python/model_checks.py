"""The checks every model object keeps, written once: the contract suite runs them on each
recipe's object, and a class's own tests run them on the configurations only that class has
(another sampler, a non-default setting, custom topic names) instead of listing its members.

- `assert_unfitted(obj, path)`: an unfitted object answers exactly its configuration
  (its recipe's `before_fit`) and refuses every other property, every read of its recipe, transform and
  (for a class that does not save unfitted objects) save with the not-fitted error;
- `assert_round_trip(obj, path)`: save then load gives back every property and read bit for
  bit (the members a file does not keep come back empty), the copy saves to the same bytes,
  bytes after the record are ignored, and custom topic names survive; returns (copy, bytes);
- `assert_interrupt_keeps(obj, fit, at=1)`: a KeyboardInterrupt raised by the reporter at its
  `at`-th report stops `fit(progress=reporter)` and leaves every property and read as it was;
  returns the arguments of the reports;
- `state_of(obj)`: every property and read of `obj` as bytes, for the tests of other calls that
  must leave the object as it was (a real Ctrl-C)."""

import re

import pytest

from recipes import BY_NAME, SAVES_UNFITTED, canonical, outcome, public_properties, surface

def recipe_of(obj):
    return BY_NAME[type(obj).__name__]


def surface_of(obj):
    """Every public property and recipe read of `obj`, each as the `outcome` of reading it."""
    return surface(recipe_of(obj), obj)


def state_of(obj):
    """`surface_of(obj)` as bytes: equal exactly when nothing of the object changed."""
    return canonical(surface_of(obj))


def differing(a, b):
    """The names whose values differ between two surfaces (bit for bit)."""
    assert a.keys() == b.keys()
    return [name for name in a if canonical(a[name]) != canonical(b[name])]


def own_repr(cls):
    return cls.__repr__ is not object.__repr__


def answered_before_fit(obj):
    """{name: value} of the public properties an unfitted `obj` answers; asserts that every
    other one raises the class's not-fitted error."""
    recipe = recipe_of(obj)
    answered = {}
    for name in public_properties(recipe.cls):
        got = outcome(lambda: getattr(obj, name))
        if isinstance(got, tuple) and got[:1] == ("raised",):
            assert got[1:] == ("RuntimeError", recipe.not_fitted), name
        else:
            answered[name] = got
    return answered


def assert_unfitted(obj, path):
    """`obj` (unfitted) answers only its configuration and refuses its results; `path` is where
    a save of it would go."""
    recipe = recipe_of(obj)
    assert sorted(answered_before_fit(obj)) == recipe.before_fit
    calls = {name: (lambda read=read: read(obj)) for name, read in recipe.reads.items()}
    if recipe.transform is not None:
        calls["transform"] = lambda: recipe.transform(obj)
    if recipe.name not in SAVES_UNFITTED:
        calls["save"] = lambda: obj.save(str(path))
    for name, call in calls.items():
        with pytest.raises(RuntimeError, match=re.escape(recipe.not_fitted)):
            call()
    if recipe.name not in SAVES_UNFITTED:
        assert not path.exists()


def renamed_topics(obj):
    """Topic names of its own for a fitted `obj` whose names can be set, else None."""
    attr = getattr(type(obj), "topic_names", None)
    if not isinstance(attr, property) or attr.fset is None:
        return None
    names = outcome(lambda: obj.topic_names)
    if not isinstance(names, list):
        return None
    return [f"named{i}" for i in range(len(names))]


def assert_round_trip(obj, path, comes_back=None):
    """Saves the fitted `obj` to `path` and loads it back: every property and read comes back bit
    for bit (the members a file does not keep come back empty, and those of `comes_back`,
    {name: value after load}, as given), saving changed nothing, the copy saves to the same
    bytes, trailing bytes are ignored and custom topic names survive a second trip. Returns
    (the loaded copy, the file's bytes)."""
    recipe = recipe_of(obj)
    before = surface(recipe, obj)
    obj.save(str(path))
    data = path.read_bytes()
    back = recipe.cls.load(str(path))
    assert type(back) is recipe.cls
    loaded = surface(recipe, back)
    as_loaded = dict(loaded)
    for name, value in {**recipe.unsaved, **(comes_back or {})}.items():  # what the file does not keep
        assert canonical(loaded[name]) == canonical(value), name
        loaded[name] = before[name]
    assert differing(before, loaded) == []
    assert differing(before, surface(recipe, obj)) == []  # saving changed nothing
    if own_repr(recipe.cls):
        assert repr(back) == repr(obj)
    if recipe.transform is not None:  # of the recipe's documents (a refusal must be the same too)
        assert canonical(outcome(lambda: recipe.transform(back))) == canonical(outcome(lambda: recipe.transform(obj)))
    back.save(str(path))
    assert path.read_bytes() == data
    path.write_bytes(data + b"trailing bytes")
    assert differing(as_loaded, surface(recipe, recipe.cls.load(str(path)))) == []
    names = renamed_topics(back)
    if names is not None:
        again = recipe.cls.load(str(path))
        again.topic_names = names
        again.save(str(path))
        assert recipe.cls.load(str(path)).topic_names == names
    path.write_bytes(data)
    return back, data


def assert_interrupt_keeps(obj, fit, at=1):
    """`fit(progress=reporter)` on `obj`, the reporter raising KeyboardInterrupt at its `at`-th
    report: the interrupt reaches the caller and every property and read of `obj` is as it was
    (an unfitted object stays unfitted, a fitted one keeps its fit). Returns the reports' arguments."""
    recipe = recipe_of(obj)
    before = canonical(surface(recipe, obj))
    reports = []

    def reporter(*args):
        reports.append(args)
        if len(reports) == at:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        fit(progress=reporter)
    assert len(reports) == at
    assert canonical(surface(recipe, obj)) == before
    return reports
