"""Every file the package writes takes its name only when complete. A save killed by SIGKILL at
any moment leaves the old file whole and nothing that outlives it: model files, corpus files,
token-state files and the tab-separated exports alike. (A temporary name exists only for the
instant between naming the new file and renaming it over the old one; the next save of that
target removes one a kill left there, and the temporaries of earlier versions too.)

Every writer also saves over names as long as the folder takes, follows symbolic links (a
dangling one gets its file made, a loop is an error), stops with KeyboardInterrupt when Ctrl-C
comes while it waits for a pipe's reader, and leaves no temporary after any failure."""

import os
import random
import resource
import signal
import subprocess
import sys
import time
from contextlib import contextmanager, nullcontext

import pytest

import merova
from signal_util import sigint_after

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


def whole(path, name=None):
    """The content of a target as read back by its reader (the exports: their bytes); `name`,
    the writer's target name in WRITERS, defaults to the file's own."""
    name = name or os.path.basename(path)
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


@pytest.fixture(scope="module")
def writers():
    scope = {}
    exec(SETUP, scope)
    return scope["WRITERS"]


KINDS = ["model.bin", "corpus.crp", "state.gz", "doc_topic.tsv", "topic_word.tsv"]

# Names up to the most a folder takes (255 bytes); the last one has two-byte letters.
LONG_NAMES = ["n" * 242, "n" * 250, "n" * 255, "\u00e9" * 127 + "x"]


def entries(folder):
    return sorted(os.listdir(folder))


@pytest.mark.parametrize("name", LONG_NAMES, ids=["242", "250", "255", "255 two-byte"])
@pytest.mark.parametrize("kind", KINDS)
def test_names_as_long_as_the_folder_takes_save_and_save_again(tmp_path, writers, kind, name):
    path = str(tmp_path / name)
    writers[kind](path)
    first = whole(path, kind)
    writers[kind](path)
    assert whole(path, kind) == first
    assert entries(tmp_path) == [name]


# Links made in a folder holding "a" and "b" (link -> its text), the path saved (relative to
# that folder, which is the working directory), and the file that gets the content.
LINKS = {
    "dangling relative": ({"a/link": "t.bin"}, "a/link", "a/t.bin"),
    "dangling absolute": ({"link": "{root}/b/t.bin"}, "link", "b/t.bin"),
    "dangling chain": ({"a/l1": "l2", "a/l2": "../b/t.bin"}, "a/l1", "b/t.bin"),
}


@pytest.mark.parametrize("layout", LINKS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_link_is_followed_and_stays_a_link(tmp_path, monkeypatch, writers, kind, layout):
    links, saved, written = LINKS[layout]
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    monkeypatch.chdir(tmp_path)
    texts = {link: text.format(root=tmp_path) for link, text in links.items()}
    for link, text in texts.items():
        os.symlink(text, link)
    reference = str(tmp_path / "reference")
    writers[kind](reference)
    expected = whole(reference, kind)
    os.remove(reference)
    # Made through the links while the file is missing, then replaced through them.
    for _ in range(2):
        writers[kind](saved)
        assert whole(written, kind) == expected
        assert {link: os.readlink(link) for link in texts} == texts
    assert os.path.isfile(written) and not os.path.islink(written)
    made = set(os.listdir(".")) | {f"a/{p}" for p in os.listdir("a")} | {f"b/{p}" for p in os.listdir("b")}
    assert made == {"a", "b", written} | set(texts)


@pytest.mark.parametrize("kind", KINDS)
def test_a_loop_of_links_is_an_error_naming_the_path(tmp_path, writers, kind):
    os.symlink("l2", tmp_path / "l1")
    os.symlink("l1", tmp_path / "l2")
    os.symlink("self", tmp_path / "self")
    for name in ["l1", "self"]:
        path = str(tmp_path / name)
        with pytest.raises(OSError) as raised:
            writers[kind](path)
        assert str(raised.value) == f"Too many levels of symbolic links (os error 40): '{path}'"
    assert entries(tmp_path) == ["l1", "l2", "self"]
    assert [os.readlink(tmp_path / n) for n in ["l1", "l2", "self"]] == ["l2", "l1", "self"]


@contextmanager
def fifo_released_after(fifo, seconds=60):
    """Opens both ends of `fifo` `seconds` in, so that a wait the interrupt misses (a SIGINT
    that came before the call began to wait is seen only when the call returns) still ends."""
    helper = subprocess.Popen(["sh", "-c", f'sleep {seconds}; exec 3<>"$0"; sleep 1', str(fifo)])
    try:
        yield
    finally:
        helper.kill()
        helper.wait()


def interrupted_in_fifo(tmp_path, call):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with fifo_released_after(fifo):
        with pytest.raises(KeyboardInterrupt) as raised:
            with sigint_after(0.3):
                call(str(fifo))
    # The interrupt itself, not one raised while an "Interrupted system call" OSError was.
    assert raised.value.__context__ is None
    assert fifo.is_fifo() and entries(tmp_path) == ["fifo"]


@pytest.mark.parametrize("kind", KINDS)
def test_ctrl_c_while_a_save_waits_for_a_pipe_reader_raises_keyboard_interrupt(tmp_path, writers, kind):
    # A pipe is written into (renaming the new file over it would replace the pipe); without a
    # reader the save waits, and Ctrl-C stops it as it stops Python's own open().
    interrupted_in_fifo(tmp_path, writers[kind])


@pytest.mark.parametrize("read", [merova.LDA.load, merova.LDA.load_state, merova.Corpus.load],
                         ids=["load", "load_state", "Corpus.load"])
def test_ctrl_c_while_a_load_waits_for_a_pipe_writer_raises_keyboard_interrupt(tmp_path, read):
    interrupted_in_fifo(tmp_path, read)


@contextmanager
def file_size_limit(size):
    """Writes past `size` bytes fail (EFBIG), as on a full disk."""
    before = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, before[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, before)
        signal.signal(signal.SIGXFSZ, handler)


def over_a_directory(tmp_path, save):
    (tmp_path / ("d" * 250)).mkdir()
    return tmp_path / ("d" * 250)


def through_a_link_into_a_missing_folder(tmp_path, save):
    os.symlink("missing/t.bin", tmp_path / "link")
    return tmp_path / "link"


def over_a_long_name(tmp_path, save):
    save(str(tmp_path / ("n" * 250)))
    return tmp_path / ("n" * 250)


# How a save fails: the target's setting up (returns the path), and what is in force while
# the save runs.
FAILURES = {
    "over a directory": (over_a_directory, nullcontext),
    "through a link into a missing folder": (through_a_link_into_a_missing_folder, nullcontext),
    "over a long name, past the file size limit": (over_a_long_name, lambda: file_size_limit(1000)),
}


@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("kind", KINDS)
def test_a_failed_save_leaves_everything_as_it_was(tmp_path, writers, kind, failure):
    prepare, in_force = FAILURES[failure]
    path = prepare(tmp_path, writers[kind])
    before = entries(tmp_path)
    old = whole(str(path), kind) if path.is_file() else None
    with pytest.raises(OSError):
        with in_force():
            writers[kind](str(path))
    assert entries(tmp_path) == before
    if old is not None:
        assert whole(str(path), kind) == old
