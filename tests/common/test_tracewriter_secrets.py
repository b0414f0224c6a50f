"""Remembered secrets: masked wherever a record writes them (as JSON and a repr write them, as whole tokens), what is
remembered and forgotten, and callers that pass what they should not."""
import ast
import json
import os
import subprocess
import sys

import pytest
from orvanta.common.utils.tracewriter import redact_credentials

from orvanta.common.utils import tracewriter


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
