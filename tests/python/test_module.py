"""Module registration, constants, the experimental gate, the OpenMP wait policy and the type stub,
as Python sees them."""

import ast
import importlib.resources
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import merova
from merova import _merova
from manifest import CLASSES, ENTRIES, FUNCTIONS, MODEL_CLASSES, ROOT, ROWS, duplicate_codes, parse
from recipes import BY_NAME, SAVES_UNFITTED

TABLE = CLASSES + FUNCTIONS + ["DEFAULT_TOKEN_REGEX", "__version__"]


def test_all_follows_the_registration_table():
    names = _merova.__all__
    assert isinstance(names, list)
    assert [n for n in names if n not in TABLE] == [], "registered, but src/surface.def has no row for it"
    assert [n for n in TABLE if n not in names] == [], "src/surface.def has a row for it, but nothing registers it"
    assert names == TABLE
    for n in names:
        assert hasattr(_merova, n)
    assert {"set_experimental", "experimental_is_enabled", "DEFAULT_TOKEN_REGEX", "__version__"} <= set(names)
    assert names[-2:] == ["DEFAULT_TOKEN_REGEX", "__version__"]
    assert CLASSES[-1] == "Corpus" and MODEL_CLASSES == CLASSES[:-1]


# ---- the manifest every class list comes from ----

BINDINGS = ROOT / "src" / "python"
# The entry points a binding file defines for module.cpp to call: add_class_<name> for a class,
# add_<what>_functions for functions.
ENTRY_DEFINITION = re.compile(r"^void (add_class_\w+|add_\w+_functions)\(nb::module_& m\)", re.M)


def test_every_entry_point_a_binding_defines_has_its_row():
    rows = {row.entry: row for row in ENTRIES}
    for path in sorted(BINDINGS.rglob("*.cpp")):
        where = path.relative_to(BINDINGS).as_posix()
        for entry in ENTRY_DEFINITION.findall(path.read_text(encoding="utf-8")):
            assert entry in rows, (f"{where} defines {entry}, but src/surface.def has no row for it, so the module "
                                   "never calls it: add the class's MEROVA_CLASS row (above Corpus's)")
            assert rows[entry].binding == where, f"src/surface.def names {rows[entry].binding} for {entry}, not {where}"
    for row in ENTRIES:
        source = (BINDINGS / row.binding).read_text(encoding="utf-8")
        assert re.search(rf"^void {row.entry}\(nb::module_& m\)", source, re.M), f"{row.binding} lacks {row.entry}"


def test_kind_codes_are_unique_and_leave_the_unused_codes_free():
    assert duplicate_codes(ROWS) == {}
    assert not {27, 28, 29, 30} & {row.code for row in ROWS}
    # A further kind belongs to the class of the row above it.
    for above, row in zip(ROWS, ROWS[1:]):
        if row.macro == "MEROVA_KIND":
            assert above.macro in ("MEROVA_CLASS", "MEROVA_KIND") and above.names == row.names, row
    assert all(row.code == 0 for row in ROWS if row.macro in ("MEROVA_CLASS_WITHOUT_KIND", "MEROVA_FUNCTIONS"))


MANIFEST_CASES = [
    # (rows, what the reader makes of them: the duplicate codes, or the error)
    ("MEROVA_CLASS(A, 1, Ka, add_class_a, \"a/a.cpp\", \"models/a\")\n"
     "MEROVA_CLASS(B, 2, Kb, add_class_b, \"b/b.cpp\", \"models/b\")", {}),
    ("MEROVA_CLASS(A, 1, Ka, add_class_a, \"a/a.cpp\", \"models/a\")\n"
     "MEROVA_KIND(A, 3, Ka2)\n"
     "MEROVA_CLASS(B, 3, Kb, add_class_b, \"b/b.cpp\", \"models/b\")", {3: ["A", "B"]}),
    ("// a comment\n#define X\n\nMEROVA_CLASS(A, 7, Ka, add_class_a, \"a/a.cpp\", \"models/a\")\n"
     "MEROVA_CLASS(B, 7, Kb, add_class_b, \"b/b.cpp\", \"models/b\")\n"
     "MEROVA_CLASS_WITHOUT_KIND(C, add_class_c, \"c/c.cpp\", \"core/c\")", {7: ["A", "B"]}),
    ("MEROVA_CLASS(A, 1, Ka, add_class_a, \"a/a.cpp\")", "x:1: not a row of the manifest"),
    ("MEROVA_CLASS(A, 1, Ka, add_class_a, \"a/a.cpp\", \"models/a\")\nMEROVA_CLASS(B, 2, Kb", "x:2: not a row"),
    ("MEROVA_CLAS(A, 1, Ka, add_class_a, \"a/a.cpp\", \"models/a\")", "x:1: not a row"),
    ("MEROVA_FUNCTIONS(add_f_functions, \"f/f.cpp\", \"core/f\", f g)", "x:1: not a row"),
]


