"""The record of one planted fault (scripts/mutants.py runs the tables of this folder)."""

import dataclasses
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


@dataclasses.dataclass(frozen=True)
class Mutant:
    sampler: str  # the sampler whose real kernel the edit changes ("LDA sparse")
    fault: str  # what the edit does, in a few words
    file: str  # the source it edits, relative to the repository
    find: str  # text that occurs exactly once in `file`
    replace: str  # what it becomes
    suites: str  # the GoogleTest filter of the suites that must kill it

    @property
    def name(self):
        return f"{self.sampler}: {self.fault}"

    def line(self, root=ROOT):
        text = (Path(root) / self.file).read_text()
        at = text.find(self.find)
        return text.count("\n", 0, at) + 1 if at >= 0 else 0
