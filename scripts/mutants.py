"""Planted code faults that the samplers' joint-distribution suites must kill.

    python scripts/mutants.py [--only PATTERN] [--jobs N] [--scale S] [--list] [--markdown]

Each mutant of the table (tests/mutants/*.py, one file per sampler family) is one small edit of a
kernel a fit really runs: a token's own count kept in a weight, a prior doubled, an acceptance
term dropped, a cache not refreshed. The runner copies the working tree (tracked and untracked
files, uncommitted changes included) into build/mutants/tree-J, builds its C++ tests there once
(Release, no Python module), checks that every suite of the table passes on the unchanged code,
and then, one mutant at a time: writes the edit, rebuilds, runs the mutant's suites at the CI
size (MEROVA_JOINT_SCALE=S with --scale), restores the file. A mutant is killed when its suites
fail (a failed check, a crash or a timeout), and survives when they pass. The table printed at
the end gives, per mutant, the verdict, the smallest p of the failing cases that ran the real
kernel (the faulty variants a suite rejects on purpose are not counted) and the seconds taken.

Exit status 0 when every mutant is killed, 1 when one survives, 2 when a mutant does not apply
(its text is not found exactly once), does not compile, or a suite fails on the unchanged code.

A table entry:

    Mutant(sampler="LDA sparse", fault="own topic total kept in the denominator",
           file="src/models/gibbs/gibbs_sparse.cpp", find="...", replace="...",
           suites="LdaJoint.*:DmrJoint.*")

`find` must occur exactly once in `file`; `suites` is a GoogleTest filter.
"""

import argparse
import concurrent.futures
import fnmatch
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TABLES = ROOT / "tests" / "mutants"
SCRATCH = ROOT / "build" / "mutants"
TIMEOUT = 1800  # seconds a mutant's suites may run; a kernel sent into a loop counts as killed

sys.path.insert(0, str(TABLES))
from mutant import Mutant  # noqa: E402  (the record the tables fill in)


