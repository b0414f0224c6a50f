"""How the run ends, as the job's process reports it to the supervisor: the job's statuses and traces, the launcher's
"FAILED" with its reason, the log records. A failure's status is sent before anything asks the JVM or calls into the
job's error; the text that needs either is asked once, in a thread of its own, and what comes in time follows."""
import collections
import contextlib
import logging
import os
import re
import sys
import time

from orvanta.common.utils.tracewriter import redact_credentials

from zorvane_veq_utils.joblib.jobs import talv_spark_job
from zorvane_veq_utils.joblib.launcher._errors import _java_error, _named, _text_without_calls
from zorvane_veq_utils.joblib.launcher._job_errors import _LOG_TEXT_SECONDS, _asked, _result, _texts, _traceback_text
from zorvane_veq_utils.joblib.launcher._job_stop import _Stopped
from zorvane_veq_utils.joblib.launcher._stop import _signal_name
from zorvane_veq_utils.joblib.launcher._texts import _FORMATTER, failed, launcher_record

_PY4J_FILE = re.compile(r"/py4j/[^/]+$")
# How long an error's text is waited for in all, once the status is sent: a Java error's, which the JVM gives, or one's
# that needs a call into it; never more than this share of the run's end's bound, whose rest the session's stop needs.
_TEXT_SECONDS = 10
_TEXT_SHARE = 0.3
class _ChannelHandler(logging.Handler):
    """Sends each record to the supervisor, which writes the log; a forked child's go to its standard error."""

    def __init__(self, channel):
        super().__init__()
        self._channel = channel

    def emit(self, record):
        try:
            text = self.format(record)
            if not self._channel.send("log", text=text):
                with contextlib.suppress(OSError):
                    sys.stderr.write(text + "\n")
        except Exception:
            self.handleError(record)


