import threading

import pytest

import merova
from merova import _merova, tokenize, tokenize_many
from signal_util import sigint_after

DEFAULT = "\\p{L}[-'\\u{2019}.\\u{00B7}\\p{L}]*\\p{L}"


def test_default_pattern_constant():
    assert _merova.DEFAULT_TOKEN_REGEX == DEFAULT
    assert len(DEFAULT) == 37
    assert tokenize("don't co-op a b", lowercase=False) == ["don't", "co-op"]


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", []),
        ("1234 !!", []),
        ("I saw a cat", ["saw", "cat"]),
        ("rock-'n'-roll", ["rock-'n'-roll"]),
        ("U.S.A.", ["u.s.a"]),
        ("don\u2019t", ["don\u2019t"]),
        ("covid19", ["covid"]),
        ("--abc--", ["abc"]),
        ("\u039f\u0394\u039f\u03a3", ["\u03bf\u03b4\u03bf\u03c2"]),
        ("\u00c9t\u00e9 caf\u00e9", ["\u00e9t\u00e9", "caf\u00e9"]),
    ],
)
def test_default_pattern_cases(text, expected):
    assert tokenize(text) == expected


def test_match_rules_length_and_lowercase():
    assert tokenize("Hello", token_regex="[a-z]+") == ["ello"]
    assert tokenize("baaa", token_regex="a*", min_length=0) == ["", "aaa"]
    assert tokenize("baaa", token_regex="a*") == ["aaa"]
    assert tokenize("\u00e9t\u00e9 ab", min_length=3) == ["\u00e9t\u00e9"]
    assert tokenize("ABC Def", lowercase=False) == ["ABC", "Def"]
    assert tokenize("\u0130x", token_regex="\\w+") == ["i\u0307x"]
    assert tokenize("AB ab", token_regex="(?i)ab", lowercase=False) == ["AB", "ab"]


def test_stopwords_forms():
    text = "The THE the cat"
    assert tokenize(text, stopwords=["the"]) == ["cat"]
    assert tokenize(text, stopwords=["The"]) == ["the", "the", "the", "cat"]
    for form in ({"the"}, ("the",), (w for w in ["the"]), frozenset(["the"])):
        assert tokenize(text, stopwords=form) == ["cat"]
    assert tokenize("the cat and a dog", stopwords="english") == ["cat", "dog"]
    assert tokenize("the cat", stopwords="en") == ["cat"]
    with pytest.raises(TypeError):
        tokenize(text, stopwords=["the", 3])
    with pytest.raises(ValueError):
        tokenize(text, stopwords="klingon")


def test_pattern_errors():
    with pytest.raises(ValueError) as e:
        tokenize("x", token_regex="(")
    msg = str(e.value)
    assert msg.startswith("regex parse error:") and msg.endswith("error: unclosed group")
    with pytest.raises(ValueError, match="backreferences are not supported"):
        tokenize("x", token_regex="(a)\\1")
    with pytest.raises(ValueError, match="look-around, including look-ahead and look-behind, is not supported"):
        tokenize("x", token_regex="a(?=b)")
    with pytest.raises(ValueError, match="Compiled regex exceeds size limit of 10485760 bytes."):
        tokenize("x", token_regex="(?:(?:(?:ab|cd){100}){100}){100}")
    # The pattern is checked before the stop words, also for an empty input.
    with pytest.raises(ValueError, match="regex parse error"):
        tokenize_many([], token_regex="(", stopwords="klingon")
    with pytest.raises(ValueError, match="klingon"):
        tokenize_many([], stopwords="klingon")


@pytest.mark.parametrize(
    "read",
    [
        lambda rx, path: tokenize("caf\u00e9 \u65e5\u672c", token_regex=rx, min_length=0),
        lambda rx, path: tokenize_many(["caf\u00e9 \u65e5\u672c"], token_regex=rx, min_length=0),
        lambda rx, path: merova.Corpus.from_text_file(path, token_regex=rx),
    ],
)
@pytest.mark.parametrize("pattern", ["\\C", "\\C\\C", "caf\\C+", "[\\C]"])
def test_single_byte_escape_is_refused(tmp_path, read, pattern):
    # \C steps one byte: its tokens could end inside a character and not be UTF-8 at all.
    path = tmp_path / "u.txt"
    path.write_text("caf\u00e9 \u65e5\u672c\n", encoding="utf-8")
    with pytest.raises((ValueError, OSError), match="C \\(one byte of a character\\) is not supported"):
        read(pattern, str(path))


