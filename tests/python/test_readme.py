"""Every python block of the README runs as written, so the examples never go stale.

The first block is the introductory example; every later block continues from it (its `texts`
and `docs`), so each runs in a fresh copy of the first block's namespace, in a scratch folder
that sees the bundled `examples/` folder.
"""

import os
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```\s*$", re.S | re.M)


def readme_blocks():
    return PYTHON_BLOCK.findall(README.read_text(encoding="utf-8"))


BLOCKS = readme_blocks()


def run_block(source, namespace, folder, index):
    before = os.getcwd()
    os.chdir(folder)
    try:
        exec(compile(source, f"README.md python block {index}", "exec"), namespace)
    finally:
        os.chdir(before)
    return namespace


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    path = tmp_path_factory.mktemp("readme")
    (path / "examples").symlink_to(ROOT / "examples")
    return path


@pytest.fixture(scope="module")
def first(folder):
    """The namespace the introductory example leaves behind."""
    return run_block(BLOCKS[0], {"__name__": "__readme__"}, folder, 0)


# Classes the README shows in use; each must appear in some block that runs.
FAMILIES = ["LDA", "STM", "SeededLDA", "KeyATM", "DTM", "BERTopic", "Top2Vec", "ETM", "Wordfish", "HDP", "NMF"]


@pytest.mark.parametrize("name", FAMILIES)
def test_every_family_has_an_example(name):
    assert any(re.search(rf"\bmerova\.{name}\(", block) for block in BLOCKS), f"no README example uses {name}"


def test_the_covariate_example_uses_the_design_module():
    assert any("design.design_matrix(" in block and "merova.STM(" in block for block in BLOCKS)


def block_id(index):
    """The block's number and the first class it builds, e.g. "3-DTM"."""
    found = re.search(r"\bmerova\.([A-Z]\w*)\(", BLOCKS[index])
    return f"{index}-{found.group(1) if found else 'block'}"


@pytest.mark.filterwarnings("error")  # an example that warns teaches the wrong call
@pytest.mark.parametrize("index", range(1, len(BLOCKS)), ids=block_id)
def test_block_runs(index, first, folder):
    run_block(BLOCKS[index], dict(first), folder, index)


DIAGNOSTICS = ["inspect_frex_scores", "inspect_lift_scores", "inspect_score_scores", "inspect_exclusivity",
               "inspect_semantic_coherence", "inspect_residual_dispersion"]


@pytest.mark.parametrize("name", DIAGNOSTICS)
def test_the_listed_diagnostics_present_themselves_as_diagnostics(name):
    import merova

    assert f"`{name}`" in README.read_text(encoding="utf-8")
    doc = getattr(merova, name).__doc__
    assert "diagnostic" in doc.split(":")[0] and "internal" not in doc.lower()


def test_first_block_leaves_the_corpus_for_the_others(first):
    assert len(first["docs"]) == 30 and all(isinstance(doc, list) for doc in first["docs"])


# The README's layout tables: one row per class, and per group of module functions.
LAYOUT_ROW = re.compile(r"^\| (`[^|]+`) \| `(src/python/[^`]+)` \| `(src/[^`]+)/` \|$", re.M)
SRC = ROOT / "src"


def layout_rows():
    section = README.read_text(encoding="utf-8").split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]
    return [(re.findall(r"`([^`]+)`", names), ROOT / binding, ROOT / folder)
            for names, binding, folder in LAYOUT_ROW.findall(section)]


LAYOUT = layout_rows()


def extension_names(kind):
    from merova import _merova

    return {name for name in dir(_merova) if not name.startswith("__") and kind(getattr(_merova, name))}


def test_the_layout_tables_name_every_class_and_function_once():
    named = [name for names, _, _ in LAYOUT for name in names]
    assert len(named) == len(set(named))
    classes = extension_names(lambda value: isinstance(value, type))
    functions = extension_names(callable) - classes
    assert set(named) == classes | functions


def test_the_layout_tables_are_the_manifests_rows():
    # One README row per row of src/surface.def with an entry point, in its order, naming what
    # the row names: the class (or the functions), the binding file and the code folder.
    from manifest import ENTRIES

    declared = [(list(row.names), SRC / "python" / row.binding, SRC / row.folder) for row in ENTRIES]
    missing = [row[0] for row in declared if row not in LAYOUT]
    assert missing == [], "src/surface.def rows the README's layout tables lack (or name otherwise)"
    assert [row[0] for row in LAYOUT if row not in declared] == [], "README layout rows src/surface.def lacks"
    assert LAYOUT == declared


@pytest.mark.parametrize("names, binding, folder", LAYOUT, ids=[row[0][0] for row in LAYOUT])
def test_a_layout_row_names_the_file_that_binds_it_beside_its_folder(names, binding, folder):
    assert binding.is_file() and folder.is_dir()
    # The layout rule: a binding sits in the src/python folder named like its code's folder.
    assert binding.parent.parent == SRC / "python" and binding.parent.name == folder.name
    source = binding.read_text(encoding="utf-8")
    assert all(f'"{name}"' in source for name in names), "the file does not register what the row names"
    assert f'#include "{folder.relative_to(SRC).as_posix()}/' in source


def test_every_file_that_registers_a_class_is_in_the_layout():
    listed = {binding for _, binding, _ in LAYOUT}
    registering = {path for path in (SRC / "python").rglob("*.cpp") if "register_class(m" in path.read_text(encoding="utf-8")}
    assert registering <= listed


MODEL_INCLUDE = re.compile(r'^#include "models/([a-z0-9_]+)/', re.M)


def model_folders_included(path):
    return set(MODEL_INCLUDE.findall(path.read_text(encoding="utf-8")))


def test_the_gibbs_kit_includes_no_family_and_only_lda_includes_lda():
    sources = [path for path in SRC.rglob("*") if path.suffix in (".hpp", ".cpp")]
    kit = SRC / "models" / "gibbs"
    reaching_up = {path.relative_to(SRC).as_posix(): sorted(model_folders_included(path) - {"gibbs"})
                   for path in sources if path.parent == kit}
    assert {name: folders for name, folders in reaching_up.items() if folders} == {}
    lda_folders = {SRC / "models" / "lda", SRC / "python" / "lda"}
    assert [path.relative_to(SRC).as_posix() for path in sources
            if path.parent not in lda_folders and "lda" in model_folders_included(path)] == []
