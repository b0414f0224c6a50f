"""The job's process's Spark session: its master, its cores and the JDBC driver jars, and the job class it runs, which
the job's process imports as the host would: on the host's import path, in its order, and from the host's main script
as multiprocessing's spawn loads it (_host)."""
import importlib
import json
import logging
import os
import sys
import urllib.parse

from zorvane_veq_utils.joblib.launcher._host import MAIN_VARIABLE, _host_main

# The jars of Debian's driver packages, libxerial-sqlite-jdbc-java and libpostgresql-jdbc-java.
JDBC_JARS = ("/usr/share/java/sqlite-jdbc.jar", "/usr/share/java/postgresql.jar")
JDBC_PACKAGES = ("libxerial-sqlite-jdbc-java", "libpostgresql-jdbc-java")
# How many task threads a local session may run per CPU: a little oversubscription helps jobs that wait on JDBC;
# far beyond it the JVM runs out of native threads only after minutes.
LOCAL_THREADS_PER_CPU = 4


def _jdbc_jars():
    # Read from the package when asked: a host (or a test) that sets launcher.JDBC_JARS is heard.
    return sys.modules[__package__].JDBC_JARS


def jdbc_jars():
    """The comma-separated driver jars for spark.jars; a missing jar is an error, not a later ClassNotFound."""
    jars = _jdbc_jars()
    missing = [jar for jar in jars if not os.path.exists(jar)]
    if missing:
        raise FileNotFoundError(
            f"JDBC driver jar(s) not installed: {', '.join(missing)}. The SQLite and PostgreSQL drivers come from "
            f"the Debian packages {' and '.join(JDBC_PACKAGES)}; or give jars of your own: spark-submit --jars "
            "<sqlite-jdbc.jar>,<postgresql.jar>, or spark.jars in the Spark configuration")
    return ",".join(jars)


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
        jars = given + [jar for jar in _jdbc_jars() if os.path.exists(jar) and _jar_file(jar) not in known]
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
    if not isinstance(dotted, str):
        raise TypeError(f"--job needs module.Class as a text, not {type(dotted).__name__} {dotted!r}")
    module_name, _, class_name = dotted.rpartition(".")
    if not module_name:
        raise ValueError(f"--job needs module.Class, not {dotted!r}")
    # Popped whatever the job: the processes that the job's process starts are not to see it.
    main = json.loads(os.environ.pop(MAIN_VARIABLE, "{}"))
    loaded = module_name == "__main__" and _host_main(main)
    module = importlib.import_module(module_name)
    if module_name == "__main__" and not hasattr(module, class_name):
        where = ("the main script that the job's process loads under the name __mp_main__, as multiprocessing's spawn "
                 "does, defines none outside its `if __name__ == \"__main__\":` block" if loaded else
                 "the host has no main script that the job's process can load again (an interactive session, "
                 "`python -c`, a package's __main__)")
        raise ImportError(f"The job class {class_name} of the host's __main__ cannot be loaded in the job's process: "
                          f"{where}. Put the class in a module and name it as --job module.{class_name}")
    found = getattr(module, class_name)
    # Loaded with the job's module, which derives its class from it.
    from zorvane_veq_utils.joblib.jobs.talv_spark_job import TALVBaseJob

    if not (isinstance(found, type) and issubclass(found, TALVBaseJob)):
        what = f"the class {found.__name__}" if isinstance(found, type) else f"a {type(found).__name__}"
        raise TypeError(f"--job {dotted!r} names {what}, not a job class: name a class derived from TALVBaseJob "
                        "(zorvane_veq_utils.joblib.jobs.talv_spark_job) as module.Class")
    return found

