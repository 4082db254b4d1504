"""The contract every model class keeps, checked over the recipe table: fit returns the object
itself, an unfitted object answers only its configuration and refuses the rest with the
not-fitted error (what each class answers before fit is pinned), a fit is fixed by its seed,
results are handed out as copies, save then load gives back every property bit for bit (the
members a file does not keep come back empty), the copy saves to the same bytes, bytes after
the record are ignored, custom topic names survive and the loaded object fits again as a new
one would, repr works before and after a fit, a running fit holds the object against every
other call from another thread, and a KeyboardInterrupt raised by the progress reporter stops
the fit and leaves the object as it was. The checks themselves live in model_checks.py, where
the class files run them on the configurations only they have.

The same table drives the other contract checks: a real Ctrl-C during every fit and transform
without a reporter in test_interrupts.py, the constructor's text signature in
test_signatures.py."""

import threading
import time

import numpy as np
import pytest

import manifest
from recipes import (BY_NAME, RECIPES, SAVES_UNFITTED, canonical, outcome, public_properties,
                     registered_model_classes, surface, with_gate)
from recipes import SCALES, captured, fit_keywords, progress_labels
from model_checks import (answered_before_fit, assert_interrupt_keeps, assert_round_trip, assert_unfitted, differing,
                          own_repr)

# Contract faults found in the model classes; each case flips to a failure once it is mended.
KNOWN_FAULTS = {}


def cases(where=lambda recipe: True):
    return [pytest.param(r, id=r.name, marks=[pytest.mark.xfail(reason=KNOWN_FAULTS[r.name], strict=True)]
                         if r.name in KNOWN_FAULTS else []) for r in RECIPES if where(r)]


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


def test_the_table_covers_every_registered_model_class():
    names = [r.name for r in RECIPES]
    assert len(names) == len(set(names)) == len(BY_NAME)
    assert names == registered_model_classes()  # a class added later needs a recipe
    assert names == manifest.MODEL_CLASSES
    assert [r.name for r in RECIPES if r.before_fit is None] == []  # ... and what it answers before a fit
    # ... and its scales: a transform's exactly where the class has one.
    assert list(SCALES) == names
    assert [r.name for r in RECIPES if SCALES[r.name].transform is None] == [r.name for r in RECIPES
                                                                             if r.transform is None]
    assert {r.name for r in RECIPES if r.experimental} == {"IdealPointTM", "IdealPointSentenceTM", "TensorLDA",
                                                           "ThreadTM"}


@pytest.mark.usefixtures("gate")
@pytest.mark.parametrize("recipe", cases())
def test_fit_returns_the_object_and_repr_shows_it(recipe, fits):
    obj = fits(recipe)
    assert fits.returned(recipe) is obj
    assert isinstance(repr(obj), str)
    if own_repr(recipe.cls):
        assert repr(obj) != repr(recipe.make(seed=5)), "repr does not tell a fitted object from a new one"


@pytest.mark.usefixtures("gate")
@pytest.mark.parametrize("recipe", cases())
def test_unfitted_object_answers_only_its_configuration(recipe, tmp_path):
    obj = recipe.make()
    assert isinstance(repr(obj), str)
    if own_repr(recipe.cls):
        assert repr(obj) == repr(recipe.make())
    # What answers before fit is configuration (settings, seed, sizes, empty histories): no arrays.
    answered = answered_before_fit(obj)
    assert [name for name, value in answered.items() if any(True for _ in arrays_in(value))] == []
    assert len(answered) < len(public_properties(recipe.cls)) or recipe.reads
    path = tmp_path / "unfitted.mrv"
    assert_unfitted(obj, path)
    if recipe.name not in SAVES_UNFITTED:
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
    back, _ = assert_round_trip(fits(recipe), tmp_path / "fitted.mrv")
    with_gate(lambda: recipe.fit(back))  # a loaded object fits again
    assert differing(surface(recipe, back), surface(recipe, recipe.fitted(seed=5))) == []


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


# ---- a running fit holds the object --------------------------------------------------------

def raised(got):
    """(exception type, message) when an `outcome` is a raised exception, else None."""
    if isinstance(got, tuple) and len(got) == 3 and isinstance(got[0], str) and got[0] == "raised":
        return got[1:]
    return None


def reporting(recipe):
    return "progress" in fit_keywords(recipe)


def fit_with(recipe, scale, **keywords):
    """The recipe's fit at `scale` as (method name, args, kwargs), with `keywords` put in."""
    name, args, kwargs = captured(recipe.fit, scale)
    return name, args, {**kwargs, **keywords}


def reporter_keywords(recipe, reporter):
    """The fit keywords that hand every report to `reporter`, as often as the class reports."""
    out = {"progress": reporter}
    if "progress_interval" in fit_keywords(recipe):
        out["progress_interval"] = 1
    return out


