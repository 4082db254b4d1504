"""Which saved model files load with one stored float set to a value no fit leaves there.

    python scripts/poisoned_loads.py [OUT.json] [--classes A,B] [--jobs N] [--list]

For every model class (its recipe in tests/python/recipes.py) the script fits the recipe's
fixture (seed 5), saves it and finds every stored float array in the file by its encoding: a
count followed by that many 64-bit (or 32-bit) floats, the rows of a matrix one after another.
Each array, and each float property the file keeps as a lone value, is named after the fitted
property that holds the same values where there is one ("@offset" otherwise). The middle value
of each is set in turn to NaN, +inf and -inf, and, where every value of the array is
non-negative (a probability, a variance, a count ratio), to minus itself; each such file is
loaded. A file that loads is recorded with the properties of the loaded object that read a
non-finite (or negative) value back, and, where the class has a transform, whether the
transform's result holds a non-finite value.

The summary gives, per class, the files that load, by field and value; --list prints every
file that loads. OUT.json (optional) keeps every site and outcome. Each class runs in an
interpreter of its own, --jobs of them at once (default 4).
"""

import argparse
import concurrent.futures
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TESTS = ROOT / "tests" / "python"
HEADER = 8  # magic, version and kind before the body
SEED = 5
POISONS = {"nan": math.nan, "+inf": math.inf, "-inf": -math.inf}


def plausible(x, width=8):
    """A value a stored float takes: zero or of moderate size (an integer or text read as a
    float is tiny or huge)."""
    bound = 1e150 if width == 8 else 1e30
    return math.isfinite(x) and (x == 0.0 or 1 / bound < abs(x) < bound)


def printable(chunk):
    return all(0x20 <= b < 0x7F for b in chunk)


def float_arrays(data):
    """[(start of the first value, count, width)] of every counted run of plausible floats in
    the body: a u64 count n followed by n floats of `width` bytes, not all zero and not text
    (32-bit ones as a 3-D array or a long vector keeps them)."""
    found = []
    for width, code in ((8, "<d"), (4, "<f")):
        for p in range(HEADER, len(data) - 8):
            (n,) = struct.unpack_from("<Q", data, p)
            if n == 0 or p + 8 + n * width > len(data):
                continue
            body = data[p + 8:p + 8 + n * width]
            values = struct.unpack(f"<{n}{code[1]}", body)
            if not all(plausible(v, width) or math.isnan(v) for v in values) or \
                    not any(plausible(v, width) and v != 0.0 for v in values):
                continue
            if width == 8 and printable(body):
                continue
            # 32-bit values are kept as a 3-D array (three extents whose product is the count) or
            # as a long vector; shorter runs are mostly halves of 64-bit values.
            if width == 4 and not (n >= 64 or (p >= HEADER + 24 and
                                               math.prod(struct.unpack_from("<3Q", data, p - 24)) == n)):
                continue
            found.append((p + 8, n, width))
    # A count read inside another run's values, or a run whose values hold a count, is not an
    # array: keep the runs that no kept run overlaps, the longest first.
    found.sort(key=lambda r: (-r[1] * r[2], r[0]))
    kept, taken = [], []
    for start, n, width in found:
        lo, hi = start - 8, start + n * width
        if any(lo < b and a < hi for a, b in taken):
            continue
        kept.append((start, n, width))
        taken.append((lo, hi))
    return sorted(kept)


def grouped(arrays):
    """Runs of arrays of one length and width stored back to back (the rows of a matrix) as
    [(the runs in order)]."""
    groups = []
    for start, n, width in arrays:
        last = groups[-1][-1] if groups else None
        if last and last[1] == n and last[2] == width and last[0] + n * width + 8 == start:
            groups[-1].append((start, n, width))
        else:
            groups.append([(start, n, width)])
    return groups