class _Outcome:
    """The run's ending, reported once. Py4J's records are held while the run goes: those about calls that a stop cut
    short or that found the JVM gone are dropped, the others written when the run ends."""

    def __init__(self, options, channel, seconds):
        self.options = options
        self.job = None
        # Whether the job's class began to load: a stop before then found nothing of the job's to say where it was;
        # and whether the job's run_job began: before, where a stop found the run (PySpark's import, the session's
        # start) is written as a traceback in a log file only, never on the run's standard error.
        self.loading = self.running = False
        self._channel = channel
        self._text_seconds = min(_TEXT_SECONDS, _TEXT_SHARE * seconds)
        self._handler = None
        self._held = collections.deque(maxlen=100)
        self._quiet_py4j = lambda: False
        # Whether a "FAILED" named the JVM's exit, and whether one held the text that needed a call (the best).
        self._named = self._better = False
        # How many statuses this process has saved (with those of the process that forked it), and its last one's
        # process and number.
        self._statuses, self._last_status = 0, None

    def log_to_supervisor(self, quiet_py4j):
        """Log records go to the supervisor; Py4J's are held (`quiet_py4j()`: dropped)."""
        self._quiet_py4j = quiet_py4j
        self._handler = _ChannelHandler(self._channel)
        self._handler.setFormatter(_FORMATTER)
        self._handler.addFilter(self._wanted)
        logging.basicConfig(level=logging.INFO, handlers=[self._handler], force=True)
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
                # Not through handle(), whose filter would hold them again.
                self._handler.emit(record)

    def log_now(self, message):
        """A record of the launcher's, sent at once."""
        self._channel.send("log", text=launcher_record(message))

    def start(self, create, signals):
        """The job that `create` makes, its records sent to the supervisor, unless a stop came first: a stop that an
        import wrapped in an error of its own, or swallowed, must not run the job; nor may a stop that came while it was
        created."""
        signals.check()
        signals.job_runs()
        # What the job saves from its constructor on, whichever of its processes saves it.
        talv_spark_job.records_to = self._records
        job = self.job = create()
        signals.check()
        return job

    def parent_going(self):
        """Tells the supervisor that the job's failure came as spark-submit's JVM, its parent, went."""
        self._channel.send("going")

    def phase(self, phase, code, since=None):
        """Tells the supervisor that the job has "ended" (the run's end begins, `since` that moment) or that main has
        "returned", and the run's exit code."""
        self._channel.send("phase", phase=phase, code=code, since=since)

    def _records(self, *entries):
        # Each status by the process that saves it and its number there; the supervisor follows a trace with the
        # status that its process saved last, which a forked child has from its parent until it saves one.
        after, first = self._last_status, self._statuses + 1
        saved = sum("status" in entry for entry in entries)
        self._statuses += saved
        if saved:
            self._last_status = [os.getpid(), self._statuses]
        self._channel.send("records", entries=list(entries), after=after, first=first)

    def settle(self, error, signals):
        """Returns the number of the signal that stopped the run, if one did, whatever the error that it became (an
        import may wrap it) or without one (an import may swallow it), and tells the supervisor, with where the run
        was. An interrupt that no signal raised is a failure."""
        number = signals.received
        if number is not None:
            self._channel.send("stopping", number=number)
            if not self.loading:
                # Its traceback would hold the launcher's frames alone.
                where = " before the job started"
            elif not self.running:
                where = " before the job started" + (
                    "" if error is None or self.options.log_file is None else "\n" + _traceback_text(error))
            else:
                where = "" if error is None else "\n" + _traceback_text(error)
            self.log_now(f"Where the job {self.options.job} was when {_signal_name(number)} came:{where}")
        return number

    def fail_now(self, error, gateway):
        """The failure's status, before anything waits: from what needs no call into the error, and naming the JVM's
        exit when it has exited already. Returns whether it named it."""
        reason = _text_without_calls(error)
        self._named = self.job is not None and gateway.gone(wait=0)
        if self._named:
            reason = self._jvm_exited(gateway, reason)
        self._channel.send("fail", entry=failed(reason), unless=[] if self._named else ["FAILED"])
        return self._named

    def fail(self, error, gateway, jvm_gone):
        """After the status: the JVM's exit named, when it came since; the log, with its traceback; then, in a trace,
        its text that needed the JVM (a Java error's) or a call into the error, when it comes in time, and a status
        that holds it. The launcher's "FAILED" after the first is written once: the best reason that came."""
        job = self.job
        reason = _text_without_calls(error)
        if jvm_gone and job is not None and not self._named:
            self._named = True
            self._channel.send("fail", entry=failed(self._jvm_exited(gateway, reason)), unless=[])
        java = _java_error(error)
        # A JVM that has gone would not answer, and a job's error that needs it would fail to say anything.
        texts = None if jvm_gone else _asked(_texts, error)
        # Both waits count from the question: the session's stop needs the rest of the run's end's bound.
        until = time.monotonic() + self._text_seconds
        trace = _traceback_text(error, texts, min(_LOG_TEXT_SECONDS, self._text_seconds))
        if job is None:
            self.log_now(f"The job {self.options.job} could not start: {redact_credentials(reason)}" +
                         ("" if java else "\n" + trace))
        else:
            self.log_now(f"The job {self.options.job} failed\n{trace}")
        said = None if texts is None else (_result(texts, max(0.0, until - time.monotonic())) or (None,))[0]
        if said is None:
            return
        if java is not None:
            self.log_now(f"The Java error of the job {self.options.job}: {said}")
        whole = _named(error, said) if java is None else f"{type(error).__name__}: {said}"
        self._better = True
        # After the status, as the jobs record an error's trace: what the error says, then the status that holds it.
        self._channel.send("reason", trace={"exception": said, "traceback": _traceback_text(error, texts, 0)},
                           entry=failed(whole), java=java is not None)

    def _jvm_exited(self, gateway, reason):
        # PySpark's error, or the job's own report of it, would blame the call that found the JVM gone.
        # As the status file took it: a value that the job reported (its error, say) is not asked again for its text,
        # which may need the JVM that has gone.
        reported = (self.job and self.job._written) or {}
        if reported.get("status") == "FAILED":
            info = reported.get("additional_info")
            # An additional_info whose items could not be read was written as a text that says so.
            said = info.get("exception") if isinstance(info, dict) else None
            reason = said if isinstance(said, str) and said else reason
        return f"The JVM exited ({gateway.how_it_exited()}) while the job ran: {reason}"

    def jvm_exited(self, error, gateway):
        """The JVM exited of its own accord after the failure was reported (a SIGTERM of its own, whose shutdown ended
        the Spark job that the job waited on): named in one more "FAILED", unless a better reason came meanwhile (the
        Java error's text, which says what the JVM's shutdown did); the log says it all the same."""
        reason = self._jvm_exited(gateway, _text_without_calls(error))
        if not self._better:
            self._channel.send("fail", entry=failed(reason), unless=[])
        self.log_now(redact_credentials(reason))
