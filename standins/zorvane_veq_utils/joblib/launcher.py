"""Stands in for the job library's launcher, which is not part of this system.

    python -m zorvane_veq_utils.joblib.launcher --job orvanta.core.scoringrun.MetricsEvaluationJob \
        --arguments arguments.json --connection connection.json [--status-file status.jsonl] [--log-file job.log] \
        [--master spark://host:7077 | --cores 2]

The arguments file holds the job's arguments (one JSON object); the connection file holds {"location_type":
"sqlite" or "postgresql", "jdbc_connection_properties": {...}}, kept apart so that the arguments carry no secret.
The job runs on the master that --master names, else on the one that spark-submit gave this process when it started
it, else on a local session of --cores cores. The session loads the SQLite and PostgreSQL JDBC drivers (spark.jars,
which Spark also ships to the executors): the jars that spark-submit or the Spark configuration gave, else those of
Debian's packages. Log records (the job's and the library's) go to standard error, or are appended to the file that
--log-file names. A failure after the command line is read (its files, the jars, the session, the job) exits with 1,
is logged and ends the status file with a "FAILED" status that holds its reason; so does a job that calls sys.exit.
SIGTERM, SIGINT, SIGHUP or SIGQUIT stops the run at any moment after that: the status file ends with "FAILED" naming
the signal (unless the job reported its end already) and the log says so at once, the session and its JVM are
stopped, and the process exits with 128 + the signal's number, within STOP_SECONDS of the signal whatever the JVM
does (the JVM is killed then), or at once on a second stop signal. Whatever the launcher writes has the passwords of
URLs redacted (a traceback may quote a URL), until the process ends. The secrets of the connection properties and of
the --master URL are remembered as soon as they are read, so that no text of the process writes them.
"""
import argparse
import atexit
import collections
import contextlib
import importlib
import io
import json
import logging
import math
import os
import re
import select
import signal
import subprocess
import sys
import threading
import time
import traceback
import urllib.parse

from orvanta.common.utils.tracewriter import _remember_secrets, redact_credentials

from zorvane_veq_utils.joblib.jobs.talv_spark_job import append_record, status_record

__all__ = ["JDBC_JARS", "STOP_SECONDS", "STOP_SIGNALS", "jdbc_jars", "local_master", "local_spark_session",
           "spark_session", "load_job_class", "main"]

# The jars of Debian's driver packages, libxerial-sqlite-jdbc-java and libpostgresql-jdbc-java.
JDBC_JARS = ("/usr/share/java/sqlite-jdbc.jar", "/usr/share/java/postgresql.jar")
JDBC_PACKAGES = ("libxerial-sqlite-jdbc-java", "libpostgresql-jdbc-java")
# How many task threads a local session may run per CPU: a little oversubscription helps jobs that wait on JDBC;
# far beyond it the JVM runs out of native threads only after minutes.
LOCAL_THREADS_PER_CPU = 4
# What stops a run: a scheduler's SIGTERM, Ctrl-C's SIGINT, the SIGHUP of a closed terminal or a dropped remote
# session, Ctrl-\'s SIGQUIT.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)
_STOP_NUMBERS = frozenset(STOP_SIGNALS)
# The longest a stop takes from its signal to the process's end; then the JVM is killed, whatever it does. Under the
# 30 s that schedulers commonly grant before SIGKILL, and far more than a session that answers needs to stop.
STOP_SECONDS = 25
# Another bound (a scheduler that grants less), from STOP_SECONDS_LEAST to STOP_SECONDS_LIMIT.
STOP_SECONDS_VARIABLE = "ZORVANE_VEQ_STOP_SECONDS"
STOP_SECONDS_LEAST, STOP_SECONDS_LIMIT = 5, 90
# What ending the process at once may take (the JVM's last output and standard error handed on): the JVM is killed
# this long before the bound.
_END_NOW_SECONDS = 1.0


def jdbc_jars():
    """The comma-separated driver jars for spark.jars; a missing jar is an error, not a later ClassNotFound."""
    missing = [jar for jar in JDBC_JARS if not os.path.exists(jar)]
    if missing:
        raise FileNotFoundError(
            f"JDBC driver jar(s) not installed: {', '.join(missing)}. The SQLite and PostgreSQL drivers come from "
            f"the Debian packages {' and '.join(JDBC_PACKAGES)}; or give jars of your own: spark-submit --jars "
            "<sqlite-jdbc.jar>,<postgresql.jar>, or spark.jars in the Spark configuration")
    return ",".join(JDBC_JARS)