@pytest.mark.parametrize("text, expected", MANIFEST_CASES)
def test_the_manifest_reader_finds_shared_codes_and_refuses_a_broken_row(text, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError, match="^" + re.escape(expected)):
            parse(text, "x")
    else:
        assert duplicate_codes(parse(text, "x")) == expected


def _model_file(code):
    return b"MEROVA\x01" + bytes([code])


@pytest.mark.parametrize("name", MODEL_CLASSES)
def test_load_accepts_the_kind_codes_of_its_row_and_names_its_class(name, tmp_path, gate_open):
    cls = getattr(_merova, name)
    mine = [row.code for row in ROWS if row.code and row.names[0] == name]
    other = next(row for row in ROWS if row.code and row.names[0] != name)
    path = tmp_path / "model.bin"
    for code in mine:  # a kind it accepts: what fails is the empty body
        path.write_bytes(_model_file(code))
        with pytest.raises(ValueError, match="^not a valid merova model file: io error: unexpected end of f"):
            cls.load(str(path))
    path.write_bytes(_model_file(other.code))
    with pytest.raises(ValueError, match=f"^file was saved by model {other.names[0]} but you are trying to load it as "
                                         f"{name}$"):
        cls.load(str(path))


@pytest.mark.parametrize("name", sorted(SAVES_UNFITTED))
def test_an_unfitted_save_writes_the_kind_code_of_its_row(name, tmp_path, gate_open):
    code = next(row.code for row in ROWS if row.code and row.names[0] == name)
    path = tmp_path / "model.bin"
    BY_NAME[name].make().save(str(path))
    assert path.read_bytes()[:8] == _model_file(code)


def test_constants_and_module_doc():
    assert _merova.__version__ == "0.60.0" == merova.__version__
    assert _merova.DEFAULT_TOKEN_REGEX == "\\p{L}[-'\\u{2019}.\\u{00B7}\\p{L}]*\\p{L}"
    assert len(_merova.DEFAULT_TOKEN_REGEX) == 37
    assert _merova.__doc__ == ""


def test_host_package_reexports_the_extension():
    for name in _merova.__all__:
        assert getattr(merova, name) is getattr(_merova, name)
        assert name in merova.__all__


def test_functions_are_builtins_of_the_module():
    f = _merova.set_experimental
    assert f.__module__ == "_merova"
    assert f.__self__ is _merova
    assert str(inspect.signature(f)) == "(enabled)"
    assert f.__doc__ == "Toggle the experimental-model gate (backs `merova.enable_experimental`)."
    assert str(inspect.signature(_merova.experimental_is_enabled)) == "()"


def test_second_initialisation_raises_import_error():
    import importlib

    saved = sys.modules.pop("merova._merova")
    try:
        with pytest.raises(ImportError, match="only be initialized once per interpreter process"):
            importlib.import_module("merova._merova")
    finally:
        sys.modules["merova._merova"] = saved
    assert saved.experimental_is_enabled() in (True, False)  # the first module stays usable


@pytest.mark.parametrize(
    "value, expected",
    [(" TRUE ", True), ("1", True), ("on", True), ("Yes", True), ("\u3000true\u2003", True),
     ("0", False), ("false", False), ("", False), ("2", False), ("y", False), ("enabled", False)],
)
def test_environment_opens_the_gate(run_python, value, expected):
    out = run_python("import merova; print(merova.experimental_is_enabled())", {"MEROVA_EXPERIMENTAL": value})
    assert out == str(expected)


def test_set_experimental_first_means_environment_is_never_read(run_python):
    code = "from merova import _merova as m; m.set_experimental(False); print(m.experimental_is_enabled())"
    assert run_python(code, {"MEROVA_EXPERIMENTAL": "1"}) == "False"
    code = ("from merova import _merova as m; a = m.experimental_is_enabled(); m.set_experimental(False); "
            "print(a, m.experimental_is_enabled())")
    assert run_python(code, {"MEROVA_EXPERIMENTAL": "yes"}) == "True False"


def test_gate_toggles_and_rejects_non_bool(run_python):
    code = ("import merova, numpy as np; merova.enable_experimental(); a = merova.experimental_is_enabled(); "
            "merova.set_experimental(np.bool_(False)); print(a, merova.experimental_is_enabled())")
    assert run_python(code) == "True False"
    with pytest.raises(TypeError) as err:
        _merova.set_experimental(1)
    assert str(err.value) == "argument 'enabled': 'int' object cannot be converted to 'PyBool'"
    with pytest.raises(TypeError, match=r"set_experimental\(\) missing 1 required positional argument: 'enabled'"):
        _merova.set_experimental()
    with pytest.raises(TypeError, match=r"experimental_is_enabled\(\) takes 0 positional arguments but 1 was given"):
        _merova.experimental_is_enabled(True)