def float_values(value):
    """The floats of a property's value, flattened (None where it holds none)."""
    import numpy as np

    try:
        a = np.asarray(value)
    except Exception:
        return None
    if a.dtype.kind == "f" and a.size > 0:
        return a.astype(np.float64).ravel()
    if a.dtype == object and isinstance(value, (list, tuple)):
        parts = [float_values(v) for v in value]
        parts = [p for p in parts if p is not None]
        return np.concatenate(parts) if parts else None
    return None


def property_values(recipe, model):
    """{name: flattened floats} of every float property of the fitted model and its reads."""
    from recipes import outcome, public_properties

    out = {}
    for name in public_properties(recipe.cls):
        got = float_values(outcome(lambda: getattr(model, name)))
        if got is not None:
            out[name] = got
    for name, read in recipe.reads.items():
        if name == "coherence":
            continue
        got = float_values(outcome(lambda: read(model)))
        if got is not None:
            out[f"{name}()"] = got
    return out


def contains(haystack, needle):
    """Whether `needle` (floats) lies contiguously in `haystack`, bit for bit."""
    import numpy as np

    h, n = np.ascontiguousarray(haystack, dtype=np.float64).tobytes(), np.ascontiguousarray(needle).tobytes()
    at = h.find(n)
    while at >= 0:
        if at % 8 == 0:
            return True
        at = h.find(n, at + 1)
    return False


