"""How long Ctrl-C takes to stop every long call: the seconds from a SIGINT, sent by another
process while the call runs, to the KeyboardInterrupt it raises.

The calls come from the Ctrl-C test's own table (tests/python/test_interrupts.py: every
class's fit and transform from tests/python/recipes.py, the Monte-Carlo analyses, corpus
building, tokenize_many, average-linkage clustering), at realistic sizes rather than the test's:

  transforms, and the calls that take documents, run on --docs documents (1,000,000 by
      default: the test's documents tiled), so their input conversion is as long as a user's;
  the other calls of the table (fits, analyses) are sized from a probe to run about --seconds
      uninterrupted, within the test's cap on their growth;
  "{class}.fit, {docs} docs": every class's fit with its documents and per-document inputs
      tiled to --docs documents (the recipe's own growth for classes whose scale is the corpus);
  then the calls whose work an argument makes as large as the model (the test's table of them:
      coherence with n past the vocabulary, the diagnostics over every word; and top words,
      the inspect functions, window counts over millions of pairs) on models of a large
      vocabulary (the text corpus --corpus, one document a line, read as bench/real_corpus.py
      reads it; else the test's synthetic corpus, of 20,000 documents over 30,000 words).

Each call runs in a process of its own, once per --delays entry (seconds into the call): a call
that polls everywhere stops within milliseconds wherever the signal lands. A call that has not
stopped --limit seconds after the signal is killed (shown as ">limit"). The table shows the
worst stop time of each call ("ended" when it returned before every signal). Goal: every call
under 1 s, also on a loaded machine.

    python bench/bench_interrupts.py [--only REGEX] [--docs N] [--seconds S] [--delays 0.5,2]
                                     [--limit 30] [--jobs 1] [--corpus /work/data/debian_descriptions.txt]

With --jobs N, N calls are measured at once (a load of its own on the machine, as a busy
machine would be).
"""

import argparse
import concurrent.futures
import functools
import math
import os
import re
import select
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import numpy as np  # noqa: E402

import merova  # noqa: E402
import test_interrupts as table  # noqa: E402
from merova import _merova  # noqa: E402
from recipes import BY_NAME, RECIPES, captured  # noqa: E402
from signal_util import sigint_after  # noqa: E402


def stop_time(call, delay):
    """(seconds from the signal to KeyboardInterrupt, or None when the call ended first; the
    seconds the call ran)."""
    with sigint_after(delay, timed=True) as sig:
        print("start", flush=True)  # the parent's watchdog runs from here
        started = time.monotonic()
        try:
            call()
            stopped = None
        except KeyboardInterrupt:
            stopped = time.monotonic()
    ran = (stopped or time.monotonic()) - started
    if stopped is None or sig.sent is None:
        return None, ran
    return stopped - sig.sent, ran


def num_docs(args, kwargs):
    """The number of documents (or rows) of a call's first document-like argument."""
    for value in list(args) + list(kwargs.values()):
        if isinstance(value, dict) and value:
            value = next(iter(value.values()))
        if isinstance(value, (list, tuple, np.ndarray)) and len(value):
            return len(value)
    return None


# ---- the test's table ------------------------------------------------------------------------

def takes_documents(case):
    return ".transform" in case.name or case.name.startswith(("tokenize_many", "Corpus."))


def fresh(case):
    if case.experimental:
        merova.enable_experimental(True)
    return case.model()


def table_calls(case, docs, seconds):
    """The calls of a table case at the bench's size, largest last: [(call, size)]. A call sized
    from a probe that ends before the signal is tried again four and sixteen times larger."""
    model = fresh(case)
    if takes_documents(case):
        _, _, args, kwargs = case.inputs(model, case.start)
        scale = max(1, round(docs / (num_docs(args, kwargs) / case.start)))
        target, method, args, kwargs = case.inputs(model, scale)
        yield (lambda: getattr(target, method)(*args, **kwargs)), f"{num_docs(args, kwargs):,} docs"
        return
    target, method, args, kwargs = case.inputs(None if ".fit" in case.name else model, case.start)
    started = time.monotonic()
    getattr(target, method)(*args, **kwargs)
    probe = time.monotonic() - started
    scale = int(case.start * min(case.cap, max(1.0, seconds / max(probe, 1e-3))))
    for grow in (1, 4, 16):
        target, method, args, kwargs = case.inputs(model, scale * grow)
        yield (lambda: getattr(target, method)(*args, **kwargs)), f"~{probe * scale * grow / case.start:.0f} s"