def local_master(cores):
    """The master URL of a local session of `cores` task threads, checked before any JVM starts."""
    limit = LOCAL_THREADS_PER_CPU * (os.cpu_count() or 1)
    if isinstance(cores, bool) or not isinstance(cores, int) or not 1 <= cores <= limit:
        raise ValueError(
            f"The core count must be a whole number from 1 to {limit} ({LOCAL_THREADS_PER_CPU} per CPU of this "
            f"machine, which has {os.cpu_count() or 1}), not {cores!r}: a local session runs a thread per core")
    return f"local[{cores}]"


def _submitted_conf():
    """The Spark conf that spark-submit set up, when it started this process (its JVM is up already and holds the
    master and the jars given to it); None for a plain interpreter, whose JVM the session starts itself."""
    if "PYSPARK_GATEWAY_PORT" not in os.environ:
        return None
    from pyspark import SparkConf, SparkContext

    # A SparkConf reads the JVM's settings only once the context has connected to it.
    SparkContext._ensure_initialized()
    return SparkConf()


def _jar_file(jar):
    # spark-submit lists its --jars as file: URLs of the links' targets.
    parsed = urllib.parse.urlparse(jar)
    return os.path.realpath(parsed.path) if parsed.scheme in ("", "file") else jar


def _given_jars(submitted):
    """The jars that Spark was given before the launcher builds its session: those of a session that runs already
    (the launcher then gets that session), else spark-submit's (its --jars, or spark.jars of its configuration)."""
    # Importing the launcher starts no Spark: a session of your own asks it for jdbc_jars() first.
    from pyspark import SparkContext

    active = SparkContext._active_spark_context
    conf = active.getConf() if active is not None else submitted
    return [] if conf is None else [jar for jar in conf.get("spark.jars", "").split(",") if jar]


def _check_accepted(master, context):
    # A standalone master that cannot be reached is given up after Spark's retries (about a minute): the context is
    # created all the same, without the application id that registering gives, and stops a moment later. A job on it
    # would fail with errors that do not say why.
    if context._jsc.sc().isStopped() or (master.startswith("spark://")
                                         and context.applicationId.startswith("spark-application-")):
        context.stop()
        raise RuntimeError(f"The Spark session on {master} could not start: the master did not accept the "
                           "application (is it reachable? Spark's log says)") from None


def spark_session(app_name, master=None, cores=None):
    """The job's session: on `master`, else on spark-submit's master, else local with `cores` cores (2 when None),
    which are checked only then; given where another master is used, they are logged as ignored. The JDBC drivers go
    into spark.jars, which Spark ships to the executors: the jars that Spark was given already, with those of
    Debian's packages that are installed beside them; without given jars, Debian's are required."""
    submitted = _submitted_conf()
    if master is None and submitted is not None:
        master = submitted.get("spark.master", None)
        if master is not None and cores is not None:
            logging.getLogger("zorvane_veq_utils.launcher").warning(
                "The core count %s is ignored: the session runs on spark-submit's master %s", cores, master)
    if master is None:
        master = local_master(2 if cores is None else cores)
    given = _given_jars(submitted)
    if given:
        known = {_jar_file(jar) for jar in given}
        jars = given + [jar for jar in JDBC_JARS if os.path.exists(jar) and _jar_file(jar) not in known]
    else:
        jars = jdbc_jars().split(",")
    if master.startswith("local"):
        # Local workers are this interpreter; on a cluster PYSPARK_PYTHON stays what the caller set.
        os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark import SparkContext
    from pyspark.sql import SparkSession

    builder = (SparkSession.builder.master(master).appName(app_name)
               .config("spark.ui.enabled", "false")
               .config("spark.ui.showConsoleProgress", "false")
               .config("spark.sql.shuffle.partitions", "4")
               .config("spark.jars", ",".join(jars)))
    try:
        spark = builder.getOrCreate()
    except Exception:
        # The context can stop while the session is being created on it: the same failure, said the same way.
        if SparkContext._active_spark_context is not None:
            _check_accepted(master, SparkContext._active_spark_context)
        raise
    _check_accepted(master, spark.sparkContext)
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def local_spark_session(app_name, cores=2):
    return spark_session(app_name, local_master(cores))


def load_job_class(dotted):
    module_name, _, class_name = dotted.rpartition(".")
    if not module_name:
        raise ValueError(f"--job needs module.Class, not {dotted!r}")
    return getattr(importlib.import_module(module_name), class_name)


