"""A secret of every promised shape is hidden whatever an earlier key's value took: random ordinary words that end in a
secret key's "=" with nothing, blanks, a tab, "{", "{ ", a quote or a line's end (also U+2028) after it, then a shape
with a random secret that holds the punctuation its rule lets stand inside it ("}", ";", "&", ")", ",", quotes, "@",
":"), then words; as a line, inside JSON, inside a repr, after KeyError's words and inside JSON inside JSON. Each case
asserts that no three characters of the secret show, that the words before the key are as they were, that a line
keeps its line ends and that a structure reads back with its other members as they were (JSON exactly as JSON writes
it). Fixed seeds: the same texts in every run."""
import ast
import json
import random
import re

import pytest
from orvanta.common.utils.tracewriter import redact_credentials
from secret_shapes import IN_STRUCTURES, RANDOM, shown

CASES = 240

# Words of a log line: no secret's name, no quote or bracket (which would change how a key after them is read), no
# "@" or "://" (which would make a URL of what follows).
WORDS = ["connecting", "to", "database", "failed:", "retry", "2", "of", "3,", "host=db", "user=monitor",
         "sslmode=require", "dbname=credit", "option", "is", "invalid;", "job", "INFO", "2026-12-16", "10:00:00",
         "KeyError:", "with", "at", "-", "reading", "table", "scored", "x=1;", "port=5432"]
KEYS = ["password", "PWD", "pwd", "Token", "api_key", "client_secret", "sslpassword", "db_passwd", "credentials",
        "apiKey", "api-key", "access_token", "keyStorePassword"]
AFTER_KEY = {"nothing": "", "a blank": " ", "blanks": "   ", "a tab": "\t", "a brace": "{", "a brace and a blank": "{ ",
             "a quote": "'", "a double quote": '"', "a line's end": "\n", "a line separator": "\u2028"}
PUNCTUATION = "};&),'\"@:"

# (name, the text with SECRET where the secret stands, the characters the secret may hold, the texts that may stand
# before and after it, how the shape writes a secret): the shapes for structures, which stand alone, and the shapes
# of lines with their surroundings. Quoted notes (no secret) and secrets of blanks only (no "S3c") are left out.
SHAPES = [(name, template, characters, [""], [""], write)
          for name, (template, characters, write) in IN_STRUCTURES.items()]
SHAPES += [(name, template, characters, before, after, write)
           for name, (template, redacted, characters, before, after, write) in RANDOM.items()
           if "SECRET" not in redacted and set("S3c") <= set(characters)]

# The secrets that a template holds as they are (a list entry after a URL's or an Oracle secret), each ending in
# "Tail".
FIXED = re.compile(r"S3c\S*?Tail")

# A key that the shape starts with, right after "{" (and blanks), takes a list's value, which ends at "," or "}".
KEY_FIRST = re.compile(r"[\w.-]+[^\S\n]*=")


def _path(value):
    """The keys that lead to the string "\\0" in `value`."""
    if value == "\0":
        return []
    items = value.items() if isinstance(value, dict) else enumerate(value) if isinstance(value, (list, tuple)) else []
    for key, item in items:
        path = _path(item)
        if path is not None:
            return [key, *path]
    return None


def _at(value, path):
    for key in path:
        value = value[key]
    return value


def _as_it_is(value):
    return value


def _key_error(text):
    return f"KeyError: {KeyError(text)}"


def _read_key_error(text):
    assert text.startswith("KeyError: "), "KeyError's words changed"
    return ast.literal_eval(text.removeprefix("KeyError: "))


def _record(text):
    return {"job": "metrics", "error": text, "retries": 3, "tags": ["kept", None, 1.5, "pwd="]}


def _row(text):
    return ("kept", {"error": text, "raw": b"x=1", "n": -2}, None, 2.5, "'='")


