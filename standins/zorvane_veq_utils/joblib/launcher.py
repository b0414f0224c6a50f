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
is logged and ends the status file with a "FAILED" status that holds its reason. Whatever the launcher writes has the
passwords of URLs redacted (a traceback may quote a URL). The secrets of the connection properties and of the
--master URL are remembered as soon as they are read, so that no text of the process writes them.
"""
import argparse
import contextlib
import importlib
import json
import logging
import os
import sys
import threading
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


def spark_session(app_name, master=None, cores=2):
    """The job's session: on `master`, else on spark-submit's master, else local with `cores` cores. The JDBC
    drivers go into spark.jars, which Spark ships to the executors: the jars that Spark was given already, with those
    of Debian's packages that are installed beside them; without given jars, Debian's are required."""
    fallback = local_master(cores)
    submitted = _submitted_conf()
    given = _given_jars(submitted)
    if given:
        known = {_jar_file(jar) for jar in given}
        jars = given + [jar for jar in JDBC_JARS if os.path.exists(jar) and _jar_file(jar) not in known]
    else:
        jars = jdbc_jars().split(",")
    if submitted is not None:
        master = master or submitted.get("spark.master", None)
    master = master or fallback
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


def _log_to(log_file):
    """Log records go to `log_file`, else to standard error; to standard error also when the file cannot be opened,
    whose error is raised then."""
    handler = logging.StreamHandler(sys.stderr)
    try:
        if log_file:
            handler = logging.FileHandler(log_file, mode="a")
    finally:
        handler.setFormatter(_RedactingFormatter("%(asctime)s %(name)s %(message)s"))
        logging.basicConfig(level=logging.INFO, handlers=[handler])
        logging.getLogger("py4j").setLevel(logging.WARNING)


def _report_failure(options, job, error):
    """Logs the failure and ends the status file with it, as the job's "FAILED" status unless the job reported its
    failure itself."""
    log = logging.getLogger("zorvane_veq_utils.launcher")
    # Py4J's text of a Java error is the whole Java stack trace, which the JVM has logged already: the Java error's
    # own line says what failed.
    java_error = getattr(error, "java_exception", None)
    reason = redact_credentials(str(error if java_error is None else java_error.toString()))
    if job is None:
        log.error("The job %s could not start: %s", options.job, reason, exc_info=error if java_error is None else None)
    else:
        log.error("The job %s failed", options.job, exc_info=error)
    try:
        if job is None:
            append_record(options.status_file, status_record("FAILED", {"exception": reason}))
        elif not job.statuses or job.statuses[-1]["status"] != "FAILED":
            job.save_status("FAILED", {"exception": reason})
    except OSError as unwritable:
        log.error("The status file %s cannot be written: %s", options.status_file, unwritable)


def main(argv=None):
    options = _parser().parse_args(argv)
    _remember_secrets(options.master)
    job = spark = None
    try:
        _log_to(options.log_file)
        arguments = _read_json(options.arguments, "arguments")
        connection = _read_json(options.connection, "connection")
        _remember_secrets(connection.get("jdbc_connection_properties"))
        job_class = load_job_class(options.job)
        spark = spark_session(job_class.__name__, options.master, 2 if options.cores is None else options.cores)
        job = job_class(spark, arguments, connection.get("jdbc_connection_properties"),
                        connection.get("location_type", "sqlite"), options.status_file)
        job.run_job()
    except Exception as error:
        _report_failure(options, job, error)
        return 1
    finally:
        if spark is not None:
            spark.stop()
    return 0


# Ends what the copier below reads: the JVM keeps the pipe open until this process ends.
_COPIED_ALL = b"\0zorvane_veq_utils.launcher: standard error restored\n"


def _copy_redacted(pipe, terminal):
    with open(pipe, "rb") as lines, open(terminal, "wb", closefd=False) as out:
        for line in lines:
            ended = line.endswith(_COPIED_ALL)
            out.write(redact_credentials(line.removesuffix(_COPIED_ALL).decode("utf-8", "replace")).encode("utf-8"))
            out.flush()
            if ended:
                return


@contextlib.contextmanager
def _redacted_standard_error():
    """What this process and its children write to standard error goes through redact_credentials on its way, line by
    line: the JVM that the session starts logs there, and its errors quote the master URL as it was given."""
    sys.stderr.flush()
    terminal = os.dup(2)
    pipe, into_pipe = os.pipe()
    os.dup2(into_pipe, 2)
    copier = threading.Thread(target=_copy_redacted, args=(pipe, terminal), daemon=True)
    copier.start()
    try:
        yield
    finally:
        sys.stderr.flush()
        os.dup2(terminal, 2)
        os.write(into_pipe, _COPIED_ALL)
        os.close(into_pipe)
        copier.join(timeout=10)


def _print_redacted(kind, value, trace):
    # What escapes main (an interrupt, say) is printed as Python would, with the passwords of URLs redacted.
    sys.stderr.write(redact_credentials("".join(traceback.format_exception(kind, value, trace))))


if __name__ == "__main__":
    sys.excepthook = _print_redacted
    with _redacted_standard_error():
        code = main()
    sys.exit(code)
