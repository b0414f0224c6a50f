"""Stands in for the job library's launcher, which is not part of this system.

    python -m zorvane_veq_utils.joblib.launcher --job orvanta.core.scoringrun.MetricsEvaluationJob \
        --arguments arguments.json --connection connection.json [--status-file status.jsonl] [--log-file job.log] \
        [--master spark://host:7077 | --cores 2]

The arguments file holds the job's arguments (one JSON object); the connection file holds {"location_type":
"sqlite" or "postgresql", "jdbc_connection_properties": {...}}, kept apart so that the arguments carry no secret.
The job runs on the master that --master names, else on the one that spark-submit gave this process when it started
it, else on a local session of --cores cores; the session loads the SQLite and PostgreSQL JDBC drivers (spark.jars,
which Spark also ships to the executors). The process exits with 1 when the job raises. Log records (the job's and
the library's) go to standard error, or are appended to the file that --log-file names, with the passwords of
connection URLs redacted (a logged traceback may quote a URL). The secrets of the connection properties and of the
--master URL are remembered as soon as they are read, so that no text of the process writes them.
"""
import argparse
import importlib
import json
import logging
import os
import sys
import urllib.parse

from orvanta.common.utils.tracewriter import redact_credentials, remember_secrets

__all__ = ["JDBC_JARS", "jdbc_jars", "local_spark_session", "spark_session", "load_job_class", "main"]

# Debian's driver packages (libxerial-sqlite-jdbc-java, libpostgresql-jdbc-java).
JDBC_JARS = ("/usr/share/java/sqlite-jdbc.jar", "/usr/share/java/postgresql.jar")


def jdbc_jars():
    """The comma-separated driver jars for spark.jars; a missing jar is an error, not a later ClassNotFound."""
    missing = [jar for jar in JDBC_JARS if not os.path.exists(jar)]
    if missing:
        raise FileNotFoundError(f"JDBC driver jar(s) not installed: {', '.join(missing)} (run scripts/setup.sh)")
    return ",".join(JDBC_JARS)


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


def spark_session(app_name, master=None, cores=2):
    """The job's session: on `master`, else on spark-submit's master, else local with `cores` cores. The JDBC
    drivers go into spark.jars, which Spark ships to the executors; under spark-submit they join its own jars."""
    jars = jdbc_jars().split(",")
    submitted = _submitted_conf()
    if submitted is not None:
        given = [jar for jar in submitted.get("spark.jars", "").split(",") if jar]
        known = {_jar_file(jar) for jar in given}
        jars = given + [jar for jar in jars if _jar_file(jar) not in known]
        master = master or submitted.get("spark.master", None)
    master = master or f"local[{cores}]"
    if master.startswith("local"):
        # Local workers are this interpreter; on a cluster PYSPARK_PYTHON stays what the caller set.
        os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    spark = (SparkSession.builder.master(master).appName(app_name)
             .config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.shuffle.partitions", "4")
             .config("spark.jars", ",".join(jars))
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def local_spark_session(app_name, cores=2):
    return spark_session(app_name, f"local[{cores}]")


def load_job_class(dotted):
    module_name, _, class_name = dotted.rpartition(".")
    if not module_name:
        raise ValueError(f"--job needs module.Class, not {dotted!r}")
    return getattr(importlib.import_module(module_name), class_name)


def _read_json(path, what):
    with open(path, encoding="utf-8") as handle:
        value = json.load(handle)
    if not isinstance(value, dict):
        raise ValueError(f"The {what} file must hold one JSON object")
    return value


class _RedactingFormatter(logging.Formatter):
    def format(self, record):
        return redact_credentials(super().format(record))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m zorvane_veq_utils.joblib.launcher")
    parser.add_argument("--job", required=True, help="module.Class of the job")
    parser.add_argument("--arguments", required=True, help="JSON file of the job's arguments")
    parser.add_argument("--connection", required=True, help="JSON file of the location type and JDBC properties")
    parser.add_argument("--status-file", help="JSON-lines file that receives statuses and traces")
    parser.add_argument("--log-file", help="file that log records are appended to, instead of standard error")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--master", help="Spark master URL, e.g. spark://host:7077 (default: spark-submit's or local)")
    # No default here: argparse would not see a --cores equal to it beside --master.
    where.add_argument("--cores", type=int, help="cores of the local session when no master is given (default 2)")
    options = parser.parse_args(argv)
    remember_secrets(options.master)
    handler = logging.FileHandler(options.log_file, mode="a") if options.log_file else logging.StreamHandler(sys.stderr)
    handler.setFormatter(_RedactingFormatter("%(asctime)s %(name)s %(message)s"))
    logging.basicConfig(level=logging.INFO, handlers=[handler])
    logging.getLogger("py4j").setLevel(logging.WARNING)

    arguments = _read_json(options.arguments, "arguments")
    connection = _read_json(options.connection, "connection")
    remember_secrets(connection.get("jdbc_connection_properties"))
    job_class = load_job_class(options.job)
    spark = spark_session(job_class.__name__, options.master, 2 if options.cores is None else options.cores)
    try:
        job = job_class(spark, arguments, connection.get("jdbc_connection_properties"),
                        connection.get("location_type", "sqlite"), options.status_file)
        job.run_job()
    except Exception:
        logging.getLogger("zorvane_veq_utils.launcher").exception("The job %s failed", options.job)
        return 1
    finally:
        spark.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
