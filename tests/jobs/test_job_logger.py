"""A job's own logger hides what the job remembers from the host's handlers, with or without the launcher: its records
are redacted as they are logged, whatever the host's handlers and formatters do with them."""
import contextlib
import io
import logging

import pytest
from zorvane_veq_utils.joblib.jobs import talv_spark_job
from zorvane_veq_utils.joblib.jobs.talv_spark_job import RedactingFilter, TALVBaseJob

from orvanta.common.utils import tracewriter

PASSWORD = "S3cr3tPW"
PROPERTIES = {"url": "jdbc:sqlite:/data", "password": PASSWORD}


class LoggingJob(TALVBaseJob):
    """Logs, while it runs, what its arguments' "log" logs with the job's logger and its connection's password."""

    def run_job(self):
        self.arguments["log"](self.logger, self.jdbc_connection_properties["password"])


def refused(logger, password):
    try:
        raise ConnectionError(f"login with password {password} refused")
    except ConnectionError:
        logger.exception("connection to %s failed", "db.example")


class Reformatting(logging.Formatter):
    """Formats the exception that a record holds itself, as formatters of a style of their own do, rather than take
    the text that an earlier formatter left; the text only when the record holds none."""

    def format(self, record):
        if record.exc_info:
            record.exc_text = self.formatException(record.exc_info)
        return super().format(record)


@contextlib.contextmanager
def on_root(handler):
    """`handler` as the host's own on the root logger, as logging.basicConfig would set it up."""
    root = logging.getLogger()
    level = root.level
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    try:
        yield
    finally:
        root.removeHandler(handler)
        root.setLevel(level)


@pytest.fixture(params=[logging.Formatter, Reformatting], ids=["default formatter", "reformatting"])
def host_log(request):
    """What the host's own handler on the root logger writes."""
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(request.param())
    with on_root(handler):
        yield stream


