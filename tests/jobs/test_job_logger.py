"""A job's own logger hides what the job remembers from the host's handlers, with or without the launcher: its records
are redacted as they are logged, whatever the host's handlers and formatters do with them."""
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


@pytest.fixture(params=[logging.Formatter, Reformatting], ids=["default formatter", "reformatting"])
def host_log(request):
    """What the host's own handler on the root logger writes, as logging.basicConfig would set it up."""
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(request.param())
    root = logging.getLogger()
    level = root.level
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    yield stream
    root.removeHandler(handler)
    root.setLevel(level)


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
], ids=["arguments", "formatted", "mapping", "object", "bad arguments", "exception", "stack"])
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


def test_a_logger_given_to_a_job_is_left_as_the_caller_configured_it(host_log):
    own = logging.getLogger("orvanta.tests.given_logger")
    job = LoggingJob(None, {"log": lambda logger, password: logger.info("login with %s", password)}, dict(PROPERTIES),
                     logger=own)
    job.run_job()
    assert job.logger is own and own.filters == []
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
