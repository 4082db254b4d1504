import os
import pickle
import random
import struct
import threading
import warnings

import numpy as np
import pytest

from merova import Corpus, _merova

DOCS = [["b", "a", "b"], [], ["a", "c"]]


def make(docs=DOCS, **kw):
    return Corpus.from_documents(docs, **kw)


def test_from_documents_fit_defaults():
    c = make()
    assert c.vocabulary == ["b", "a", "c"]
    assert c.documents() == [["b", "a", "b"], [], ["a", "c"]]
    assert c.doc_names == ["doc_0", "doc_1", "doc_2"]
    assert c.doc_labels == ["", "", ""]
    assert c.kept_indices == [0, 1, 2]
    assert c.word_counts.tolist() == [2, 2, 1] and c.word_counts.dtype == np.int64
    assert c.doc_lengths.tolist() == [3, 0, 2] and c.doc_lengths.dtype == np.int64
    assert (c.num_docs, c.num_words, c.total_tokens, len(c)) == (3, 3, 5, 3)
    assert repr(c) == "Corpus(num_docs=3, num_words=3, total_tokens=5)"
    assert c.preprocessing == {
        "min_doc_freq": 1, "max_doc_fraction": 1.0, "min_cf": 0, "rm_top": 0, "max_features": None, "vocabulary": False,
    }
    assert list(c.preprocessing) == ["min_doc_freq", "max_doc_fraction", "min_cf", "rm_top", "max_features", "vocabulary"]
    assert c.metadata is None


def test_from_documents_pruning_and_case():
    c = make(min_doc_freq=2, doc_names=["x", "y", "z"], doc_labels=["p", "q", "r"])
    assert c.vocabulary == ["a"]
    assert c.documents() == [["a"], ["a"]]
    assert c.doc_names == ["x", "z"] and c.doc_labels == ["p", "r"] and c.kept_indices == [0, 2]
    assert make([["B", "b"]]).vocabulary == ["B", "b"]
    assert make([["the", "cat"]], stopwords="english").vocabulary == ["cat"]
    assert make([["x"] * 5 + ["y"] * 3 + ["z"] * 5], max_features=2).vocabulary == ["x", "z"]
    assert make(rm_top=1).vocabulary == ["a", "c"]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(max_features=0), "max_features must be a positive integer"),
        (dict(max_features=0, vocabulary=["a"]), "max_features must be a positive integer"),
        (dict(vocabulary=["a"], max_doc_fraction=0.99), "vocabulary= pins a fixed vocabulary"),
        (dict(vocabulary=["a"], max_features=3), "vocabulary= pins a fixed vocabulary"),
        (dict(vocabulary=["a"], min_doc_freq=2), "vocabulary= pins a fixed vocabulary"),
        (dict(vocabulary=["a"], max_doc_fraction=float("nan")), "vocabulary= pins a fixed vocabulary"),
        (dict(doc_names=["a", "b"], vocabulary=["a", "a"]), "doc_names has 2 entries but there are 3 documents"),
        (dict(vocabulary=["a", "a"]), 'vocabulary contains a duplicate term: "a"'),
        (dict(vocabulary=["a", ""]), "vocabulary contains an empty-string term"),
        (dict(vocabulary=["zz"]), "no documents survived"),
        (dict(min_doc_freq=5), "corpus has no words after frequency filtering"),
    ],
)
def test_from_documents_errors(kwargs, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace("?", r"\?")):
        make(**kwargs)


def test_from_documents_argument_types():
    for bad in ("text", ["a", "b"], [["a", 1]], None, 5):
        with pytest.raises(TypeError, match="argument 'documents'"):
            Corpus.from_documents(bad)
    with pytest.raises(OverflowError):
        make(min_doc_freq=-1)
    with pytest.raises(OverflowError):
        make(min_doc_freq=2**32)
    with pytest.raises(ValueError, match="all documents are empty"):
        Corpus.from_documents([])


