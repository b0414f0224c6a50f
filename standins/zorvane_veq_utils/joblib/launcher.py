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
SIGTERM or SIGINT stops the run at any moment after that: the session and its JVM are stopped, the status file ends
with "FAILED" naming the signal (unless the job reported its end already) and the process exits with 128 + the
signal's number. Whatever the launcher writes has the passwords of URLs redacted (a traceback may quote a URL), until
the process ends. The secrets of the connection properties and of the --master URL are remembered as soon as they
are read, so that no text of the process writes them.
"""
import argparse
import atexit
import collections
import contextlib
import importlib
import io
import json
import logging
import os
import re
import signal
import subprocess
import sys
import threading
import time
import traceback
import urllib.parse

from orvanta.common.utils.tracewriter import _remember_secrets, redact_credentials

from zorvane_veq_utils.joblib.jobs.talv_spark_job import append_record, status_record

__all__ = ["JDBC_JARS", "jdbc_jars", "local_master", "local_spark_session", "spark_session", "load_job_class", "main"]

# The jars of Debian's driver packages, libxerial-sqlite-jdbc-java and libpostgresql-jdbc-java.
JDBC_JARS = ("/usr/share/java/sqlite-jdbc.jar", "/usr/share/java/postgresql.jar")
JDBC_PACKAGES = ("libxerial-sqlite-jdbc-java", "libpostgresql-jdbc-java")
# How many task threads a local session may run per CPU: a little oversubscription helps jobs that wait on JDBC;
# far beyond it the JVM runs out of native threads only after minutes.
LOCAL_THREADS_PER_CPU = 4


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


def _not_py4j_on_a_stop(record):
    # Py4J logs the stop that cuts its call short, with a traceback; the launcher's own record follows.
    return not (record.exc_info and isinstance(record.exc_info[1], _Stopped) and record.name == "root")


def _log_to(log_file):
    """Log records go to `log_file`, else to standard error; to standard error also when the file cannot be opened,
    whose error is raised then."""
    handler = logging.StreamHandler(sys.stderr)
    try:
        if log_file:
            handler = logging.FileHandler(log_file, mode="a")
    finally:
        handler.setFormatter(_RedactingFormatter("%(asctime)s %(name)s %(message)s"))
        handler.addFilter(_not_py4j_on_a_stop)
        logging.basicConfig(level=logging.INFO, handlers=[handler])
        logging.getLogger("py4j").setLevel(logging.WARNING)


class _Stopped(KeyboardInterrupt):
    """Raised in the main thread by SIGTERM or SIGINT. An interrupt: it passes the job's own error handling by, and
    Py4J drops the connection of a call that it cuts short, so that the next call gets an answer of its own."""

    def __init__(self, number):
        super().__init__(signal.Signals(number).name)
        self.number = number


class _Signals:
    """SIGTERM and SIGINT stop the run: the first raises _Stopped in the main thread, wherever it waits (the session's
    start, the job's Python code, a Spark job); in a held block it is raised when the block ends. Once the run ends
    (it reports, it stops its session) a signal is only noted. A signal that the process was started ignoring stays
    ignored."""

    def __init__(self):
        self.received = None
        self._raised = False
        self._holding = 0
        self._handlers = {}
        self._previous = {}
        self._wakeup = None

    def install(self):
        """Takes the signals over, again after PySpark has taken SIGINT for its session."""
        if threading.current_thread() is not threading.main_thread():
            return
        for number in (signal.SIGTERM, signal.SIGINT):
            if number not in self._handlers:
                self._previous[number] = signal.getsignal(number)
                self._handlers[number] = (signal.SIG_IGN if self._previous[number] == signal.SIG_IGN
                                          else self._receive)
            signal.signal(number, self._handlers[number])
        if self._wakeup is None:
            # A signal that another thread receives interrupts no call of the main thread (a wait for a Spark job's
            # answer would hold the handler back until the job ends): the main thread is sent it again.
            wakeups, self._wakeup = os.pipe()
            os.set_blocking(self._wakeup, False)
            self._previous_wakeup = signal.set_wakeup_fd(self._wakeup, warn_on_full_buffer=False)
            threading.Thread(target=self._forward, args=(wakeups,), daemon=True).start()

    def _forward(self, wakeups):
        main = threading.main_thread().ident
        with open(wakeups, "rb", buffering=0) as numbers:
            while received := numbers.read(64):
                for number in set(received):
                    # Not while PySpark's handler holds SIGINT: it would raise its interrupt again and again.
                    while signal.getsignal(number) == self._receive and self.received is None:
                        signal.pthread_kill(main, number)
                        time.sleep(0.2)

    def restore(self):
        for number, previous in self._previous.items():
            if previous is not None:
                signal.signal(number, previous)
        if self._wakeup is not None:
            signal.set_wakeup_fd(self._previous_wakeup)
            os.close(self._wakeup)

    def _receive(self, number, frame):
        if self.received is None:
            self.received = number
            if not self._holding:
                self._raise()

    def _raise(self):
        self._raised = True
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


# A line of the JVM's standard error that says what failed: not indented (as stack frames and usage texts are), and
# naming an error or an exception.
_JVM_ERROR_LINE = re.compile(r"(?!\s).*(?:error|exception)", re.IGNORECASE)


class _Gateway:
    """The JVM that the session starts from this process (spark-submit's JVM, which started this process, is none):
    its process, which ends with the run whatever stops it (PySpark can leave it running when its start is
    interrupted), and its output, copied on redacted, whose last error lines say why it exited (spark-submit's
    complaints about its arguments come on standard output, the JVM's on standard error)."""

    def __init__(self, signals):
        self.process = None
        self._signals = signals
        self._errors = collections.deque(maxlen=3)
        self._copiers = []

    @contextlib.contextmanager
    def watching(self):
        """PySpark starts its JVM with subprocess.Popen, which it imports as its own name."""
        from pyspark import java_gateway

        started = java_gateway.Popen

        def start(command, **options):
            # A signal waits until the process is known, so that it is ended.
            with self._signals.held():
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
        with stream:
            for line in stream:
                text = redact_credentials(line.decode("utf-8", "replace"))
                if _JVM_ERROR_LINE.match(text):
                    self._errors.append(text.strip())
                # Redacted here already: the JVM's lines skip the copier of the process's standard error, where a line
                # that the job left without its end would run on into them (and a secret in it would pass for part of
                # another word).
                target = _terminal if descriptor == 2 and _terminal is not None else descriptor
                with contextlib.suppress(OSError):
                    _write_all(target, text.encode("utf-8"))

    def _copied(self):
        for copier in self._copiers:
            copier.join(timeout=10)

    def last_errors(self):
        """The last error lines of a JVM that has exited (None while it runs, or when it said nothing of an error)."""
        if self.process is None or self.process.poll() is None:
            return None
        self._copied()
        return "\n".join(self._errors) or None

    def disconnect(self):
        """Closes Py4J's side first, whose clean-ups would otherwise call the JVM that is gone, retry, and log it."""
        from pyspark import SparkContext

        client = SparkContext._gateway
        if self.process is not None and client is not None and getattr(client, "proc", None) is self.process:
            with contextlib.suppress(Exception):
                client.shutdown()
            SparkContext._gateway = SparkContext._jvm = None

    def end(self):
        """The JVM exits when its standard input closes, unless its start was cut short: then it is terminated, and
        killed if it must be."""
        if self.process is None:
            return
        with contextlib.suppress(OSError):
            self.process.stdin.close()
        for stop, timeout in ((None, 5), (self.process.terminate, 10), (self.process.kill, None)):
            if stop is not None:
                stop()
            try:
                self.process.wait(timeout=timeout)
                break
            except subprocess.TimeoutExpired:
                continue
        self._copied()


_JSON_TYPES = {list: "an array", str: "a text", bool: "true or false", int: "a number", float: "a number"}


def _connection_properties(connection):
    properties = connection.get("jdbc_connection_properties")
    if properties is not None and not isinstance(properties, dict):
        # Named as the file names it, before anything reads the value (it may hold passwords).
        raise TypeError('The "jdbc_connection_properties" of the connection file must be a JSON object, not '
                        f"{_JSON_TYPES.get(type(properties), type(properties).__name__)}")
    return properties


def _report_failure(options, job, error, reason=None, stopped_by=None):
    """Logs the failure and ends the status file with it, as the job's "FAILED" status unless the job reported its
    failure itself; a run stopped by a signal, unless the job reported its end."""
    log = logging.getLogger("zorvane_veq_utils.launcher")
    # Py4J's text of a Java error is the whole Java stack trace, which the JVM has logged already: the Java error's
    # own line says what failed.
    java_error = getattr(error, "java_exception", None)
    if reason is None:
        reason = str(error if java_error is None else java_error.toString())
    reason = redact_credentials(reason)
    if stopped_by is not None:
        # Where it was stopped.
        log.error("The job %s was stopped by %s", options.job, signal.Signals(stopped_by).name, exc_info=error)
    elif job is None:
        log.error("The job %s could not start: %s", options.job, reason, exc_info=error if java_error is None else None)
    else:
        log.error("The job %s failed", options.job, exc_info=error)
    ended = ("FAILED",) if stopped_by is None else ("FAILED", "FINISHED")
    try:
        if job is None:
            append_record(options.status_file, status_record("FAILED", {"exception": reason}))
        elif not job.statuses or job.statuses[-1]["status"] not in ended:
            job.save_status("FAILED", {"exception": reason})
    except OSError as unwritable:
        log.error("The status file %s cannot be written: %s", options.status_file, unwritable)


def _session(job_class, options, gateway):
    with gateway.watching():
        try:
            return spark_session(job_class.__name__, options.master, options.cores)
        except Exception as error:
            said = gateway.last_errors()
            if said is None:
                raise
            raise RuntimeError(f"{error} The JVM's last error lines:\n{said}") from error


def _stop(spark, gateway):
    def stop():
        try:
            if spark is not None:
                spark.stop()
        except Exception:
            # The job's outcome is reported already; this must not hide it.
            logging.getLogger("zorvane_veq_utils.launcher").exception("The Spark session could not be stopped")
        finally:
            gateway.disconnect()

    # A JVM that does not answer must not hold the run: it is ended after a while all the same.
    stopping = threading.Thread(target=stop, daemon=True)
    stopping.start()
    stopping.join(timeout=60)
    gateway.end()


def main(argv=None):
    options = _parser().parse_args(argv)
    _remember_secrets(options.master)
    signals = _Signals()
    signals.install()
    try:
        return _run(options, signals)
    finally:
        signals.restore()


def _run(options, signals):
    job = spark = None
    gateway = _Gateway(signals)
    code = 0
    try:
        _log_to(options.log_file)
        arguments = _read_json(options.arguments, "arguments")
        connection = _read_json(options.connection, "connection")
        properties = _connection_properties(connection)
        _remember_secrets(properties)
        job_class = load_job_class(options.job)
        spark = _session(job_class, options, gateway)
        signals.install()
        job = job_class(spark, arguments, properties, connection.get("location_type", "sqlite"), options.status_file)
        job.run_job()
    except KeyboardInterrupt as stop:
        signals.end()
        # An interrupt that the job raised, or that PySpark's handler raised while it held SIGINT, is SIGINT's.
        number = stop.number if isinstance(stop, _Stopped) else signal.SIGINT
        code = 128 + number
        _report_failure(options, job, stop, f"The run was stopped by {signal.Signals(number).name}", number)
    except SystemExit as exit:
        signals.end()
        code = 1
        _report_failure(options, job, exit,
                        f"The job exited (code {0 if exit.code is None else exit.code!r}) before it finished")
    except Exception as error:
        signals.end()
        code = 1
        _report_failure(options, job, error)
    finally:
        signals.end()
        _stop(spark, gateway)
    if signals.received is not None and code < 128:
        # It came while the run was ending: what the job reported stands.
        logging.getLogger("zorvane_veq_utils.launcher").error(
            "The job %s was stopped by %s while it ended", options.job, signal.Signals(signals.received).name)
        code = 128 + signals.received
    return code


# The standard error that the process was given, while the copier below stands in for it.
_terminal = None
# Ends what the copier below reads: the JVM keeps the pipe open until this process ends.
_COPIED_ALL = b"\0zorvane_veq_utils.launcher: standard error restored\n"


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

    def finish():
        # atexit calls it after the interpreter has joined the threads that are left.
        with contextlib.suppress(Exception):
            sys.stderr.flush()
        sys.stderr = _RedactingWriter(terminal)
        with contextlib.suppress(OSError):
            _write_all(into_pipe, _COPIED_ALL)
        copier.join(timeout=10)
        # A raw write to descriptor 2 from here on is dropped, not written unredacted.
        _null_onto(2)

    atexit.register(finish)


def _print_redacted(kind, value, trace):
    # What escapes main is printed as Python would, with the passwords of URLs redacted.
    sys.stderr.write(redact_credentials("".join(traceback.format_exception(kind, value, trace))))


if __name__ == "__main__":
    sys.excepthook = _print_redacted
    _redact_standard_error()
    sys.exit(main())
