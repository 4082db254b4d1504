"""Writes the type stub of the extension module: make_stub.py EXTENSION OUTPUT.

Imports the freshly built ``_merova`` from the file EXTENSION and runs nanobind's stub generator
over it as the module ``merova._merova``. The generator keeps only what a module defines
itself, judged by ``__module__``; the extension reports "merova" for its classes and
"_merova" for its functions (what users see), so for this run every registered name is
marked as belonging to ``merova._merova``. The build runs this after linking the module.
"""

import importlib.util
import os
import re
import sys
from pathlib import Path

from nanobind.stubgen import StubGen

MODULE = "merova._merova"


def load_extension(path):
    # Loaded under its package name, so its methods name that module as theirs.
    spec = importlib.util.spec_from_file_location(MODULE, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def subclassable(cls):
    try:
        type("Probe", (cls,), {})
    except TypeError:
        return False
    return True


def main():
    extension, output = sys.argv[1], Path(sys.argv[2])
    os.environ["NB_STUBGEN"] = "1"
    module = load_extension(extension)
    for name in module.__all__:
        value = getattr(module, name)
        if isinstance(value, type) or callable(value):
            value.__module__ = MODULE
    # Private names are registered too (functions such as `_sts_poisson_lasso`).
    generator = StubGen(module=module, include_private=True, quiet=True, output_file=output)
    generator.put(module)
    text = generator.get()
    # A class's static `__signature__` only serves inspect and help(); the constructor's
    # parameters are already the stub's __init__.
    text = re.sub(r'^    __signature__: Final\[object\] = \.\.\.\n(    """[^\n]*"""\n)?\n?', "", text, flags=re.M)
    if not re.search(r"\bFinal\b", text.replace("from typing import Final\n", "")):
        text = text.replace("from typing import Final\n\n", "").replace("from typing import Final\n", "")
    # Classes that cannot be subclassed (nb::is_final) are marked so for type checkers.
    final = [n for n in module.__all__ if isinstance(getattr(module, n), type) and not subclassable(getattr(module, n))]
    for name in final:
        text = re.sub(rf"^class {re.escape(name)}\b", f"@final\nclass {name}", text, count=1, flags=re.M)
    if final:
        text = "from typing import final\n\n" + text
    if not re.search(r"^__version__\b", text, re.M):  # the generator leaves module dunders out
        text += "\n__version__: str = " + repr(module.__version__) + "\n"
    missing = [n for n in module.__all__ if not re.search(rf"^(class |def )?{re.escape(n)}\b", text, re.M)]
    if missing:
        sys.exit(f"make_stub.py: the stub lacks {', '.join(missing)}")
    output.parent.mkdir(parents=True, exist_ok=True)
    tmp = output.with_suffix(".pyi.tmp")
    tmp.write_text(text, encoding="utf-8")
    tmp.replace(output)


if __name__ == "__main__":
    main()
