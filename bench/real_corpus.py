"""Real text for the benchmarks, built offline, and the reader of their corpus files.

A corpus file holds one document a line: plain text (`.txt`), or JSON lines (`.jsonl`) whose
records are strings or objects with a "text" field. `read_documents` tokenizes every line the
same way for merova and its peers (lower case, words of letters, digits, "+", "_" or "-"
starting with a letter, English stop words and one-letter words dropped), drops words that
occur in fewer than `min_df` documents and documents left with fewer than `min_len` tokens,
and splits off every `heldout_every`-th document as held-out text.

Making a file: the long descriptions of Debian's package lists (apt's Translation-en files,
present after `apt-get update -o Acquire::Languages=en`; images that set Acquire::Languages to
"none" fetch none with a plain update), one description a line, duplicates removed:

    python bench/real_corpus.py /tmp/debian_descriptions.txt
"""

from __future__ import annotations

import glob
import json
import re
import subprocess
import sys
from collections import Counter

_TOKEN = re.compile(r"[a-z][a-z0-9+_-]*[a-z0-9+]|[a-z]")


def _stopwords() -> frozenset[str]:
    import merova

    return merova.stopwords("english")


def tokenize(text: str, stop: frozenset[str]) -> list[str]:
    return [t for t in _TOKEN.findall(text.lower()) if len(t) > 1 and t not in stop]


def read_lines(path: str) -> list[str]:
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            if path.endswith(".jsonl"):
                rec = json.loads(line)
                line = rec if isinstance(rec, str) else str(rec.get("text", ""))
            out.append(line)
    return out


def read_documents(path: str, min_df: int = 3, min_len: int = 5, heldout_every: int = 10):
    """(training token lists, held-out token lists over the training vocabulary)."""
    stop = _stopwords()
    docs = [tokenize(t, stop) for t in read_lines(path)]
    df = Counter(w for d in docs for w in set(d))
    docs = [[w for w in d if df[w] >= min_df] for d in docs]
    docs = [d for d in docs if len(d) >= min_len]
    train = [d for i, d in enumerate(docs) if heldout_every <= 0 or i % heldout_every != heldout_every - 1]
    held = [d for i, d in enumerate(docs) if heldout_every > 0 and i % heldout_every == heldout_every - 1]
    seen = {w for d in train for w in d}
    held = [[w for w in d if w in seen] for d in held]
    return train, [d for d in held if len(d) >= 2]


def description_records(lang: str = "en"):
    """(package, long description) of every record of apt's Translation-{lang} lists, in file order."""
    for path in sorted(glob.glob(f"/var/lib/apt/lists/*_i18n_Translation-{lang}*")):
        if path.endswith(".lz4"):
            text = subprocess.run(["lz4cat", path], check=True, capture_output=True).stdout.decode("utf-8", "replace")
        else:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        tag = f"Description-{lang}:"
        for record in text.split("\n\n"):
            package, body, inside = None, [], False
            for line in record.split("\n"):
                if line.startswith("Package:"):
                    package = line[len("Package:"):].strip()
                elif line.startswith(tag):
                    inside = True
                    body.append(line[len(tag):].strip())
                elif inside and line.startswith(" "):
                    body.append("" if line.strip() == "." else line.strip())
                elif inside:
                    break
            desc = " ".join(" ".join(body).split())
            if desc:
                yield package, desc


def debian_descriptions() -> list[str]:
    """Long descriptions of the packages apt knows, one string each, first occurrence kept."""
    seen, out = set(), []
    for _, desc in description_records("en"):
        if desc not in seen:
            seen.add(desc)
            out.append(desc)
    return out


def package_descriptions(lang: str) -> dict[str, str]:
    """Each package's first long description in language `lang` (apt's Translation-{lang} lists)."""
    out: dict[str, str] = {}
    for package, desc in description_records(lang):
        if package is not None:
            out.setdefault(package, desc)
    return out

if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python bench/real_corpus.py OUTPUT.txt")
    docs = debian_descriptions()
    if not docs:
        sys.exit("no Translation-en files under /var/lib/apt/lists (run apt-get update -o Acquire::Languages=en first)")
    with open(sys.argv[1], "w", encoding="utf-8") as f:
        for d in docs:
            f.write(d + "\n")
    print(f"{len(docs)} documents, {sum(len(d.split()) for d in docs)} words -> {sys.argv[1]}")