def _read_json(path, what):
    with open(path, encoding="utf-8") as handle:
        try:
            value = json.load(handle)
        except ValueError as error:
            # The decoder's message says where, never what: the connection file holds passwords.
            raise ValueError(f"The {what} file {path} is not JSON: {error}") from None
    if not isinstance(value, dict):
        raise ValueError(f"The {what} file must hold one JSON object")
    return value


class _RedactingFormatter(logging.Formatter):
    def format(self, record):
        return redact_credentials(super().format(record))


class _RedactingParser(argparse.ArgumentParser):
    def error(self, message):
        # An option it cannot read is quoted with its value, which may be a master URL with its password.
        super().error(redact_credentials(message))


def _parser():
    parser = _RedactingParser(prog="python -m zorvane_veq_utils.joblib.launcher")
    parser.add_argument("--job", required=True, help="module.Class of the job")
    parser.add_argument("--arguments", required=True, help="JSON file of the job's arguments")
    parser.add_argument("--connection", required=True, help="JSON file of the location type and JDBC properties")
    parser.add_argument("--status-file", help="JSON-lines file that receives statuses and traces")
    parser.add_argument("--log-file", help="file that log records are appended to, instead of standard error")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--master", help="Spark master URL, e.g. spark://host:7077 (default: spark-submit's or local)")
    # No default here: argparse would not see a --cores equal to it beside --master.
    where.add_argument("--cores", type=int, help="cores of the local session when no master is given (default 2)")
    return parser


def _stop_seconds():
    """The bound of a stop: STOP_SECONDS, unless the environment gives another."""
    text = os.environ.get(STOP_SECONDS_VARIABLE, "").strip()
    if not text:
        return STOP_SECONDS
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not STOP_SECONDS_LEAST <= seconds <= STOP_SECONDS_LIMIT:
        raise ValueError(f"{STOP_SECONDS_VARIABLE} must be a number of seconds from {STOP_SECONDS_LEAST} to "
                         f"{STOP_SECONDS_LIMIT}, not {text!r}")
    return seconds


_PY4J_FILE = re.compile(r"/py4j/[^/]+$")


def _log_to(log_file, quiet_py4j):
    """Log records go to `log_file`, else to standard error; to standard error also when the file cannot be opened,
    whose error is raised then. Py4J's records are left out while `quiet_py4j()`, after a stop or once the JVM has
    exited: they are about the calls that the stop cut short or that found the JVM gone, and the launcher's own
    record says what happened."""

    def wanted(record):
        # Py4J logs some of its records through the root logger.
        py4j = record.name.startswith("py4j") or (record.name == "root" and _PY4J_FILE.search(record.pathname))
        return not (py4j and ((record.exc_info and isinstance(record.exc_info[1], _Stopped)) or quiet_py4j()))

    handler = logging.StreamHandler(sys.stderr)
    try:
        if log_file:
            handler = logging.FileHandler(log_file, mode="a")
    finally:
        handler.setFormatter(_RedactingFormatter("%(asctime)s %(name)s %(message)s"))
        handler.addFilter(wanted)
        logging.basicConfig(level=logging.INFO, handlers=[handler])
        logging.getLogger("py4j").setLevel(logging.WARNING)


def _signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


class _Stopped(KeyboardInterrupt):
    """Raised in the main thread by a stop signal. An interrupt: it passes the job's own error handling by, and Py4J
    drops the connection of a call that it cuts short, so that the next call gets an answer of its own."""

    def __init__(self, number):
        super().__init__(_signal_name(number))
        self.number = number


