"""How a run ends, reported: the status file's last status and the launcher's own log records. Whichever thread
knows the ending first writes it (the main thread for a failure, an exit or an interrupt; the stop's keeper for a
signal), through descriptors opened at the start and without a lock that another thread may hold, and without asking
the JVM: the text of a Java error is asked of it only after the status is written, in a thread of its own."""
import collections
import logging
import os
import re
import signal
import sys
import threading
import traceback

from orvanta.common.utils.tracewriter import redact_credentials

from zorvane_veq_utils.joblib.jobs.talv_spark_job import status_line, status_record
from zorvane_veq_utils.joblib.launcher import _stderr
from zorvane_veq_utils.joblib.launcher._stop import _signal_name, _Stopped

_PY4J_FILE = re.compile(r"/py4j/[^/]+$")
# How long the keeper gives a write to the log or the status file (a pipe whose reader does not read).
_WRITE_SECONDS = 2.0
# How long a Java error's text is waited for, once the status is written.
_JAVA_TEXT_SECONDS = 10
# How long the job's statuses are waited for: a save_status that runs holds them for one write.
_STATUSES_SECONDS = 1.0


class _RedactingFormatter(logging.Formatter):
    def format(self, record):
        return redact_credentials(super().format(record))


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
        handler = logging.StreamHandler(sys.stderr)
        try:
            if log_file:
                handler = logging.FileHandler(log_file, mode="a")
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
        _stderr._write_within(self._log_descriptor, (self._formatter.format(record) + "\n").encode("utf-8", "replace"),
                              _WRITE_SECONDS)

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
            self._report_stop(number, "" if error is None else "\n" + _traceback_text(error))
        return number

    def _report_stop(self, number, detail):
        # The job's own "FAILED" or "FINISHED" stands: it was written before the stop was.
        self.close()
        self._write(f"The run was stopped by {_signal_name(number)}", ("FAILED", "FINISHED"))
        self.log_now(f"The job {self.options.job} was stopped by {_signal_name(number)}{detail}")

    def fail(self, error, gateway, jvm_gone):
        """The status first, from what Python holds; then the log; then the Java error's text, asked of the JVM."""
        reason = _plain_text(error)
        job = self.job
        unless = ("FAILED",)
        if job is not None and jvm_gone:
            # PySpark's error, or the job's own report of it, would blame the call that found the JVM gone.
            reported = job.statuses[-1] if job.statuses else {}
            if reported.get("status") == "FAILED":
                reason = (reported.get("additional_info") or {}).get("exception") or reason
            reason = f"The JVM exited ({gateway.how_it_exited()}) while the job ran: {reason}"
            unless = ()
        reason = redact_credentials(reason)
        self._write(reason, unless)
        java = _java_error(error)
        trace = _traceback_text(error)
        if job is None:
            self.log_now(f"The job {self.options.job} could not start: {reason}" + ("" if java else "\n" + trace))
        else:
            self.log_now(f"The job {self.options.job} failed\n{trace}")
        said = None if jvm_gone or java is None else _java_text(java, _JAVA_TEXT_SECONDS)
        if said is not None:
            # After the status, as the jobs record an error's trace: what the Java error says.
            self.log_now(f"The Java error of the job {self.options.job}: {said}")
            try:
                self._append({"exception": said, "traceback": trace})
            except OSError:
                pass

    def _write(self, reason, unless):
        # The job's own "FAILED" (or "FINISHED", for a stop) stands, unless `unless` is empty; the launcher's own
        # status is the only one when no job was created.
        entry = status_record("FAILED", {"exception": reason})
        job = self.job
        try:
            if self._status_error is not None:
                raise self._status_error
            if job is None:
                self._append(entry)
            else:
                job._last_status("FAILED", {"exception": reason}, unless, append=self._append,
                                 wait=_STATUSES_SECONDS)
        except OSError as unwritable:
            self.log_now(f"The status file {self.options.status_file} cannot be written: {unwritable}")

    def _append(self, entry):
        if self._status_descriptor is not None:
            _stderr._write_within(self._status_descriptor, status_line(entry).encode("utf-8"), _WRITE_SECONDS)


def _loaded(module, name):
    # A Java error's class is loaded with the session: without the module, no error can be of it.
    return getattr(sys.modules.get(module), name, None)


def _java_error(error):
    """The Java error that Py4J raised as its own (Py4JJavaError), which asks the JVM for its text; None for others."""
    kind = _loaded("py4j.protocol", "Py4JJavaError")
    return error if kind is not None and isinstance(error, kind) else None


def _captured(error):
    """Whether `error` is of PySpark's own class for a Java error, which holds the text it took from the JVM."""
    captured = _loaded("pyspark.errors.exceptions.captured", "CapturedException")
    return captured is not None and isinstance(error, captured)


def _plain_text(error):
    """The reason that `error` gives without asking the JVM, which a Java error's str() does."""
    if isinstance(error, SystemExit):
        return f"The job exited (code {0 if error.code is None else error.code!r}) before it finished"
    if _java_error(error) is not None:
        return f"{type(error).__name__}: {str(error.errmsg).strip()}"
    if _captured(error):
        return f"{type(error).__name__}: {error.desc}"
    return str(error)


def _exception_lines(error):
    if _java_error(error) is not None or _captured(error):
        kind = type(error)
        return [f"{kind.__module__}.{kind.__qualname__}: {_plain_text(error).partition(': ')[2]}\n"]
    return traceback.format_exception_only(type(error), error)


def _traceback_text(error):
    """Python's traceback of `error` with its causes and contexts, a Java error's line without asking the JVM."""
    chain, seen = [], set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if error.__cause__ is not None:
            link, following = "The above exception was the direct cause of the following exception:", error.__cause__
        elif error.__context__ is not None and not error.__suppress_context__:
            link, following = "During handling of the above exception, another exception occurred:", error.__context__
        else:
            link = following = None
        chain.append((error, link))
        error = following
    lines = []
    for number, (error, link) in enumerate(reversed(chain)):
        if number and link is not None:
            lines.append(f"\n{link}\n\n")
        if error.__traceback__ is not None:
            lines += ["Traceback (most recent call last):\n", *traceback.format_tb(error.__traceback__)]
        lines += _exception_lines(error)
    return redact_credentials("".join(lines)).rstrip()


def _java_text(java_error, seconds):
    """The Java error's own line, asked of the JVM in a thread of its own, under no lock: a JVM that does not answer
    must not hold the run's end. None when it gives none within `seconds`."""
    said = []

    def ask():
        try:
            said.append(redact_credentials(str(java_error.java_exception.toString())))
        except Exception:
            return

    asking = threading.Thread(target=ask, daemon=True)
    asking.start()
    asking.join(timeout=seconds)
    return said[0] if said else None
