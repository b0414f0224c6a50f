"""Stands in for the job library's Spark job base class (TALVBaseJob), which is not part of this system.

The launcher (``zorvane_veq_utils.joblib.launcher``) creates a job with its members set and calls ``run_job()``.
Statuses and exception traces are kept in memory (``statuses``, ``traces``) and, when a status file is given,
appended to it as JSON lines, one object per status or trace; a trace is followed by the last status again, so that
the file always ends with the run's last status. A trace's text and traceback are kept with the
passwords of connection URLs and the remembered secrets redacted: the errors in them (Java's among them) may quote a
URL. The launcher writes its own "FAILED" status, for a job that could not be created or started, with
`status_record` and `append_record`; for a job that fails, exits or is stopped by a signal, with the job's
`_last_status`, which may come from another thread than the job's and after which the job's statuses are dropped.
"""
import functools
import json
import logging
import sys
import threading
import time
import traceback

from orvanta.common.utils.tracewriter import redact_credentials

from zorvane_veq_utils.joblib.utils.constants import JOB_STATUSES, LOCATION_TYPES

__all__ = ["TALVBaseJob", "append_record", "status_line", "status_record"]


def status_record(status, additional_info=None):
    """A status as the status file holds it: {"status": ...} and, when given, {"additional_info": {...}}."""
    if status not in JOB_STATUSES:
        raise ValueError(f"Unknown job status {status!r}: expected one of {list(JOB_STATUSES)}")
    if additional_info is not None and not isinstance(additional_info, dict):
        raise TypeError("additional_info must be a dictionary")
    entry = {"status": status}
    if additional_info is not None:
        entry["additional_info"] = additional_info
    return entry


def _as_text(value):
    try:
        return str(value)
    except Exception:  # a broken __str__ must not cost the status
        return object.__repr__(value)


def _json_ready(value, within=frozenset()):
    """`value` with what JSON cannot take as its text: an object, a key that is not text, a number, True, False or
    None, a container inside itself. What JSON takes is returned as it is, so that it is written as it always was."""
    if value is None or isinstance(value, (str, int, float)):
        return value
    if not isinstance(value, (dict, list, tuple)) or id(value) in within:
        return _as_text(value)
    within = within | {id(value)}
    if isinstance(value, dict):
        return {key if key is None or isinstance(key, (str, int, float)) else _as_text(key): _json_ready(item, within)
                for key, item in value.items()}
    return [_json_ready(item, within) for item in value]


def status_line(entry):
    """Stamps `entry` with the time and returns it as the status file holds it: one JSON line. A value that JSON
    cannot take (an exception in additional_info) is written as its text: the status must never be lost to it."""
    entry["time"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    return json.dumps(_json_ready(entry)) + "\n"


def append_record(status_file, *entries):
    """Stamps `entries` with the time and appends them to `status_file` at once, a JSON line each (nothing when there
    is none)."""
    lines = "".join(map(status_line, entries))
    if status_file:
        with open(status_file, "a", encoding="utf-8") as handle:
            handle.write(lines)


class TALVBaseJob:
    def __init__(self, spark, arguments, jdbc_connection_properties=None, location_type="sqlite", status_file=None,
                 logger=None):
        if not isinstance(arguments, dict):
            raise TypeError(f"The job arguments must be a dictionary, not {type(arguments).__name__}")
        if location_type not in LOCATION_TYPES:
            raise ValueError(f"Unknown location type {location_type!r}: expected one of {list(LOCATION_TYPES)}")
        self.arguments = arguments
        self.spark = spark
        self.sc = spark.sparkContext if spark is not None else None
        self.jdbc_connection_properties = jdbc_connection_properties
        self.location_type = location_type
        self.status_file = status_file
        self.logger = logger or logging.getLogger("zorvane_veq_utils.job." + type(self).__name__)
        self.statuses = []
        self.traces = []
        self._statuses_lock = threading.Lock()
        self._statuses_ended = False
        # The last status as the file holds it, which a trace is followed by again and the launcher reads the job's
        # reason from: a value that JSON took as its text is not asked for its text once more (from the launcher's
        # thread, maybe once the JVM has gone).
        self._written = None

    def save_status(self, status, additional_info=None):
        kept = status_record(status, additional_info)
        entry = _json_ready(kept)
        with self._statuses_lock:
            if self._statuses_ended:
                return
            # The file first: a stop that cuts this short must find the last status that the file holds.
            append_record(self.status_file, dict(entry))
            self.statuses.append(kept)
            self._written = entry

    def _close_statuses(self):
        """Drops the statuses that the job saves from now on (a stop came). Without the lock: a signal handler calls
        it, in a thread that may hold the lock already."""
        self._statuses_ended = True

    def _last_status(self, status, additional_info, unless, append=None, wait=-1):
        """The launcher's status that ends the run, unless the job's last is one of `unless`; the job's later
        statuses (of a thread that the job left, or of a job that swallowed its stop) are dropped, so that it stays
        the last. `append(entry)` writes it (append_record to the status file when None). The statuses are waited
        for `wait` seconds at most (without end when negative): the launcher's stop must not wait on a thread that
        is stuck while it writes one. True when it was written."""
        entry = status_record(status, additional_info)
        kept = dict(entry)
        locked = self._statuses_lock.acquire(timeout=wait)
        try:
            self._statuses_ended = True
            if self.statuses and self.statuses[-1]["status"] in unless:
                return False
            if append is None:
                append_record(self.status_file, dict(entry))
            else:
                append(dict(entry))
            self.statuses.append(kept)
            self._written = entry
            return True
        finally:
            if locked:
                self._statuses_lock.release()

    def save_exception_trace(self, text):
        # Called while the exception is handled, the trace holds its traceback as well.
        trace = redact_credentials(traceback.format_exc()) if sys.exc_info()[0] is not None else None
        entry = {"exception": redact_credentials(text), "traceback": trace}
        self.traces.append(dict(entry))
        self._trace(entry)

    def _trace(self, entry, append=None, wait=-1):
        """Appends the trace record `entry`, then the last status again (when there is one), so that the status file
        always ends with the run's last status. `append` and `wait` as for _last_status."""
        append = append or functools.partial(append_record, self.status_file)
        locked = self._statuses_lock.acquire(timeout=wait)
        try:
            again = [] if self._written is None else [dict(self._written)]
            append(entry, *again)
        finally:
            if locked:
                self._statuses_lock.release()

    def run_job(self):
        raise NotImplementedError("A job class defines run_job")
