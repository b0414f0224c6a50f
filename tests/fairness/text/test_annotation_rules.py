"""The text rules of the annotation stand-in, through its kernel module."""
import numpy as np
import pytest
from fairloom.annotate import _textkernels as tk


def buffers(texts):
    data = [t.encode() if t is not None else b"" for t in texts]
    offsets = np.concatenate([[0], np.cumsum([len(d) for d in data])]).astype(np.int64)
    valid = np.array([t is not None for t in texts], dtype=np.uint8)
    return offsets, b"".join(data), valid


def strings(offsets, data):
    return [data[offsets[i]:offsets[i + 1]].decode() for i in range(len(offsets) - 1)]


@pytest.mark.parametrize(
    "text, lowercase, normalized",
    [
        ("She said: Hi!", True, "she said: hi"),
        ("  a\t\tb\nc  ", True, "a b c"),
        ("Élan—vital's", True, "lan vital s"),
        ("snake_case, 42.5;", False, "snake_case, 42.5;"),
        ("Keep CASE", False, "Keep CASE"),
        ("", True, ""),
        (None, True, ""),
    ],
)
def test_normalizer(text, lowercase, normalized):
    offsets, data = tk.normalize(*buffers([text]), lowercase)
    assert strings(offsets, data) == [normalized]


def tokens_of(text, exceptions=()):
    rows, begin, end, token_offsets, token_data = tk.tokenize(*buffers([text]), None, list(exceptions))
    return list(zip(strings(token_offsets, token_data), begin.tolist(), end.tolist()))


@pytest.mark.parametrize(
    "text, exceptions, tokens",
    [
        ("he left.", [], [("he", 0, 1), ("left", 3, 6), (".", 7, 7)]),
        ("(she), he", [], [("(", 0, 0), ("she", 1, 3), (")", 4, 4), (",", 5, 5), ("he", 7, 8)]),
        # Apostrophes and quotes stay attached.
        ("she's \"king\"", [], [("she's", 0, 4), ('"king"', 6, 11)]),
        # Exceptions are kept whole, compared without case, longest first, only at a token boundary.
        ("Mother Nature, mother", ["mother nature"], [("Mother Nature", 0, 12), (",", 13, 13), ("mother", 15, 20)]),
        ("mother naturer", ["mother nature"], [("mother", 0, 5), ("naturer", 7, 13)]),
        ("big brother watch", ["big", "big brother"], [("big brother", 0, 10), ("watch", 12, 16)]),
        # Offsets count code points, not bytes.
        ("é he", [], [("é", 0, 0), ("he", 2, 3)]),
        ("", [], []),
    ],
)
def test_tokenizer(text, exceptions, tokens):
    assert tokens_of(text, exceptions) == tokens


def test_tokenizer_rows_and_shift():
    rows, begin, end, _, _ = tk.tokenize(*buffers(["a b", None, "c"]), np.array([0, 0, 10], dtype=np.int32), [])
    assert rows.tolist() == [0, 2, 2, 3]
    assert begin.tolist() == [0, 2, 10]


def test_matcher_takes_whole_tokens_of_all_lists_without_case():
    matcher = tk.Matcher([["she", "Her"], ["he", "she"], ["mother nature"]])
    found = matcher.match(*buffers(["SHE", "her", "he", "shed", "Mother Nature", None]))
    # A word in two lists keeps the first list's number.
    assert found.tolist() == [0, 0, 1, -1, 2, -1]


@pytest.mark.parametrize(
    "call",
    [
        lambda: tk.normalize(np.array([0, 5], dtype=np.int64), b"abc", None),
        lambda: tk.normalize(np.array([3, 1], dtype=np.int64), b"abc", None),
        lambda: tk.normalize(np.array([0, 1], dtype=np.int64), b"a", np.array([1, 1], dtype=np.uint8)),
        lambda: tk.normalize(np.array([0, 2], dtype=np.int64), None, None),
        lambda: tk.tokenize(np.array([0, 1], dtype=np.int64), b"a", None, None, "word"),
        lambda: tk.embed_hashed(np.array([0, 1], dtype=np.int64), b"a", None, 0),
    ],
)
def test_bad_buffers_raise_python_errors(call):
    with pytest.raises((ValueError, TypeError)):
        call()


def test_hashed_embedding_is_deterministic_unit_length_and_ignores_case():
    out = tk.embed_hashed(*buffers(["She is here", "she is HERE", "", None]), 16)
    assert out.shape == (4, 16)
    np.testing.assert_allclose(out[0], out[1])
    assert np.linalg.norm(out[0]) == pytest.approx(1.0)
    assert not out[2].any() and not out[3].any()


def test_table_embedding_is_the_unit_mean_of_known_words():
    vectors = np.array([[1.0, 0.0], [0.0, 2.0]])
    out = tk.embed_table(*buffers(["cat dog", "cat bird", "bird"]), ["cat", "dog"], vectors)
    np.testing.assert_allclose(out, [[1 / np.sqrt(5), 2 / np.sqrt(5)], [1.0, 0.0], [0.0, 0.0]])


def test_stages_refuse_settings_they_do_not_support():
    from fairloom.annotate import DocumentNormalizer, EntityRulerApproach, Tokenizer

    with pytest.raises(NotImplementedError):
        DocumentNormalizer().setPolicy("pretty")
    with pytest.raises(NotImplementedError):
        Tokenizer().setCaseSensitiveExceptions(True)
    with pytest.raises(NotImplementedError):
        EntityRulerApproach().setAlphabetResource("x")
