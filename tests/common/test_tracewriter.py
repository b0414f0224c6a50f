import ast
import inspect
import json
import logging
import os
import random
import re
import subprocess
import sys
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from orvanta.common.utils.clockhelpers import DateTimeUtil
from orvanta.common.utils.faultcodes import ArgumentsError
from orvanta.common.utils.tracewriter import MetricLogger, redact_credentials
from secret_shapes import IN_STRUCTURES, LIMITS, ORDINARY, ORDINARY_CHARACTERS, RANDOM, SHAPES

from orvanta.common.utils import faultcodes, tracewriter

BASE_KEYS = ["appname", "log_level", "timestamp", "filename", "method", "line_number", "worker_id"]


class Capture(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.entries = []

    def emit(self, record):
        self.entries.append((record.levelno, record.getMessage()))

    def texts(self):
        return [text for _, text in self.entries]

    def records(self):
        return [json.loads(text) for text in self.texts()]


@pytest.fixture
def capture():
    """Records written on the named loggers that the test asks for."""
    attached = []

    def on(name):
        handler = Capture()
        logger = logging.getLogger(name)
        logger.addHandler(handler)
        attached.append((logger, handler))
        return handler

    yield on
    for logger, handler in attached:
        logger.removeHandler(handler)


@pytest.fixture
def logger(capture):
    metric_logger = MetricLogger("orvanta.tests.tracewriter")
    metric_logger.captured = capture("orvanta.tests.tracewriter")
    return metric_logger


def line_of_next_statement():
    return str(inspect.currentframe().f_back.f_lineno + 1)


def test_record_keys_order_and_call_site(logger):
    line = line_of_next_statement()
    logger.log_info("hello")
    [record] = logger.captured.records()
    assert list(record) == BASE_KEYS + ["message_details"]
    assert record["appname"] == "orvanta" and record["log_level"] == "INFO"
    assert record["filename"] == __file__
    assert record["method"] == "test_record_keys_order_and_call_site"
    assert record["line_number"] == line
    assert record["worker_id"] == os.getpid()
    assert record["message_details"] == "hello"
    stamp = time.mktime(time.strptime(record["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ"))
    assert abs(stamp - time.mktime(time.gmtime())) < 60


@pytest.mark.parametrize(
    "method, word, level",
    [
        ("log_info", "INFO", logging.INFO),
        ("log_warning", "WARNING", logging.WARNING),
        ("log_debug", "DEBUG", logging.DEBUG),
        ("log_critical", "CRITICAL", logging.CRITICAL),
        ("log_error", "ERROR", logging.ERROR),
    ],
)
def test_levels(logger, method, word, level):
    getattr(logger, method)("m", extra_field=1)
    [(levelno, text)] = logger.captured.entries
    record = json.loads(text)
    assert levelno == level and record["log_level"] == word
    expected = BASE_KEYS + ["extra_field", "message_details"] + (["exception"] if word == "ERROR" else [])
    assert list(record) == expected


@pytest.mark.parametrize("value, written", [(None, False), ("", False), ("0", True), ("false", True), ("1", True)])
def test_verbose_switch(logger, monkeypatch, value, written):
    if value is None:
        monkeypatch.delenv("VERBOSE_LOGGING", raising=False)
    else:
        monkeypatch.setenv("VERBOSE_LOGGING", value)
    logger.log_verbose("v")
    if written:
        [(levelno, text)] = logger.captured.entries
        assert levelno == logging.INFO and json.loads(text)["log_level"] == "VERBOSE"
    else:
        assert logger.captured.entries == []


def test_verbose_switch_is_read_on_every_call(logger, monkeypatch):
    monkeypatch.delenv("VERBOSE_LOGGING", raising=False)
    logger.log_verbose("off")
    monkeypatch.setenv("VERBOSE_LOGGING", "yes")
    logger.log_verbose("on")
    assert [r["message_details"] for r in logger.captured.records()] == ["on"]


def test_start_time_and_field_order(logger):
    logger.log_info("m", before=1, start_time=DateTimeUtil.current_milli_time() - 35, after="x")
    logger.log_info("m", start_time=None, only=True)
    logger.log_info("m", start_time=0)
    timed, untimed, from_epoch = logger.captured.records()
    assert list(timed) == BASE_KEYS + ["before", "response_time", "perf", "after", "message_details"]
    assert 35 <= timed["response_time"] < 35 + 10_000 and timed["perf"] is True
    assert list(untimed) == BASE_KEYS + ["only", "message_details"]
    assert abs(from_epoch["response_time"] - time.time() * 1000) < 10_000


def test_keyword_fields_replace_record_keys_in_place(logger):
    logger.log_info("real message", appname="other", message_details="placeholder", worker_id="w", tail=1)
    [record] = logger.captured.records()
    assert list(record) == BASE_KEYS + ["message_details", "tail"]
    assert record["appname"] == "other" and record["worker_id"] == "w"
    assert record["message_details"] == "real message"


def test_log_error_records_the_exception_being_handled(logger):
    try:
        1 / 0
    except ZeroDivisionError:
        logger.log_error(err_msg="failed", exception="placeholder", code=3)
    logger.log_error("outside")
    inside, outside = logger.captured.records()
    assert list(inside) == BASE_KEYS + ["exception", "code", "message_details"]
    assert inside["exception"].startswith("Traceback (most recent call last):")
    assert inside["exception"].endswith("ZeroDivisionError: division by zero\n")
    assert "1 / 0" in inside["exception"]
    assert list(outside)[-1] == "exception" and outside["exception"] == "NoneType: None\n"


def test_chained_exceptions_come_first(logger):
    try:
        try:
            raise KeyError("inner")
        except KeyError:
            raise ValueError("outer")
    except ValueError:
        logger.log_error("chained")
    text = logger.captured.records()[0]["exception"]
    assert text.index("KeyError: 'inner'") < text.index("ValueError: outer")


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


def test_records_are_written_without_url_passwords(logger):
    try:
        try:
            raise ConnectionError("postgresql://monitor:S3cr3t@db.example/credit refused")
        except ConnectionError as error:
            raise RuntimeError("jdbc:sqlite:/data;password=S3cr3t could not be read") from error
    except RuntimeError:
        logger.log_error("query failed: postgresql://monitor:S3cr3t@db.example/credit", url="x?password=S3cr3t", n=3)
    [text] = logger.captured.texts()
    assert "S3cr3t" not in text
    record = json.loads(text)
    assert record["message_details"] == "query failed: postgresql://monitor:***@db.example/credit"
    assert (record["url"], record["n"]) == ("x?password=***", 3)
    # The traceback of the error and of its cause.
    assert "jdbc:sqlite:/data;password=*** could not" in record["exception"]
    assert "postgresql://monitor:***@db.example/credit refused" in record["exception"]


@pytest.mark.parametrize("space, escaped", [("\t", "\\t"), ("\xa0", "\\xa0"), ("\u3000", "\\u3000"), ("\x1f", "\\x1f")])
def test_a_key_error_is_written_with_its_escaped_blanks_read_as_blanks(logger, space, escaped):
    # A KeyError's text is its key's repr, which escapes a tab and the spaces that it does not print.
    key = f"spark.ssl.keyStorePassword{space}={space}S3cr3t"  # the traceback quotes the failing line only
    try:
        {}[key]
    except KeyError:
        logger.log_error("lookup failed")
    text = logger.captured.records()[0]["exception"]
    assert "S3cr3t" not in text
    assert f"KeyError: 'spark.ssl.keyStorePassword{escaped}={escaped}***'" in text


@pytest.mark.parametrize(
    "source, text, expected",
    [
        # the properties' secret keys, whatever their shape in the text
        ({"password": "P4ss-prop", "user": "monitor"}, "login of monitor with P4ss-prop refused",
         "login of monitor with *** refused"),
        ({"sslPWD": "P4ss-prop", "Api_Token": "t0ken-value"}, "P4ss-prop/t0ken-value", "***/***"),
        # the secret that the properties' URL holds, also quoted alone
        ({"url": "jdbc:example://h:5000/DB:password=S3cr3t;"}, "bad password 'S3cr3t'", "bad password '***'"),
        ({"url": "jdbc:sqlserver://h;pwd={S3c;r3t}"}, "S3c;r3t", "***"),
        # a URL text
        ("spark://user:S3cr3t-long@master:7077", "given S3cr3t-long", "given ***"),
        # a secret that holds another is replaced whole
        ({"password": "S3cr3t", "token": "S3cr3t-long"}, "S3cr3t-long, S3cr3t", "***, ***"),
        # too short to be remembered, and names that are not secret
        ({"password": "pw12", "user": "monitor-user", "url": "jdbc:sqlite:/data"}, "pw12 monitor-user /data",
         None),
        ({"url": "postgresql://user:abc@h"}, "abc", None),
        (None, "anything", None),
    ],
)
def test_remembered_secrets_are_masked_everywhere(source, text, expected):
    remembered = tracewriter._remember_secrets(source)
    assert redact_credentials(text) == (text if expected is None else expected)
    tracewriter._forget_secrets(remembered)
    assert redact_credentials(text) == text


@pytest.mark.parametrize(
    "secret, text, expected",
    [
        # only where it stands as a whole token: no letter or digit joined to it
        ("postgres", "jdbc:postgresql://h/db as postgres", "jdbc:postgresql://h/db as ***"),
        ("12345678", '{"response_time": 9123456789, "code": 12345678}', '{"response_time": 9123456789, "code": ***}'),
        ("S3cr3t-x", "S3cr3t-x_1 (S3cr3t-x) S3cr3t-xy", "***_1 (***) S3cr3t-xy"),
        ("S3cr3t-x", "S3cr3t-xS3cr3t-x", "S3cr3t-xS3cr3t-x"),
    ],
)
def test_a_remembered_secret_is_masked_as_a_whole_token(secret, text, expected):
    tracewriter._remember_secrets({"password": secret})
    assert redact_credentials(text) == expected


# Secrets that JSON or a repr write otherwise than as they are: quotes, a backslash, a tab and a line's end,
# non-ASCII that JSON escapes, characters that a repr does not print, one beyond the Basic Multilingual Plane (a
# surrogate pair in JSON), and one that starts with a quote and ends with a backslash.
ESCAPED_SECRETS = ['S3c"r3tX', "S3c\\r3tX", "S3c(r3t\tx", "S3cé r3tX", "S3c'r3tX", "S3c'r\"3t\nX",
                   "S3c\xa0r3t\u2028\x7fX", "S3c\U0001f600r3tX", '"S3cr3tX\\']


def quoting(secret):
    """A text that quotes `secret` twice: between blanks, and after an escaped tab at the text's end."""
    return f"err {secret} end\nagain:\t{secret}"


def logged(logger):
    [line] = logger.captured.texts()
    assert "S3c" not in line
    return json.loads(line)


def by_redaction(logger, text):
    return redact_credentials(text)


def as_message(logger, text):
    logger.log_info(text)
    return logged(logger)["message_details"]


def in_nested_field(logger, text):
    logger.log_info("m", field={"k": [("kept", text)]})
    return logged(logger)["field"]["k"][0][1]


def as_json(text):
    return json.dumps({"e": text})


def from_json(written):
    return json.loads(written)["e"]


def as_repr(text):
    return repr([text])


def from_repr(written):
    return ast.literal_eval(written)[0]


# (how the text reaches redaction, how it is written, how it is read back)
WRITTEN = {
    "raw": (by_redaction, str, str),
    "JSON": (by_redaction, as_json, from_json),
    "JSON, non-ASCII as it is": (by_redaction, lambda text: json.dumps({"e": text}, ensure_ascii=False), from_json),
    "repr": (by_redaction, as_repr, from_repr),
    # a repr quotes a text that holds "'" and no '"' with '"', and escapes "'" in one that holds both
    "repr of a text with '": (by_redaction, lambda text: repr([text + "'"]), lambda written: from_repr(written)[:-1]),
    "repr of a text with both quotes": (by_redaction, lambda text: repr([text + "'\""]),
                                        lambda written: from_repr(written)[:-2]),
    "JSON in JSON": (by_redaction, lambda text: json.dumps(as_json(text)), lambda written: from_json(json.loads(written))),
    "repr in JSON": (by_redaction, lambda text: as_json(as_repr(text)), lambda written: from_repr(from_json(written))),
    "logger message, JSON": (as_message, as_json, from_json),
    "logger message, repr": (as_message, as_repr, from_repr),
    "nested logger field, JSON": (in_nested_field, as_json, from_json),
    "nested logger field, repr": (in_nested_field, as_repr, from_repr),
}


@pytest.mark.parametrize("written", WRITTEN)
@pytest.mark.parametrize("secret", ESCAPED_SECRETS, ids=ascii)
def test_a_remembered_secret_is_masked_as_json_and_a_repr_write_it(logger, secret, written):
    through, write, read = WRITTEN[written]
    tracewriter._remember_secrets({"password": secret})
    redacted = through(logger, write(quoting(secret)))
    # Every form of it gone, and what is left reads as the text with the marker in its places.
    assert "S3c" not in redacted
    assert read(redacted) == quoting("***")


@pytest.mark.parametrize(
    "secret, text, expected",
    [
        # a letter or digit before it that ends an escape joins it only where the escape writes one too; a backslash
        # after it is no letter
        ("S3cr3tX", json.dumps(["\nS3cr3tX\tS3cr3tX\u2028"]), '["\\n***\\t***\\u2028"]'),
        ("S3cr3tX", repr(["\x00S3cr3tX\x85"]), "['\\x00***\\x85']"),
        ("S3cr3tX", json.dumps(["éS3cr3tX", "S3cr3tXé"]), '["\\u00e9S3cr3tX", "***\\u00e9"]'),
        ("S3cr3tX", "['\\x41S3cr3tX', '\\U00000041S3cr3tX']", None),
        # a place that an escape starts before or ends after is masked with that escape, which hides it however the
        # text is read, and leaves no backslash to escape the marker or what follows it
        ("tS3cr3tX", json.dumps(["\tS3cr3tX"]), '["***"]'),
        ("S3cr3tX\\", json.dumps(['S3cr3tX"', "S3cr3tX\\", "S3cr3tX\\\\"]), '["***", "***", "***"]'),
        # a backslash that JSON doubled is text: the secret after it stands alone
        ("tS3cr3tX", json.dumps(["\\tS3cr3tX"]), '["\\\\***"]'),
    ],
)
def test_a_remembered_secret_in_an_escaped_text_is_a_whole_token_of_what_it_writes(secret, text, expected):
    tracewriter._remember_secrets({"password": secret})
    assert redact_credentials(text) == (text if expected is None else expected)


@pytest.mark.parametrize(
    "source, remembered",
    [
        # a number given as the password, and a URL whatever the key that holds it is called
        ({"password": 12345678, "PWD": 3.25, "token": True}, {"12345678"}),
        ({"URL": "jdbc:sqlserver://h:1433;password=P@S3cw0rd;"}, {"P@S3cw0rd"}),
        ({"jdbcUrl": "postgresql://u:S3cr3t-x@h/db", "user": "monitor"}, {"S3cr3t-x"}),
        # blanks alone, given or found, raw or escaped, would mask every indentation and escaped tab
        ({"password": "      ", "url": "jdbc:example://h;pwd=\t  \xa0 ;token=\\t\\t\\t"}, set()),
        ({"password": "\\u3000\\n \\xa0\\U00002009\\r", "token": "\\t\\t\\t"}, set()),
        ({"password": "\\tS3c\\t", "token": "\\x41\\t\\t\\t"}, {"\\tS3c\\t", "\\x41\\t\\t\\t"}),
        # a secret that starts inside the value of a key before it is remembered on its own too
        ({"url": "jdbc:example://h;password= token=S3cr3t-x"}, {"token=S3cr3t-x", "S3cr3t-x"}),
        ({"url": "pwd= postgresql://monitor:S3cr3t&x@db"}, {"postgresql://monitor:S3cr3t", "S3cr3t&x"}),
        # of secrets nested up to one end, the outermost and the innermost only: each between would copy the text
        ({"url": "password=password=password=S3cr3t-x"}, {"password=password=S3cr3t-x", "S3cr3t-x"}),
        ({"url": "token='token='token='S3cr3t-x"}, {"token='token='S3cr3t-x", "S3cr3t-x"}),
        ({"url": "pwd={ pwd={ pwd={ S3cr3t-x}"}, {" pwd={ pwd={ S3cr3t-x", " S3cr3t-x"}),
        ({"url": "pwd={x://u:pwd={x://u:S3cr3t-x}@h"}, {"x://u:pwd={x://u:S3cr3t-x", "x://u:S3cr3t-x", "S3cr3t-x}"}),
        # nested up to different ends, each one
        ({"url": "password= token=S3cr3t-x;pwd=P4ss-y"}, {"token=S3cr3t-x", "S3cr3t-x", "P4ss-y"}),
    ],
)
def test_what_is_remembered(source, remembered):
    assert set(tracewriter._remember_secrets(source)) == remembered
    assert set(tracewriter._remembered_secrets()) == remembered


# What remembering secrets nested up to one end still masks: the text that holds them all, the innermost secret
# alone, and each one between, which the shapes hide around its key wherever it is written.
@pytest.mark.parametrize(
    "source, text, expected",
    [
        ("password=password=password=S3cr3t-x", "given password=password=password=S3cr3t-x",
         "given password=***"),
        ("password=password=password=S3cr3t-x", "x=password=password=S3cr3t-x", "x=***"),
        ("password=password=password=S3cr3t-x", "refused S3cr3t-x", "refused ***"),
        ("password=password=password=S3cr3t-x", "password=S3cr3t-x", "password=***"),
        ("token='token='token='S3cr3t-x", "'S3cr3t-x' refused", "'***' refused"),
        ("token='token='token='S3cr3t-x", "a token='S3cr3t-x", "a token=***"),
        ("pwd={x://u:pwd={x://u:S3cr3t-x}@h", "x://u:S3cr3t-x", "***"),
        ("pwd={x://u:pwd={x://u:S3cr3t-x}@h", "pwd={x://u:S3cr3t-x}", "pwd=***"),
        ("pwd={ pwd={ pwd={ S3cr3t-x}", "c { pwd={ pwd={ S3cr3t-x} d", "c {***} d"),
        ("pwd={ pwd={ pwd={ S3cr3t-x}", "pwd={ S3cr3t-x}", "pwd=***"),
    ],
)
def test_secrets_nested_up_to_one_end_stay_masked(source, text, expected):
    remembered = tracewriter._remember_secrets(source)
    assert redact_credentials(text) == expected
    tracewriter._forget_secrets(remembered)


def test_a_secret_two_holders_share_stays_until_both_forget():
    first = tracewriter._remember_secrets({"password": "S3cr3t-shared", "token": "S3cr3t-first"})
    second = tracewriter._remember_secrets({"password": "S3cr3t-shared"})
    tracewriter._forget_secrets(first)
    assert redact_credentials("S3cr3t-shared S3cr3t-first") == "*** S3cr3t-first"
    tracewriter._forget_secrets(second)
    assert tracewriter._remembered_secrets() == ()


def test_remembering_many_secrets_at_once():
    properties = {f"token_{index}": f"S3cr3t-{index:06d}" for index in range(20_000)}
    remembered = tracewriter._remember_secrets(properties)
    assert len(remembered) == len(tracewriter._remembered_secrets()) == 20_000
    assert redact_credentials("S3cr3t-019999 S3cr3t-0199990") == "*** S3cr3t-0199990"


def test_remembered_secrets_reach_the_logger(logger):
    tracewriter._remember_secrets({"password": "P4ss-prop", "url": "jdbc:postgresql://u:S3cr3t-x@h/db"})
    tracewriter._remember_secrets({"token": "P4ss-prop"})
    logger.log_info("user P4ss-prop, then S3cr3t-x", nested={"k": ["P4ss-prop", ("S3cr3t-x",)]})
    [text] = logger.captured.texts()
    assert "P4ss" not in text and "S3cr3t" not in text
    assert json.loads(text)["nested"] == {"k": ["***", ["***"]]}


@pytest.mark.parametrize("bad", [["P4ss-prop"], 5, b"password=x"])
def test_remember_secrets_refuses_other_types(bad):
    with pytest.raises(TypeError, match="dict of connection properties or a URL text"):
        tracewriter._remember_secrets(bad)
    with pytest.raises(TypeError, match="what remembering returned"):
        tracewriter._forget_secrets(bad)


def test_remembering_is_no_public_name():
    public = {name for name in dir(tracewriter) if not name.startswith("_")}
    assert public == {"DateTimeUtil", "MetricLogger", "json", "logging", "os", "redact_credentials", "traceback"}


@pytest.mark.parametrize(
    "script",
    [
        # the remembered secrets are out of Python's reach: replacing a package attribute changes nothing
        "import orvanta\n"
        "for bad in ({}, 'abc', 42):\n"
        "    orvanta._remembered_secrets = bad\n"
        "    tracewriter._remember_secrets({'password': 'S3cr3t-x'})\n"
        "    assert tracewriter.redact_credentials('a S3cr3t-x') == 'a ***'\n",
        # a field nested as deep as the recursion limit allows is redacted and written, as the encoder writes it
        "import io, json, logging, sys\n"
        "sys.setrecursionlimit(100_000)\n"
        "deep = 'x;pwd=S3cr3t'\n"
        "for _ in range(40_000):\n"
        "    deep = [deep]\n"
        "stream = io.StringIO()\n"
        "logging.getLogger('deep').addHandler(logging.StreamHandler(stream))\n"
        "tracewriter.MetricLogger('deep').log_info('m', deep=deep)\n"
        "record = json.loads(stream.getvalue())\n"
        "assert 'S3cr3t' not in stream.getvalue() and record['message_details'] == 'm'\n",
        # a key's lower() or a number's __str__ that removes its entry while the properties are read, and fills
        # the memory that the entry's objects held
        "filler = []\n"
        "def remove_entry():\n"
        "    properties.clear()\n"
        "    filler.extend(bytes(90) for _ in range(10_000))\n"
        "class Key(str):\n"
        "    def lower(self):\n"
        "        remove_entry()\n"
        "        return str.lower(self)\n"
        "class Number(int):\n"
        "    def __str__(self):\n"
        "        remove_entry()\n"
        "        return int.__str__(self)\n"
        "secret = 'S3cr3t-' + 'x' * 64\n"
        "cases = [({Key('password'): ''.join(['S3cr3t-', 'x' * 64])}, secret), ({'pwd': Number(10**40)}, str(10**40))]\n"
        "for properties, expected in cases:\n"
        "    remembered = tracewriter._remember_secrets(properties)\n"
        "    assert properties == {} and remembered == (expected,), remembered\n",
        # an override's record that a field's own iteration empties while the record's texts are redacted
        "import io, json, logging\n"
        "kept = {}\n"
        "class Emptying(list):\n"
        "    def __iter__(self):\n"
        "        kept.clear()\n"
        "        return super().__iter__()\n"
        "class Logger(tracewriter.MetricLogger):\n"
        "    def get_json_format(self, level, msg, **fields):\n"
        "        kept.update(super().get_json_format(level, msg, **fields), a=Emptying(['x;pwd=S3cr3t']))\n"
        "        return kept\n"
        "stream = io.StringIO()\n"
        "logging.getLogger('emptied').addHandler(logging.StreamHandler(stream))\n"
        "Logger('emptied').log_info('m')\n"
        "assert json.loads(stream.getvalue()) == {'a': ['x;pwd=***']}, stream.getvalue()\n",
    ],
    ids=["replaced attribute", "deep field", "properties changed while read", "record changed while redacted"],
)
def test_hostile_callers_get_no_crash(script):
    program = "from orvanta.common.utils import tracewriter\n" + script
    # The debug allocator fills freed memory, so that reading an object after it was freed fails at once.
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120,
                            env={**os.environ, "PYTHONMALLOC": "debug"})
    assert result.returncode == 0, result.stderr[-2000:]


def test_texts_inside_structured_fields_are_redacted(logger):
    field = {"url": "postgresql://u:S3cr3t@h", "items": ["x;pwd=S3cr3t", ("postgresql://u:S3cr3t@h", 3)],
             "postgresql://u:S3cr3t@h": None, 7: "plain"}
    copy = json.loads(json.dumps(field))
    logger.log_warning("m", field=field, other=[1, "plain"])
    [text] = logger.captured.texts()
    assert "S3cr3t" not in text
    record = json.loads(text)
    assert record["field"] == {"url": "postgresql://u:***@h", "items": ["x;pwd=***", ["postgresql://u:***@h", 3]],
                               "postgresql://u:***@h": None, "7": "plain"}
    assert record["other"] == [1, "plain"]
    # The caller's value is not changed.
    assert json.loads(json.dumps(field)) == copy


def test_a_self_containing_field_fails_as_the_encoder_does(logger):
    looped = ["postgresql://u:S3cr3t@h"]
    looped.append(looped)
    with pytest.raises(ValueError, match="Circular reference"):
        logger.log_info("m", looped=looped)
    assert logger.captured.entries == []


@pytest.mark.parametrize("method", ["log_info", "log_debug", "log_verbose", "log_error"])
@pytest.mark.parametrize("field", [{"field": object()}, {"start_time": "12:00"}])
def test_a_record_of_a_level_left_out_is_built_all_the_same(logger, method, field, monkeypatch):
    # The logger does not ask the facility first: a failure to build or encode the record shows at every level.
    monkeypatch.setenv("VERBOSE_LOGGING", "1")
    logger.logger.setLevel(logging.CRITICAL)
    with pytest.raises(TypeError):
        getattr(logger, method)("m", **field)
    logger.logger.setLevel(logging.DEBUG)
    with pytest.raises(TypeError):
        getattr(logger, method)("m", **field)
    assert logger.captured.entries == []


def test_logging_disable_leaves_records_out(logger):
    logging.disable(logging.ERROR)
    try:
        logger.log_error("m", n=1)
        with pytest.raises(TypeError):
            logger.log_error("m", field=object())
        logger.log_critical("kept")
    finally:
        logging.disable(logging.NOTSET)
    assert [record["message_details"] for record in logger.captured.records()] == ["kept"]


@pytest.mark.parametrize(
    "method, field",
    [("log_info", "level"), ("log_info", "msg"), ("log_warning", "self"), ("log_error", "err_msg"),
     ("log_error", "level")],
)
def test_reserved_keyword_fields(logger, method, field):
    with pytest.raises(TypeError, match="multiple values"):
        getattr(logger, method)("m", **{field: 1})
    assert logger.captured.entries == []


def test_verbose_switch_comes_before_the_record_fields(logger, monkeypatch):
    # Off, a verbose call builds no record, so a field named like a record parameter is never looked at.
    monkeypatch.delenv("VERBOSE_LOGGING", raising=False)
    logger.log_verbose("v", level=1)
    with pytest.raises(TypeError, match="multiple values for argument 'self'"):
        logger.log_verbose("v", self=1)
    monkeypatch.setenv("VERBOSE_LOGGING", "1")
    with pytest.raises(TypeError, match="multiple values for argument 'level'"):
        logger.log_verbose("v", level=1)
    assert logger.captured.entries == []


def test_message_by_name_and_argument_errors(logger):
    logger.log_warning(msg="by name", k=1)
    assert logger.captured.records()[0]["message_details"] == "by name"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'msg'"):
        logger.log_info(k=1)
    with pytest.raises(TypeError, match="takes 2 positional arguments"):
        logger.log_info("a", "b")
    with pytest.raises(TypeError):
        MetricLogger.log_info()
    assert len(logger.captured.entries) == 1


def test_json_text(logger):
    logger.log_info("caf\u00e9 \u2603", value=float("nan"), big=float("inf"), items=[1, "a"])
    [text] = logger.captured.texts()
    assert text.startswith('{"appname": "orvanta", "log_level": "INFO", "timestamp": "')
    assert '"value": NaN, "big": Infinity, "items": [1, "a"]' in text
    assert text.endswith('"message_details": "caf\\u00e9 \\u2603"}')
    assert text.isascii() and "\n" not in text


def test_a_field_name_that_is_not_valid_utf8_is_written(logger):
    logger.log_info("m", **{"\udc80": 1}, start_time=None)
    [text] = logger.captured.texts()
    assert '"\\udc80": 1' in text and json.loads(text)["\udc80"] == 1


@pytest.mark.parametrize("bad", [{"field": object()}, {"field": {1, 2}}, {"start_time": "soon"}])
def test_unwritable_values_fail_and_write_nothing(logger, bad):
    with pytest.raises(TypeError):
        logger.log_info("m", **bad)
    assert logger.captured.entries == []


def test_get_json_format(logger):
    def helper():
        return logger.get_json_format(5, {"structured": True}, start_time=None, k="v")

    line = line_of_next_statement()
    record = helper()
    assert type(record) is dict
    assert list(record) == BASE_KEYS + ["k", "message_details"]
    assert record["log_level"] == 5 and record["message_details"] == {"structured": True}
    # Called directly, the record names the caller of the function that asked for it.
    assert record["method"] == "test_get_json_format" and record["line_number"] == line


class TaggingLogger(MetricLogger):
    """Adds a field and changes one through the compiled record, as a service might brand its records."""

    def get_json_format(self, level, msg, **kwargs):
        record = super().get_json_format(level, msg, **kwargs)
        record["appname"] = "billing"
        record["service"] = level.lower()
        return record


class PlainSubclass(MetricLogger):
    pass


@pytest.fixture
def tagging(capture):
    metric_logger = TaggingLogger("orvanta.tests.tracewriter.tagging")
    metric_logger.captured = capture("orvanta.tests.tracewriter.tagging")
    return metric_logger


LOGGING_METHODS = [("log_info", "INFO"), ("log_warning", "WARNING"), ("log_debug", "DEBUG"),
                   ("log_critical", "CRITICAL"), ("log_error", "ERROR"), ("log_verbose", "VERBOSE")]


@pytest.mark.parametrize("method, word", LOGGING_METHODS)
def test_every_logging_method_writes_the_overriding_record(tagging, monkeypatch, method, word):
    monkeypatch.setenv("VERBOSE_LOGGING", "1")
    line = line_of_next_statement()
    getattr(tagging, method)("m", start_time=None, rows=3)
    [record] = tagging.captured.records()
    tail = ["exception"] if word == "ERROR" else []
    assert list(record) == BASE_KEYS + ["rows", "message_details", "service"] + tail
    assert (record["appname"], record["log_level"], record["service"]) == ("billing", word, word.lower())
    # Reached through super(), the compiled record still names the code that called the logging method.
    assert record["method"] == "test_every_logging_method_writes_the_overriding_record"
    assert record["line_number"] == line and record["filename"] == __file__


@pytest.mark.parametrize("method, word", LOGGING_METHODS)
def test_a_subclass_without_an_override_writes_the_plain_record(capture, monkeypatch, method, word):
    monkeypatch.setenv("VERBOSE_LOGGING", "1")
    metric_logger = PlainSubclass("orvanta.tests.tracewriter.plain")
    captured = capture("orvanta.tests.tracewriter.plain")
    getattr(metric_logger, method)("m", rows=3)
    [record] = captured.records()
    assert list(record) == BASE_KEYS + ["rows", "message_details"] + (["exception"] if word == "ERROR" else [])
    assert record["appname"] == "orvanta" and record["log_level"] == word


def test_an_override_is_asked_at_every_level_and_may_build_its_own_record(capture):
    calls = []

    class OwnRecord(MetricLogger):
        def get_json_format(self, level, msg, **kwargs):
            calls.append(level)
            return {"level": level, "text": msg, **kwargs}

    metric_logger = OwnRecord("orvanta.tests.tracewriter.own")
    captured = capture("orvanta.tests.tracewriter.own")
    metric_logger.logger.setLevel(logging.CRITICAL)
    metric_logger.log_debug("left out", k=1)
    metric_logger.logger.setLevel(logging.DEBUG)
    metric_logger.log_info("kept", k=2)
    assert calls == ["DEBUG", "INFO"]
    assert captured.records() == [{"level": "INFO", "text": "kept", "k": 2}]


def test_an_override_set_on_the_instance_is_used(logger):
    logger.get_json_format = lambda level, msg, **kwargs: {"only": msg}
    logger.log_warning("m", k=1)
    assert logger.captured.records() == [{"only": "m"}]


@pytest.mark.parametrize("returned", [None, [("a", 1)], "text"])
def test_an_override_that_returns_no_dict_is_refused(capture, returned):
    class Broken(MetricLogger):
        def get_json_format(self, level, msg, **kwargs):
            return returned

    metric_logger = Broken("orvanta.tests.tracewriter.broken")
    captured = capture("orvanta.tests.tracewriter.broken")
    with pytest.raises(TypeError, match=rf"^Broken\.get_json_format must return the record as a dict, got "
                                        rf"{type(returned).__name__}$"):
        metric_logger.log_info("m")
    assert captured.entries == []


def test_an_override_keeps_the_cpp_call_site(capture, monkeypatch):
    monkeypatch.setattr(faultcodes, "MetricLogger", TaggingLogger)
    captured = capture("orvanta.common.utils.faultcodes")
    ArgumentsError("bad argument")
    [record] = captured.records()
    assert record["service"] == "debug" and record["appname"] == "billing"
    assert record["filename"].endswith("orvanta/common/utils/faultcodes.cpp") and record["method"] == "__init__"
    assert record["line_number"].isdigit() and record["message_details"] == "bad argument"


def test_get_logger():
    metric_logger = MetricLogger("orvanta.tests.levels")
    assert metric_logger.logger is logging.getLogger("orvanta.tests.levels")
    assert metric_logger.logger.level == logging.DEBUG
    assert metric_logger.get_logger("orvanta.tests.levels", logging.ERROR).level == logging.ERROR
    assert metric_logger.get_logger().name == "__orvanta__"
    assert metric_logger.get_logger(loggerName="orvanta.tests.levels", logger_level="no such level").level == logging.ERROR
    assert MetricLogger(None).logger.name == "__orvanta__"
    # A name that is not text yields no logger; logging through it then fails.
    broken = MetricLogger(5)
    assert broken.logger is None
    with pytest.raises(AttributeError):
        broken.log_info("m")


def test_cpp_call_site_of_client_error(capture):
    captured = capture("orvanta.common.utils.faultcodes")
    ArgumentsError("bad argument")
    [record] = captured.records()
    assert record["filename"] == "orvanta/common/utils/faultcodes.cpp"
    assert record["method"] == "__init__"
    assert record["line_number"].isdigit()
    assert record["worker_id"] == os.getpid()
    assert record["log_level"] == "DEBUG" and record["message_details"] == "bad argument"


ROOT_SCRIPT = """
import logging, sys
if sys.argv[1] == "host":
    logging.basicConfig(format="HOST %(levelname)s %(message)s", level=logging.WARNING)
from orvanta.common.utils.tracewriter import MetricLogger, redact_credentials
MetricLogger(None).log_info("first")
MetricLogger("x").log_debug("second")
print(logging.getLogger().level, logging.getLogger("__orvanta__").level)
"""


@pytest.mark.parametrize(
    "mode, prefixes, root_level",
    [("plain", ["", ""], logging.INFO), ("host", ["HOST INFO ", "HOST DEBUG "], logging.WARNING)],
)
def test_root_configuration(mode, prefixes, root_level):
    done = subprocess.run([sys.executable, "-c", ROOT_SCRIPT, mode], capture_output=True, text=True, check=True,
                          cwd=os.path.dirname(__file__))
    lines = done.stderr.splitlines()
    assert len(lines) == 2
    for line, prefix, message in zip(lines, prefixes, ["first", "second"]):
        assert line.startswith(prefix + "{")
        assert json.loads(line[len(prefix):])["message_details"] == message
    assert done.stdout.split() == [str(root_level), str(logging.DEBUG)]
