"""Redaction of texts: the promised shapes of secrets, blanks before a string's end, JSON and reprs, hostile texts,
and what a secret found holds."""
import ast
import json
import random
import re
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from orvanta.common.utils.tracewriter import redact_credentials
from secret_shapes import IN_STRUCTURES, LIMITS, ORDINARY, ORDINARY_CHARACTERS, RANDOM, SHAPES

from orvanta.common.utils import tracewriter


@pytest.mark.parametrize("text, expected", SHAPES + LIMITS + [(text, text) for text in ORDINARY])
def test_redact_credentials(text, expected):
    assert redact_credentials(text) == expected


# Blanks alone before the end of a JSON or repr string are the value: hidden, and the string's closing quote stays. A
# string that is no part of JSON or a repr ("option '...' is invalid") is read fail safe: its quote after the blanks
# may as well open the secret, which is then hidden to the line's end.
BLANKS = {"space": " ", "tab": "\t", "no-break": "\xa0", "ideographic": "\u3000", "unit separator": "\x1f",
          "thin": "\u2009", "two": " \t"}
FORMS = {
    "JSON": lambda blank: (json.dumps({"a": f"pwd={blank}", "b": "kept"}), '{"a": "pwd=***", "b": "kept"}'),
    "repr": lambda blank: (repr({"a": f"pwd={blank}", "b": "kept"}), "{'a': 'pwd=***', 'b': 'kept'}"),
    "KeyError": lambda blank: (f"KeyError: {KeyError(f'token={blank}')}", "KeyError: 'token=***'"),
    "option": lambda blank: (f"option {f'password={blank}'!r} is invalid", f"option {repr(f'password={blank}')[:-1]}***"),
    "no blank": lambda blank: (json.dumps({"a": "pwd=", "b": "kept"}), '{"a": "pwd=", "b": "kept"}'),
}


@pytest.mark.parametrize("blank", BLANKS.values(), ids=BLANKS)
@pytest.mark.parametrize("form", FORMS)
def test_blanks_alone_before_a_strings_end_are_hidden_and_its_quote_stays(form, blank):
    text, redacted = FORMS[form](blank)
    assert redact_credentials(text) == redacted


@st.composite
def promised_texts(draw):
    """A text of one of the promised shapes with a random secret in one of its surroundings, or a text of the grid."""
    if draw(st.booleans()):
        return draw(st.sampled_from([text for text, _ in SHAPES + LIMITS] + ORDINARY))
    template, _, characters, before, after, write = RANDOM[draw(st.sampled_from(sorted(RANDOM)))]
    secret = draw(st.text(alphabet=characters, min_size=1, max_size=16))
    return draw(st.sampled_from(before)) + template.replace("SECRET", write(secret)) + draw(st.sampled_from(after))


@settings(max_examples=3000, deadline=None, derandomize=True)
@given(text=promised_texts(), blanks=st.text(alphabet=" \t\xa0\u3000", max_size=2), pair=st.booleans())
def test_redacting_json_or_a_repr_gives_json_or_a_repr(text, blanks, pair):
    value = {"a": text + blanks, "b": "kept"} if pair else [text + blanks]
    for write, read in ((json.dumps, json.loads), (repr, ast.literal_eval)):
        # Raises when the redaction broke the text; the entry after it is whole.
        redacted = read(redact_credentials(write(value)))
        assert type(redacted) is type(value) and len(redacted) == len(value)
        assert not pair or redacted["b"] == "kept"

# Strings without a secret that JSON or a repr leaves with a quote after "=" or before a string's end. A line's end
# right after a secret key's "=" is left out: alone it ends the value, but as JSON or a repr writes it inside a string
# it is the value's (the grid's test says so).
ORDINARY_IN_STRUCTURES = ["'='", "print(k, '=', v)", '{"k": "="}', "KeyError: 'hint= '", "x=", "a='", 'b="', "pwd=",
                          "note='(x]", "c:\\", *(text for text in ORDINARY if "password=\n" not in text
                                                 and "password=\u2028" not in text)]


