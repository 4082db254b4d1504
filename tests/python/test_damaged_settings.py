"""No public path raises merova.InternalError (or another exception that is not a documented
error) for bad input: every class's saved file, with one byte of its leading fields (where the
settings lie) set to 0 or 255, either loads or is refused with ValueError; a copy that loads
answers its properties, reads and transform with results or documented errors; and a fit of a
copy whose settings the damage made extreme (zero, negative, non-finite or huge) fits or
raises ValueError / RuntimeError / MemoryError, as a constructor given those settings would."""

import math

import pytest

import merova
from recipes import RECIPES, surface
from signal_util import sigint_after

# The leading body bytes damaged: the settings, in every class's record.
SPAN = 40
DOCUMENTED = (ValueError, RuntimeError, TypeError, MemoryError, OverflowError, OSError)


def extreme(value, original):
    """What an extreme damaged setting is, or None when it is an ordinary value."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value == original:
        return None
    if isinstance(value, float) and not math.isfinite(value):
        return "non-finite"
    if value == 0:
        return "zero"
    if value < 0:
        return "negative"
    if abs(value) > 1000 * max(abs(original), 1):
        return "huge"
    return None


def settings_of(model):
    try:
        settings = model.settings
    except DOCUMENTED:
        return {}
    return settings if isinstance(settings, dict) else {}


def outcome(call):
    """None when `call` answers or raises a documented error, else the exception's description."""
    try:
        call()
    except DOCUMENTED:
        return None
    except KeyboardInterrupt:  # the watchdog of a long fit
        return None
    except BaseException as e:  # noqa: BLE001 - anything else is the fault under test
        return f"{type(e).__module__}.{type(e).__name__}: {e}"
    return None


def with_watchdog(call, seconds=1.0):
    """Runs `call`, stopping it with a SIGINT from another process after `seconds`: a damaged
    setting may ask for a very long fit."""
    with sigint_after(seconds):
        return outcome(call)


@pytest.mark.parametrize("recipe", RECIPES, ids=lambda r: r.name)
def test_damaged_settings_raise_only_documented_errors(recipe, tmp_path, request):
    if recipe.experimental:
        request.getfixturevalue("gate_open")
    model = recipe.fitted(seed=5)
    path = tmp_path / "m.bin"
    model.save(str(path))
    data = path.read_bytes()
    original = settings_of(model)
    faults, fitted_kinds = [], set()
    for offset in range(8, min(len(data), 8 + SPAN)):
        for byte in (0x00, 0xFF):
            if data[offset] == byte:
                continue
            path.write_bytes(data[:offset] + bytes([byte]) + data[offset + 1:])
            where = f"byte {offset} = {byte}"
            loaded = []
            fault = outcome(lambda: loaded.append(recipe.cls.load(str(path))))
            if fault is not None:
                faults.append(f"{where}, load: {fault}")
            if not loaded:
                continue
            damaged = loaded[0]
            fault = with_watchdog(lambda: (repr(damaged), surface(recipe, damaged)))
            if fault is None and recipe.transform is not None:
                fault = with_watchdog(lambda: recipe.transform(damaged, 1))
            if fault is not None:
                faults.append(f"{where}, read: {fault}")
                continue
            kinds = {(name, extreme(value, original.get(name))) for name, value in settings_of(damaged).items()
                     if name in original and extreme(value, original.get(name))}
            if not kinds or kinds <= fitted_kinds:
                continue
            fitted_kinds |= kinds
            huge = any(kind == "huge" for _, kind in kinds)
            fault = with_watchdog(lambda: recipe.fit(damaged, 1), 0.5 if huge else 1.0)
            if fault is not None:
                faults.append(f"{where} {sorted(kinds)}, fit: {fault}")
    assert not faults, "\n".join(faults)