# ---- every fit on a large corpus -------------------------------------------------------------

# Classes whose recipe grows the corpus itself, with inputs that tiling would break (reply
# trees, links between documents).
CORPUS_SCALED = {"ThreadTM", "RTM"}


def tiled_like(value, d, reps):
    """`value` repeated `reps` times when it holds one entry per document (d of them)."""
    if isinstance(value, dict):
        return {k: tiled_like(v, d, reps) for k, v in value.items()}
    if isinstance(value, np.ndarray) and value.ndim >= 1 and len(value) == d:
        return np.tile(value, (reps,) + (1,) * (value.ndim - 1))
    if isinstance(value, (list, tuple)) and len(value) == d:
        return list(value) * reps
    return value


def large_fit_calls(recipe, docs):
    if recipe.experimental:
        merova.enable_experimental(True)
    obj = recipe.make(seed=5)
    method, args, kwargs = captured(recipe.fit, 1)
    d = num_docs(args, kwargs)
    reps = max(1, round(docs / d))
    if recipe.name in CORPUS_SCALED:
        method, args, kwargs = captured(recipe.fit, reps)
    else:
        args = [tiled_like(v, d, reps) for v in args]
        kwargs = {k: tiled_like(v, d, reps) for k, v in kwargs.items()}
    yield (lambda: getattr(obj, method)(*args, **kwargs)), f"{num_docs(args, kwargs):,} docs"


# ---- calls whose work an argument makes as large as the model -----------------------------

def large_vocabulary_docs(corpus):
    if corpus:
        from real_corpus import read_documents

        return read_documents(corpus, min_df=1)[0]
    return table.vocabulary_docs(20000, 30000)


def _read(model, call):
    """A bench-only call on one of the test's models (a `prepare` of the test's table)."""
    return lambda fitted: (None, functools.partial(call, getattr(fitted, model)))


def _exclusivity(fitted):
    beta = fitted.lda.topic_word
    return None, lambda: _merova.inspect_exclusivity(beta, table.BIG)


def _residual_dispersion(fitted):
    m, ids = fitted.lda, fitted.ids
    return None, lambda: _merova.inspect_residual_dispersion(m.topic_word, m.doc_topic, ids)


def _window_counts(fitted):
    ids, v = fitted.ids, len(fitted.lda.vocabulary)
    pairs = [(a, b) for a in range(3000) for b in range(a + 1, 3000)]
    return None, lambda: _merova.window_cooccurrence(ids, v, pairs, 0)


def argument_calls():
    """{name: prepare}: the test's calls whose work an argument makes as large as the model, then
    reads that end at once at the test's sizes; `prepare(fitted)` gives (state, call) on the
    models of a test_interrupts.Fitted."""
    big = table.BIG
    calls = {case.name: case.prepare for case in table.ARGUMENT_CASES}
    calls.update({
        "HDP.top_words(10**18, weights=True)": _read("hdp", lambda m: m.top_words(big, weights=True)),
        "LDA.top_words(10**18, weights=True)": _read("lda", lambda m: m.top_words(big, weights=True)),
        "inspect_exclusivity(beta, 10**18)": _exclusivity,
        "inspect_residual_dispersion(beta, theta, docs)": _residual_dispersion,
        "window_cooccurrence(docs, V, 4.5M pairs, 0)": _window_counts,
    })
    return calls


def argument_call_list(name, corpus):
    _, call = argument_calls()[name](table.Fitted(large_vocabulary_docs(corpus)))
    yield call, ""


# ---- running -------------------------------------------------------------------------------

