"""Code that uses merova as a user's program does, for a type checker to check against the
installed stub. test_docs.py appends a `use_<class>` function for every class, made from the
stub's property types (each property read as its type is used: an array's shape, a string's
methods, a number's arithmetic), runs mypy over the whole, then calls each `use_...` function with
a fitted model of its class, so that the types and the values agree."""

import numpy as np
import numpy.typing as npt

import merova


def fit_and_read(docs: list[list[str]]) -> tuple[int, int]:
    """fit returns the model itself, typed as its class: the chain below type-checks."""
    model = merova.LDA(2, seed=1).fit(docs, iters=20)
    rows, cols = model.topic_word.shape
    assert len(model.vocabulary) == cols and model.doc_topic[0].shape == (rows,)
    coherence: npt.NDArray[np.float64] = model.coherence(3)
    words = model.top_words(3)
    assert len(words) == rows and coherence.shape == (rows,)
    return rows, cols
