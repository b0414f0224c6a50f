"""Every shape that docs/batch-jobs.md promises to hide, with random secrets, in every surrounding a job writes text in,
after ordinary strings that hold what once moved a string's or a value's end ("=", quotes, a quote left open after
"=", a string that ends in "=" or a backslash, bytes reprs). Each cell asserts that no three characters of a secret
show, that JSON is still JSON and a repr still a repr, and that the ordinary strings before it are as they were. Fixed
seeds: the same secrets in every run."""
import ast
import json
import logging
import random
import string

import pytest
from orvanta.common.utils.tracewriter import MetricLogger, redact_credentials
from secret_shapes import _as_is, _escaped, shown

# Characters a secret may hold in its middle, and at its ends: blanks, quotes, backslashes, brackets, "," and ":".
# Its middle starts with a letter that starts no word of JSON or Python ("true", "None"): a secret quoted with its
# text's own quote that starts like the rest of a structure after a string (", 1: 'x") is a limit, and so is one
# written as it is that starts with a blank as JSON or a repr escapes it ("\tS3c").
MIDDLE = string.ascii_letters + string.digits + "-_.!*$%^~+@:"
FIRST = "abcdeghjklmopqrsuvwxyzGHJKLMQRSUVWXYZ"
EDGES = " \t\"'\\()[]{},:"


# name: (the text with SECRET where the secret stands, the characters its ends may not hold, those its middle may not
# hold, how the shape writes a secret)
SHAPES = {
    "libpq plain": ("host=h user=u password=SECRET dbname=d", " \t\"'{,:", ";&", _as_is),
    "libpq quoted": ("host=h password='SECRET' dbname=d", "'", "", _escaped("\\")),
    "libpq double-quoted": ('host=h password="SECRET" dbname=d', '"', "", _escaped("\\")),
    "libpq quoted alike": ("connecting with 'host=h password='SECRET' dbname=d'", "'", "", _escaped("\\")),
    "libpq double-quoted alike": ('connecting with "host=h password="SECRET" dbname=d"', '"', "", _escaped("\\")),
    "odbc plain": ("Driver={ODBC};Server=h;PWD=SECRET;UID=me", " \t\"'{,:", ";&", _as_is),
    "odbc braced": ("Driver={ODBC};Server=h;PWD={SECRET};UID=me", "", "", lambda secret: secret.replace("}", "}}")),
    "jdbc query": ("jdbc:postgresql://h:5432/db?user=me&password=SECRET&ssl=true", " \t\"'{,:", ";&", _as_is),
    "jdbc properties": ("jdbc:example://h:5000/DB:user=x;password=SECRET;", " \t\"'{,:", ";&", _as_is),
    "url": ("postgresql://monitor:SECRET@db:5432/credit", " \t\"'", "/?#", _as_is),
    "oracle": ("jdbc:oracle:thin:scott/SECRET@h:1521:orcl", " \t\"'", "", _as_is),
    "oracle quoted": ('jdbc:oracle:thin:scott/"SECRET"@h:1521:orcl', '"', "", _as_is),
    "mysql list": ("jdbc:mysql://(host=h,user=x,password=SECRET)/db", " \t\"'{,:)", ";&)", _as_is),
    "bracket list": ("[a=1, token=SECRET]", " \t\"'{,:]", ";&]", _as_is),
    "bracket list in a quoted text": ("option 'keyStorePassword=[a=1, token=SECRET] of' is invalid", " \t\"'{,:]", ";&]",
                                      _as_is),
    "java print": ("Connection properties: {user=monitor, password=SECRET}", " \t\"'{,:}", ";&}", _as_is),
}

# Strings without a secret before the shape, each written whole: "=" in quotes, a quote left open after "=", a string
# ending in "=" or a backslash, quotes of both kinds. Bytes stand as bytes in a repr and as their repr elsewhere.
ORDINARY = ["'='", "a='", 'b="', "x=", "c:\\", "print(k, '=', v)", '{"k": "="}', "note='(x]", "hint= '"]
BYTES = [b"x= '", b"a=\\", b"'='"]


def _strings(before):
    return [item if isinstance(item, str) else repr(item) for item in before]


def _logged(**fields):
    logger = MetricLogger("orvanta.tests.redaction_grid")
    records = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = lambda record: records.append(record.getMessage())
    logging.getLogger("orvanta.tests.redaction_grid").addHandler(handler)
    try:
        logger.log_info(**fields)
    finally:
        logging.getLogger("orvanta.tests.redaction_grid").removeHandler(handler)
    [record] = records
    return json.loads(record)


