"""Bad input over every class that takes it, one table per kind of fault: a None corpus gets the
corpus argument's own error; a setting is refused in every mode that uses it; degenerate data
(embeddings without columns or of extreme scale, documents without a vocabulary word, missing
labels) is refused instead of fitting to NaN or uniform rows; messages name the argument the user
passed and what was expected, and sizes beyond memory are refused before anything is allocated.
Every refusal leaves the object as it was, fitted or not."""

import numpy as np
import pytest

import merova
from merova import _merova as M
from recipes import (BY_NAME, RECIPES, _cov, _ec, _embed, _etm, _fastopic, _gaussian, _ip, _keynmf, _s3, _scholar,
                     _sentence, _shoal, _tm, canonical, docs, party_fixture, sentence_docs, short_docs, surface)


@pytest.fixture(scope="module", autouse=True)
def gate():
    before = merova.experimental_is_enabled()
    merova.enable_experimental(True)
    yield
    merova.enable_experimental(before)


@pytest.fixture(scope="module")
def fitted():
    """`fitted(name)`: the recipe's object of that class, fitted once for the module."""
    done = {}

    def get(name):
        if name not in done:
            done[name] = BY_NAME[name].fitted(seed=5)
        return done[name]

    return get


def refused(obj, call, kind, message, recipe=None):
    """`call()` raises exactly `kind` with a message starting with `message`, and every property
    and read-out of `obj` is bit for bit what it was."""
    recipe = recipe or BY_NAME[type(obj).__name__]
    before = canonical(surface(recipe, obj))
    with pytest.raises(kind) as info:
        call()
    assert type(info.value) is kind
    assert str(info.value).startswith(message), str(info.value)
    assert canonical(surface(recipe, obj)) == before
    return info.value


# ---- a None corpus -------------------------------------------------------------------------

class FirstArgument:
    """Stands in for a model object in a recipe's fit: `fit` gets `value` in place of its first
    positional argument (the documents, or the embeddings of IdealPointSentenceTM)."""

    def __init__(self, obj, value):
        self.obj, self.value = obj, value

    def fit(self, *args, **kwargs):
        return self.obj.fit(self.value, *args[1:], **kwargs)


@pytest.mark.parametrize("recipe", RECIPES, ids=lambda r: r.name)
def test_a_none_corpus_gets_the_corpus_arguments_own_error(recipe, fitted):
    obj = fitted(recipe.name)
    with pytest.raises(Exception) as other:  # what the class says to a number in place of its documents
        recipe.fit(FirstArgument(obj, 5))
    assert type(other.value) in (ValueError, TypeError)
    expected = str(other.value).replace("'int'", "'NoneType'")
    refused(obj, lambda: recipe.fit(FirstArgument(obj, None)), type(other.value), expected, recipe)


@pytest.mark.parametrize("call", [
    lambda m: m.fit(None),
    lambda m: m.fit(None, [-1, 0]),
    lambda m: m.fit(data=None),
    lambda m: m.fit(data=None, parents=_tm()["parents"]),
], ids=["positional", "with-parents", "keyword", "keyword-with-parents"])
def test_threadtm_refuses_a_none_corpus_in_every_form(call, fitted):
    obj = fitted("ThreadTM")
    refused(obj, lambda: call(obj), ValueError, "expected a Corpus or a list of token lists (list[list[str]])")
