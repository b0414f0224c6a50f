"""Redacting a text that is JSON or a repr of Python values is exact: random nested dicts, lists and tuples of
ordinary strings, strings holding a promised shape with a random secret, and other values (NaN, the infinities,
Decimal, dates, complex numbers, bytes, Ellipsis, objects written as calls), written as JSON (both ways, indented or
not), a repr, JSON in JSON, a repr in JSON, JSON in a repr, JSON in JSON in JSON, JSON seven deep, JSON and reprs in
turn, and after a log line's words; also structures of long strings with few escapes. Each case asserts that the
redacted text reads back as the same structure with each string replaced by its redaction as a text of its own (a
string holding a structure: by the redaction of that text), that the text between the strings is as it was, that
JSON comes out as JSON writes the redacted structure, that no three characters of a secret show and that every
ordinary string is as it was. Fixed seeds: the same structures in every run."""
import datetime
import json
import math
import random
import re
from decimal import Decimal

import pytest
from orvanta.common.utils.tracewriter import redact_credentials
from secret_shapes import IN_STRUCTURES, ORDINARY, ORDINARY_CHARACTERS, shown

CASES = 300


class Config:
    """An object that a repr writes as a call with keyword arguments, as a data class's repr does."""

    def __init__(self, **fields):
        self.fields = fields

    def __repr__(self):
        return f"Config({', '.join(f'{name}={value!r}' for name, value in self.fields.items())})"

    def __eq__(self, other):
        return isinstance(other, Config) and repr(self) == repr(other)


# Only the names a repr of the values below uses: the text read is the redaction of a repr written here.
NAMES = {"__builtins__": {}, "Decimal": Decimal, "datetime": datetime, "Config": Config, "nan": math.nan,
         "inf": math.inf, "Ellipsis": Ellipsis}


def read_repr(text):
    return eval(text, NAMES)  # a namespace of these constructors only, no builtins


# name: (write a value, read it back, whether the text must be exactly as the writer writes the redacted value)
LAYERS = {
    "JSON": (json.dumps, json.loads, True),
    "JSON, ensure_ascii off": (lambda value: json.dumps(value, ensure_ascii=False), json.loads, True),
    "JSON, indented": (lambda value: json.dumps(value, indent=2), json.loads, True),
    "JSON, indented, ensure_ascii off": (lambda value: json.dumps(value, indent=2, ensure_ascii=False), json.loads,
                                         True),
    # a repr's quote depends on the quotes a string holds, which its redaction may remove: read back instead
    "repr": (repr, read_repr, False),
}

# name: (the text before, the layers from the outermost in, the text after)
LOG = "2026-12-16 10:00:00 INFO job: "
FORMS = {
    "JSON": ("", ["JSON"], ""),
    "JSON, ensure_ascii off": ("", ["JSON, ensure_ascii off"], ""),
    "JSON, indented": ("", ["JSON, indented"], ""),
    "JSON, indented, ensure_ascii off": ("", ["JSON, indented, ensure_ascii off"], ""),
    "repr": ("", ["repr"], ""),
    "JSON in JSON": ("", ["JSON", "JSON"], ""),
    "JSON in JSON in JSON": ("", ["JSON", "JSON", "JSON, ensure_ascii off"], ""),
    # each string decoded over the text of the one around it: escapes that write wider characters than that text's
    # (ensure_ascii on, inside off) and narrower ones
    "JSON seven deep, both ways": ("", ["JSON", "JSON, ensure_ascii off"] * 3 + ["JSON"], ""),
    "JSON and reprs in turn": ("", ["repr", "JSON, ensure_ascii off", "repr", "JSON", "repr"], ""),
    "repr in JSON": ("", ["JSON", "repr"], ""),
    "JSON in a repr": ("", ["repr", "JSON"], ""),
    "log line": (LOG, ["JSON"], ""),
    "log line among lines": ("job started\n" + LOG, ["JSON"], "\n2026-12-16 10:00:01 INFO job: done"),
    "KeyError": ("KeyError: ", ["repr"], ""),
}

