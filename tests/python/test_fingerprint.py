"""scripts/fingerprint.py end to end on two targets: the file it writes, and --compare naming
every changed or missing entry with exit status 1."""

import hashlib
import json
import subprocess
import sys
from pathlib import Path

from recipes import canonical

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "fingerprint.py"


def run(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], capture_output=True, text=True)


def test_fingerprints_and_their_comparison(tmp_path):
    first, second = tmp_path / "a.json", tmp_path / "b.json"
    done = run(first, "--classes", "CSATM,functions,signatures", "--jobs", 2)
    assert done.returncode == 0, done.stderr
    result = json.loads(first.read_text())
    entries = result["entries"]
    assert result["errors"] == {} and result["scale"] == 1
    assert {"CSATM[seed=1].topic_word", "CSATM[seed=2].saved_file", "CSATM[seed=2].coherence()",
            "CSATM[seed=1].repr", "CSATM[seed=1].repr(unfitted)", "CSATM[seed=2].warnings",
            "functions.tokenize", "functions.project(umap)", "functions.tokenize.warnings",
            "signatures.LDA.fit", "signatures.LDA"} <= entries.keys()
    assert all(len(h) == 64 for h in entries.values())
    # Warnings are recorded, not silenced: the UMAP projection warns, tokenize does not.
    no_warnings = hashlib.sha256(canonical([])).hexdigest()
    assert entries["functions.tokenize.warnings"] == no_warnings
    assert entries["functions.project(umap).warnings"] != no_warnings
    done = run(second, "--classes", "CSATM,functions,signatures", "--compare", first)  # a fresh run answers the same
    assert done.returncode == 0 and "0 differing entries" in done.stderr, done.stdout + done.stderr
    changed = dict(entries, **{"CSATM[seed=1].topic_word": "0" * 64})
    del changed["functions.tokenize"]
    first.write_text(json.dumps({"entries": changed}))
    done = run(second, "--classes", "CSATM,functions,signatures", "--compare", first)
    assert done.returncode == 1
    assert done.stdout.splitlines() == ["differs: CSATM[seed=1].topic_word", "only in new: functions.tokenize"]
    assert run(second, "--classes", "Nope").returncode == 2


def test_damaged_loads(tmp_path):
    out = tmp_path / "loads.json"
    done = run(out, "--classes", "loads:PartyEmbeddings", "--jobs", 1)
    assert done.returncode == 0, done.stderr
    entries = json.loads(out.read_text())["entries"]
    # The fitted and the unfitted file (PartyEmbeddings saves both), whole, cut short and with
    # each byte changed three ways, in blocks of 256 positions.
    assert {"loads:PartyEmbeddings.fitted.whole", "loads:PartyEmbeddings.unfitted.whole",
            "loads:PartyEmbeddings.fitted.cut", "loads:PartyEmbeddings.fitted.zero@0",
            "loads:PartyEmbeddings.fitted.ff@256", "loads:PartyEmbeddings.unfitted.xor1@0"} <= entries.keys()
    # Beside each outcome, the reprs of the objects loaded.
    assert {"loads:PartyEmbeddings.fitted.whole.repr", "loads:PartyEmbeddings.fitted.cut.repr",
            "loads:PartyEmbeddings.unfitted.xor1@0.repr"} <= entries.keys()
    assert all(k.startswith("loads:PartyEmbeddings.") for k in entries)
