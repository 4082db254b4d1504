"""Every file the package writes takes its name only when complete. A save killed by SIGKILL at
any moment leaves the old file whole and nothing that outlives it: model files, corpus files,
token-state files and the tab-separated exports alike. (A temporary name exists only for the
instant between naming the new file and renaming it over the old one; the next save of that
target removes one a kill left there, and the temporaries of earlier versions too.)"""

import os
import random
import signal
import subprocess
import sys
import time

import pytest

import merova

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="SIGKILL")

# The writers, each to its own target, over one model and one corpus; the child process runs
# them round and round until it is killed.
SETUP = """
import merova
docs = [["w%d" % (i * j % 997) for j in range(40)] for i in range(600)]
model = merova.LDA(5, seed=3, num_threads=1).fit(docs, iters=2, num_samples=1, progress=False)
corpus = merova.Corpus.from_documents(docs)
corpus.metadata = {"labels": list(range(5000))}
WRITERS = {
    "model.bin": model.save,
    "corpus.crp": corpus.save,
    "state.gz": model.save_state,
    "doc_topic.tsv": model.save_doc_topic,
    "topic_word.tsv": model.save_topic_word,
}
"""
CHILD = SETUP + """
for path, write in WRITERS.items():
    write(path)
print("ready", flush=True)
while True:
    for path, write in WRITERS.items():
        write(path)
"""


def whole(path):
    """The content of a target as read back by its reader (the exports: their bytes)."""
    name = os.path.basename(path)
    if name == "model.bin":
        return merova.LDA.load(path).topic_word.tobytes()
    if name == "corpus.crp":
        c = merova.Corpus.load(path)
        return repr((c.documents(), c.metadata))
    if name == "state.gz":
        return merova.LDA.load_state(path).topic_word.tobytes()
    with open(path, "rb") as f:
        return f.read()


def test_a_killed_save_leaves_the_old_file_whole_and_nothing_else(tmp_path):
    scope = {}
    exec(SETUP, scope)
    reference = tmp_path / "reference"
    reference.mkdir()
    for name, write in scope["WRITERS"].items():
        write(str(reference / name))
    expected = {name: whole(str(reference / name)) for name in scope["WRITERS"]}
    work = tmp_path / "work"
    work.mkdir()
    # What earlier versions left beside a target killed halfway: removed by the next save.
    (work / ".model.bin.tmp-4242-0").write_bytes(b"partial")
    (work / "corpus.crp.tmp4242.0badf00d").write_bytes(b"partial")
    rng = random.Random(7)
    for _ in range(4):
        child = subprocess.Popen([sys.executable, "-c", CHILD], cwd=work, stdout=subprocess.PIPE)
        try:
            assert child.stdout.readline() == b"ready\n"
            child.stdout.close()
            time.sleep(rng.uniform(0.02, 0.2))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
        for name in expected:
            assert whole(str(work / name)) == expected[name], name
    # One more save of each target, and the folder holds the targets alone.
    for name, write in scope["WRITERS"].items():
        write(str(work / name))
    assert sorted(os.listdir(work)) == sorted(expected)