class _Outcome:
    """How the run ends, written once to the status file and the log by whichever thread knows it first: the main
    thread (a failure, an exit, an interrupt) or the signal keeper (a stop), which must not wait for a main thread that
    a call to the JVM may hold for good."""

    def __init__(self, options):
        self.options = options
        self.job = None
        self.stopped_by = None
        self._ended = False
        self._lock = threading.Lock()
        self._log = logging.getLogger("zorvane_veq_utils.launcher")

    def start(self, create, signals):
        """The job that `create` makes, unless a stop came first: a stop that an import wrapped in an error of its own,
        or swallowed, must not run the job."""
        with self._lock:
            signals.check()
            self.job = create()
        return self.job

    def close(self):
        """What the job reports after the signal does not count, although the stop's own status may come later (the
        job may swallow the stop and report that it finished before the keeper writes it)."""
        job = self.job
        if job is not None:
            job._close_statuses()

    def stop(self, number, where):
        """A stop signal came (the keeper's call, at once). After the job's end it only changes the exit code."""
        # Not for good: a main thread stuck while it holds the lock must not keep the keeper from its bound.
        locked = self._lock.acquire(timeout=10)
        try:
            if self.stopped_by is not None:
                return
            if self._ended:
                self._log.error("The job %s was stopped by %s while it ended", self.options.job, _signal_name(number))
                return
            self.stopped_by = number
            self._write(f"The run was stopped by {_signal_name(number)}", ("FAILED", "FINISHED"))
            self._log.error("The job %s was stopped by %s. Where it was:\n%s", self.options.job, _signal_name(number),
                            where)
        finally:
            if locked:
                self._lock.release()

    def settle(self, error, signals):
        """Marks the job's end; returns the number of the signal that stopped the run, if one did, whatever the error
        that it became (an import may wrap it) or without one (an import may swallow it). An interrupt without a
        signal (the job's own, or PySpark's while it held SIGINT) is SIGINT's."""
        with self._lock:
            self._ended = True
            number = self.stopped_by or signals.received
            if number is None and isinstance(error, KeyboardInterrupt):
                number = signal.SIGINT
            if number is not None and self.stopped_by is None:
                # Before the keeper has seen the signal, if it ever does.
                self.stopped_by = number
                self._write(f"The run was stopped by {_signal_name(number)}", ("FAILED", "FINISHED"))
                self._log.error("The job %s was stopped by %s", self.options.job, _signal_name(number),
                                exc_info=error)
        return number

    def fail(self, error, gateway):
        """The status first, then the log: the log's traceback of a Java error asks the JVM for its text."""
        java_error = getattr(error, "java_exception", None)
        if isinstance(error, SystemExit):
            reason = f"The job exited (code {0 if error.code is None else error.code!r}) before it finished"
        elif java_error is not None:
            # Py4J's text of a Java error is the whole Java stack trace, which the JVM has logged already: the Java
            # error's own line says what failed.
            reason = _java_text(java_error) or (
                f"{getattr(error, 'errmsg', type(error).__name__)} (the JVM did not give the Java error's text)")
        else:
            reason = str(error)
        job = self.job
        if job is not None and gateway.exited(wait=0.2):
            # PySpark's error alone would blame the call that found the JVM gone.
            reason = f"The JVM exited ({gateway.how_it_exited()}) while the job ran: {reason}"
        reason = redact_credentials(reason)
        with self._lock:
            self._write(reason, ("FAILED",))
        if job is None:
            self._log.error("The job %s could not start: %s", self.options.job, reason,
                            exc_info=error if java_error is None else None)
        else:
            self._log.error("The job %s failed", self.options.job, exc_info=error)

    def _write(self, reason, unless):
        # The job's own "FAILED" (or "FINISHED", for a stop) stands; the launcher's own status is the only one when
        # no job was created.
        try:
            if self.job is None:
                append_record(self.options.status_file, status_record("FAILED", {"exception": reason}))
            else:
                self.job._last_status("FAILED", {"exception": reason}, unless)
        except OSError as unwritable:
            self._log.error("The status file %s cannot be written: %s", self.options.status_file, unwritable)


def _java_text(java_error, seconds=10):
    """The Java error's own line, asked of the JVM in a thread of its own: a JVM that does not answer must not hold
    the report. None when it gives none."""
    said = []

    def ask():
        with contextlib.suppress(Exception):
            said.append(str(java_error.toString()))

    asking = threading.Thread(target=ask, daemon=True)
    asking.start()
    asking.join(timeout=seconds)
    return said[0] if said else None


def _stack_of(thread_id):
    frame = sys._current_frames().get(thread_id)
    return "".join(traceback.format_stack(frame)).rstrip() if frame is not None else "(unknown)"