def _stub_tree():
    stub = Path(_merova.__file__).with_name("_merova.pyi")
    assert stub.is_file(), "the type stub is not installed beside the extension"
    assert (stub.parent / "py.typed").is_file()
    assert importlib.resources.files("merova").joinpath("py.typed").is_file()
    return ast.parse(stub.read_text(encoding="utf-8"))


def _parameters(node):
    a = node.args
    return [p.arg for p in a.posonlyargs + a.args + ([a.vararg] if a.vararg else []) + a.kwonlyargs
            + ([a.kwarg] if a.kwarg else [])]


WAIT_VARIABLES = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")


def runtime_wait_policy(env):
    """Imports merova in a fresh interpreter whose environment holds `env` and neither wait-policy
    variable otherwise; returns the policy and spin count libgomp read as it loaded (its
    OMP_DISPLAY_ENV report) and the two variables as the child's os.environ holds them after the
    import."""
    full_env = {k: v for k, v in os.environ.items() if k not in WAIT_VARIABLES}
    full_env.update(env, OMP_DISPLAY_ENV="VERBOSE")
    code = "import os, merova; print([os.environ.get(k) for k in %r])" % (WAIT_VARIABLES,)
    out = subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    seen = {}
    for line in out.stderr.splitlines():
        key, _, value = line.strip().partition(" = ")
        if key in WAIT_VARIABLES:
            seen[key] = value.strip("'")
    return (seen.get("OMP_WAIT_POLICY"), seen.get("GOMP_SPINCOUNT")), ast.literal_eval(out.stdout.strip())


def test_package_makes_idle_threads_sleep_and_leaves_the_environment_as_it_was():
    runtime, after = runtime_wait_policy({})
    assert runtime == ("PASSIVE", "0")
    assert after == [None, None]


@pytest.mark.parametrize("env, runtime", [
    ({"OMP_WAIT_POLICY": "active"}, ("ACTIVE", "30000000000")),
    ({"OMP_WAIT_POLICY": "PASSIVE"}, ("PASSIVE", "0")),
    ({"GOMP_SPINCOUNT": "300000"}, ("PASSIVE", "300000")),
    ({"GOMP_SPINCOUNT": "123"}, ("PASSIVE", "123")),
    ({"OMP_WAIT_POLICY": "active", "GOMP_SPINCOUNT": "50"}, ("ACTIVE", "50")),
])
def test_a_users_own_wait_policy_is_kept(env, runtime):
    seen, after = runtime_wait_policy(env)
    assert seen == runtime
    assert after == [env.get(k) for k in WAIT_VARIABLES]


def test_wait_policy_is_restored_when_the_import_fails():
    from merova._wait_policy import package_wait_policy

    environ = {}
    with pytest.raises(ImportError):
        with package_wait_policy(environ):
            assert environ == {"OMP_WAIT_POLICY": "PASSIVE"}
            raise ImportError("extension missing")
    assert environ == {}
    environ = {"GOMP_SPINCOUNT": ""}  # set, even if empty: the user's
    with package_wait_policy(environ):
        assert environ == {"GOMP_SPINCOUNT": ""}
    assert environ == {"GOMP_SPINCOUNT": ""}

def test_installed_stub_names_every_class_function_and_method():
    tree = _stub_tree()
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    values = {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    for name in _merova.__all__:
        value = getattr(_merova, name)
        if isinstance(value, type):
            assert name in classes, name
            # STM is the one class Python code may derive from.
            assert [ast.unparse(d) for d in classes[name].decorator_list] == ([] if name == "STM" else ["final"]), name
            assert "__signature__" not in {getattr(n, "target", None) and ast.unparse(n.target)
                                           for n in classes[name].body}, name
            members = {n.name for n in classes[name].body if isinstance(n, ast.FunctionDef)}
            for attr in vars(value):
                if not attr.startswith("__") or attr == "__init__":
                    assert attr in members, f"{name}.{attr}"
        elif callable(value):
            assert name in functions, name
            # The stub carries the runtime signature.
            assert _parameters(functions[name]) == list(inspect.signature(value).parameters), name
        else:
            assert name in values, name


def test_stub_methods_carry_their_bound_signatures():
    tree = _stub_tree()
    checked = 0
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        cls = getattr(_merova, node.name)
        for member in node.body:
            fn = vars(cls).get(getattr(member, "name", None))
            signature = getattr(fn, "__nb_signature__", None)
            if not isinstance(member, ast.FunctionDef) or signature is None or len(signature) != 1:
                continue
            try:
                bound = ast.parse(signature[0][0].split(" -> ")[0] + ": ...").body[0]
            except SyntaxError:
                continue
            assert _parameters(member) == _parameters(bound), f"{node.name}.{member.name}"
            checked += 1
    assert checked >= 20
