"""Every refusal of bad arguments, to show that a change of the bindings changes none of them.

    python scripts/refusals.py OUT.json [--classes A,B] [--compare OLD.json] [--jobs N]

For every model class (its recipe in tests/python/recipes.py) the script calls the constructor
and every public method with bad values in place of its arguments and records what each call
answers: the exception's type and message (object addresses masked), or "ok". The calls:

- the constructor, with the recipe's arguments and each keyword of its signature replaced by
  each value of BAD in turn; then with every pair of its keywords bad at once (two values each,
  so that which of the two is refused first shows) and with the triples of its first keywords;
- `fit` and `transform` as the recipe calls them (the call's own arguments are recorded through
  a stand-in object), each argument of the method's signature replaced likewise, one at a time,
  in pairs and in triples; `fit` on a new object each time, `transform` on the fitted object
  and on an unfitted one;
- every other public method of the unfitted and of the fitted object, called with the defaults
  of its signature and each of its arguments bad, one at a time and in pairs (methods with
  required arguments other than these, `save` and the loaders excepted).

Each class runs in a fresh interpreter; --jobs of them at once (default 4). With --compare the
script prints every call whose outcome differs, or that one file only has, and exits 1 if any
does. A worker that fails is reported and makes the exit status 2.
"""

import argparse
import ast
import concurrent.futures
import hashlib
import itertools
import json
import os
import re
import subprocess
import sys
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TESTS = ROOT / "tests" / "python"

SKIPPED_METHODS = {"save", "load", "save_state", "load_state", "save_doc_topic", "save_topic_word"}


def bad_values():
    import numpy as np

    class Opaque:  # a value of no type any argument accepts
        def __repr__(self):
            return "Opaque()"

    return [None, "x", "", -1, 0, 1, 2 ** 70, -(2 ** 70), 0.5, -0.5, float("nan"), float("inf"), True, [], [[]], [["a"]],
            {}, {"a": 1}, b"x", Opaque(), np.zeros((0, 0)), np.array([[np.nan, 1.0]]), np.array([1, 2])]


def masked(text):
    return re.sub(r" at 0x[0-9a-f]+", " at ADDRESS", text)


def outcome(call):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            call()
        return "ok"
    except BaseException as e:  # KeyboardInterrupt would be a finding too
        if isinstance(e, SystemExit):
            raise
        return f"{type(e).__name__}: {masked(str(e))}"


def parameters(method):
    """[(name, keyword-only, has a default, default text)] of a nanobind method's first signature."""
    signatures = getattr(method, "__nb_signature__", None)
    if not signatures:
        return None
    text = signatures[0][0]
    head = text[text.index("(") + 1:]
    depth, end = 1, 0
    for end, ch in enumerate(head):
        depth += ch in "([{"
        depth -= ch in ")]}"
        if depth == 0:
            break
    try:
        args = ast.parse(f"def f({head[:end]}): pass").body[0].args
    except SyntaxError:
        return None
    out = []
    positional = args.posonlyargs + args.args
    firsts = len(positional) - len(args.defaults)
    for i, a in enumerate(positional):
        if a.arg == "self":
            continue
        d = args.defaults[i - firsts] if i >= firsts else None
        out.append((a.arg, False, d is not None, ast.unparse(d) if d is not None else None))
    for a, d in zip(args.kwonlyargs, args.kw_defaults):
        out.append((a.arg, True, d is not None, ast.unparse(d) if d is not None else None))
    return out


def default_value(text):
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return ...


class Recorder:
    """Stands in for a model object in a recipe's calls: records each method call (name, args,
    kwargs) and makes it on the real object."""

    def __init__(self, obj, calls):
        self._obj, self._calls = obj, calls

    def __getattr__(self, name):
        attr = getattr(self._obj, name)
        if not callable(attr):
            return attr

        def call(*args, **kwargs):
            self._calls.append((name, args, dict(kwargs)))
            got = attr(*args, **kwargs)
            return self if got is self._obj else got

        return call


def bound(params, args, kwargs):
    """{parameter name: value} of a call, positional arguments named by the signature."""
    names = [p[0] for p in params if not p[1]]
    given = dict(zip(names, args))
    given.update(kwargs)
    return given


def call_with(method, params, given):
    """Calls `method` with `given` (positional parameters in order while they are given)."""
    args, kwargs, positional = [], {}, True
    for name, kw_only, _, _ in params:
        if name not in given:
            positional = False
            continue
        if positional and not kw_only:
            args.append(given[name])
        else:
            kwargs[name] = given[name]
    return method(*args, **kwargs)


def key_of(label, changed):
    return f"{label}[" + ",".join(f"{k}={masked(repr(v))}" for k, v in changed) + "]"


def sweep(label, params, base, invoke, bad, out, pairs=True, triples=True):
    """Calls `invoke(given)` with `base` and each parameter replaced by each bad value; then
    pairs and triples of parameters, two values each ("x" and -1)."""
    names = [p[0] for p in params]
    for name in names:
        for v in bad:
            out[key_of(label, [(name, v)])] = outcome(lambda: invoke({**base, name: v}))
    two = ["x", -1]
    if pairs:
        for a, b in itertools.combinations(names, 2):
            for va, vb in itertools.product(two, two):
                out[key_of(label, [(a, va), (b, vb)])] = outcome(lambda: invoke({**base, a: va, b: vb}))
    if triples:
        for a, b, c in itertools.combinations(names[:7], 3):
            for va, vb, vc in (("x", -1, "x"), (-1, "x", -1)):
                out[key_of(label, [(a, va), (b, vb), (c, vc)])] = outcome(lambda: invoke({**base, a: va, b: vb, c: vc}))