def calls_while_fitting(recipe, obj, path):
    """{name: (call, message)}: every call a running fit must refuse from another thread with
    its borrow error. Reads (properties, read-outs, save, transform, repr) find the object mutably
    borrowed; writes (a second fit, a property set to the value it had) find it borrowed."""
    reads = {name: (lambda name=name: getattr(obj, name)) for name in public_properties(recipe.cls)}
    reads.update({f"{name}()": (lambda read=read: read(obj)) for name, read in recipe.reads.items()})
    reads["save"] = lambda: obj.save(str(path))
    if own_repr(recipe.cls):
        reads["repr"] = lambda: repr(obj)
    if recipe.transform is not None:
        reads["transform"] = lambda: recipe.transform(obj)
    name, args, kwargs = fit_with(recipe, 1)
    writes = {"fit": lambda: getattr(obj, name)(*args, **kwargs)}
    for prop in public_properties(recipe.cls):
        value = outcome(lambda: getattr(obj, prop))
        if getattr(recipe.cls, prop).fset is not None and raised(value) is None:
            writes[f"{prop} ="] = lambda prop=prop, value=value: setattr(obj, prop, value)
    return ({name: (call, "Already mutably borrowed") for name, call in reads.items()}
            | {name: (call, "Already borrowed") for name, call in writes.items()})


def refusals(calls):
    """The calls that did not raise their borrow error: {name: what they did instead}."""
    wrong = {}
    for name, (call, message) in calls.items():
        got = raised(outcome(call))
        if got != ("RuntimeError", message):
            wrong[name] = got or "returned"
    return wrong


def held_by_a_blocked_reporter(recipe, obj, path):
    """Checks the calls while the fit's first report blocks, so the fit cannot end meanwhile."""
    started, release = threading.Event(), threading.Event()

    def reporter(*_):
        started.set()
        release.wait(30)

    calls = calls_while_fitting(recipe, obj, path)
    name, args, kwargs = fit_with(recipe, 1, **reporter_keywords(recipe, reporter))
    worker = threading.Thread(target=lambda: getattr(obj, name)(*args, **kwargs))
    worker.start()
    try:
        assert started.wait(30), "the fit never reported"
        return refusals(calls)
    finally:
        release.set()
        worker.join(60)


def held_by_a_long_fit(recipe, obj, path):
    """Checks the calls during a fit sized to run for a few seconds (the class has no reporter
    to pause it). The first read is polled until the fit holds the object; a fit that ends
    before every call was made is run again, four times larger."""
    calls = calls_while_fitting(recipe, obj, path)
    first = next(iter(calls.values()))
    scale = SCALES[recipe.name].fit * 2
    for _ in range(3):
        name, args, kwargs = fit_with(recipe, scale)
        worker = threading.Thread(target=lambda: getattr(obj, name)(*args, **kwargs))
        worker.start()
        try:
            while worker.is_alive() and raised(outcome(first[0])) != ("RuntimeError", first[1]):
                time.sleep(0.001)  # polls without taking the fit's processor
            wrong = refusals(calls)
            held_throughout = worker.is_alive()
        finally:
            worker.join(120)
        if held_throughout:
            return wrong
        scale *= 4
    pytest.fail(f"{recipe.name}.fit ended before the checks at every scale up to {scale // 4}")


@pytest.mark.usefixtures("gate")
@pytest.mark.parametrize("recipe", cases())
def test_a_running_fit_holds_the_object(recipe, tmp_path):
    obj = recipe.fitted(seed=5)  # fitted, so that every read and every property set has a value to work on
    path = tmp_path / "during.mrv"
    check = held_by_a_blocked_reporter if reporting(recipe) else held_by_a_long_fit
    assert check(recipe, obj, path) == {}
    assert not path.exists()
    obj.save(str(path))  # the fit that held the object ran to its end and left a model to save


@pytest.mark.usefixtures("gate")
@pytest.mark.parametrize("recipe", cases(where=reporting))
def test_an_interrupt_from_the_reporter_stores_nothing(recipe, fits):
    for obj in (recipe.make(seed=5), fits(recipe)):  # a new object stays unfitted, a fitted one keeps its fit
        name, args, kwargs = fit_with(recipe, 1, **reporter_keywords(recipe, None))
        del kwargs["progress"]
        # The first report stops the fit.
        assert_interrupt_keeps(obj, lambda **reporter: getattr(obj, name)(*args, **kwargs, **reporter))


# The label each class's fit hands the host package's progress factory (merova.progress) with
# progress=True: its class name, but "keyATM" for KeyATM. The classes missing here take no
# progress; no transform asks for a reporter.
PROGRESS_LABELS = {name: name for name in (
    "LDA", "OnlineLDA", "DMR", "LabeledLDA", "SAGE", "CTM", "STM", "STS", "DTM", "SupervisedLDA", "PT", "GSDMM", "BTM",
    "FactorialLDA", "PolylingualLDA", "DiscLDA", "Scholar", "RTM", "SeededLDA", "ETM", "TBIP", "TensorLDA",
    "Wordfish", "ProdLDA", "InfoCTM", "FASTopic", "PA", "HLDA", "AuthorTopic", "GaussianLDA", "MGLDA",
    "TopicsOverTime", "TopicalNGrams", "DETM")} | {"KeyATM": "keyATM"}


def test_the_progress_labels_name_registered_classes():
    assert set(PROGRESS_LABELS) <= set(BY_NAME)
    assert {name for name in PROGRESS_LABELS} == {r.name for r in RECIPES if reporting(r)}


@pytest.mark.usefixtures("gate")
@pytest.mark.parametrize("recipe", cases())
def test_a_fit_asks_the_progress_factory_for_its_label(recipe):
    label = PROGRESS_LABELS.get(recipe.name)
    assert progress_labels(recipe) == ([] if label is None else [("fit", (), [("label", label)])])
