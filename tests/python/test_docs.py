"""What help(), an IDE and a type checker learn about the module: every public class, method,
property and function has a docstring; every property and the common method results carry a real
type in their signatures (so the generated stub does), the values a model hands out are of the
type its stub states, before and after a fit; and a usage script over every class passes mypy
and runs on fitted models."""

import ast
import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import merova
from merova import _merova
from recipes import RECIPES, with_gate

CLASSES = [n for n in _merova.__all__ if isinstance(getattr(_merova, n), type)]
FUNCTIONS = [n for n in _merova.__all__ if n not in CLASSES and callable(getattr(_merova, n))]
USAGE = Path(__file__).resolve().parent.parent / "typing" / "usage.py"

# Properties that a fitted recipe legitimately refuses: the fixture fits without what they need.
REFUSED_AFTER_FIT = {("KeyATM", "time_prevalence"), ("KeyATM", "transition_matrix")}


def members(cls):
    """(name, kind, object) of the public members a class defines itself."""
    for name, value in vars(cls).items():
        if name.startswith("_"):
            continue
        if isinstance(value, property):
            yield name, "property", value
        elif isinstance(value, (staticmethod, classmethod)):
            yield name, "method", value.__func__
        elif callable(value):
            yield name, "method", value


def doc_body(function):
    """A function's docstring without the signature line nanobind puts first."""
    doc = function.__doc__ or ""
    if getattr(function, "__nb_signature__", None):
        doc = doc.split("\n", 1)[1] if "\n" in doc else ""
    return doc.strip()


def signature_of(function):
    signature = getattr(function, "__nb_signature__", None)
    return signature[0][0] if signature else None


def result_type(function):
    """The result annotation of a nanobind function's signature, or None."""
    text = signature_of(function)
    return text.split(" -> ", 1)[1] if text and " -> " in text else None


def arguments(function):
    """The ast arguments of a nanobind function's signature (none for a missing function)."""
    text = signature_of(function) if function is not None else None
    if text is None:
        return None
    return ast.parse(text.split(" -> ")[0] + ": ...").body[0].args


def keywords(function):
    args = arguments(function)
    return [] if args is None else [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]


def required(function):
    """The arguments a call must give (self left out)."""
    args = arguments(function)
    positional = [a.arg for a in args.posonlyargs + args.args if a.arg not in ("self", "cls")]
    kw = [a.arg for a, d in zip(args.kwonlyargs, args.kw_defaults) if d is None]
    return positional[:len(positional) - len(args.defaults)] + kw


# ---- docstrings ----

@pytest.mark.parametrize("name", CLASSES)
def test_every_class_and_member_has_a_docstring(name):
    cls = getattr(_merova, name)
    class_doc = (cls.__doc__ or "").split("\n--\n\n", 1)[-1].strip()
    assert class_doc, f"{name} has no class docstring"
    missing = [m for m, kind, value in members(cls)
               if not (doc_body(value) if kind == "method" else (value.__doc__ or "").strip())]
    assert not missing, f"{name}: no docstring on {missing}"


@pytest.mark.parametrize("name", FUNCTIONS)
def test_every_function_has_a_docstring(name):
    assert doc_body(getattr(_merova, name)), name


@pytest.mark.parametrize("name", [n for n in CLASSES if n != "Corpus"])
def test_class_docstring_says_what_fit_takes_and_yields(name):
    doc = getattr(_merova, name).__doc__.split("\n--\n\n", 1)[-1]
    assert "fit" in doc, f"{name}'s docstring does not say what fit takes"


def test_no_docstring_speaks_of_the_host_package_or_an_internal_helper():
    texts = []
    for name in CLASSES:
        cls = getattr(_merova, name)
        texts += [(f"{name}.{m}", v.__doc__ or "") for m, _, v in members(cls)] + [(name, cls.__doc__ or "")]
    texts += [(n, getattr(_merova, n).__doc__ or "") for n in FUNCTIONS]
    bad = [where for where, text in texts if "host package" in text or "Internal helper" in text]
    assert not bad


# ---- types ----

@pytest.mark.parametrize("name", CLASSES)
def test_every_property_is_typed(name):
    cls = getattr(_merova, name)
    untyped = [m for m, kind, value in members(cls)
               if kind == "property" and result_type(value.fget) in (None, "object")]
    assert not untyped, f"{name}: properties typed `object`: {untyped}"


@pytest.mark.parametrize("name", CLASSES)
def test_every_method_result_is_typed(name):
    cls = getattr(_merova, name)
    untyped = [m for m, kind, value in members(cls) if kind == "method" and result_type(value) in (None, "object")]
    assert not untyped, f"{name}: methods without a result type: {untyped}"