@st.composite
def structure_strings(draw):
    """A string of a structure: without a secret, or with a random secret in one of the shapes for structures."""
    if draw(st.booleans()):
        return draw(st.one_of(st.sampled_from(ORDINARY_IN_STRUCTURES), st.text(ORDINARY_CHARACTERS, max_size=12)))
    template, characters, write = IN_STRUCTURES[draw(st.sampled_from(sorted(IN_STRUCTURES)))]
    return template.replace("SECRET", write("S3c" + draw(st.text(characters, max_size=10))))


def redacted_strings(value):
    """`value` with each string in it redacted as a text of its own."""
    if isinstance(value, str):
        return redact_credentials(value)
    if isinstance(value, dict):
        return {redacted_strings(key): redacted_strings(item) for key, item in value.items()}
    return type(value)(redacted_strings(item) for item in value)


STRUCTURES = st.recursive(
    st.lists(structure_strings(), min_size=1, max_size=4),
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.tuples(inner, structure_strings(), inner),
                            st.dictionaries(structure_strings(), inner | structure_strings(), max_size=3)),
    max_leaves=12)


@settings(max_examples=250, deadline=None, derandomize=True)
@given(value=STRUCTURES)
def test_each_string_of_json_or_a_repr_is_redacted_as_its_text_alone(value):
    # Whatever the strings before it hold (a quote left open after "=", a value ending in a backslash), each string
    # of the structure comes out as its own redaction: the text is still JSON or a repr, no ordinary string changed,
    # no secret left.
    expected = redacted_strings(value)
    for ascii_only in (True, False):
        text = redact_credentials(json.dumps(value, ensure_ascii=ascii_only))
        assert "S3c" not in text
        assert json.loads(text) == json.loads(json.dumps(expected))
    text = redact_credentials(repr(value))
    assert "S3c" not in text
    assert ast.literal_eval(text) == expected
    assert "S3c" not in repr(expected) and repr(redacted_strings(ORDINARY_IN_STRUCTURES)) == repr(ORDINARY_IN_STRUCTURES)


@pytest.mark.parametrize("shape", RANDOM)
def test_random_secrets_of_every_promised_shape_are_hidden_whole(shape):
    template, redacted, characters, before, after, write = RANDOM[shape]
    generate = random.Random(shape)
    leaks = []
    for _ in range(3000):
        secret = "".join(generate.choice(characters) for _ in range(generate.randint(1, 16)))
        if shape != "braced parameter" and secret != secret.strip():
            continue  # a quoted or braced value only keeps blanks at its ends
        prefix, suffix = generate.choice(before), generate.choice(after)
        text = prefix + template.replace("SECRET", write(secret)) + suffix
        if redact_credentials(text) != prefix + redacted.replace("SECRET", write(secret)) + suffix:
            leaks.append((text, redact_credentials(text)))
    assert leaks == []


def test_a_long_quoted_secret_in_a_string_ends_where_a_short_one_does():
    # A long value in a string is read once, beside the string, and its end handed to the read of the string's text:
    # it must end where that read alone ends it, even where what follows the string (a closing brace, a quote) would
    # answer the tests otherwise.
    pieces = ["'", '"', "pwd='", "pwd={u", "pwd=\\'", "}", "{", " tail pwd=S3c", ", ", ": 1, ", "\\'", "x", "]"]
    surroundings = [lambda text: json.dumps({"e": text}), lambda text: repr({"e": text}),
                    lambda text: json.dumps([json.dumps({"e": text})]), lambda text: repr([text, "pwd='x"])]
    generate = random.Random(7)
    wrong = []
    for _ in range(1500):
        rest = "".join(generate.choice(pieces) for _ in range(generate.randint(0, 8)))
        for surround in surroundings:
            texts = [surround("dsn pwd='" + "a" * length + rest) for length in (300, 1)]
            redacted = [redact_credentials(text) for text in texts]
            if redacted[0] != redacted[1]:
                wrong.append((texts[1], redacted))
    assert wrong == [], wrong[:3]