# Texts the pattern engine's limits used to cut short, silently: a long run of one inner
# character that ends without a letter (the default pattern backtracks over all of it), a
# group repeated over a long token (deep backtracking), and a pattern whose repetitions nest
# (exponential backtracking: an error naming pattern, text and limit, never a short result).
_LIMIT_TEXTS = [
    ("xx yy ab" + "-" * 10**7 + " cd ef", None, ["xx", "yy", "ab", "cd", "ef"]),
    ("zz " + "ab-" * 30000 + "ab qq", r"(\w|-)+", ["zz", "ab-" * 30000 + "ab", "qq"]),
    ("a" * 40 + "! c", r"(?:a+)+b|c", None),
]
_LIMIT_CALLS = {
    "tokenize": (lambda text, rx, path: [tokenize(text, token_regex=rx)], "text 0"),
    "tokenize_many": (lambda text, rx, path: tokenize_many(["a plain text", text], token_regex=rx)[1:], "text 1"),
    "from_text_file": (lambda text, rx, path: [merova.Corpus.from_text_file(path, token_regex=rx).documents()[1]],
                       "line 2 (counted from 0)"),
}


@pytest.mark.parametrize("text, pattern, expected", _LIMIT_TEXTS, ids=["run", "deep", "nested"])
@pytest.mark.parametrize("call", _LIMIT_CALLS, ids=str)
def test_no_text_is_dropped_at_an_engine_limit(tmp_path, call, text, pattern, expected):
    path = tmp_path / "texts.txt"
    path.write_text("a plain text\n\n" + text + "\n", encoding="utf-8")
    run, where = _LIMIT_CALLS[call]
    if expected is not None:
        assert run(text, pattern, str(path)) == [expected]
        return
    with pytest.raises(ValueError) as e:
        run(text, pattern, str(path))
    message = str(e.value)
    assert message.startswith('token_regex "(?:a+)+b|c" exceeded the pattern engine\'s match limit of ')
    assert f" steps in {where}, searching from byte 0; nothing was tokenized" in message


# A pattern that backtracks over a long run from each of its positions: the engine's limit holds
# for one position, so without a limit on the whole text the searches took time growing with
# the square of its length (10^5 letters: 44 s, holding the lock, deaf to Ctrl-C).
QUADRATIC = r"(?:\w|-)+\d"


def _work_limit_message(pattern, where, size):
    quoted = pattern.replace("\\", "\\\\")
    return (
        f'token_regex "{quoted}" exceeded the pattern engine\'s work limit of {40000000 + 256 * size} steps for a '
        f"text of {size} bytes in {where}, searching from byte 0; nothing was tokenized (the searches of a text may "
        "take 40000000 steps and 256 per byte; a pattern that backtracks over a long run from each of its positions, "
        "such as (?:\\w|-)+\\d on a long word, needs steps growing with the square of the run's length)"
    )


@pytest.mark.parametrize("pattern", [QUADRATIC, r"(?:\w|-)++\d"], ids=["backtracking", "possessive"])
@pytest.mark.parametrize("call", _LIMIT_CALLS, ids=str)
def test_a_text_is_bounded_in_work(tmp_path, call, pattern):
    text = "a" * 30000
    path = tmp_path / "texts.txt"
    path.write_text("a plain text\n\n" + text + "\n", encoding="utf-8")
    run, where = _LIMIT_CALLS[call]
    with pytest.raises(ValueError) as e:
        run(text, pattern, str(path))
    assert str(e.value) == _work_limit_message(pattern, where, len(text))


def test_a_short_text_is_searched_through_as_before():
    text = "aaa1 x-y2 " + "a" * 300 + " 7"
    assert tokenize(text, token_regex=QUADRATIC) == ["aaa1", "x-y2"]
    assert tokenize_many([text, "b" * 300], token_regex=QUADRATIC) == [["aaa1", "x-y2"], []]


