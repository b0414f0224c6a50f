"""The trace writer's records: their keys and order, levels, the verbose switch, errors and their chains, fields
and what cannot be written, and subclasses that override the record."""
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
from orvanta.common.utils.tracewriter import MetricLogger

from orvanta.common.utils import faultcodes

BASE_KEYS = ["appname", "log_level", "timestamp", "filename", "method", "line_number", "worker_id"]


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