class _Signals:
    """The stop signals (STOP_SIGNALS). The first one stops the run. A thread of its own, the keeper, reports it at
    once, whatever the main thread waits on, and bounds the stop: when it outlasts STOP_SECONDS, or when a second stop
    signal comes, the JVM is killed and the process ends, with the first signal's exit code. In the main thread the
    signal raises _Stopped wherever the run waits (the session's start, the job's Python code, a Spark job); in a held
    block, when the block ends; once the run ends, nowhere. A signal that the process was started ignoring stays
    ignored."""

    def __init__(self, outcome, gateway):
        self.received = None
        self.seconds = STOP_SECONDS
        self._outcome = outcome
        self._gateway = gateway
        self._raised = False
        self._handled = False
        self._returned = False
        self._holding = 0
        self._handlers = {}
        self._previous = {}
        self._wakeup = None

    def install(self):
        """Takes the signals over, again after PySpark has taken SIGINT for its session."""
        if threading.current_thread() is not threading.main_thread():
            return
        for number in STOP_SIGNALS:
            if number not in self._handlers:
                self._previous[number] = signal.getsignal(number)
                self._handlers[number] = (signal.SIG_IGN if self._previous[number] == signal.SIG_IGN
                                          else self._receive)
            signal.signal(number, self._handlers[number])
        if self._wakeup is None:
            # Every signal that has a handler is written to this pipe, in whichever thread it lands: the keeper learns
            # of it there, even when the main thread is held in a call that no signal interrupts.
            wakeups, self._wakeup = os.pipe()
            os.set_blocking(self._wakeup, False)
            self._previous_wakeup = signal.set_wakeup_fd(self._wakeup, warn_on_full_buffer=False)
            threading.Thread(target=self._keep, args=(wakeups,), daemon=True).start()

    def _keep(self, wakeups):
        main = threading.main_thread().ident
        # The signals that the keeper sent to the main thread, which come back through the pipe.
        echoes = collections.Counter()
        seen = 0
        deadline = next_forward = None
        with open(wakeups, "rb", buffering=0) as numbers:
            while True:
                now = time.monotonic()
                waits = [moment - now for moment in (deadline, next_forward) if moment is not None]
                ready, _, _ = select.select([numbers], [], [], max(0.0, min(waits)) if waits else None)
                received = numbers.read(64) if ready else b""
                if ready and not received:
                    return
                for number in received:
                    if number not in _STOP_NUMBERS:
                        continue
                    if echoes[number]:
                        echoes[number] -= 1
                        continue
                    seen += 1
                    if seen > 1:
                        self._end_now(f"{_signal_name(number)} came while the run stopped")
                    if self.received is None:
                        self.received = number
                    deadline = time.monotonic() + self.seconds - _END_NOW_SECONDS
                    next_forward = time.monotonic()
                    # Nothing that the report meets may take the bound away.
                    with contextlib.suppress(Exception):
                        self._outcome.stop(self.received, _stack_of(main))
                    if self._returned:
                        self._end_now(None)
                if deadline is not None and time.monotonic() >= deadline:
                    self._end_now(f"The stop is about to outlast its bound of {self.seconds:g} s")
                if next_forward is not None and time.monotonic() >= next_forward:
                    # A signal that another thread received interrupts no call of the main thread (a wait for a Spark
                    # job's answer would hold the handler back until the job ends): the main thread is sent it again,
                    # until its handler has run. Not while PySpark's handler holds SIGINT: it would raise its
                    # interrupt again and again.
                    if self._handled or signal.getsignal(self.received) != self._receive:
                        next_forward = None
                    else:
                        echoes[self.received] += 1
                        signal.pthread_kill(main, self.received)
                        next_forward = time.monotonic() + 0.2

    def _end_now(self, why):
        """Ends the process with the stop's exit code, its JVM killed: nothing that the run still waits on holds it."""
        code = 128 + self.received
        if why is not None:
            with contextlib.suppress(Exception):
                logging.getLogger("zorvane_veq_utils.launcher").error(
                    "%s: its JVM is killed and the process ends now (exit %d)", why, code)
        with contextlib.suppress(Exception):
            self._gateway.kill(seconds=_END_NOW_SECONDS / 2)
        with contextlib.suppress(Exception):
            for handler in logging.getLogger().handlers:
                handler.flush()
        with contextlib.suppress(Exception):
            _end_standard_error(seconds=_END_NOW_SECONDS / 2)
        os._exit(code)

    def restore(self):
        for number, previous in self._previous.items():
            if previous is not None:
                signal.signal(number, previous)
        if self._wakeup is not None:
            signal.set_wakeup_fd(self._previous_wakeup)
            # The keeper reads the end of the pipe and ends.
            os.close(self._wakeup)

    def returned(self):
        """main() has returned in a process that ends with it: a stop from now on ends the process at once (a thread
        that the job left may hold it)."""
        self._returned = True

    def _receive(self, number, frame):
        self._handled = True
        self._outcome.close()
        if self.received is None:
            self.received = number
        if not self._holding and not self._raised:
            self._raise()

    def _raise(self):
        self._raised = True
        raise _Stopped(self.received)

    def check(self):
        """Raises the stop that came, should it have been lost on its way (an import that swallowed it)."""
        if self.received is not None:
            raise _Stopped(self.received)

    @contextlib.contextmanager
    def held(self):
        self._holding += 1
        try:
            yield
        finally:
            self._holding -= 1
        if not self._holding and self.received is not None and not self._raised:
            self._raise()

    def end(self):
        self._holding += 1
        self.install()