def _long_text_pieces():
    words = ["Model", "topic", "don\u2019t", "co-op", "U.S.A.", "caf\u00e9", "\u039f\u0394\u039f\u03a3", "x86_64",
             "3.14", "python3", "e\u0301t\u00e9", "\u65e5\u672c", "--abc--", "a" + "-" * 45 + "b"]
    pieces = [words[(i * 7 + i // 5) % len(words)] for i in range(30000)]
    pieces += ["ab" + "-" * 100000, "7" * 100000, "w" * 100000, "a-" * 50000, "." * 3000 + "end"]
    return pieces


@pytest.mark.parametrize("pattern", [None, r"\p{L}[-'\u{2019}.\u{00B7}\p{L}\p{N}_]*[\p{L}\p{N}]"],
                         ids=["default", "alnum"])
def test_long_texts_give_the_tokens_of_their_parts(pattern):
    # Neither pattern matches a space, so a long text gives the tokens of its space-separated
    # parts, each short enough to be searched whole, in order: long texts are searched
    # differently, never with another result nor against a limit.
    pieces = _long_text_pieces()
    expected = [t for piece in pieces for t in tokenize(piece, token_regex=pattern)]
    assert tokenize(" ".join(pieces), token_regex=pattern) == expected
    assert tokenize_many([" ".join(pieces)] * 2, token_regex=pattern) == [expected] * 2


_INTERRUPTED_CALLS = {
    "tokenize": lambda text, path: tokenize(text, token_regex=QUADRATIC),
    "tokenize_many": lambda text, path: tokenize_many(["a", text, "b"], token_regex=QUADRATIC),
    "from_text_file": lambda text, path: merova.Corpus.from_text_file(path, token_regex=QUADRATIC),
}


@pytest.mark.parametrize("call", _INTERRUPTED_CALLS, ids=str)
def test_ctrl_c_stops_a_long_search(tmp_path, call):
    # 10^6 letters take seconds of searching before the text's limit ends them; a Ctrl-C
    # during the searches ends the call with KeyboardInterrupt (in tokenize_many, whichever
    # thread runs the long text).
    text = "a" * 10**6
    path = tmp_path / "long.txt"
    path.write_text("first line\n" + text + "\n", encoding="utf-8")
    with pytest.raises(KeyboardInterrupt):
        with sigint_after(0.3):
            _INTERRUPTED_CALLS[call](text, str(path))


def test_the_first_text_at_a_limit_is_named():
    # Whatever order the threads take the texts in, the error names the first failing one.
    texts = ["fine"] * 5000 + ["a" * 40 + "!"] * 3
    texts[1234] = texts[-1]
    with pytest.raises(ValueError, match=" in text 1234, "):
        tokenize_many(texts, token_regex=r"(?:a+)+b|\w+")


@pytest.mark.parametrize(
    "call",
    [
        lambda: tokenize(3),
        lambda: tokenize("x", lowercase=1),
        lambda: tokenize("x", token_regex=5),
        lambda: tokenize("x", min_length=1.5),
        lambda: tokenize_many("a text"),
        lambda: tokenize_many(iter(["a"])),
        lambda: tokenize_many(["ok", 3]),
        lambda: tokenize("x", bogus=1),
    ],
)
def test_argument_types(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: tokenize("x", lowercase=None), "argument 'lowercase': 'NoneType' object cannot be converted to 'PyBool'"),
        (lambda: tokenize_many(["x"], lowercase=None),
         "argument 'lowercase': 'NoneType' object cannot be converted to 'PyBool'"),
        (lambda: tokenize("x", lowercase=1), "argument 'lowercase': 'int' object cannot be converted to 'PyBool'"),
        (lambda: tokenize("x", min_length=None),
         "argument 'min_length': 'NoneType' object cannot be interpreted as an integer"),
        (lambda: tokenize_many([], min_length=None),
         "argument 'min_length': 'NoneType' object cannot be interpreted as an integer"),
    ],
)
def test_none_is_not_a_default_for_lowercase_or_min_length(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_min_length_negative_overflows():
    with pytest.raises(OverflowError):
        tokenize("x", min_length=-1)


def test_tokenize_many_equals_tokenize_and_reports_progress():
    texts = [f"Text number {i}: Alpha BETA gamma-{i % 7} \u039f\u0394\u039f\u03a3" for i in range(10000)]
    calls = []
    out = tokenize_many(texts, stopwords=["number"], min_length=2, progress=lambda *a: calls.append(a))
    assert calls == [(4096, 10000, {}), (8192, 10000, {}), (10000, 10000, {})]
    assert out == [tokenize(t, stopwords=["number"], min_length=2) for t in texts]
    assert tokenize_many([], progress=lambda *a: calls.append("never")) == []
    assert tokenize_many(("A b", "cd")) == [[], ["cd"]]


def test_tokenize_many_progress_errors_propagate():
    texts = ["word"] * 9000
    seen = []

    def progress(done, total, metrics):
        seen.append(done)
        if len(seen) == 2:
            raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        tokenize_many(texts, progress=progress)
    assert seen == [4096, 8192]
    with pytest.raises(TypeError):
        tokenize_many(texts, progress=5)


def test_tokenize_many_runs_while_other_threads_do():
    texts = ["some words here"] * 50000
    results = []
    threads = [threading.Thread(target=lambda: results.append(tokenize_many(texts))) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 3 and all(r == results[0] for r in results)


def test_functions_are_builtins_of_the_module():
    assert tokenize.__module__ == "_merova"
    assert tokenize.__text_signature__ == "(text, *, lowercase=True, stopwords=None, token_regex=None, min_length=1)"
    assert tokenize_many.__text_signature__ == (
        "(texts, *, lowercase=True, stopwords=None, token_regex=None, min_length=1, progress=None)"
    )
    names = list(_merova.__all__)
    assert names.index("tokenize") + 1 == names.index("tokenize_many")


def test_stopwords_host_function():
    en = merova.stopwords("english")
    assert merova.stopwords("en") == en
    assert {"the", "and", "of", "is", "not"} <= set(en)
    assert all(w == w.lower() for w in en)
    assert "stopwords" in merova.__all__
    with pytest.raises(ValueError):
        merova.stopwords("nope")