def test_what_a_secret_found_holds_changes_nothing_around_it():
    # Lists, quoted values and parameters before, inside and after a URL's or an Oracle secret, which the scan reads
    # before it knows whether the secret is one: hidden, it reads as any other secret would, whatever brackets and
    # empty parameters it holds.
    pieces = ["{", "}", "(", ")", "[", "]", ",", ", ", "pwd=a", "token=b)c]d}e", "note='(x]'", "=", "(host=h,pwd=d]e)"]
    inside = ["a", "(", ")", "[", "]", "{", "}", ",", ",pwd=,", ",pwd=)", ",pwd=]", ",pwd=}"]
    generate = random.Random(5)
    wrong, found = [], 0
    for _ in range(5000):
        before, after = ("".join(generate.choice(pieces) for _ in range(generate.randint(0, 6))) for _ in range(2))
        secret = "".join(generate.choice(inside) for _ in range(generate.randint(1, 6)))
        for shape in ("x://u:{}@h", "jdbc:oracle:thin:u/{}@h"):
            texts = [before + shape.format(text) + after for text in (secret, "a")]
            redacted = [redact_credentials(text) for text in texts]
            if all(shape.format("***") in text for text in redacted):
                found += 1
                if redacted[0] != redacted[1]:
                    wrong.append((texts[0], redacted))
    assert wrong == []
    assert found > 3000  # the candidates that no parameter beats


@pytest.mark.parametrize("text, expected", [
    ("pwd=x'y://u:p@h' z", "pwd=***'y://u:***@h' z"),
    ("note='y://u:p@h' pwd=s", "note='y://u:***@h' pwd=***"),
    ("(a='x://u:p@h', pwd=s)", "(a='x://u:***@h', pwd=***)"),
    ("pwd='a x://u:p@h' b", "pwd=*** b"),
    ("x://u:p@h 'y://v:q@g'", "x://u:***@h 'y://v:***@g'"),
    ("msg=\"conn 'db://m:S3cr3t@h/x' failed\"", "msg=\"conn 'db://m:***@h/x' failed\""),
])
def test_a_url_in_a_string_is_hidden_once_whatever_stands_around_it(text, expected):
    # A URL that a string holds is the string's own: the text before it is read first, and a parameter whose value
    # runs into the string still wins. A backslash on a later line changes how escapes are looked for, not the result.
    assert redact_credentials(text) == expected
    assert redact_credentials(text + "\n\\t") == expected + "\n\\t"


def test_a_backslash_on_another_line_changes_nothing_on_this_one():
    # Escaped blanks are looked for only in a text that holds a backslash: a text without one reads alike either way.
    pieces = ["pwd", "token", "key", "=", "= ", " =", "'", '"', "{", "}", "(", ")", ",", " ", "\t", "x://u:p@h", "@",
              "S3c", "jdbc:oracle:a:u/", "a", "\xa0", ";"]
    generate = random.Random(11)
    wrong = []
    for _ in range(3000):
        text = "".join(generate.choice(pieces) for _ in range(generate.randint(1, 14)))
        for tail in ("\n\\t", "\n\\u00a0x"):
            if redact_credentials(text + tail) != redact_credentials(text) + tail:
                wrong.append(text)
    assert wrong == [], wrong[:3]


# Texts built to make a backtracking scan run to the end of the text from each of its starts: each is redacted whole
# (bench/redaction.py measures that their time grows as their length does).
HOSTILE = {
    "long word": "a" * 1_000_000 + " postgresql://user:S3cr3t@host",
    "oracle secrets": "=" + "jdbc:oracle:a:/" * 70_000,
    "oracle users": "@" + "jdbc:oracle:a:" * 80_000,
    "oracle at signs": "jdbc:oracle:a:/" + "@a" * 500_000,
    "user informations": "a://b:c@" * 130_000,
    "braced values": "pwd={a;" * 150_000,
    "braces in braced values": "pwd={a{" * 150_000,
    "escaped quotes": "pwd=\\'a;" * 150_000,
    "ports": "x://h:1;" * 130_000 + "@",
    "quoted values": "pwd='a;" * 150_000,
    "keys": "password=" * 120_000,
    "blanks": "password" + " " * 1_000_000 + "=",
}


@pytest.mark.parametrize("family", HOSTILE)
def test_a_long_hostile_text_is_redacted(family):
    assert "S3cr3t" not in redact_credentials(HOSTILE[family])