def _write_all(descriptor, data):
    while data:
        data = data[os.write(descriptor, data):]


# A line of the JVM's output that says what failed: not indented (as stack frames and usage texts are), naming an
# error or an exception or saying what is wrong.
_JVM_ERROR_LINE = re.compile(
    r"(?!\s).*(?:error|exception|invalid|no such file|not found|denied|cannot|could not|unable|bad |fatal)",
    re.IGNORECASE)
# Spark's log records below ERROR, which never say why the JVM exited.
_JVM_LOG_RECORD = re.compile(r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d (?:TRACE|DEBUG|INFO|WARN) ")


def _how_a_process_exited(code):
    return f"killed by {_signal_name(-code)}" if code < 0 else f"exit code {code}"


class _Gateway:
    """The JVM that the session starts from this process (spark-submit's JVM, which started this process, is none):
    its process, which ends with the run whatever stops it (PySpark can leave it running when its start is
    interrupted), and its output, copied on redacted, whose last lines say why it exited (spark-submit's complaints
    about its arguments come on standard output, the JVM's on standard error)."""

    def __init__(self):
        self.process = None
        self._lock = threading.Lock()
        # Error lines, each with the plain line just before it, which often says what it is about ("Invalid maximum
        # heap size: -Xmx1zz" before "Could not create the Java Virtual Machine"); the last lines, for a JVM that names
        # no error.
        self._errors = collections.deque(maxlen=5)
        self._lines = collections.deque(maxlen=3)
        self._copiers = []

    @contextlib.contextmanager
    def watching(self, signals):
        """PySpark starts its JVM with subprocess.Popen, which it imports as its own name."""
        from pyspark import java_gateway

        started = java_gateway.Popen

        def start(command, **options):
            # A signal waits until the process is known, so that it is ended.
            with signals.held():
                self.process = started(command, **dict(options, stdout=subprocess.PIPE, stderr=subprocess.PIPE))
                for stream, descriptor in ((self.process.stdout, 1), (self.process.stderr, 2)):
                    self._copiers.append(threading.Thread(target=self._copy, args=(stream, descriptor), daemon=True))
                    self._copiers[-1].start()
            return self.process

        java_gateway.Popen = start
        try:
            yield
        finally:
            java_gateway.Popen = started

    def _copy(self, stream, descriptor):
        before = None
        with stream:
            for line in stream:
                text = redact_credentials(line.decode("utf-8", "replace"))
                said = text.strip()
                if not said or text[0].isspace() or _JVM_LOG_RECORD.match(text):
                    before = None
                else:
                    with self._lock:
                        self._lines.append(said)
                        if _JVM_ERROR_LINE.match(text):
                            if before is not None:
                                self._errors.append(before)
                            self._errors.append(said)
                            before = None
                        else:
                            before = said
                # Redacted here already: the JVM's lines skip the copier of the process's standard error, where a line
                # that the job left without its end would run on into them (and a secret in it would pass for part of
                # another word).
                target = _terminal if descriptor == 2 and _terminal is not None else descriptor
                with contextlib.suppress(OSError):
                    _write_all(target, text.encode("utf-8"))

    def _copied(self, seconds=10):
        until = time.monotonic() + seconds
        for copier in self._copiers:
            copier.join(timeout=max(0.0, until - time.monotonic()))

    def last_said(self):
        """What a JVM that has exited said last: its error lines, else its last lines (None while it runs, or when it
        said nothing)."""
        if not self.exited():
            return None
        self._copied()
        with self._lock:
            if self._errors:
                return "The JVM's last error lines:\n" + "\n".join(self._errors)
            return "The JVM's last lines:\n" + "\n".join(self._lines) if self._lines else None

    def exited(self, wait=0):
        """Whether the JVM that the run started has exited, given `wait` seconds to; False without one."""
        if self.process is None:
            return False
        try:
            self.process.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            return False
        return True

    def how_it_exited(self):
        return _how_a_process_exited(self.process.returncode)

    def connected(self):
        """Whether PySpark got as far as to connect to the JVM (its start was not cut short)."""
        from pyspark import SparkContext

        client = SparkContext._gateway
        return self.process is not None and client is not None and getattr(client, "proc", None) is self.process

    def disconnect(self):
        """Closes Py4J's side first, whose clean-ups would otherwise call the JVM that is gone, retry, and log it."""
        from pyspark import SparkContext

        if self.connected():
            with contextlib.suppress(Exception):
                SparkContext._gateway.shutdown()
            SparkContext._gateway = SparkContext._jvm = None

    def end(self, connected):
        """The JVM exits when its standard input closes, once PySpark has connected to it; a JVM whose start was cut
        short is terminated at once (it would go on to write its port into a folder that PySpark has removed, and fail
        at length); killed if it must be."""
        if self.process is None:
            return
        with contextlib.suppress(OSError):
            self.process.stdin.close()
        steps = ((None, 5),) if connected else ()
        for stop, timeout in (*steps, (self.process.terminate, 10), (self.process.kill, None)):
            if stop is not None:
                stop()
            try:
                self.process.wait(timeout=timeout)
                break
            except subprocess.TimeoutExpired:
                continue
        self._copied()

    def kill(self, seconds):
        """From any thread, whatever the JVM does (SIGKILL ends a stopped process too); its last output is given
        `seconds` to reach this process's."""
        if self.process is None:
            return
        with contextlib.suppress(OSError):
            self.process.kill()
        self._copied(seconds)


_JSON_TYPES = {list: "an array", str: "a text", bool: "true or false", int: "a number", float: "a number"}


def _connection_properties(connection):
    properties = connection.get("jdbc_connection_properties")
    if properties is not None and not isinstance(properties, dict):
        # Named as the file names it, before anything reads the value (it may hold passwords).
        raise TypeError('The "jdbc_connection_properties" of the connection file must be a JSON object, not '
                        f"{_JSON_TYPES.get(type(properties), type(properties).__name__)}")
    return properties


def _session(job_class, options, gateway, signals):
    with gateway.watching(signals):
        try:
            return spark_session(job_class.__name__, options.master, options.cores)
        except Exception as error:
            said = gateway.last_said()
            if said is None:
                raise
            raise RuntimeError(f"{error} {said}") from error


def _stop(spark, gateway, stopped):
    log = logging.getLogger("zorvane_veq_utils.launcher")
    connected = gateway.connected()

    def stop():
        try:
            # A JVM that has exited would fail every call, and Py4J would log each failure.
            if spark is not None and not gateway.exited():
                spark.stop()
        except Exception as error:
            if not stopped():
                # The job's outcome is reported already; this must not hide it.
                log.exception("The Spark session could not be stopped")
            elif not gateway.exited(wait=10):
                # After a stop, a JVM that the signal ended too (sent to the whole process group) is no news; its
                # shutdown hooks may take a while.
                log.error("The Spark session could not be stopped after the stop (%s)", type(error).__name__)
        finally:
            gateway.disconnect()

    # A JVM that does not answer must not hold the run: it is ended after a while all the same (after a stop, the
    # keeper's bound comes first).
    stopping = threading.Thread(target=stop, daemon=True)
    stopping.start()
    stopping.join(timeout=60)
    gateway.end(connected)


def main(argv=None):
    """Runs the job that the command line `argv` names (sys.argv's when None), as the launcher's command does, and
    returns the exit code. A stop that outlasts its bound, or a second stop signal, ends this process at once."""
    return _main(argv, for_process=False)


def _main(argv, for_process):
    options = _parser().parse_args(argv)
    _remember_secrets(options.master)
    outcome = _Outcome(options)
    gateway = _Gateway()
    signals = _Signals(outcome, gateway)
    signals.install()
    try:
        return _run(options, signals, outcome, gateway)
    finally:
        if for_process:
            # The signals stay taken until the process ends: a stop while a thread that the job left holds it ends it.
            signals.returned()
        else:
            signals.restore()


def _run(options, signals, outcome, gateway):
    spark = error = None
    try:
        try:
            _log_to(options.log_file, lambda: signals.received is not None or gateway.exited())
            signals.seconds = _stop_seconds()
            arguments = _read_json(options.arguments, "arguments")
            connection = _read_json(options.connection, "connection")
            properties = _connection_properties(connection)
            _remember_secrets(properties)
            job_class = load_job_class(options.job)
            # The job's imports may have wrapped the stop in an error of their own, or swallowed it.
            signals.check()
            spark = _session(job_class, options, gateway, signals)
            signals.install()
            job = outcome.start(lambda: job_class(spark, arguments, properties,
                                                  connection.get("location_type", "sqlite"), options.status_file),
                                signals)
            job.run_job()
        except BaseException as caught:
            error = caught
        finally:
            signals.end()
    except _Stopped as stop:
        # The one stop that the handler raises, come while the error before it was being taken.
        error = stop
    number = outcome.settle(error, signals)
    if number is not None:
        code = 128 + number
    elif error is not None:
        code = 1
        outcome.fail(error, gateway)
    else:
        code = 0
    _stop(spark, gateway, lambda: signals.received is not None)
    if signals.received is not None and code < 128:
        # It came while the run was ending: what the job reported stands.
        code = 128 + signals.received
    return code


# The standard error that the process was given, while the copier below stands in for it.
_terminal = None
# Ends what the copier below reads: the JVM keeps the pipe open until this process ends.
_COPIED_ALL = b"\0zorvane_veq_utils.launcher: standard error restored\n"


def _end_standard_error(seconds=10):
    """Hands what is still on its way to standard error on, given `seconds`, before the process ends; nothing without
    the copier."""


def _copy_redacted(pipe, terminal):
    # Reads up to the end marker whatever becomes of the terminal: the writers must never block on the pipe, nor be
    # refused by it.
    with open(pipe, "rb") as lines:
        for line in lines:
            ended = line.endswith(_COPIED_ALL)
            text = redact_credentials(line.removesuffix(_COPIED_ALL).decode("utf-8", "replace"))
            with contextlib.suppress(OSError):
                _write_all(terminal, text.encode("utf-8"))
            if ended:
                return


class _RedactingWriter(io.TextIOBase):
    """Standard error for the process's last moments, after the copier: whole lines, redacted, to the terminal."""

    def __init__(self, terminal):
        super().__init__()
        self._terminal = terminal
        self._pending = ""
        self._lock = threading.Lock()

    def writable(self):
        return True

    def write(self, text):
        with self._lock:
            complete, newline, self._pending = (self._pending + text).rpartition("\n")
            if newline:
                self._out(complete + newline)
        return len(text)

    def flush(self):
        with self._lock:
            pending, self._pending = self._pending, ""
            self._out(pending)

    def _out(self, text):
        with contextlib.suppress(OSError):
            _write_all(self._terminal, redact_credentials(text).encode("utf-8", "replace"))


def _null_onto(descriptor):
    null = os.open(os.devnull, os.O_WRONLY)
    if null != descriptor:
        os.dup2(null, descriptor)
        os.close(null)
    os.set_inheritable(descriptor, True)


def _redact_standard_error():
    """What this process and its children write to standard error goes through redact_credentials on its way, line by
    line, until the process ends: the JVM that the session starts logs there, its errors quote the master URL as it
    was given, and a thread that the job left may write after main() returns."""
    try:
        os.fstat(2)
    except OSError:
        # Closed: there is nowhere to copy to. /dev/null takes its place, so that no file that the run opens becomes
        # descriptor 2.
        _null_onto(2)
        sys.stderr = open(2, "w", encoding="utf-8", errors="backslashreplace", buffering=1, closefd=False)
        return
    global _terminal
    sys.stderr.flush()
    terminal = _terminal = os.dup(2)
    pipe, into_pipe = os.pipe()
    os.dup2(into_pipe, 2)
    copier = threading.Thread(target=_copy_redacted, args=(pipe, terminal), daemon=True)
    copier.start()

    finishing = threading.Lock()
    finished = False

    def finish(seconds=10):
        # atexit calls it after the interpreter has joined the threads that are left; a stop that ends the process at
        # once, before them.
        nonlocal finished
        if not finishing.acquire(timeout=seconds):
            return
        try:
            if finished:
                return
            finished = True
            with contextlib.suppress(Exception):
                sys.stderr.flush()
            sys.stderr = _RedactingWriter(terminal)
            with contextlib.suppress(OSError):
                _write_all(into_pipe, _COPIED_ALL)
            copier.join(timeout=seconds)
            # A raw write to descriptor 2 from here on is dropped, not written unredacted.
            _null_onto(2)
        finally:
            finishing.release()

    global _end_standard_error
    _end_standard_error = finish
    atexit.register(finish)


def _print_redacted(kind, value, trace):
    # What escapes main is printed as Python would, with the passwords of URLs redacted.
    sys.stderr.write(redact_credentials("".join(traceback.format_exception(kind, value, trace))))


if __name__ == "__main__":
    sys.excepthook = _print_redacted
    _redact_standard_error()
    sys.exit(_main(None, for_process=True))
