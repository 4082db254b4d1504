"""A saved fit with one stored weight or estimate overwritten by NaN or an infinity, where no
fit can leave one, is refused at load with "not a valid merova model file: {array} holds a
non-finite value ({value} at ...)", for every class whose fits keep such arrays, and one
overwritten by a negative value where no fit leaves one (a probability) with "... holds a
negative value (-0.5 at ...)"; the classes whose fits may legitimately store a non-finite value
there are marked in their recipes. The fits that do leave non-finite values where a class
checks its arrays only in part still load."""

import functools
import math
import struct

import numpy as np
import pytest

import merova
from recipes import RECIPES, canonical, covariate_fixture, shoal_fixture

BY_NAME = {r.name: r for r in RECIPES}
PREFIX = "not a valid merova model file: "


def shown(value):
    return "NaN" if math.isnan(value) else ("inf" if value > 0 else "-inf")


@functools.lru_cache(maxsize=None)
def saved(name, tmp_dir):
    """(fitted model, its saved bytes) of a class's recipe."""
    model = BY_NAME[name].fitted(seed=5)
    path = f"{tmp_dir}/{name}.bin"
    model.save(path)
    with open(path, "rb") as f:
        return model, f.read()


# class: [(where the damaged value lies, the refusal after PREFIX up to the position)], from its
# recipe; a class with none is one whose fits may store a non-finite value in every array a test
# could damage (its recipe says why).
CASES = {r.name: r.stored_weights for r in RECIPES if r.stored_weights}
NOT_CHECKED = {r.name for r in RECIPES if r.stored_weights == []}

PARAMS = [pytest.param(name, case[0], case[1], id=f"{name}-{case[0].__name__}")
          for name, cases in CASES.items() for case in cases]
NEGATIVE_PARAMS = [pytest.param(name, case[0], case[2], id=f"{name}-{case[0].__name__}")
                   for name, cases in CASES.items() for case in cases if len(case) == 3]


def test_every_class_is_considered():
    assert [r.name for r in RECIPES if r.stored_weights is None] == []
    assert set(CASES) | NOT_CHECKED == set(BY_NAME)
    assert not set(CASES) & NOT_CHECKED


def refusal_of(name, locate, value, tmp_path_factory, request):
    """The ValueError of loading the class's saved fit with `value` where `locate` points."""
    if BY_NAME[name].experimental:
        request.getfixturevalue("gate_open")
    model, data = saved(name, str(tmp_path_factory.getbasetemp()))
    offset = locate(model, data)
    path = tmp_path_factory.mktemp("damaged") / "m.bin"
    path.write_bytes(data)
    type(model).load(str(path))  # the undamaged file loads
    path.write_bytes(data[:offset] + struct.pack("<d", value) + data[offset + 8:])
    with pytest.raises(ValueError) as refusal:
        type(model).load(str(path))
    return str(refusal.value)


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf], ids=shown)
@pytest.mark.parametrize("name, locate, message", PARAMS)
def test_a_non_finite_weight_is_refused_at_load(name, locate, message, value, tmp_path_factory, request):
    got = refusal_of(name, locate, value, tmp_path_factory, request)
    assert got.startswith(PREFIX + message.format(value=shown(value))), got


@pytest.mark.parametrize("name, locate, message", NEGATIVE_PARAMS)
def test_a_negative_probability_is_refused_at_load(name, locate, message, tmp_path_factory, request):
    got = refusal_of(name, locate, -0.5, tmp_path_factory, request)
    assert got.startswith(PREFIX + message.format(value="-0.5")), got


# ---- fits that leave non-finite values where a class checks its arrays only in part ----

def reloaded(model, tmp_path):
    path = tmp_path / "m.bin"
    model.save(str(path))
    return type(model).load(str(path))


@pytest.mark.parametrize("name", ["STM", "STS"])
def test_a_prevalence_design_of_extreme_scale_leaves_nan_that_loads(name, tmp_path):
    # The effects regress the means on the design, whose products overflow: the effects, the
    # prior covariance and the prior mean of a document without words come out NaN, while the
    # documents with words keep finite means.
    c = covariate_fixture()
    docs = [[]] + [list(d) for d in c["docs"][1:30]]
    x = c["covariates"][:30] * 1e200
    if name == "STM":
        model = merova.STM(3, seed=7).fit(docs, x, iters=3, convergence_tol=0.0, progress=False)
        left = {"prevalence_effects": model.prevalence_effects, "topic_covariance": model.topic_covariance}
    else:
        seeds = [float(np.sign(v)) for v in c["y"][:30]]
        model = merova.STS(3, seed=7).fit(docs, seeds, x, iters=3, convergence_tol=0.0, progress=False)
        left = {"prevalence_effects": model.prevalence_effects}
    assert all(not np.isfinite(v).all() for v in left.values())
    assert not np.isfinite(model.eta_mean[0]).all() and np.isfinite(model.eta_mean[1:]).all()
    loaded = reloaded(model, tmp_path)
    assert canonical(loaded.eta_mean) == canonical(model.eta_mean)
    assert all(canonical(getattr(loaded, k)) == canonical(v) for k, v in left.items())


def test_wordshoal_priors_of_extreme_precision_leave_nan_that_loads(tmp_path):
    # A position prior sd of 1e-200 makes its precision overflow: the standard errors come out
    # NaN, and the file keeps them.
    d, speakers, domains, _ = shoal_fixture()
    model = merova.Wordshoal(theta_prior_sd=1e-200).fit(d, speakers=speakers, domains=domains)
    assert np.isnan(model.position_se).all()
    loaded = reloaded(model, tmp_path)
    assert canonical(loaded.position_se) == canonical(model.position_se)