def _after(kept, text):
    """`text` after the strings `kept` and the blank after them, which must stand there as they were."""
    kept = "".join(item + " " for item in kept)
    assert text.startswith(kept)
    return text[len(kept):]


def _line(before, text):
    return _after(_strings(before), redact_credentials(" ".join(_strings(before) + [text])))


def _structure(write, read):
    def surround(before, text):
        value = [*before, text]
        redacted = read(redact_credentials(write(value)))
        assert type(redacted) is list and redacted[:-1] == value[:-1]
        return redacted[-1]
    return surround


def _key_error(before, text):
    key = (*before, text) if before else text
    redacted = ast.literal_eval(redact_credentials(f"KeyError: {KeyError(key)}").removeprefix("KeyError: "))
    if not before:
        return redacted
    assert redacted[:-1] == key[:-1]
    return redacted[-1]


def _logger_message(before, text):
    return _after(_strings(before), _logged(msg=" ".join(_strings(before) + [text]))["message_details"])


def _logger_field(before, text):
    value = _logged(msg="read", detail={"k": [*before, text]})["detail"]["k"]
    assert value[:-1] == _strings(before)
    return value[-1]


def _json_in_json(before, text):
    value = [*_strings(before), text]
    redacted = json.loads(json.loads(redact_credentials(json.dumps(json.dumps(value)))))
    assert redacted[:-1] == value[:-1]
    return redacted[-1]


def _repr_in_json(before, text):
    value = [*before, text]
    redacted = ast.literal_eval(json.loads(redact_credentials(json.dumps({"e": repr(value)})))["e"])
    assert redacted[:-1] == value[:-1]
    return redacted[-1]


# name: (surrounding(before, text) -> the redacted text, whether bytes stand as bytes). Each raises when the
# redaction broke the structure or changed a string before the shape.
SURROUNDINGS = {
    "plain line": (_line, False),
    "JSON": (_structure(lambda value: json.dumps(value), json.loads), False),
    "JSON, ensure_ascii off": (_structure(lambda value: json.dumps(value, ensure_ascii=False), json.loads), False),
    "repr": (_structure(repr, ast.literal_eval), True),
    "KeyError": (_key_error, True),
    "logger message": (_logger_message, False),
    "logger field": (_logger_field, False),
    "JSON holding JSON": (_json_in_json, False),
    "JSON holding a repr": (_repr_in_json, True),
}



def _secret(generate, shape):
    template, no_edge, no_middle, _ = SHAPES[shape]
    middle = "".join(c for c in MIDDLE if c not in no_middle)
    edges = "".join(c for c in EDGES if c not in no_edge)
    secret = generate.choice(FIRST) + "".join(generate.choice(middle) for _ in range(generate.randint(2, 9)))
    if edges and generate.random() < 0.8:
        secret = generate.choice(edges.replace("\\", "") if "=SECRET" in template else edges) + secret
    if edges and generate.random() < 0.8:
        secret += generate.choice(edges)
    return secret


def _befores(with_bytes):
    yield []
    for text in ORDINARY:
        yield [text]
    for item in BYTES:
        yield [item if with_bytes else repr(item)]
    yield ["a='", 'b="', "c:\\"]


@pytest.mark.parametrize("surrounding", SURROUNDINGS)
@pytest.mark.parametrize("shape", SHAPES)
def test_every_shape_in_every_surrounding_after_ordinary_strings(shape, surrounding):
    template, _, _, write = SHAPES[shape]
    surround, with_bytes = SURROUNDINGS[surrounding]
    generate = random.Random(f"{shape} {surrounding}")
    leaks = []
    for before in _befores(with_bytes):
        for _ in range(24):
            secret = _secret(generate, shape)
            text = template.replace("SECRET", write(secret))
            redacted = surround(before, text)
            if shown(secret, template, redacted):
                leaks.append((before, text, redacted))
    assert leaks == [], leaks[:3]


