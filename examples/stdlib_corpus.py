"""A corpus that every machine has: the docstrings of the Python standard library.

Each paragraph of a module, class or function docstring is one document. Modules are only
imported (never run as scripts); ones with side effects at import are skipped.
"""

from __future__ import annotations

import importlib
import inspect
import sys
import warnings

_SKIP = {"antigravity", "this", "idlelib", "tkinter", "turtle", "turtledemo", "pydoc_data", "lib2to3",
         "ensurepip", "venv", "__main__", "xxsubtype", "xxlimited", "_tkinter", "msilib", "winreg",
         "winsound", "_winapi", "msvcrt", "nt", "_msi", "_overlapped", "crypt", "nis", "ossaudiodev",
         "spwd", "sre_compile", "sre_constants", "sre_parse", "asynchat", "asyncore", "imp", "smtpd",
         "distutils", "cgi", "cgitb", "telnetlib", "uu", "xdrlib", "aifc", "audioop", "chunk", "mailcap",
         "nntplib", "pipes", "sndhdr", "sunau"}


def _paragraphs(doc: str | None):
    if not doc:
        return
    for block in inspect.cleandoc(doc).split("\n\n"):
        text = " ".join(block.split())
        if len(text) >= 40:
            yield text


def stdlib_documents(limit: int | None = None) -> list[str]:
    """Docstring paragraphs of the standard library's public modules, classes and functions."""
    names = sorted(n for n in getattr(sys, "stdlib_module_names", ()) if not n.startswith("_") and n not in _SKIP)
    seen: set[str] = set()
    docs: list[str] = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in names:
            try:
                module = importlib.import_module(name)
            except Exception:
                continue
            objects = [module] + [getattr(module, a, None) for a in sorted(dir(module)) if not a.startswith("_")]
            for obj in objects:
                if obj is None or (obj is not module and getattr(obj, "__module__", None) != name):
                    continue
                for text in _paragraphs(getattr(obj, "__doc__", None)):
                    if text not in seen:
                        seen.add(text)
                        docs.append(text)
                        if limit is not None and len(docs) >= limit:
                            return docs
    return docs


if __name__ == "__main__":
    docs = stdlib_documents()
    print(f"{len(docs)} documents, {sum(len(d.split()) for d in docs)} words")