def row_names():
    """(section title, names) of the table."""
    return [("the test's calls", [case.name for case in table.CASES]),
            ("every fit on a large corpus", [f"{r.name}.fit, large" for r in RECIPES]),
            ("large-vocabulary models", list(argument_calls()))]


def child(a):
    """One measurement, in a process of its own: for each call tried, prints "start" when it
    starts and "result <stop seconds, or -1 when it ended first> <seconds run> <size>" after."""
    cases = {case.name: case for case in table.CASES}
    if a.child in cases:
        calls = table_calls(cases[a.child], a.docs, a.seconds)
    elif a.child.endswith(".fit, large"):
        calls = large_fit_calls(BY_NAME[a.child.split(".")[0]], a.docs)
    else:
        calls = argument_call_list(a.child, a.corpus)
    for call, size in calls:
        stop, ran = stop_time(call, a.delay)
        print("result", -1 if stop is None else stop, ran, size.replace(" ", "_") or "-", flush=True)
        if stop is not None:
            break


def measure(name, delay, a):
    """Runs one child: (stop seconds, None when every call ended first, inf when one did not
    stop within --limit, "failed" when the child failed; seconds run; size)."""
    command = [sys.executable, os.path.abspath(__file__), "--child", name, "--delay", str(delay),
               "--docs", str(a.docs), "--seconds", str(a.seconds)] + (["--corpus", a.corpus] if a.corpus else [])
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    stop, ran, size, deadline = "failed", None, "", None
    try:
        while True:
            wait = None if deadline is None else max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([proc.stdout], [], [], wait)
            if not ready:
                return math.inf, None, size
            line = proc.stdout.readline()
            if not line:
                break
            if line.startswith("start"):
                deadline = time.monotonic() + delay + a.limit
            elif line.startswith("result"):
                deadline = None
                _, value, ran, size = line.split()
                stop, ran, size = (None if float(value) < 0 else float(value)), float(ran), size.replace("_", " ")
                size = "" if size == "-" else size
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    return (stop if proc.returncode == 0 else "failed"), ran, size


def row(name, delays, a):
    """The table's line of one call."""
    worst, ended, size = None, None, ""
    for delay in delays:
        stop, ran, size = measure(name, delay, a)
        if stop == "failed":
            worst = stop
            break
        if stop is None:
            ended = ran
        elif worst is None or stop > worst:
            worst = stop
    if isinstance(worst, str):
        shown = worst
    elif worst is None:
        shown = "ended"
    elif worst == math.inf:
        shown = f">{a.limit:.0f}"
    else:
        shown = f"{worst:.2f}"
    note = f"   (ended after {ended:.1f} s)" if ended is not None and worst is None else ""
    return f"{name:52s} {size:>16s} {shown:>8s}{note}"


def run(names, a):
    delays = [float(x) for x in a.delays.split(",")]
    chosen = [name for name in names if not a.only or re.search(a.only, name)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        for line in pool.map(lambda name: row(name, delays, a), chosen):
            print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", help="run only the calls whose name matches this regular expression")
    parser.add_argument("--docs", type=int, default=1_000_000, help="documents of a transform (default 1,000,000)")
    parser.add_argument("--seconds", type=float, default=8.0, help="uninterrupted length of the other calls")
    parser.add_argument("--delays", default="0.5,2", help="seconds into the call at which the signal comes")
    parser.add_argument("--limit", type=float, default=30.0, help="seconds after the signal a call is given to stop")
    parser.add_argument("--corpus", help="a text corpus for the large-vocabulary models (one document a line)")
    parser.add_argument("--jobs", type=int, default=1, help="calls measured at once, each in its own process")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--delay", type=float, help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.child:
        return child(a)
    print(f"merova {os.path.dirname(merova.__file__)}; {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; "
          f"docs {a.docs:,}, delays {a.delays} s, {a.jobs} at once")
    for title, names in row_names():
        print(f"\n{title:52s} {'size':>16s} {'stop s':>8s}")
        run(names, a)


if __name__ == "__main__":
    main()