# A shape that starts inside the value of a key before it is found on its own, and the union of both values hidden:
# a key with no value before blanks takes the next word (another key, a URL, Oracle's form) as its value, a braced
# value left open ends at a "}" inside a later secret, and inside a string a line's end is a character of a value.
# (text, the text redacted)
INSIDE_VALUES = [
    ("host=h password= sslpassword='S3c r3t' dbname=d", "host=h password= *** dbname=d"),
    ("password= token='S3c r3t'", "password= ***"),
    ("password=\ttoken='S3c r3t'", "password=\t***"),
    ('password= pwd="S3c r3t"', "password= ***"),
    ("password= pwd={S3c r3t};UID=me", "password= ***;UID=me"),
    ("pwd= postgresql://monitor:S3c&r3t@db/credit", "pwd= ***@db/credit"),
    ("password= jdbc:oracle:thin:scott/S3c&r3t@h:1521:o", "password= ***@h:1521:o"),
    ("api_key= PWD={S3c;r3t}", "api_key= ***"),
    ('password=secret="S3cr3t"', "password=***"),
    ("pwd={ x://u:ab}S3cr3t@h", "pwd=***@h"),
    ("KeyError: 'pwd={' x://u:ab}S3cr3t@h", "KeyError: 'pwd=***@h"),
    ("[<Obj>, 'pwd={', 'x://u:ab}S3cr3t@h']", "[<Obj>, 'pwd=***@h']"),
    (json.dumps({"e": "pwd=\npostgresql://monitor:ab;S3cr3t@db/credit"}), '{"e": "pwd=***@db/credit"}'),
    (json.dumps({"e": "pwd=\njdbc:oracle:thin:scott/ab;S3cr3t@h:1521:o"}), '{"e": "pwd=***@h:1521:o"}'),
    (json.dumps({"e": "{user=monitor, password=\npostgresql://monitor:ab,S3cr3t@db/credit}"}),
     '{"e": "{user=monitor, password=***@db/credit}"}'),
    (repr(["password= token='S3c r3t'", "kept"]), "[\"password= ***\", 'kept']"),
    (json.dumps(["api_key= PWD={S3c;r3t}", "kept"]), json.dumps(["api_key= ***", "kept"])),
    (repr(KeyError("pwd= postgresql://monitor:S3c&r3t@db/credit")), "KeyError('pwd= ***@db/credit')"),
    # a long value, whose inside is passed over but for what may open a value that reaches past it: a braced value,
    # and at its end a quote, an escaped quote or backslashes before a quote
    ("api_key= " + "x" * 40 + "PWD={S3c r3t};UID=me", "api_key= ***;UID=me"),
    ("api_key= " + "x" * 40 + 'pwd={\\"S3c r3t};x', "api_key= ***;x"),
    ("password=" + "x" * 40 + "token=\\'S3c r3t\\' dbname=d", "password=*** dbname=d"),
    ("password=" + "x" * 40 + "token=\\\\'S3c r3t\\\\' dbname=d", "password=*** dbname=d"),
    ("password= " + "x" * 40 + "token= 'S3c r3t' d", "password= *** *** d"),
    # a list opened inside the value of a key that no list holds may be text: a value in that list is hidden up to
    # where either reading ends it, while the brackets inside a URL's or an Oracle secret still count for nothing
    ("retry to keyStorePassword=[a=1, token=S3c)r@J))] of", "retry to keyStorePassword=*** token=***] of"),
    (json.dumps({"e": "failed: api_key=\n{user=monitor, password=S3c0[L?)@@5} dbname=credit"}),
     '{"e": "failed: api_key=*** password=***} dbname=credit"}'),
    ("api_key=[url=jdbc:oracle:thin:u/S3c;qx]@h:1521:o, token=S3c)r3t}Tail]", "api_key=***@h:1521:o, token=***]"),
    # and so inside a quoted text, whose own lists those of a loose value in it may open
    ("option 'keyStorePassword=[a=1, token=S3c)r3t] of' is invalid",
     "option 'keyStorePassword=*** token=***] of' is invalid"),
    ('option "keyStorePassword= [a=1, token=S3c)r3t] of" is invalid',
     'option "keyStorePassword= *** token=***] of" is invalid'),
    ("KeyError: 'keyStorePassword=[a=1, token=S3c)r3t] of", "KeyError: 'keyStorePassword=*** token=***] of"),
    ("note='pwd=x{a=1, token=S3c)r3t} x'", "note='pwd=*** token=***} x'"),
    ("option 'keyStorePassword=[a=1," + "x" * 40 + ", token=S3c)r3t] of' is invalid",
     "option 'keyStorePassword=*** token=***] of' is invalid"),
    ("password={url=jdbc:mysql://monitor:S3ci,Y}ZZ,,,S@db/credit, password=S3c)r3t]Tail, user=m}",
     "password=***@db/credit, password=***, user=m}"),
]


@pytest.mark.parametrize(("text", "redacted"), INSIDE_VALUES)
def test_a_shape_inside_an_earlier_value_is_hidden_whole(text, redacted):
    assert redact_credentials(text) == redacted
