"""A saved fit with one stored weight or estimate overwritten by NaN or an infinity, where no
fit can leave one, is refused at load with "not a valid merova model file: {array} holds a
non-finite value ({value} at ...)", for every class whose fits keep such arrays; the classes
whose fits may legitimately store a non-finite value there are listed apart."""

import functools
import math
import struct

import numpy as np
import pytest

from recipes import RECIPES

BY_NAME = {r.name: r for r in RECIPES}
PREFIX = "not a valid merova model file: "
NEW = "{what} holds a non-finite value ({value} at "


def shown(value):
    return "NaN" if math.isnan(value) else ("inf" if value > 0 else "-inf")


@functools.lru_cache(maxsize=None)
def saved(name, tmp_dir):
    """(fitted model, its saved bytes) of a class's recipe."""
    model = BY_NAME[name].fitted(seed=5)
    path = f"{tmp_dir}/{name}.bin"
    model.save(path)
    with open(path, "rb") as f:
        return model, f.read()


def row_offset(prop):
    """The offset of the middle value of a row of the fitted `prop` that the file holds once."""
    def locate(model, data):
        rows = np.asarray(getattr(model, prop), dtype=np.float64)
        rows = rows.reshape(-1, rows.shape[-1])
        half = len(rows) // 2
        for row in list(rows[half:]) + list(rows[:half]):
            packed = row.astype("<f8").tobytes()
            if data.count(packed) == 1:
                return data.index(packed) + 8 * (len(row) // 2)
        raise AssertionError(f"no row of {prop} is stored once")
    locate.__name__ = prop
    return locate


def hidden_layer_weights(model, data):
    """The offset of the second hidden-layer weight of the (first) network: the only sequence of
    hidden_size^2 fractional doubles the file holds."""
    n = model.settings["hidden_size"] ** 2
    count = struct.pack("<Q", n)
    start = data.find(count)
    while start >= 0:
        values = struct.unpack_from(f"<{n}d", data, start + 8)
        if all(math.isfinite(x) and x != int(x) for x in values):
            return start + 16
        start = data.find(count, start + 1)
    raise AssertionError("no hidden-layer weights found")


def doc_topic(what="doc_topic"):
    return (row_offset("doc_topic"), NEW.replace("{what}", what))


def topic_word(what="topic_word"):
    return (row_offset("topic_word"), NEW.replace("{what}", what))


NETWORK = (hidden_layer_weights, NEW.replace("{what}", "network hidden-layer weights"))
NEURAL_DOC_TOPIC = doc_topic("neural document-topic matrix")

# class: [(where the damaged value lies, the refusal after PREFIX up to the position)]
CASES = {
    "LDA": [topic_word(), doc_topic()],
    "OnlineLDA": [topic_word(), doc_topic()],
    "DMR": [doc_topic()],
    "LabeledLDA": [topic_word(), doc_topic()],
    "SAGE": [topic_word(), doc_topic()],
    "CTM": [doc_topic()],
    "STM": [doc_topic()],
    "STS": [topic_word(), doc_topic()],
    "HDP": [topic_word(), doc_topic()],
    "DTM": [doc_topic()],
    "SupervisedLDA": [doc_topic()],
    "PT": [topic_word()],
    "GSDMM": [topic_word(), doc_topic()],
    "BTM": [(row_offset("topic_word"), "topic_word holds {value}")],
    "PolylingualLDA": [doc_topic()],
    "DiscLDA": [topic_word(), doc_topic()],
    "Scholar": [NETWORK, NEURAL_DOC_TOPIC],
    "RTM": [topic_word(), doc_topic()],
    "SeededLDA": [topic_word(), doc_topic()],
    "KeyATM": [(row_offset("topic_word"), "topic_word holds a negative or non-finite value")],
    "Top2Vec": [topic_word("Top2Vec topic-word weights")],
    "BERTopic": [topic_word("BERTopic topic-word weights")],
    "ETM": [topic_word("em topic_word"), (row_offset("topic_embeddings"), NEW.replace("{what}", "em topic_embeddings"))],
    "IdealPointTM": [topic_word()],
    "IdealPointSentenceTM": [(row_offset("topic_centroids"), NEW.replace("{what}", "topic_centroids")),
                             (row_offset("author_positions"), NEW.replace("{what}", "author_positions")), doc_topic()],
    "TBIP": [(row_offset("ideal_points"), NEW.replace("{what}", "mu_x"))],
    "TensorLDA": [topic_word(), doc_topic()],
    "ProdLDA": [NETWORK, NEURAL_DOC_TOPIC],
    "InfoCTM": [NETWORK],
    "FASTopic": [topic_word(), doc_topic(), (row_offset("topic_embeddings"), NEW.replace("{what}", "topic_embeddings"))],
    "PA": [topic_word(), doc_topic()],
    "HLDA": [topic_word()],
    "NMF": [topic_word(), doc_topic()],
    "GuidedNMF": [topic_word(), doc_topic()],
    "CorEx": [(row_offset("mis"), NEW.replace("{what}", "mis"))],
    "AuthorTopic": [topic_word(), doc_topic()],
    "GaussianLDA": [topic_word(), doc_topic()],
    "MGLDA": [doc_topic()],
    "TopicsOverTime": [topic_word(), doc_topic()],
    "TopicalNGrams": [topic_word(), doc_topic()],
    "LSA": [topic_word(), doc_topic()],
    "CombinedTM": [NETWORK, NEURAL_DOC_TOPIC],
    "ZeroShotTM": [NETWORK, NEURAL_DOC_TOPIC],
    "DETM": [doc_topic(), (row_offset("alpha"), NEW.replace("{what}", "alpha"))],
}

# Classes whose fits may store a non-finite value in every array a test could damage: the
# exponentials of learned or user-scaled weights (CSATM, FactorialLDA, KeyNMF's similarities,
# PartyEmbeddings), unmixing and scaling fits that can diverge (SemanticSignalSeparation,
# Wordfish, Wordshoal), and ThreadTM's not-computed slots.
NOT_CHECKED = {"CSATM", "FactorialLDA", "KeyNMF", "PartyEmbeddings", "SemanticSignalSeparation", "Wordfish",
               "Wordshoal", "ThreadTM"}

PARAMS = [pytest.param(name, locate, message, id=f"{name}-{locate.__name__}")
          for name, cases in CASES.items() for locate, message in cases]


def test_every_class_is_considered():
    assert set(CASES) | NOT_CHECKED == set(BY_NAME)
    assert not set(CASES) & NOT_CHECKED


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf], ids=shown)
@pytest.mark.parametrize("name, locate, message", PARAMS)
def test_a_non_finite_weight_is_refused_at_load(name, locate, message, value, tmp_path_factory, request):
    if BY_NAME[name].experimental:
        request.getfixturevalue("gate_open")
    model, data = saved(name, str(tmp_path_factory.getbasetemp()))
    offset = locate(model, data)
    path = tmp_path_factory.mktemp("damaged") / "m.bin"
    path.write_bytes(data)
    type(model).load(str(path))  # the undamaged file loads
    path.write_bytes(data[:offset] + struct.pack("<d", value) + data[offset + 8:])
    with pytest.raises(ValueError) as refusal:
        type(model).load(str(path))
    assert str(refusal.value).startswith(PREFIX + message.format(value=shown(value))), str(refusal.value)