# Strings without a secret: "=", quotes, backslashes, "@", a line's end and wide characters anywhere, ending in "=", a
# backslash, a quote, an unclosed "{" or a secret key with no value. A line's end right after a secret key's "=" is
# the value's inside a string, so the texts of ORDINARY that hold one are left out.
ORDINARY_ALPHABET = ORDINARY_CHARACTERS + "@\n\u0100\U0001f600"
ENDINGS = ["", "=", "\\", "'", '"', "{", "{a", "password=", " pwd=", ";token="]
ORDINARY_TEXTS = ["'='", "print(k, '=', v)", "KeyError: 'hint= '", "note='(x]", "c:\\",
                  *(text for text in ORDINARY if "password=\n" not in text and "password=\u2028" not in text)]
JSON_VALUES = [math.nan, math.inf, -math.inf, None, True, False, 0, -7, 10**20, 0.1, -0.0]
REPR_VALUES = [Decimal("1"), Decimal("-0.5"), Decimal("1E+3"), Decimal("NaN"), datetime.date(2020, 1, 2),
               datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc),
               datetime.timedelta(days=1, seconds=5), complex(-3, 1.5), 1.5j, Ellipsis]


def ordinary_string(generate):
    if generate.random() < 0.3:
        return generate.choice(ORDINARY_TEXTS)
    while True:
        text = "".join(generate.choice(ORDINARY_ALPHABET) for _ in range(generate.randint(0, 12)))
        if "://" not in text:  # with an "@" after it, a URL's user information
            return text + generate.choice(ENDINGS)


class Case:
    """A random structure and what it holds: secrets[string] = (secret, template) for each string with a secret."""

    def __init__(self, generate, json_only):
        self.generate, self.json_only = generate, json_only
        self.secrets = {}
        self.ordinary = set()
        self.value = self.container(3)

    def text(self, ascii_only=False):
        generate = self.generate
        if generate.random() < 0.5:
            text = ordinary_string(generate)
            text = "".join(c for c in text if c.isascii()) if ascii_only else text
            self.ordinary.add(text)
            return text
        template, characters, write = IN_STRUCTURES[generate.choice(sorted(IN_STRUCTURES))]
        if ascii_only:  # for bytes: the one wide template's secret as a plain value
            characters = "".join(c for c in characters if c.isascii())
            template = template if template.isascii() else "x;password=SECRET"
        secret = "S3c" + "".join(generate.choice(characters) for _ in range(generate.randint(1, 10)))
        text = template.replace("SECRET", write(secret))
        self.secrets[text] = (secret, template)
        return text

    def other(self):
        generate = self.generate
        roll = generate.random()
        if not self.json_only and roll < 0.1:
            return self.text(ascii_only=True).encode("ascii")
        if not self.json_only and roll < 0.2:
            return Config(dsn=self.text(), retries=3)
        if roll < 0.3:
            return generate.uniform(-1, 1) * 10 ** generate.randint(-8, 300)
        return generate.choice(JSON_VALUES if self.json_only else JSON_VALUES + REPR_VALUES)

    def item(self, depth):
        roll = self.generate.random()
        if depth and roll < 0.3:
            return self.container(depth - 1)
        return self.text() if roll < 0.65 else self.other()

    def container(self, depth):
        generate = self.generate
        kind = generate.choice([dict, list, tuple])
        if kind is not dict:
            return kind(self.item(depth) for _ in range(generate.randint(1, 4)))
        value, names = {}, set()
        for _ in range(generate.randint(1, 4)):
            key = self.text()
            # keys that redact alike would merge: two secrets in one template
            name = self.secrets[key][1] if key in self.secrets else key
            if name not in names:
                names.add(name)
                value[key] = self.item(depth)
        return value