def conforms(value, node, cls_name):
    """Whether `value` is of the type the annotation `node` (an ast expression) describes."""
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return conforms(value, node.left, cls_name) or conforms(value, node.right, cls_name)
    if isinstance(node, ast.Constant) and node.value is None:
        return value is None
    if isinstance(node, ast.Subscript):
        head = ast.unparse(node.value)
        args = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
        if head == "numpy.typing.NDArray":
            return isinstance(value, np.ndarray) and value.dtype == np.dtype(ast.unparse(args[0]).split(".")[-1])
        if head == "list":
            return isinstance(value, list) and all(conforms(v, args[0], cls_name) for v in value)
        if head == "dict":
            return isinstance(value, dict) and all(
                conforms(k, args[0], cls_name) and conforms(v, args[1], cls_name) for k, v in value.items())
        if head == "tuple":
            if len(args) == 2 and isinstance(args[1], ast.Constant) and args[1].value is Ellipsis:
                return isinstance(value, tuple) and all(conforms(v, args[0], cls_name) for v in value)
            return isinstance(value, tuple) and len(value) == len(args) and all(
                conforms(v, a, cls_name) for v, a in zip(value, args))
        raise AssertionError(f"unknown annotation {ast.unparse(node)}")
    name = ast.unparse(node)
    simple = {"int": lambda v: isinstance(v, int) and not isinstance(v, bool), "float": lambda v: isinstance(v, float),
              "bool": lambda v: isinstance(v, bool), "str": lambda v: isinstance(v, str), "None": lambda v: v is None,
              "typing.Any": lambda v: True,
              "typing_extensions.Self": lambda v: type(v).__name__ == cls_name}
    if name in simple:
        return simple[name](value)
    if name.removeprefix("merova.") in CLASSES:
        return isinstance(value, getattr(_merova, name.removeprefix("merova.")))
    raise AssertionError(f"unknown annotation {name}")


def check_value(value, annotation, cls_name):
    assert conforms(value, ast.parse(annotation, mode="eval").body, cls_name), (
        f"{type(value).__name__} value does not match `{annotation}`")


@pytest.mark.parametrize("value, annotation, ok", [
    (np.zeros(2), "numpy.typing.NDArray[numpy.float64]", True),
    (np.zeros(2, np.float32), "numpy.typing.NDArray[numpy.float64]", False),
    ([("a", 1.0)], "list[tuple[str, float]]", True),
    ([("a", 1)], "list[tuple[str, float]]", False),
    ([True], "list[int]", False),
    (None, "numpy.typing.NDArray[numpy.float32] | None", True),
    ({"a": [1]}, "dict[str, list[int]]", True),
    ((1.0, 2.0, 3.0), "tuple[float, ...]", True),
    ((1.0, 2.0), "tuple[float]", False),
])
def test_the_value_check_tells_types_apart(value, annotation, ok):
    assert conforms(value, ast.parse(annotation, mode="eval").body, "LDA") is ok


@pytest.fixture(scope="module")
def fitted():
    """`fitted(recipe)`: (unfitted object, fitted object, what fit returned), made once per module."""
    done = {}

    def get(recipe):
        if recipe.name not in done:
            fresh = with_gate(recipe.make)
            obj = with_gate(recipe.make)
            done[recipe.name] = (fresh, obj, with_gate(lambda: recipe.fit(obj)))
        return done[recipe.name]

    return get


@pytest.mark.parametrize("recipe", RECIPES, ids=lambda r: r.name)
def test_property_values_are_of_their_stated_types(recipe, fitted):
    fresh, obj, _ = fitted(recipe)
    for name, kind, prop in members(recipe.cls):
        if kind != "property":
            continue
        annotation = result_type(prop.fget)
        try:
            check_value(getattr(fresh, name), annotation, recipe.name)
        except RuntimeError as e:
            assert str(e) == recipe.not_fitted or "not fitted" in str(e), f"{name} before fit: {e}"
        if (recipe.name, name) in REFUSED_AFTER_FIT:
            continue
        check_value(getattr(obj, name), annotation, recipe.name)


@pytest.mark.parametrize("recipe", RECIPES, ids=lambda r: r.name)
def test_distributions_documented_as_summing_to_one_do(recipe, fitted):
    _, obj, _ = fitted(recipe)
    for name in ("topic_word", "doc_topic"):
        prop = vars(recipe.cls).get(name)
        if isinstance(prop, property) and "sums to 1" in prop.__doc__:
            np.testing.assert_allclose(getattr(obj, name).sum(axis=-1), 1.0, atol=1e-9, err_msg=name)


