"""A saved fit with one stored weight or estimate overwritten by NaN or an infinity, where no
fit can leave one, is refused at load with "not a valid merova model file: {array} holds a
non-finite value ({value} at ...)", for every class whose fits keep such arrays; the classes
whose fits may legitimately store a non-finite value there are marked in their recipes."""

import functools
import math
import struct

import pytest

from recipes import RECIPES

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

PARAMS = [pytest.param(name, locate, message, id=f"{name}-{locate.__name__}")
          for name, cases in CASES.items() for locate, message in cases]


def test_every_class_is_considered():
    assert [r.name for r in RECIPES if r.stored_weights is None] == []
    assert set(CASES) | NOT_CHECKED == set(BY_NAME)
    assert not set(CASES) & NOT_CHECKED


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf], ids=shown)
@pytest.mark.parametrize("name, locate, message", PARAMS)
def test_a_non_finite_weight_is_refused_at_load(name, locate, message, value, tmp_path_factory, request):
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
    assert str(refusal.value).startswith(PREFIX + message.format(value=shown(value))), str(refusal.value)