def test_pinned_vocabulary_with_explicit_defaults():
    c = make(vocabulary=["c", "a", "never"], min_doc_freq=0, max_doc_fraction=1.0)
    assert c.vocabulary == ["c", "a", "never"]
    assert c.word_counts.tolist() == [1, 2, 0]
    assert c.kept_indices == [0, 2]
    assert c.preprocessing["vocabulary"] is True


def test_transform():
    c = make()
    c.metadata = "source"
    t = c.transform([["A", "a", "zz"], ["zz"], ["c"]], doc_names=["n0", "n1", "n2"])
    assert t.vocabulary == c.vocabulary
    assert t.documents() == [["a"], ["c"]]
    assert t.doc_names == ["n0", "n2"] and t.kept_indices == [0, 2]
    assert t.word_counts.tolist() == [0, 1, 1]
    assert t.metadata is None
    assert t.preprocessing == {
        "min_doc_freq": 1, "max_doc_fraction": 1.0, "min_cf": 0, "rm_top": 0, "max_features": None, "vocabulary": True,
    }
    with pytest.raises(ValueError, match="no documents survived"):
        c.transform([["A"]])


def test_class_glue():
    with pytest.raises(TypeError, match="No constructor defined for Corpus"):
        Corpus()
    assert Corpus.__module__ == "merova"
    assert list(_merova.__all__).index("Corpus") < list(_merova.__all__).index("tokenize")
    with pytest.raises(TypeError):
        type("Sub", (Corpus,), {})
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'Corpus'"):
        Corpus.documents(5)
    c = make()
    v = c.vocabulary
    v.append("x")
    assert c.vocabulary == ["b", "a", "c"]
    for name in ("num_docs", "vocabulary", "word_counts"):
        with pytest.raises(AttributeError):
            setattr(c, name, 1)


def test_metadata_property():
    c = make()
    obj = object()
    c.metadata = obj
    assert c.metadata is obj
    c.metadata = None
    assert c.metadata is None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del c.metadata
    # A cycle through the metadata is collectable.
    c.metadata = {"self": c}
    del c


def save_load(tmp_path, corpus, name="c.crp"):
    path = str(tmp_path / name)
    corpus.save(path)
    return path, Corpus.load(path)


def test_save_load_round_trip(tmp_path):
    c = make(doc_labels=["pos", "", "neg"], doc_names=["x", "y", "z"])
    path, back = save_load(tmp_path, c)
    for attr in ("vocabulary", "doc_names", "doc_labels", "kept_indices"):
        assert getattr(back, attr) == getattr(c, attr)
    assert back.documents() == c.documents()
    assert back.word_counts.tolist() == c.word_counts.tolist()
    assert back.preprocessing is None and back.metadata is None
    data = open(path, "rb").read()
    assert data[:4] == b"CRP2"
    assert not data.endswith(b"MRVAMET1")


def test_metadata_trailer(tmp_path):
    c = make()
    meta = {"ids": np.arange(4), "tags": ("a", b"b", {1, 2}), "x": np.float64(2.5), "n": [None, True, 1.5]}
    c.metadata = meta
    path, back = save_load(tmp_path, c)
    assert back.metadata["ids"].tolist() == [0, 1, 2, 3]
    assert back.metadata["tags"] == ("a", b"b", {1, 2}) and back.metadata["x"] == 2.5
    data = open(path, "rb").read()
    assert data.endswith(b"MRVAMET1")
    p = struct.unpack("<Q", data[-16:-8])[0]
    assert pickle.loads(data[-16 - p:-16]) is not None


class Exploit:
    def __reduce__(self):
        return (os.system, ("echo should-never-run",))


def test_restricted_unpickler_never_runs_code(tmp_path):
    c = make()
    c.metadata = Exploit()
    path = str(tmp_path / "evil.crp")
    c.save(path)
    with pytest.warns(UserWarning, match="metadata trailer could not be unpickled and was skipped"):
        back = Corpus.load(path)
    assert back.metadata is None and back.vocabulary == c.vocabulary