@pytest.mark.parametrize("recipe", RECIPES, ids=lambda r: r.name)
def test_method_results_are_of_their_stated_types(recipe, fitted):
    _, obj, returned = fitted(recipe)
    cls = recipe.cls
    assert result_type(cls.fit) == "typing_extensions.Self" and returned is obj
    if hasattr(cls, "save"):
        assert result_type(cls.save) == "None" and result_type(cls.load) == recipe.name
    calls = [("top_words", {}), ("top_words", {"weights": True}), ("coherence", {})]
    if "topic" in keywords(getattr(cls, "top_words", None)):
        calls += [("top_words", {"topic": 0}), ("top_words", {"topic": 0, "weights": True})]
    for method, kwargs in calls:
        if hasattr(cls, method) and not required(getattr(cls, method)):
            check_value(getattr(obj, method)(**kwargs), result_type(getattr(cls, method)), recipe.name)
    if recipe.transform is not None:
        check_value(recipe.transform(obj), result_type(cls.transform), recipe.name)


# ---- the usage script ----

def typed_package(tmp_path):
    """A directory holding the merova package with its stub beside it, as a type checker needs
    them: the installed package when the stub sits in it, else a copy of both."""
    package = Path(merova.__file__).parent
    stub = Path(_merova.__file__).with_name("_merova.pyi")
    if (package / "_merova.pyi").is_file():
        return package.parent
    target = tmp_path / "merova"
    shutil.copytree(package, target, ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    shutil.copy(stub, target / "_merova.pyi")
    return tmp_path


def run_mypy(tmp_path, script):
    root = typed_package(tmp_path)
    env = dict(os.environ, MYPYPATH=str(root))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--follow-imports=silent", "--python-version",
         f"{sys.version_info.major}.{sys.version_info.minor}", "--cache-dir", str(tmp_path / "cache"),
         "--warn-return-any", "--no-error-summary", str(script)],
        env=env, capture_output=True, text=True, cwd=tmp_path)


# How a `use_<class>` function reads a property of each type the stub states: the statements a
# user's program would write with the value, which the type checker checks against the stub.
_ARRAY = re.compile(r"numpy\.typing\.NDArray\[numpy\.(\w+)\]")
_USE_OF_TYPE = {
    "list[str]": ["assert all(isinstance(w.upper(), str) for w in model.{p})"],
    "list[int]": ["assert len(model.{p}) >= 0"],
    "int": ["assert model.{p} + 1 > model.{p}"],
    "float": ["assert model.{p} + 1.0 == model.{p} + 1.0 or model.{p} != model.{p}"],
    "str": ["assert isinstance(model.{p}.upper(), str)"],
    "str | None": ["{p} = model.{p}", "if {p} is not None:", "    assert isinstance({p}.upper(), str)"],
    "bool": ["{p}: bool = model.{p}"],
    "list[float]": ["assert all(v + 1.0 == v + 1.0 or v != v for v in model.{p})"],
    "list[tuple[int, float]]": ["assert all(i + 1 > i and (v + 1.0 == v + 1.0 or v != v) for i, v in model.{p})"],
    "dict[str, Any]": ["assert all(isinstance(key.upper(), str) for key in model.{p})"],
}


def uses_of_properties(cls_node, skip=()):
    """The statements of the `use_` function of a class of the stub (its ast node): each property
    the class defines read as its stated type is used, then the first rows of its topic-word and
    document-topic arrays and its top words where it has them."""
    props, methods = {}, {}
    for f in cls_node.body:
        if isinstance(f, ast.FunctionDef):
            if any(isinstance(d, ast.Name) and d.id == "property" for d in f.decorator_list):
                props.setdefault(f.name, ast.unparse(f.returns))
            else:
                methods[f.name] = f
    lines = []
    for p, stated in props.items():
        if (cls_node.name, p) in skip:
            continue
        if found := _ARRAY.fullmatch(stated):
            lines += [f"{p}: npt.NDArray[np.{found[1]}] = model.{p}", f"assert {p}.ndim == len({p}.shape)"]
        elif found := _ARRAY.fullmatch(stated.removesuffix(" | None")):
            lines += [f"{p} = model.{p}", f"if {p} is not None:", f"    {p}_: npt.NDArray[np.{found[1]}] = {p}",
                      f"    assert {p}_.ndim == len({p}_.shape)"]
        else:
            lines += [line.format(p=p) for line in _USE_OF_TYPE.get(stated, [])]
    if _ARRAY.fullmatch(props.get("topic_word", "")):
        lines.append("assert model.topic_word[0].shape[0] == len(model.topic_word[0])")
    if _ARRAY.fullmatch(props.get("doc_topic", "")):
        lines.append("assert model.doc_topic[0].shape == model.doc_topic.shape[1:]")
    top_words = methods.get("top_words")
    if top_words is not None and [a.arg for a in top_words.args.args][1:2] == ["n"]:
        lines.append("assert len(model.top_words(3)) > 0")
    return lines


