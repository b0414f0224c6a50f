"""How a run ends, reported: the status file's last status and the launcher's own log records. Whichever thread
knows the ending first writes it (the main thread for a failure, an exit or an interrupt; the stop's keeper for a
signal), through descriptors opened at the start and without a lock that another thread may hold, and without asking
the JVM or calling into the job's error: the text of an error that needs either is asked for only after the status is
written, in a thread of its own and within a bound."""
import collections
import contextlib
import logging
import os
import re
import signal
import sys
import threading

from orvanta.common.utils.tracewriter import redact_credentials

from zorvane_veq_utils.joblib.jobs.talv_spark_job import status_line, status_record
from zorvane_veq_utils.joblib.launcher import _stderr
from zorvane_veq_utils.joblib.launcher._errors import (
    _asked,
    _java_error,
    _result,
    _text_without_calls,
    _texts,
    _traceback_text,
)
from zorvane_veq_utils.joblib.launcher._stop import _signal_name, _Stopped

_PY4J_FILE = re.compile(r"/py4j/[^/]+$")
# How long the keeper gives a write to the log or the status file (a pipe whose reader does not read).
_WRITE_SECONDS = 2.0
# How long an error's text is waited for in all, once the status is written: a Java error's, which the JVM gives, or
# one's that needs a call into it.
_JAVA_TEXT_SECONDS = 10
# How long the job's statuses are waited for: a save_status that runs holds them for one write.
_STATUSES_SECONDS = 1.0


class _RedactingFormatter(logging.Formatter):
    def format(self, record):
        return redact_credentials(super().format(record))


class _LogHandler(logging.StreamHandler):
    """The launcher's log handler: a record that cannot be written (a full disk) is reported once, not each time."""

    def __init__(self, stream, unwritable):
        super().__init__(stream)
        self._unwritable = unwritable

    def handleError(self, record):
        self._unwritable("log", sys.exc_info()[1])


class _Ending:
    """Who ended the run first: a stop by signal `number`, or the run itself (None)."""

    __slots__ = ("number",)

    def __init__(self, number):
        self.number = number


