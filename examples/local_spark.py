"""A local Spark session for the examples: no UI, quiet logs, workers on this interpreter. It loads no JDBC drivers:
the examples reach tables only through the job launcher, which loads them. A session of your own that reads or
writes tables through JDBC needs .config("spark.jars", jdbc_jars()) (zorvane_veq_utils.joblib.launcher), or the read
fails with ClassNotFoundException: org.sqlite.JDBC (docs/batch-jobs.md)."""
import contextlib
import os
import shlex
import sys

LOG_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "log4j2.properties")
# The examples' JVMs live for a minute at most, on a few thousand rows: the quick compiler alone serves them with about
# half the CPU of the JVM's defaults, which compile for a long run (the jobs demo: 154 CPU-seconds instead of 279).
DRIVER_OPTIONS = f"-Dlog4j.configurationFile=file:{LOG_CONFIG} -XX:TieredStopAtLevel=1"


def quiet_spark_environment(environment):
    """A copy of `environment` for a process that starts Spark itself (a batch job under the launcher): Spark's own
    log as the examples keep it, errors only."""
    quiet = dict(environment, PYSPARK_PYTHON=sys.executable)
    quiet.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    quiet.setdefault("PYSPARK_SUBMIT_ARGS", "--driver-java-options " + shlex.quote(DRIVER_OPTIONS) + " pyspark-shell")
    return quiet


def prepare_environment():
    """Sets what local_spark needs in this process's environment, unless set: call it first where the session starts
    in a thread of its own, so that no thread changes the environment while another copies it."""
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    # Spark's start-up notices (host name, native libraries, log level) are no part of the examples' output.
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")


@contextlib.contextmanager
def local_spark(app_name, cores=2):
    prepare_environment()
    from pyspark.sql import SparkSession

    spark = (
        SparkSession.builder.master(f"local[{cores}]")
        .appName(app_name)
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.extraJavaOptions", DRIVER_OPTIONS)
        .config("spark.sql.shuffle.partitions", "4")
        # The examples' frames hold a few thousand rows (docs/configuration.md says how to size the heap).
        .config("spark.driver.memory", "1g")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    try:
        yield spark
    finally:
        spark.stop()