def test_unpicklable_metadata_warns_on_save(tmp_path):
    c = make()
    c.metadata = threading.Lock()
    path = str(tmp_path / "lock.crp")
    with pytest.warns(UserWarning, match="corpus.metadata could not be pickled.*TypeError"):
        c.save(path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert Corpus.load(path).metadata is None


def test_bad_trailers_warn(tmp_path):
    c = make()
    path = str(tmp_path / "t.crp")
    c.save(path)
    body = open(path, "rb").read()
    open(path, "wb").write(body + struct.pack("<Q", 10**6) + b"MRVAMET1")
    with pytest.warns(UserWarning, match="could not be read; corpus.metadata is None: metadata trailer length exceeds"):
        assert Corpus.load(path).metadata is None
    open(path, "wb").write(body + b"garbage!" + struct.pack("<Q", 8) + b"MRVAMET1")
    with pytest.warns(UserWarning, match="could not be unpickled"):
        assert Corpus.load(path).metadata is None
    open(path, "wb").write(body + b"trailing bytes without magic")
    assert Corpus.load(path).vocabulary == c.vocabulary


def test_load_errors(tmp_path):
    path = str(tmp_path / "bad.crp")
    open(path, "wb").write(b"ABCD" + bytes(8))
    with pytest.raises(OSError, match=r"unrecognised corpus format \(got ABCD, expected CRP2\)"):
        Corpus.load(path)
    open(path, "wb").write(b"\xff\xfe\xfd\xfc" + bytes(8))
    with pytest.raises(OSError, match=r"got \?, expected CRP2"):
        Corpus.load(path)
    open(path, "wb").write(b"CRP2" + bytes(8))
    assert len(Corpus.load(path)) == 0
    with pytest.raises(OSError, match=r"os error 2"):
        Corpus.load(str(tmp_path / "missing.crp"))
    with pytest.raises(TypeError, match="argument 'path'"):
        Corpus.load(tmp_path / "bad.crp")


@pytest.mark.parametrize("call", [
    lambda path: make().save(path),
    lambda path: Corpus.load(path),
    lambda path: Corpus.from_text_file(path),
])
def test_a_path_with_a_nul_byte_is_refused(tmp_path, call):
    # The system would cut the path at the NUL and read or replace another file.
    target = tmp_path / "c.crp"
    target.write_bytes(b"keep")
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(str(target) + "\0.bak")
    assert target.read_bytes() == b"keep"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.crp"]


def test_a_save_into_a_pipe_writes_through_it(tmp_path):
    # Renaming the temporary file over a pipe (or a device such as /dev/null) would replace it.
    c = make([["alpha", "beta"], ["beta", "gamma", "gamma"]])
    c.save(str(tmp_path / "plain.crp"))
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        c.save(str(fifo))
        received = os.read(reader, 1 << 16)
    finally:
        os.close(reader)
    assert received == (tmp_path / "plain.crp").read_bytes()
    assert fifo.is_fifo() and sorted(p.name for p in tmp_path.iterdir()) == ["pipe", "plain.crp"]


def test_every_truncation_and_random_corruption(tmp_path):
    c = make([["alpha", "beta"], ["beta", "gamma", "gamma"]], doc_labels=["l1", "l2"])
    path = str(tmp_path / "f.crp")
    c.save(path)
    good = open(path, "rb").read()
    for n in range(len(good)):
        open(path, "wb").write(good[:n])
        with pytest.raises(OSError):
            Corpus.load(path)
    rng = random.Random(3)
    for _ in range(300):
        bad = bytearray(good)
        for _ in range(rng.randint(1, 3)):
            bad[rng.randrange(len(bad))] ^= 1 << rng.randrange(8)
        open(path, "wb").write(bytes(bad))
        try:
            back = Corpus.load(path)
        except (OSError, ValueError):
            continue
        assert all(len(d) >= 0 for d in back.documents())


def test_failed_save_keeps_old_file(tmp_path):
    path = str(tmp_path / "keep.crp")
    make().save(path)
    before = open(path, "rb").read()
    with pytest.raises(ValueError, match="65535"):
        make([["x" * 70000]]).save(path)
    assert open(path, "rb").read() == before
    assert [p.name for p in tmp_path.iterdir()] == ["keep.crp"]
    with pytest.raises(OSError):
        make().save(str(tmp_path / "no-dir" / "x.crp"))


# A writer process saves two corpora in turn over one path while this process loads it.
_REWRITER = """
import sys
from merova import Corpus
a = Corpus.from_documents([["x", "y"]] * 3000)
a.metadata = "A"
b = Corpus.from_documents([["p", "q", "r"]] * 2000)
b.metadata = "B"
a.save(sys.argv[1])
print("ready", flush=True)
while True:
    b.save(sys.argv[1])
    a.save(sys.argv[1])
"""


@pytest.mark.skipif(os.name != "posix", reason="a file renamed over while it is open")
def test_a_load_during_rewrites_reads_one_file(tmp_path):
    # Body and metadata trailer come through one open: a save renaming the other corpus over
    # the path between them is never mixed in.
    import subprocess
    import sys

    path = str(tmp_path / "c.crp")
    writer = subprocess.Popen([sys.executable, "-c", _REWRITER, path], stdout=subprocess.PIPE)
    try:
        assert writer.stdout.readline() == b"ready\n"
        seen = set()
        for _ in range(400):
            c = Corpus.load(path)
            seen.add((c.metadata, tuple(c.vocabulary)))
    finally:
        writer.kill()
        writer.wait()
    assert seen <= {("A", ("x", "y")), ("B", ("p", "q", "r"))}
    assert len(seen) == 2  # the loads did overlap the rewrites


def write(tmp_path, text, name="in.txt"):
    path = tmp_path / name
    path.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
    return str(path)


def test_from_text_file_plain(tmp_path):
    c = Corpus.from_text_file(write(tmp_path, "red fox\n\nblue Sky\r\na b\n"))
    assert c.doc_names == ["doc_0", "doc_2"]
    assert c.vocabulary == ["red", "fox", "blue", "sky"]
    assert c.kept_indices == [0, 1]
    assert c.preprocessing == {
        "min_doc_freq": 1, "max_doc_fraction": 1.0, "min_cf": 0, "rm_top": 0, "max_features": None, "vocabulary": False,
    }
    c = Corpus.from_text_file(write(tmp_path, "d17  The cat sat\nalone\n"), id_field=True)
    assert c.doc_names == ["d17", "doc_1"] and c.documents() == [["the", "cat", "sat"], ["alone"]]
    c = Corpus.from_text_file(write(tmp_path, "common rare\ncommon other\ncommon\n"), max_doc_fraction=0.5)
    assert c.vocabulary == ["rare", "other"] and c.kept_indices == [0, 1]
    c = Corpus.from_text_file(write(tmp_path, "the cat\nthe the\n"), stopwords="english")
    assert c.doc_names == ["doc_0"]


def test_from_text_file_tsv(tmp_path, capfd):
    path = write(tmp_path, "id1\tpos\tGood film\nid2\tneg\n")
    c = Corpus.from_text_file(path, format="tsv")
    assert (c.doc_names, c.doc_labels, c.vocabulary) == (["id1"], ["pos"], ["good", "film"])
    assert "Warning: skipped 1 lines with too few columns" in capfd.readouterr().err
    c = Corpus.from_text_file(write(tmp_path, "a\tSome words\n"), format="tsv", label_column=None, text_column=1)
    assert c.doc_labels == [""] and c.vocabulary == ["some", "words"]


def test_from_text_file_errors(tmp_path):
    with pytest.raises(ValueError, match=r"unknown format \"TSV\" \(use 'plain' or 'tsv'\)"):
        Corpus.from_text_file("x", format="TSV")
    with pytest.raises(OSError, match="regex parse error"):
        Corpus.from_text_file(str(tmp_path / "missing"), token_regex="(")
    with pytest.raises(OSError, match="os error 2"):
        Corpus.from_text_file(str(tmp_path / "missing"))
    with pytest.raises(OSError, match="stream did not contain valid UTF-8"):
        Corpus.from_text_file(write(tmp_path, b"ok line\n\xff\xfe\n"))
    with pytest.raises(TypeError, match="argument 'path'"):
        Corpus.from_text_file(tmp_path / "x")
    with pytest.raises(OverflowError):
        Corpus.from_text_file("x", id_column=-1)