def sites(recipe, model, data):
    """[(field name, offset of the poisoned value, width, every value of the field >= 0)]."""
    import numpy as np

    props = property_values(recipe, model)
    out, covered = [], []
    for group in grouped(float_arrays(data)):
        start, n, width = group[len(group) // 2]
        code = "<d" if width == 8 else "<f"
        values = np.array([v for s, m, w in group for v in struct.unpack_from(f"<{m}{code[1]}", data, s)])
        row = np.array(struct.unpack_from(f"<{n}{code[1]}", data, start), dtype=np.float64)
        names = [name for name, v in props.items() if contains(v, row)] if width == 8 else \
                [name for name, v in props.items() if contains(v.astype(np.float32).astype(np.float64), row)]
        # The middle value, or the nearest non-zero one (a zero may be a flag or a count).
        order = sorted(range(n), key=lambda i: (row[i] == 0.0, abs(i - n // 2)))
        i = order[0]
        label = "/".join(names) if names else f"@{start}[{len(group)}x{n}{'' if width == 8 else ' f32'}]"
        out.append((label, start + i * width, width, bool(np.all(values[~np.isnan(values)] >= 0.0))))
        covered.append((group[0][0] - 8, group[-1][0] + n * width))
    # Lone floats: a float property whose 8 bytes the file holds once, outside the arrays.
    for name, v in props.items():
        if v.size != 1 or not plausible(float(v[0])) or v[0] == 0.0:
            continue
        packed = struct.pack("<d", float(v[0]))
        if data.count(packed) != 1:
            continue
        at = data.index(packed)
        if any(a <= at < b for a, b in covered):
            continue
        out.append((name, at, 8, bool(v[0] >= 0.0)))
    return out


def poisoned(data, offset, width, value):
    packed = struct.pack("<d" if width == 8 else "<f", value)
    return data[:offset] + packed + data[offset + width:]


def finite_everywhere(value):
    v = float_values(value)
    return v is None or bool(__import__("numpy").isfinite(v).all())


def probe_class(name):
    import warnings

    import numpy as np

    import merova
    from recipes import BY_NAME, outcome

    warnings.simplefilter("ignore")
    recipe = BY_NAME[name]
    if recipe.experimental:
        merova.enable_experimental(True)
    model = recipe.fitted(seed=SEED)
    results = []
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as tmp:
        path = os.path.join(tmp, "model")
        model.save(path)
        data = Path(path).read_bytes()
        clean = recipe.cls.load(path)
        before = property_values(recipe, clean)
        transform_before = outcome(lambda: recipe.transform(clean)) if recipe.transform else None
        for label, offset, width, nonnegative in sites(recipe, model, data):
            original = struct.unpack_from("<d" if width == 8 else "<f", data, offset)[0]
            poisons = dict(POISONS)
            if nonnegative and original > 0.0:
                poisons["negative"] = -original
            for kind, value in poisons.items():
                Path(path).write_bytes(poisoned(data, offset, width, value))
                entry = dict(field=label, offset=offset, width=width, poison=kind)
                try:
                    loaded = recipe.cls.load(path)
                except Exception as e:
                    entry.update(loaded=False, refusal=f"{type(e).__name__}: {e}")
                    results.append(entry)
                    continue
                after = property_values(recipe, loaded)
                if kind == "negative":
                    reads = sorted(p for p, v in after.items() if p in before and
                                   (v < 0).any() and not (before[p] < 0).any())
                else:
                    reads = sorted(p for p, v in after.items() if p in before and
                                   (~np.isfinite(v)).any() and np.isfinite(before[p]).all())
                entry.update(loaded=True, reads_back=reads)
                if recipe.transform is not None and finite_everywhere(transform_before):
                    got = outcome(lambda: recipe.transform(loaded))
                    if isinstance(got, tuple) and got and got[0] == "raised":
                        entry["transform"] = f"{got[1]}: {got[2]}"
                    else:
                        entry["transform"] = "finite" if finite_everywhere(got) else "non-finite"
                results.append(entry)
    return results


def run_worker(name):
    done = subprocess.run([sys.executable, __file__, "--worker", name], capture_output=True, text=True,
                          env={k: v for k, v in os.environ.items() if k != "MEROVA_EXPERIMENTAL"})
    if done.returncode != 0:
        return name, None, done.stderr.strip()[-2000:]
    return name, json.loads(done.stdout), None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", nargs="?", help="where to write every site and outcome (JSON)")
    parser.add_argument("--classes", help="comma-separated model classes (default: all)")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--list", action="store_true", help="print every file that loads")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    sys.path.insert(0, str(TESTS))
    if args.worker:
        json.dump(probe_class(args.worker), sys.stdout)
        return 0
    from recipes import RECIPES

    names = args.classes.split(",") if args.classes else [r.name for r in RECIPES]
    report, failed = {}, {}
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        for name, got, error in pool.map(run_worker, names):
            if error:
                failed[name] = error
                print(f"{name}: FAILED {error.splitlines()[-1] if error else ''}", file=sys.stderr)
            else:
                report[name] = got
    total = sum(len(v) for v in report.values())
    loads = {n: [e for e in v if e["loaded"]] for n, v in report.items()}
    non_finite = [(n, e) for n, v in loads.items() for e in v if e["poison"] != "negative"]
    negative = [(n, e) for n, v in loads.items() for e in v if e["poison"] == "negative"]
    print(f"{total} poisoned files in {len(report)} classes; "
          f"{sum(1 for v in report.values() for e in v if e['poison'] != 'negative')} non-finite, "
          f"{sum(1 for v in report.values() for e in v if e['poison'] == 'negative')} negative")
    print(f"non-finite that load: {len(non_finite)} in {len({n for n, _ in non_finite})} classes; "
          f"negative that load: {len(negative)} in {len({n for n, _ in negative})} classes")
    for name in names:
        if name not in loads or not loads[name]:
            continue
        by_field = {}
        for e in loads[name]:
            by_field.setdefault(e["field"], []).append(e)
        parts = []
        for field, es in by_field.items():
            kinds = ",".join(e["poison"] for e in es)
            shown = " (transform non-finite)" if any(e.get("transform") == "non-finite" for e in es) else ""
            parts.append(f"{field}[{kinds}]{shown}")
        print(f"  {name}: " + "; ".join(parts))
    if args.list:
        for name, v in loads.items():
            for e in v:
                print(json.dumps(dict(cls=name, **e)))
    if args.out:
        Path(args.out).write_text(json.dumps(report, indent=1) + "\n")
    return 2 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