class _Outcome:
    """The run's ending, written once. Py4J's records are held while the run goes: those about calls that a stop cut
    short or that found the JVM gone are dropped, the others written when the run ends."""

    def __init__(self, options):
        self.options = options
        self.job = None
        self._log = logging.getLogger("zorvane_veq_utils.launcher")
        self._formatter = _RedactingFormatter("%(asctime)s %(name)s %(message)s")
        self._handler = None
        self._log_descriptor = 2
        # The first ending is the one that setdefault keeps: a claim that waits on nothing.
        self._first = {}
        self._held = collections.deque(maxlen=100)
        self._quiet_py4j = lambda: False
        self._status_descriptor = self._status_error = None
        # What could not be written, reported once each ("log", "status file").
        self._unwritten = set()
        # The launcher's own status, when no job was created to keep it.
        self._own_status = None
        # Once the keeper ends the process, what another thread still writes would follow the last status, or be cut
        # short: nothing is written after it has sealed the file (it waits for a write under way).
        self._appending = threading.Lock()
        self._sealed = False
        if options.status_file:
            try:
                self._status_descriptor = os.open(options.status_file,
                                                  os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
            except OSError as error:
                self._status_error = error

    def log_to(self, log_file, quiet_py4j):
        """Log records go to `log_file`, else to standard error; to standard error also when the file cannot be
        opened, whose error is raised then. Py4J's records are held (`quiet_py4j()`: dropped)."""
        self._quiet_py4j = quiet_py4j
        handler = _LogHandler(sys.stderr, self._cannot_write)
        try:
            if log_file:
                handler = _LogHandler(open(log_file, "a", encoding="utf-8"), self._cannot_write)
                self._log_descriptor = os.open(log_file, os.O_WRONLY | os.O_APPEND | os.O_CLOEXEC)
        finally:
            self._handler = handler
            handler.setFormatter(self._formatter)
            handler.addFilter(self._wanted)
            logging.basicConfig(level=logging.INFO, handlers=[handler])
            logging.getLogger("py4j").setLevel(logging.WARNING)

    def _wanted(self, record):
        # Py4J logs some of its records through the root logger.
        if not (record.name.startswith("py4j") or (record.name == "root" and _PY4J_FILE.search(record.pathname))):
            return True
        if not ((record.exc_info and isinstance(record.exc_info[1], _Stopped)) or self._quiet_py4j()):
            # Logged before the call's error reaches the job, and so before the launcher knows whether the JVM has
            # gone: held until the run's end says.
            self._held.append(record)
        return False

    def py4j_complained(self):
        return bool(self._held)

    def release_py4j(self, wanted):
        """Writes the held records of Py4J when `wanted` (the JVM ran on and no stop came), else drops them."""
        held, self._held = list(self._held), collections.deque(maxlen=100)
        if wanted and self._handler is not None:
            for record in held:
                self._handler.acquire()
                try:
                    self._handler.emit(record)
                finally:
                    self._handler.release()

    def log_now(self, message):
        """A record of the launcher's, written at once: no handler's lock is taken (the thread that holds it may be
        formatting a Java error for a JVM that does not answer)."""
        record = self._log.makeRecord(self._log.name, logging.ERROR, __file__, 0, "%s", (message,), None)
        try:
            _stderr._write_within(self._log_descriptor,
                                  (self._formatter.format(record) + "\n").encode("utf-8", "replace"), _WRITE_SECONDS)
        except OSError as error:
            self._cannot_write("log", error)

    def _cannot_write(self, what, error):
        """Says once on standard error that the log or the status file refuses writes (a full disk, a quota); what the
        run does goes on."""
        if what in self._unwritten:
            return
        self._unwritten.add(what)
        path = self.options.log_file if what == "log" else self.options.status_file
        line = f"zorvane_veq_utils.launcher: the {what} {path} cannot be written ({error}); the run goes on\n"
        with contextlib.suppress(OSError):
            _stderr._write_within(2, redact_credentials(line).encode("utf-8", "replace"), _WRITE_SECONDS)
        if what != "log" and self.options.log_file:
            self.log_now(f"The {what} {path} cannot be written: {error}")

    def start(self, create, signals):
        """The job that `create` makes, unless a stop came first: a stop that an import wrapped in an error of its own,
        or swallowed, must not run the job; nor may a stop that came while it was created."""
        signals.check()
        job = self.job = create()
        if "ending" in self._first:
            job._close_statuses()
        signals.check()
        return job

    def close(self):
        """What the job reports after the signal does not count, although the stop's own status may come later (the
        job may swallow the stop and report that it finished before the keeper writes it)."""
        job = self.job
        if job is not None:
            job._close_statuses()

    def stop(self, number, where):
        """A stop signal came (the keeper's call, at once). After the run's end it is only logged."""
        ending = _Ending(number)
        first = self._first.setdefault("ending", ending)
        if first is not ending:
            if first.number is None:
                self.log_now(f"The job {self.options.job} was stopped by {_signal_name(number)} while it ended")
            return
        self._report_stop(number, f". Where it was:\n{where}")

    def settle(self, error, signals):
        """Marks the run's end; returns the number of the signal that stopped the run, if one did, whatever the error
        that it became (an import may wrap it) or without one (an import may swallow it). An interrupt without a
        signal (the job's own, or PySpark's while it held SIGINT) is SIGINT's."""
        number = signals.received
        if number is None and isinstance(error, KeyboardInterrupt):
            number = signal.SIGINT
        ending = _Ending(number)
        first = self._first.setdefault("ending", ending)
        if first is not ending:
            return first.number
        if number is not None:
            # Before the keeper has seen the signal, if it ever does.
            self._report_stop(number, error)
        return number

    def _report_stop(self, number, detail):
        """`detail`: where the run was (a text), or the error that the stop became, whose traceback follows the
        status."""
        # The job's own "FAILED" or "FINISHED" stands: it was written before the stop was.
        self.close()
        self._write(f"The run was stopped by {_signal_name(number)}", ("FAILED", "FINISHED"))
        if isinstance(detail, BaseException):
            detail = "\n" + _traceback_text(detail)
        self.log_now(f"The job {self.options.job} was stopped by {_signal_name(number)}{detail or ''}")

    def fail(self, error, gateway, jvm_gone):
        """The status first, from what needs no call into the error; then the log, with its traceback; then, in a
        trace, its text that needed the JVM (a Java error's) or a call into the error, when it comes in time."""
        job = self.job
        reason = _text_without_calls(error)
        if jvm_gone and job is not None:
            reason = self._jvm_exited(gateway, reason)
        reason = redact_credentials(reason)
        written = self._write(reason, () if jvm_gone and job is not None else ("FAILED",))
        java = _java_error(error)
        # A JVM that has gone would not answer, and a job's error that needs it would fail to say anything.
        texts = None if jvm_gone else _asked(_texts, error)
        trace = _traceback_text(error, texts)
        if job is None:
            self.log_now(f"The job {self.options.job} could not start: {reason}" + ("" if java else "\n" + trace))
        else:
            self.log_now(f"The job {self.options.job} failed\n{trace}")
        said = None if texts is None else (_result(texts, _JAVA_TEXT_SECONDS) or (None,))[0]
        if said is not None and (java is not None or written):
            if java is not None:
                self.log_now(f"The Java error of the job {self.options.job}: {said}")
            # After the status, as the jobs record an error's trace: what the error says.
            self.trace({"exception": said, "traceback": _traceback_text(error, texts, 0)})

    def _jvm_exited(self, gateway, reason):
        # PySpark's error, or the job's own report of it, would blame the call that found the JVM gone.
        # As the status file took it: a value that the job reported (its error, say) is not asked again for its text,
        # which may need the JVM that has gone.
        reported = (self.job and self.job._written) or {}
        if reported.get("status") == "FAILED":
            said = (reported.get("additional_info") or {}).get("exception")
            reason = said if isinstance(said, str) and said else reason
        return f"The JVM exited ({gateway.how_it_exited()}) while the job ran: {reason}"

    def jvm_exited(self, error, gateway):
        """The JVM exited of its own accord after the failure was reported (a SIGTERM of its own, whose shutdown ended
        the Spark job that the job waited on): one more "FAILED" names it."""
        reason = self._jvm_exited(gateway, _text_without_calls(error))
        self._write(redact_credentials(reason), ())
        self.log_now(reason)

    def _write(self, reason, unless):
        # The job's own "FAILED" (or "FINISHED", for a stop) stands, unless `unless` is empty; the launcher's own
        # status is the only one when no job was created.
        entry = status_record("FAILED", {"exception": reason})
        job = self.job
        try:
            if self._status_error is not None:
                raise self._status_error
            if job is None:
                self._own_status = dict(entry)
                self._append(entry)
                return True
            return job._last_status("FAILED", {"exception": reason}, unless, append=self._append,
                                    wait=_STATUSES_SECONDS)
        except OSError as unwritable:
            self._cannot_write("status file", unwritable)
            return False

    def trace(self, entry):
        """Appends a trace record, and the run's last status again after it: the status file ends with that status."""
        try:
            if self.job is not None:
                self.job._trace(entry, append=self._append, wait=_STATUSES_SECONDS)
            elif self._own_status is not None:
                self._append(entry, dict(self._own_status))
        except OSError as unwritable:
            self._cannot_write("status file", unwritable)

    def _append(self, *entries):
        """Appends `entries` to the status file at once."""
        if self._status_descriptor is None:
            return
        with self._appending:
            if not self._sealed:
                _stderr._write_within(self._status_descriptor,
                                      "".join(map(status_line, entries)).encode("utf-8"), _WRITE_SECONDS)

    def seal(self):
        """The keeper ends the process: the status file stays as it is (a write under way is waited for)."""
        locked = self._appending.acquire(timeout=_WRITE_SECONDS)
        self._sealed = True
        if locked:
            self._appending.release()
