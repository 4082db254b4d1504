"""The contract every model class keeps, checked over the recipe table: fit returns the object
itself, an unfitted object answers only its configuration and refuses the rest with the
not-fitted error, a fit is fixed by its seed, results are handed out as copies, save then load
gives back every property bit for bit (the members a file does not keep come back empty) and
the copy saves to the same bytes, and repr works before and after a fit."""

import re

import numpy as np
import pytest

from recipes import (BY_NAME, RECIPES, SAVES_UNFITTED, canonical, outcome, public_properties,
                     registered_model_classes, surface, with_gate)

# Contract faults found in the model classes; each case flips to a failure once it is mended.
KNOWN_FAULTS = {}


def cases():
    return [pytest.param(r, id=r.name, marks=[pytest.mark.xfail(reason=KNOWN_FAULTS[r.name], strict=True)]
                         if r.name in KNOWN_FAULTS else []) for r in RECIPES]


@pytest.fixture
def gate(request):
    """Opens the experimental gate for the test's recipe when it needs it."""
    recipe = request.node.callspec.params["recipe"]
    if recipe.experimental:
        request.getfixturevalue("gate_open")


@pytest.fixture(scope="module")
def fits():
    """`fits(recipe)`: the recipe's object fitted once for the whole module (seed 5);
    `fits.returned(recipe)`: what that fit returned."""
    done = {}

    def get(recipe):
        if recipe.name not in done:
            obj = with_gate(lambda: recipe.make(seed=5))
            done[recipe.name] = (obj, with_gate(lambda: recipe.fit(obj)))
        return done[recipe.name][0]

    get.returned = lambda recipe: done[recipe.name][1]
    return get


def arrays_in(value):
    if isinstance(value, np.ndarray):
        yield value
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from arrays_in(v)
    elif isinstance(value, dict):
        for v in value.values():
            yield from arrays_in(v)


def differing(a, b):
    """The names whose values differ between two surfaces (bit for bit)."""
    assert a.keys() == b.keys()
    return [name for name in a if canonical(a[name]) != canonical(b[name])]


def own_repr(recipe):
    return recipe.cls.__repr__ is not object.__repr__


def test_the_table_covers_every_registered_model_class():
    names = [r.name for r in RECIPES]
    assert len(names) == len(set(names)) == len(BY_NAME)
    assert names == registered_model_classes()  # a class added later needs a recipe
    assert len(names) == 52
    assert {r.name for r in RECIPES if r.experimental} == {"IdealPointTM", "IdealPointSentenceTM", "TensorLDA",
                                                           "ThreadTM"}


@pytest.mark.usefixtures("gate")
@pytest.mark.parametrize("recipe", cases())
def test_fit_returns_the_object_and_repr_shows_it(recipe, fits):
    obj = fits(recipe)
    assert fits.returned(recipe) is obj
    assert isinstance(repr(obj), str)
    if own_repr(recipe):
        assert repr(obj) != repr(recipe.make(seed=5)), "repr does not tell a fitted object from a new one"


@pytest.mark.usefixtures("gate")
@pytest.mark.parametrize("recipe", cases())
def test_unfitted_object_answers_only_its_configuration(recipe, tmp_path):
    obj = recipe.make()
    assert isinstance(repr(obj), str)
    if own_repr(recipe):
        assert repr(obj) == repr(recipe.make())
    message = re.escape(recipe.not_fitted)
    answered = {}
    for name in public_properties(recipe.cls):
        got = outcome(lambda: getattr(obj, name))
        if isinstance(got, tuple) and got[:1] == ("raised",):
            assert got[1:] == ("RuntimeError", recipe.not_fitted), name
        else:
            answered[name] = got
    # What answers before fit is configuration (settings, seed, sizes, empty histories): no arrays.
    assert [name for name, value in answered.items() if any(True for _ in arrays_in(value))] == []
    assert len(answered) < len(public_properties(recipe.cls)) or recipe.reads
    calls = {name: (lambda read=read: read(obj)) for name, read in recipe.reads.items()}
    if recipe.transform is not None:
        calls["transform"] = lambda: recipe.transform(obj)
    for name, call in calls.items():
        with pytest.raises(RuntimeError, match=message):
            call()
    path = tmp_path / "unfitted.mrv"
    if recipe.name not in SAVES_UNFITTED:
        with pytest.raises(RuntimeError, match=message):
            obj.save(str(path))
        assert not path.exists()
        return
    # These classes save an unfitted object too, and load it back unfitted.
    obj.save(str(path))
    data = path.read_bytes()
    back = recipe.cls.load(str(path))
    assert differing(surface(recipe, obj), surface(recipe, back)) == []
    assert repr(back) == repr(obj)
    back.save(str(path))
    assert path.read_bytes() == data


@pytest.mark.usefixtures("gate")
@pytest.mark.parametrize("recipe", cases())
def test_a_fit_is_fixed_by_its_seed(recipe, fits):
    again = recipe.fitted(seed=5)
    assert differing(surface(recipe, fits(recipe)), surface(recipe, again)) == []


@pytest.mark.usefixtures("gate")
@pytest.mark.parametrize("recipe", cases())
def test_save_then_load_gives_back_everything(recipe, fits, tmp_path):
    obj = fits(recipe)
    before = surface(recipe, obj)
    path = tmp_path / "fitted.mrv"
    obj.save(str(path))
    data = path.read_bytes()
    back = recipe.cls.load(str(path))
    assert type(back) is recipe.cls
    loaded = surface(recipe, back)
    for name, value in recipe.unsaved.items():  # what the file does not keep comes back empty
        assert canonical(loaded[name]) == canonical(value), name
        loaded[name] = before[name]
    assert differing(before, loaded) == []
    assert differing(before, surface(recipe, obj)) == []  # saving changed nothing
    if own_repr(recipe):
        assert repr(back) == repr(obj)
    if recipe.transform is not None:
        assert canonical(recipe.transform(back)) == canonical(recipe.transform(obj))
    back.save(str(path))
    assert path.read_bytes() == data


@pytest.mark.usefixtures("gate")
@pytest.mark.parametrize("recipe", cases())
def test_results_are_handed_out_as_copies(recipe, fits):
    obj = fits(recipe)
    handed_out = surface(recipe, obj)
    before = {name: canonical(value) for name, value in handed_out.items()}
    for value in handed_out.values():
        for array in arrays_in(value):
            if array.flags.writeable:
                array.fill(7)
    after = {name: canonical(value) for name, value in surface(recipe, obj).items()}
    assert [name for name in before if before[name] != after[name]] == []