# Markers longer than what they hide make the text grow as it is written; secrets that held its widest characters
# leave it narrower. Either way it is stored as a text of its characters alone is: same width, no room to spare.
@pytest.mark.parametrize("other", ["", "\xe9", "\u0100", "\U0001f600"], ids=ascii)
@pytest.mark.parametrize("hidden", ["", "\xe9", "\u0100", "\U0001f600"], ids=ascii)
def test_a_redacted_text_is_stored_as_its_characters_alone_would_be(hidden, other):
    redacted = redact_credentials(f"pwd=a{hidden} {other}" * 50_000)
    expected = f"pwd=*** {other}" * 50_000
    assert redacted == expected
    assert sys.getsizeof(redacted) == sys.getsizeof(expected)


def oracle_redacted(text):
    """Oracle's shape found candidate by candidate, each reading its user and secret afresh: what the scan, which
    remembers what its candidates read, must give."""
    parts, at, i = [], 0, 0
    while i < len(text):
        found = None
        head = re.match(r"jdbc:oracle:\w+:", text[i:], re.IGNORECASE)
        if head:
            user = end = i + head.end()
            while end < len(text) and text[end] not in "/@'\"" and not text[end].isspace():
                end += 1
            secret = end + 1
            if end < len(text) and text[end] == "/" and text[secret:secret + 1] == '"':
                close = secret + 1
                while close < len(text) and text[close] not in '"\r\n':
                    close += 1
                if text[close:close + 2] == '"@':
                    found = (secret, close + 1)
            elif end < len(text) and text[end] == "/":
                stop = secret
                while stop < len(text) and not text[stop].isspace() and text[stop] not in "'\"":
                    stop += 1
                if text.rfind("@", secret, stop) > secret:
                    found = (secret, text.rfind("@", secret, stop))
            assert user <= end
        if found:
            parts.append(text[at:found[0]] + "***")
            at = i = found[1]
        else:
            i += 1
    return "".join(parts) + text[at:]


def test_oracle_candidates_that_share_their_reads_find_what_each_alone_finds():
    # Candidates in one word share the end of their user and their secret; pieces that cannot make "://" or "=".
    # Quotes stand where each pairs with one place only: a closed double-quoted secret (a string of its own
    # elsewhere) and an unclosed one that runs to its line's end.
    pieces = ["jdbc:oracle:thin:", "jdbc:oracle:", "thin:", "a", "@", "@", '"x"@', 'u/"a\n', " ", "u/", "u/", "/x",
              "\n"]
    generate = random.Random(7)
    texts = ["".join(generate.choice(pieces) for _ in range(generate.randint(1, 30))) for _ in range(5000)]
    wrong = [(text, redact_credentials(text)) for text in texts if redact_credentials(text) != oracle_redacted(text)]
    assert wrong == []
    assert sum(oracle_redacted(text) != text for text in texts) > 300  # the pieces make the shape often


def masked(text, secret):
    """`secret` masked where it stands as a whole token, searched again from the next character after a find
    inside a longer word."""
    parts, at, i = [], 0, 0
    while (found := text.find(secret, i)) >= 0:
        end = found + len(secret)
        if not (found and text[found - 1].isalnum()) and not (end < len(text) and text[end].isalnum()):
            parts.append(text[at:found] + "***")
            at = i = end
        else:
            i = found + 1
    return "".join(parts) + text[at:]


@pytest.mark.parametrize("alphabet", ["ab", "ab-", "a-", "aé-", "a\u0100 -"])
def test_a_remembered_secret_in_a_periodic_text_is_masked_where_each_search_alone_masks_it(alphabet):
    # Finds inside longer words, overlapping finds and whole tokens after them: the text's remaining search is one
    # pass over it, which must keep every place that a search from each next character would mask.
    generate = random.Random(alphabet)
    wrong = []
    for _ in range(300):
        secret = "".join(generate.choice(alphabet) for _ in range(generate.randint(5, 9)))
        if secret != secret.strip():
            continue
        remembered = tracewriter._remember_secrets({"password": secret})
        for _ in range(10):
            text = "".join(generate.choice([secret, secret[:3], *alphabet]) for _ in range(generate.randint(1, 40)))
            if redact_credentials(text) != masked(text, secret):
                wrong.append((secret, text, redact_credentials(text)))
        tracewriter._forget_secrets(remembered)
    assert wrong == []