def class_entries(name):
    import merova
    from recipes import BY_NAME

    recipe = BY_NAME[name]
    merova.enable_experimental(True)
    bad = bad_values()
    cls = recipe.cls
    out = {}

    # The constructor.
    init = parameters(cls.__init__) or []
    base = bound(init, recipe._args, recipe._kwargs)
    sweep(f"{name}()", init, base, lambda given: call_with(cls, init, given), bad, out)

    # The recipe's own calls: fit on a new object, transform on the fitted one and an unfitted one.
    calls = []
    fitted = recipe.make()
    recipe.fit(Recorder(fitted, calls), 1)
    if recipe.transform is not None:
        recipe.transform(Recorder(fitted, calls))
    seen = set()
    for method, args, kwargs in calls:
        if method in seen:
            continue
        seen.add(method)
        params = parameters(getattr(cls, method))
        if params is None:
            continue
        given = bound(params, args, kwargs)
        if method == "fit":
            sweep(f"{name}.fit", params, given, lambda g: call_with(recipe.make().fit, params, g), bad, out)
        else:
            for state, obj in (("fitted", fitted), ("unfitted", recipe.make())):
                sweep(f"{name}.{method}({state})", params, given,
                      lambda g, obj=obj: call_with(getattr(obj, method), params, g), bad, out)

    # Every other public method, from its signature's defaults.
    for method in sorted(vars(cls)):
        if method.startswith("_") or method in seen or method in SKIPPED_METHODS:
            continue
        attr = vars(cls)[method]
        if isinstance(attr, property) or isinstance(attr, (staticmethod, classmethod)):
            continue
        params = parameters(getattr(cls, method))
        if not params:
            continue
        if any(not has_default for _, _, has_default, _ in params):
            continue  # required arguments the script cannot make
        given = {p[0]: default_value(p[3]) for p in params}
        if any(v is ... for v in given.values()):
            given = {k: v for k, v in given.items() if v is not ...}
        for state, obj in (("fitted", fitted), ("unfitted", recipe.make())):
            sweep(f"{name}.{method}({state})", params, given,
                  lambda g, obj=obj, method=method: call_with(getattr(obj, method), params, g), bad, out, triples=False)

    # The loader with bad paths.
    for v in bad:
        out[key_of(f"{name}.load", [("path", v)])] = outcome(lambda: cls.load(v))
    return out


def worker(target):
    sys.path.insert(0, str(TESTS))
    warnings.simplefilter("ignore")
    json.dump(class_entries(target), sys.stdout)


def run_worker(target):
    env = dict(os.environ)
    env.setdefault("OMP_WAIT_POLICY", "passive")
    started = time.monotonic()
    done = subprocess.run([sys.executable, __file__, "--worker", target], env=env, capture_output=True, text=True)
    seconds = time.monotonic() - started
    if done.returncode != 0:
        return target, None, f"exit status {done.returncode}: {done.stderr.strip()[-2000:]}", seconds
    return target, json.loads(done.stdout), None, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", nargs="?", help="where to write the outcomes (JSON)")
    parser.add_argument("--classes", help="comma-separated model classes (default: all)")
    parser.add_argument("--compare", metavar="OLD", help="outcomes to compare with; exit 1 on any difference")
    parser.add_argument("--jobs", type=int, default=4, help="workers run at once (default 4)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args.worker)
    if not args.out:
        parser.error("OUT is required")
    sys.path.insert(0, str(TESTS))
    from recipes import RECIPES

    known = [r.name for r in RECIPES]
    targets = known if not args.classes else args.classes.split(",")
    for t in targets:
        if t not in known:
            parser.error(f"unknown class {t!r}")
    started = time.monotonic()
    entries, errors = {}, {}
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        for target, got, error, seconds in pool.map(run_worker, targets):
            print(f"{target:26s} {seconds:6.1f} s" + (f"  {len(got)} calls" if got else "") +
                  (f"  FAILED {error.splitlines()[-1]}" if error else ""), file=sys.stderr)
            if error:
                errors[target] = error
            else:
                entries.update(got)
    Path(args.out).write_text(json.dumps({"entries": dict(sorted(entries.items())), "errors": errors}, indent=0) + "\n")
    digest = hashlib.sha256(json.dumps(entries, sort_keys=True).encode()).hexdigest()[:16]
    print(f"{len(entries)} calls in {time.monotonic() - started:.0f} s -> {args.out} ({digest})", file=sys.stderr)
    status = 2 if errors else 0
    if args.compare:
        old = json.loads(Path(args.compare).read_text())["entries"]
        if args.classes:
            old = {k: v for k, v in old.items() if k.split("[")[0].split(".")[0].rstrip("()") in targets}
        differ = 0
        for key in sorted(old.keys() | entries.keys()):
            if old.get(key) != entries.get(key):
                print(f"{'only in old' if key not in entries else 'only in new' if key not in old else 'differs'}: {key}\n"
                      f"    old: {old.get(key)}\n    new: {entries.get(key)}")
                differ += 1
        print(f"{differ} differing calls", file=sys.stderr)
        status = status or (1 if differ else 0)
    return status


if __name__ == "__main__":
    sys.exit(main())