class Keeping(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def host_records():
    """The records that the host's own handler on the root logger is handed, as it is handed them."""
    handler = Keeping()
    with on_root(handler):
        yield handler.records


@pytest.mark.parametrize("log, expected", [
    (lambda logger, password: logger.info("login with password %s refused", password),
     ["login with password *** refused"]),
    (lambda logger, password: logger.warning(f"login with password {password} refused"),
     ["login with password *** refused"]),
    (lambda logger, password: logger.info("login with %(password)s refused", {"password": password}),
     ["login with *** refused"]),
    (lambda logger, password: logger.error(ConnectionError(f"login with password {password} refused")),
     ["login with password *** refused"]),
    # One argument too few: written as text, not as logging's report of the failure, which quotes the arguments.
    (lambda logger, password: logger.info("login with password %s refused after %s tries", password),
     ["login with password %s refused after %s tries % ('***',) (not formatted: TypeError: "]),
    (refused, ["connection to db.example failed\nTraceback (most recent call last):",
               "ConnectionError: login with password *** refused"]),
    # The stack quotes the line of the call, which holds the password: "S3cr3tPW" below.
    (lambda logger, password: logger.info("checked", stack_info="S3cr3tPW" in password),
     ["checked\nStack (most recent call last):", 'stack_info="***" in password']),
    # A logger's filters see none of its children's records, which go straight to the handlers.
    (lambda logger, password: logger.getChild("db").info("login with password %s refused", password),
     ["login with password *** refused"]),
    (lambda logger, password: logger.getChild("db").getChild("pool").exception(f"login with {password} refused"),
     ["login with *** refused"]),
], ids=["arguments", "formatted", "mapping", "object", "bad arguments", "exception", "stack", "child", "grandchild"])
def test_a_jobs_records_reach_the_hosts_handlers_without_its_secret(host_log, log, expected):
    job = LoggingJob(None, {"log": log}, dict(PROPERTIES))
    job.run_job()
    text = host_log.getvalue()
    assert PASSWORD not in text
    assert [part for part in expected if part not in text] == []
    # The host's own logger and handler are left as they were.
    root = logging.getLogger()
    assert root.filters == [] and [handler.filters for handler in root.handlers if handler.filters] == []
    assert tracewriter._remembered_secrets() == ()


class Kept:
    """An object that a job hands its logger as a field: a host's formatter or handler may use it as what it is."""


KEPT = Kept()


@pytest.mark.parametrize("log, expected", [
    (lambda logger, password: logger.info("read", extra={"note": f"read as monitor with {password}"}),
     {"note": "read as monitor with ***"}),
    (lambda logger, password: logger.info("read", extra={"properties": {"url": "jdbc:sqlite:/data", "pwd": password}}),
     {"properties": {"url": "jdbc:sqlite:/data", "pwd": "***"}}),
    # As a status holds it.
    (lambda logger, password: logger.info("read", extra={"tried": ("db1", f"token={password}")}),
     {"tried": ["db1", "token=***"]}),
    (lambda logger, password: logger.info("read", extra={"rows": 3, "share": 0.5, "job": KEPT, "table": None}),
     {"rows": 3, "share": 0.5, "job": KEPT, "table": None}),
    (lambda logger, password: logger.getChild("db").info("read", extra={"note": f"read with {password}"}),
     {"note": "read with ***"}),
    # The exception is kept as its text only: a handler that formatted it again would write its secret.
    (refused, {"exc_info": None, "msg": "connection to db.example failed", "args": ()}),
], ids=["text field", "dict field", "tuple field", "other fields", "child's field", "exception"])
def test_the_record_that_the_hosts_handler_is_handed_holds_no_secret(host_records, log, expected):
    job = LoggingJob(None, {"log": log}, dict(PROPERTIES))
    job.run_job()
    [record] = host_records
    assert {name: getattr(record, name) for name in expected} == expected
    assert PASSWORD not in repr(vars(record))


def test_the_fields_that_a_job_gives_its_logger_are_left_to_it_as_they_were(host_records):
    given = {"properties": {"password": PASSWORD}, "tried": ["db1", PASSWORD]}
    job = LoggingJob(None, {"log": lambda logger, password: logger.info("read", extra=given)}, dict(PROPERTIES))
    job.run_job()
    assert given == {"properties": {"password": PASSWORD}, "tried": ["db1", PASSWORD]}
    assert (host_records[0].properties, host_records[0].tried) == ({"password": "***"}, ["db1", "***"])


@pytest.mark.parametrize("log, expected", [
    (lambda logger, password: logger.info("login with password %s refused", password),
     "login with password S3cr3tPW refused\n"),
    (refused, "ConnectionError: login with password S3cr3tPW refused\n"),
], ids=["arguments", "exception"])
def test_a_record_logged_once_the_job_has_ended_is_written_as_it_was(host_log, log, expected):
    job = LoggingJob(None, {"log": lambda logger, password: None}, dict(PROPERTIES))
    job.run_job()
    # The job has forgotten its password: the same text that logging writes without the filter.
    log(job.logger, PASSWORD)
    assert host_log.getvalue().endswith(expected)


def test_every_job_of_a_class_shares_its_logger_and_its_one_filter():
    jobs = [LoggingJob(None, {}, dict(PROPERTIES)) for _ in range(3)]
    logger = logging.getLogger("zorvane_veq_utils.job.LoggingJob")
    assert [job.logger for job in jobs] == [logger] * 3
    assert [type(kept) for kept in logger.filters].count(RedactingFilter) == 1


def test_a_child_of_a_jobs_logger_is_the_logger_of_its_name_with_the_one_filter():
    children = [LoggingJob(None, {}, dict(PROPERTIES)).logger.getChild("db") for _ in range(2)]
    children.append(children[0].getChild("pool").parent)
    assert children == [logging.getLogger("zorvane_veq_utils.job.LoggingJob.db")] * 3
    assert [type(kept) for kept in children[0].filters].count(RedactingFilter) == 1


def test_a_logger_given_to_a_job_is_left_as_the_caller_configured_it(host_log):
    own = logging.getLogger("orvanta.tests.given_logger")
    job = LoggingJob(None, {"log": lambda logger, password: logger.info("login with %s", password)}, dict(PROPERTIES),
                     logger=own)
    job.run_job()
    assert job.logger is own and own.filters == [] and own.getChild("db").filters == []
    # Its records are the caller's to redact: here by adding the job library's filter to it.
    own.addFilter(RedactingFilter())
    try:
        job.run_job()
    finally:
        own.filters.clear()
    assert host_log.getvalue().splitlines() == [f"login with {PASSWORD}", "login with ***"]


def test_a_record_that_passes_two_filters_is_redacted_once(host_log, monkeypatch):
    calls = []

    def counted(text):
        calls.append(text)
        return tracewriter.redact_credentials(text)

    monkeypatch.setattr(talv_spark_job, "redact_credentials", counted)
    logger = logging.getLogger("orvanta.tests.twice_filtered")
    logger.addFilter(RedactingFilter())
    logger.addFilter(RedactingFilter())
    record = logger.makeRecord(logger.name, logging.INFO, __file__, 0, "login with password %s refused", (PASSWORD,),
                               None)
    held = tracewriter._remember_secrets({"password": PASSWORD})
    try:
        logger.handle(record)
        # Handled once more, as a record that is passed on to a logger again.
        logger.handle(record)
    finally:
        tracewriter._forget_secrets(held)
        logger.filters.clear()
    assert host_log.getvalue().splitlines() == ["login with password *** refused"] * 2
    assert calls == ["login with password S3cr3tPW refused"]