def usage_source(stub):
    """tests/typing/usage.py followed by a `use_<class>` function for every class of the stub's
    text, and `USES`, the function of each class by name."""
    out = [USAGE.read_text(encoding="utf-8").rstrip("\n"), "", "from typing import Any, Callable", ""]
    names = []
    for node in ast.parse(stub).body:
        if isinstance(node, ast.ClassDef) and node.name in CLASSES:
            body = uses_of_properties(node, REFUSED_AFTER_FIT) or ["pass"]
            out += ["", f"def use_{node.name}(model: merova.{node.name}) -> None:"] + ["    " + line for line in body]
            out.append("")
            names.append(node.name)
    out += ["", "USES: dict[str, Callable[[Any], None]] = {"] + [f"    {n!r}: use_{n}," for n in names] + ["}", ""]
    return "\n".join(out)


@pytest.fixture(scope="module")
def usage_script(tmp_path_factory):
    """The usage script over every class, written out."""
    path = tmp_path_factory.mktemp("usage") / "usage.py"
    path.write_text(usage_source(Path(_merova.__file__).with_name("_merova.pyi").read_text(encoding="utf-8")),
                    encoding="utf-8")
    return path


@pytest.fixture(scope="module")
def usage(usage_script):
    spec = importlib.util.spec_from_file_location("usage", usage_script)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_usage_script_passes_the_type_checker(tmp_path, usage_script):
    out = run_mypy(tmp_path, usage_script)
    assert out.returncode == 0, out.stdout + out.stderr


def test_usage_script_reads_nearly_every_property():
    # A stub whose types the functions no longer recognise would leave them checking nothing.
    stub = ast.parse(Path(_merova.__file__).with_name("_merova.pyi").read_text(encoding="utf-8"))
    stated = [ast.unparse(f.returns) for node in stub.body if isinstance(node, ast.ClassDef) for f in node.body
              if isinstance(f, ast.FunctionDef) and any(getattr(d, "id", None) == "property" for d in f.decorator_list)]
    known = [t for t in stated if t in _USE_OF_TYPE or _ARRAY.fullmatch(t.removesuffix(" | None"))]
    assert len(known) >= 0.9 * len(stated)


# Misuse the stub's types must let the checker find (an `object` or untyped result lets it all pass).
MISUSES = [
    "merova.LDA(2).vocabulary + 1",
    "merova.LDA(2).topic_word.no_such_attribute",
    "merova.LDA(2).num_topics.upper()",
    "merova.LDA(2).fit([['a']]).no_such_method()",
    "merova.HDP().theta_draws.shape",
    "merova.LDA(2).coherence().upper()",
    "merova.Corpus.load('x').no_such_attribute",
    "merova.STM(2).settings.no_such_attribute",
]


def test_type_checker_finds_misuse_of_the_stub_types(tmp_path):
    script = tmp_path / "misuse.py"
    script.write_text("import merova\n\n" + "".join(
        f"def misuse_{i}() -> None:\n    {line}\n\n\n" for i, line in enumerate(MISUSES)))
    out = run_mypy(tmp_path, script)
    flagged = {int(line.split(":")[1]) for line in out.stdout.splitlines() if ": error:" in line}
    expected = {4 + 4 * i for i in range(len(MISUSES))}
    assert flagged == expected, out.stdout + out.stderr


def test_usage_script_covers_every_class(usage):
    assert sorted(usage.USES) == sorted(CLASSES)


@pytest.mark.parametrize("recipe", RECIPES, ids=lambda r: r.name)
def test_usage_script_runs_on_fitted_models(recipe, fitted, usage):
    _, obj, _ = fitted(recipe)
    usage.USES[recipe.name](obj)


def test_usage_script_fits_and_reads_a_model(usage):
    docs = [[f"w{(d * 3 + i) % 7}" for i in range(8)] for d in range(12)]
    rows, cols = usage.fit_and_read(docs)
    assert (rows, cols) == (2, 7)