def table():
    """Every mutant of tests/mutants/*.py, in file order."""
    found = []
    for path in sorted(TABLES.glob("*.py")):
        if path.name.startswith("_") or path.stem == "mutant":
            continue
        spec = importlib.util.spec_from_file_location(f"mutant_table_{path.stem}", path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = module
        spec.loader.exec_module(module)
        found += module.MUTANTS
    return found


def applies(m):
    """None when `m.find` occurs exactly once in its file, else why not."""
    path = ROOT / m.file
    if not path.exists():
        return f"{m.file} does not exist"
    n = path.read_text().count(m.find)
    return None if n == 1 else f"its text occurs {n} times in {m.file}"


def copy_tree(dest):
    """The working tree's files (tracked and untracked, not ignored) copied into `dest`, only those
    whose bytes differ, so that an unchanged file keeps its time stamp and is not rebuilt."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=ROOT,
                            capture_output=True, check=True).stdout.split(b"\0")
    for raw in listed:
        if not raw:
            continue
        rel = raw.decode()
        src, dst = ROOT / rel, dest / rel
        if not src.is_file():
            continue
        data = src.read_bytes()
        if dst.exists() and dst.read_bytes() == data:
            continue
        dst.parent.mkdir(parents=True, exist_ok=True)
        dst.write_bytes(data)


def cmake_bin():
    import cmake  # installed by scripts/bootstrap

    return Path(cmake.CMAKE_BIN_DIR) / "cmake"


def build(tree, jobs, log):
    """Configures (once) and builds the tree's merova_tests; returns (ok, output)."""
    out = tree / "build"
    env = dict(os.environ)
    try:
        import ninja

        env["PATH"] = f"{ninja.BIN_DIR}:{env['PATH']}"
        generator = ["-G", "Ninja"]
    except ImportError:
        generator = []
    steps = []
    if not (out / "CMakeCache.txt").exists():
        steps.append([str(cmake_bin()), "-S", str(tree), "-B", str(out), *generator, "-DCMAKE_BUILD_TYPE=Release",
                      "-DMEROVA_BUILD_PYTHON=OFF", "-DMEROVA_BUILD_TESTS=ON"])
    steps.append([str(cmake_bin()), "--build", str(out), "--target", "merova_tests", "-j", str(jobs)])
    text = ""
    for step in steps:
        done = subprocess.run(step, env=env, capture_output=True, text=True)
        text += done.stdout + done.stderr
        if done.returncode != 0:
            log(text[-4000:])
            return False, text
    return True, text


P_OF_CASE = re.compile(r"smallest p=([0-9.eE+-]+|nan|inf)")


def run_suites(tree, suites, scale):
    """Runs the tree's merova_tests on `suites`: (passed, smallest p of a failed real-kernel case,
    how it ended, seconds)."""
    env = dict(os.environ, OMP_WAIT_POLICY="PASSIVE")
    env.pop("MEROVA_JOINT_SEED_SHIFT", None)
    if scale is not None:
        env["MEROVA_JOINT_SCALE"] = str(scale)
    started = time.monotonic()
    try:
        done = subprocess.run([str(tree / "build" / "merova_tests"), f"--gtest_filter={suites}"], env=env,
                              capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return False, None, "timeout", time.monotonic() - started
    seconds = time.monotonic() - started
    output = done.stdout + done.stderr
    if "0 tests," in output and "ran." in output and "[  PASSED  ] 0 tests" in output:
        return True, None, "no test matches the filter", seconds
    if done.returncode == 0:
        return True, None, "passed", seconds
    if done.returncode < 0:
        return False, None, f"signal {-done.returncode}", seconds
    # The p-values of the failed expectations that a real kernel's case raised: the lines that
    # follow a failure and say a comparison is below the bar or the chain does not mix.
    ps, how = [], "failed"
    for block in output.split("Failure")[1:]:
        head = block[:2000]
        if "the check does not see this fault" in head:
            continue  # a faulty variant not rejected: the suite's own power, not the mutant's kill
        if "does not mix" in head:
            how = "failed (does not mix)" if how == "failed" else how
        first = P_OF_CASE.search(head)
        if first:
            ps.append(float(first.group(1)))
    return False, (min(ps) if ps else None), how, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", help="run the mutants whose 'sampler: fault' name matches this glob")
    parser.add_argument("--jobs", type=int, default=1,
                        help="scratch trees, each running its share of the mutants (default 1; each builds the library once)")
    parser.add_argument("--scale", type=float, help="MEROVA_JOINT_SCALE for the suites (default: unset, the CI size)")
    parser.add_argument("--list", action="store_true", help="print the table and exit")
    parser.add_argument("--markdown", action="store_true", help="print the result table as Markdown")
    args = parser.parse_args()

    mutants = table()
    if args.only:
        mutants = [m for m in mutants if fnmatch.fnmatchcase(m.name, args.only)]
    broken = [(m, why) for m in mutants if (why := applies(m))]
    if args.list:
        for m in mutants:
            why = applies(m)
            print(f"{m.name}  [{m.file}:{m.line()}]  suites {m.suites}" + (f"  DOES NOT APPLY: {why}" if why else ""))
        return 2 if broken else 0
    for m, why in broken:
        print(f"does not apply: {m.name}: {why}", file=sys.stderr)
    if broken:
        return 2
    if not mutants:
        print("no mutant matches", file=sys.stderr)
        return 2

    jobs = max(1, min(args.jobs, len(mutants)))
    build_jobs = max(1, (os.cpu_count() or 2) // jobs)
    lock = threading.Lock()

    def log(text):
        with lock:
            print(text, file=sys.stderr, flush=True)

    trees = [SCRATCH / f"tree-{j}" for j in range(jobs)]

    def prepare(tree):
        tree.mkdir(parents=True, exist_ok=True)
        copy_tree(tree)
        ok, _ = build(tree, build_jobs, log)
        return ok

    log(f"building {jobs} scratch tree(s) in {SCRATCH}")
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        if not all(pool.map(prepare, trees)):
            log("the unchanged tree does not build")
            return 2
    suites = sorted({m.suites for m in mutants})
    failing = []
    for s in suites:
        passed, p, how, seconds = run_suites(trees[0], s, args.scale)
        log(f"unchanged code, {s}: {how} ({seconds:.0f} s)")
        if not passed or how == "no test matches the filter":
            failing.append(s)
    if failing:
        log("suites that fail on the unchanged code (or match no test): " + ", ".join(failing))
        return 2

    queue = list(enumerate(mutants))
    results = [None] * len(mutants)

    def work(tree):
        while True:
            with lock:
                if not queue:
                    return
                i, m = queue.pop(0)
            path = tree / m.file
            original = path.read_text()
            line = m.line(tree)
            path.write_text(original.replace(m.find, m.replace, 1))
            try:
                ok, text = build(tree, build_jobs, lambda _: None)
                if not ok:
                    results[i] = (m, line, "does not compile", None, 0.0)
                    log(f"does not compile: {m.name}\n{text[-3000:]}")
                    continue
                passed, p, how, seconds = run_suites(tree, m.suites, args.scale)
                verdict = "SURVIVES" if passed else f"killed ({how})"
                results[i] = (m, line, verdict, p, seconds)
                log(f"{verdict:28s} p={p if p is not None else '-'!s:10s} {seconds:6.0f} s  {m.name}")
            finally:
                path.write_text(original)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(work, trees))

    if args.markdown:
        print("| sampler | fault | where | suites | verdict | smallest p | s |")
        print("|---|---|---|---|---|---|---|")
    for m, line, verdict, p, seconds in results:
        shown_p = f"{p:.2g}" if p is not None else "-"
        if args.markdown:
            print(f"| {m.sampler} | {m.fault} | `{m.file}:{line}` | `{m.suites}` | {verdict} | {shown_p} | {seconds:.0f} |")
        else:
            print(f"{verdict:28s} p={shown_p:8s} {seconds:5.0f} s  {m.name}  [{m.file}:{line}]")
    killed = sum(1 for r in results if r[2].startswith("killed"))
    print(f"{killed} of {len(results)} mutants killed", file=sys.stderr)
    if any(r[2] == "does not compile" for r in results):
        return 2
    return 0 if killed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
