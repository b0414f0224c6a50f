import inspect
import json
import logging
import os
import subprocess
import sys
import time

import pytest
from orvanta.common.utils.clockhelpers import DateTimeUtil
from orvanta.common.utils.faultcodes import ArgumentsError
from orvanta.common.utils.tracewriter import MetricLogger, redact_credentials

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


@pytest.mark.parametrize(
    "text, expected",
    [
        # the value of a parameter named like a password, up to the next separator, blank or quote
        ("jdbc:sqlite:/data;password=S3cr3t-token", "jdbc:sqlite:/data;password=***"),
        ("path to '/data;password=S3cr3t/credit.db': missing", "path to '/data;password=***': missing"),
        ("jdbc:postgresql://h:5432/db?password=S3cr3t", "jdbc:postgresql://h:5432/db?password=***"),
        ("jdbc:postgresql://h/db?user=me&password=S3cr3t&ssl=true", "jdbc:postgresql://h/db?user=me&password=***&ssl=true"),
        ("Server=h;UID=me;PWD=S3cr3t;", "Server=h;UID=me;PWD=***;"),
        ("x?a=1&db_passwd=S3cr3t x", "x?a=1&db_passwd=*** x"),
        # the password of a URL's user information, also one holding an "@"
        ("postgresql://user:S3cr3t@host/db", "postgresql://user:***@host/db"),
        ("jdbc:postgresql://user:S3cr3t@host", "jdbc:postgresql://user:***@host"),
        ("redis://:S3cr3t@cache:6379 failed", "redis://:***@cache:6379 failed"),
        ("engine 'postgresql+psycopg2://monitor:S3cr3t@db:5432/credit'", "engine 'postgresql+psycopg2://monitor:***@db:5432/credit'"),
        ("postgresql://user:S3c@r3t@host:5432/db", "postgresql://user:***@host:5432/db"),
        # texts that stay as they are
        ("password authentication failed for user \"monitor\"", None),
        ("jdbc:postgresql://localhost:5432/credit?user=monitor&ssl=true", None),
        ("https://example.com/search?q=password&page=2", None),
        ("ssh://git@example.com/repo and admin@example.com at 10:30", None),
        ("x;passwordless=1;pwd_hint=none&password=", None),
        ("http://[::1]:8080/path", None),
        ("The training table scored of the database credit could not be read", None),
    ],
)
def test_redact_credentials(text, expected):
    assert redact_credentials(text) == (text if expected is None else expected)


def test_redaction_of_a_long_text_takes_linear_time():
    # A long word (an encoded payload in a message) is scanned once, not once from each of its characters.
    text = "a" * 200_000 + " postgresql://user:S3cr3t@host"
    started = time.monotonic()
    assert redact_credentials(text) == "a" * 200_000 + " postgresql://user:***@host"
    assert time.monotonic() - started < 5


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
