"""The module's surface as src/surface.def declares it, for the tests that pin the registration
order, the class lists and the README's layout table: one row per entry point, in registration
order."""

import re
from pathlib import Path
from typing import NamedTuple

ROOT = Path(__file__).resolve().parents[2]
MANIFEST = ROOT / "src" / "surface.def"

_ARGS = {
    # macro: the fields of its row, in order
    "MEROVA_CLASS": ("name", "code", "kind", "entry", "binding", "folder"),
    "MEROVA_KIND": ("name", "code", "kind"),
    "MEROVA_CLASS_WITHOUT_KIND": ("name", "entry", "binding", "folder"),
    "MEROVA_FUNCTIONS": ("entry", "binding", "folder", "names"),
}
_ROW = re.compile(r"^(MEROVA_[A-Z_]+)\((.*)\)$")
_FIELD = r'\s*("[^"]*"|\w+)\s*'


class Row(NamedTuple):
    macro: str
    names: tuple  # the class, or the functions the entry adds
    entry: str = ""
    binding: str = ""  # under src/python
    folder: str = ""  # under src
    code: int = 0  # model-file kind code (0: none)
    kind: str = ""


def parse(text, source="surface.def"):
    """The rows of a manifest text, in order. Preprocessor lines, comments and blank lines are
    skipped; any other line that is not a complete row is an error, so a mistyped row never
    drops out of the tables silently."""
    rows = []
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith(("#", "//")):
            continue
        found = _ROW.match(line)
        fields = _ARGS.get(found.group(1)) if found else None
        values = fields and re.fullmatch(",".join([_FIELD] * len(fields)), found.group(2))
        if not values:
            raise ValueError(f"{source}:{number}: not a row of the manifest: {line}")
        values = dict(zip(fields, (value.strip('"') for value in values.groups())))
        names = tuple(values.pop("names").split()) if "names" in values else (values.pop("name"),)
        values["code"] = int(values.get("code", 0))
        rows.append(Row(found.group(1), names, **values))
    return rows


def duplicate_codes(rows):
    """{code: [classes]} for every kind code more than one row declares."""
    by_code = {}
    for row in rows:
        if row.code:
            by_code.setdefault(row.code, []).append(row.names[0])
    return {code: names for code, names in by_code.items() if len(names) > 1}


ROWS = parse(MANIFEST.read_text(encoding="utf-8"), "src/surface.def")
# Rows with an entry point, in registration order (a MEROVA_KIND row belongs to the class above).
ENTRIES = [row for row in ROWS if row.entry]
MODEL_CLASSES = [row.names[0] for row in ROWS if row.macro == "MEROVA_CLASS"]
CLASSES = [row.names[0] for row in ENTRIES if row.macro != "MEROVA_FUNCTIONS"]
FUNCTIONS = [name for row in ENTRIES if row.macro == "MEROVA_FUNCTIONS" for name in row.names]