# name: (write a value, read a redacted text back, the value that holds the text, whether the redacted text must be
# exactly as `write` writes the value that holds the redacted string; a repr's quotes follow what a string holds)
SURROUNDINGS = {
    "line": (_as_it_is, _as_it_is, _as_it_is, True),
    "JSON": (json.dumps, json.loads, _record, True),
    "JSON list, ensure_ascii off": (lambda value: json.dumps(value, ensure_ascii=False), json.loads,
                                    lambda text: ["kept", text, 2, "x="], True),
    "repr": (repr, ast.literal_eval, _row, False),
    "repr of a dict": (repr, ast.literal_eval, _record, False),
    "KeyError": (_key_error, _read_key_error, _as_it_is, False),
    "JSON in JSON": (lambda value: json.dumps(json.dumps(value)), lambda text: json.loads(json.loads(text)), _record,
                     True),
}


def written(surrounding, text):
    write, _, holding, _ = SURROUNDINGS[surrounding]
    return write(holding(text))


def read_back(surrounding, redacted):
    """The string where the text stood in `redacted`, the redaction of what `written` wrote. Raises where it no longer
    reads, or a member besides the text changed."""
    write, read, holding, exact = SURROUNDINGS[surrounding]
    value = read(redacted)
    string = _at(value, _path(holding("\0")))
    assert isinstance(string, str) and value == holding(string), "a member besides the text changed"
    assert not exact or redacted == write(holding(string)), "not as the writer writes the redacted value"
    return string


def _words(generate, most):
    return [generate.choice(WORDS) for _ in range(generate.randint(0, most))]


def _secret(generate, characters):
    """"S3c", then characters of which about half are the punctuation among `characters`; no "*", of which the marker
    is made, so that no piece of the marker reads as a piece of the secret."""
    characters = characters.replace("*", "")
    punctuation = [c for c in PUNCTUATION if c in characters]
    return "S3c" + "".join(generate.choice(punctuation if punctuation and generate.random() < 0.5 else characters)
                           for _ in range(generate.randint(1, 10)))


def case(generate, after_key, shape):
    """(the text with SECRET where the secret stands, the secret, how the shape writes it, the text before the key's
    value)."""
    _, template, characters, befores, afters, write = shape
    key = " ".join([*_words(generate, 4), generate.choice(KEYS) + "="])
    before = generate.choice(befores)
    if "{" in after_key and not before and KEY_FIRST.match(template):
        characters = "".join(c for c in characters if c not in ",}")
    words = _words(generate, 3)
    text = key + after_key + before + template + generate.choice(afters) + "".join(" " + word for word in words)
    return text, _secret(generate, characters), write, key


def check(surrounding, template, secret, write, key, redacted):
    """Raises an AssertionError that names the first fault of `redacted`, the redaction of what `written` wrote of the
    template with the secret, or the reader's error where it no longer reads."""
    text = template.replace("SECRET", write(secret))
    string = read_back(surrounding, redacted)
    assert string.startswith(key), "the words before the key changed"
    assert surrounding != "line" or string.count("\n") == text.count("\n"), "a line's end was hidden"
    bare = FIXED.sub("SECRET", template)
    assert "S3c" not in string and not shown(secret, bare, string), "a secret shows"
    assert not shown(write(secret), bare, string), "a secret shows as written"
    assert not any(shown(fixed, bare, string) for fixed in FIXED.findall(template)), "a secret of the template shows"


@pytest.mark.parametrize("after_key", AFTER_KEY)
@pytest.mark.parametrize("surrounding", SURROUNDINGS)
def test_a_secret_after_a_key_with_no_value_of_its_own_is_hidden(surrounding, after_key):
    generate = random.Random(f"after keys {surrounding} {after_key}")
    failures = []
    for number in range(CASES):
        shape = SHAPES[number % len(SHAPES)]
        template, secret, write, key = case(generate, AFTER_KEY[after_key], shape)
        text, redacted = written(surrounding, template.replace("SECRET", write(secret))), None
        try:
            redacted = redact_credentials(text)
            check(surrounding, template, secret, write, key, redacted)
        except (AssertionError, ValueError, SyntaxError, KeyError, IndexError, TypeError) as fault:
            failures.append((shape[0], str(fault).splitlines()[0] if str(fault) else type(fault).__name__, text,
                             redacted))
    assert failures == [], f"{len(failures)} of {CASES}: {failures[:3]}"