def each_string(value, change):
    """`value` with `change` applied to each string in it, keys and bytes too."""
    if isinstance(value, str):
        return change(value)
    if isinstance(value, bytes):
        return change(value.decode("ascii")).encode("ascii")
    if isinstance(value, dict):
        return {each_string(key, change): each_string(item, change) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(each_string(item, change) for item in value)
    if isinstance(value, Config):
        return Config(**{name: each_string(item, change) for name, item in value.fields.items()})
    return value


def strings(value):
    found = []
    each_string(value, lambda text: found.append(text) or text)
    return found


def between(text):
    """What stands outside the string literals of a JSON text or a repr."""
    return re.sub(r"""'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*\"""", "", text)


def text_of(value):
    return value.decode("ascii") if isinstance(value, bytes) else value


def check(form, case):
    """Raises an AssertionError that names the first fault of the case's redaction, or the reader's error where the
    text no longer reads."""
    before, layers, after = FORMS[form]
    written = [case.value]
    for layer in reversed(layers):
        written.insert(0, LAYERS[layer][0](written[0]))
    redacted = redact_credentials(before + written[0] + after)
    assert redacted.startswith(before) and redacted.endswith(after), "the text around the structure changed"
    text = redacted[len(before):len(redacted) - len(after)]
    # From the outermost layer in: a layer that holds another is a string, whose text is redacted as a text alone.
    texts = []
    for depth, layer in enumerate(layers):
        assert between(text) == between(written[depth]), f"the text between the strings of {layer} changed"
        texts.append(text)
        text = LAYERS[layer][1](text)
    leaves, originals = strings(text), strings(case.value)
    assert len(leaves) == len(originals), "strings merged or lost"
    for original, leaf in zip(map(text_of, originals), map(text_of, leaves)):
        assert original not in case.ordinary or leaf == original, "an ordinary string changed"
        assert original not in case.secrets or not shown(*case.secrets[original], leaf), "a secret shows"
    expected = [*map(redact_credentials, written[1:-1]), each_string(case.value, redact_credentials)]
    for layer, text, value in zip(layers, texts, expected):
        write, read, exact = LAYERS[layer]
        # compared as texts, since NaN equals no NaN
        if exact:
            assert text == write(value), f"not as {layer} writes each string redacted alone"
        else:
            assert repr(read(text)) == repr(value), f"not {layer} of each string redacted alone"


class LongCase(Case):
    """A random structure whose strings are long, with few escapes among their characters: where a string's escapes
    stand is kept otherwise than for a short string, and a secret may stand far from them."""

    def text(self, ascii_only=False):
        text = super().text(ascii_only)
        if self.generate.random() < 0.5:
            return text
        # before the text: words after a secret key's "=" and blanks would be its value
        padding = self.generate.choice(["a b ", "note ", "\xe9t\xe9 ", "x\u3000"]) * self.generate.randint(40, 300)
        padded = padding + text
        padded = "".join(c for c in padded if c.isascii()) if ascii_only else padded
        if text in self.ordinary:
            self.ordinary.add(padded)
        elif text in self.secrets:
            self.secrets[padded] = self.secrets[text]
        return padded


def check_cases(form, make):
    generate = random.Random(f"structures {form}")
    json_only = FORMS[form][1][-1] != "repr"
    failures = []
    for _ in range(CASES):
        case = make(generate, json_only)
        try:
            check(form, case)
        except (AssertionError, ValueError, SyntaxError, NameError, TypeError) as fault:
            failures.append((str(fault).splitlines()[0], case.value))
    assert failures == [], f"{len(failures)} of {CASES}: {failures[:3]}"


@pytest.mark.parametrize("form", FORMS)
def test_each_string_of_a_structure_is_redacted_as_its_text_alone(form):
    check_cases(form, Case)


@pytest.mark.parametrize("form", ["JSON", "repr", "JSON in JSON", "JSON in a repr", "JSON seven deep, both ways",
                                  "JSON and reprs in turn"])
def test_long_strings_with_few_escapes_are_redacted_as_their_text_alone(form):
    check_cases(form, LongCase)
