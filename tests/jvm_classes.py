"""The suite's class-data-sharing archives: `python jvm_classes.py ARCHIVE` runs the kinds of Spark work that the
suite's JVMs do (a session as the tests build it, Arrow on and off, Python and pandas functions, joins, windows, files,
JDBC) in a child whose JVM writes the classes it loaded to an archive at its exit, then puts the archive at ARCHIVE;
the JVM that spark-submit runs first to build its command (SPARK_LAUNCHER_OPTS) writes its own, at
launcher_archive(ARCHIVE). conftest.py has the suite's JVMs map them instead of reading and verifying the same classes
again: a session and its first job took 22 CPU-seconds, 14 so; the command's JVM, which looks for its classes through
all of Spark's jars, 0.45 to 0.6, 0.15 to 0.25 so, at each spark-submit. Making them takes a minute, beside the
tests."""
import glob
import hashlib
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile

# Without them the JVM lists each class that it leaves out of the archive, or says on standard output that it cannot
# use one (another class path, an older Java): the archive only saves time, its absence is no fault.
QUIET = "-Xlog:cds*=off"


# Where archives are kept between runs, one per Java, Spark and workload (the JVM refuses an archive made with other
# jars or another Java, so a stale one would only cost its time).
FOLDER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "test-jvm-classes")


def archive_path(options, launcher_options):
    """The archive for the JVMs run with `options` (and spark-submit's first JVM run with `launcher_options`): named
    after the java binary, Spark's jars, the JDBC jars, this workload and the options."""
    import pyspark
    from zorvane_veq_utils.joblib.launcher import jdbc_jars

    java = os.path.join(os.environ["JAVA_HOME"], "bin", "java") if os.environ.get("JAVA_HOME") else shutil.which("java")
    if java is None:
        return None
    files = [os.path.realpath(java), __file__, *jdbc_jars().split(","),
             *sorted(glob.glob(os.path.join(os.path.dirname(pyspark.__file__), "jars", "*.jar")))]
    digest = hashlib.sha256(f"{options}\n{launcher_options}".encode())
    for name in files:
        state = os.stat(name)
        digest.update(f"{name} {state.st_size} {state.st_mtime_ns}\n".encode())
    return os.path.join(FOLDER, digest.hexdigest()[:16] + ".jsa")


def launcher_archive(archive):
    """The archive of spark-submit's first JVM, made with `archive`."""
    return archive.removesuffix(".jsa") + "-launcher.jsa"


def start(archive, options, launcher_options):
    """Starts making `archive` (the JVMs run with `options`) and its launcher_archive (spark-submit's first JVM, run
    with `launcher_options`) beside the caller, after removing any other archive of the folder; returns the process,
    which stop() ends."""
    os.makedirs(FOLDER, exist_ok=True)
    for old in glob.glob(os.path.join(FOLDER, "*.jsa*")):
        if old not in (archive, launcher_archive(archive)):
            os.remove(old)
    env = dict(os.environ, SPARK_SUBMIT_OPTS=options, SPARK_LAUNCHER_OPTS=launcher_options,
               PYSPARK_PYTHON=sys.executable, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    # What a making that failed printed stays in the folder's log.
    with open(os.path.join(FOLDER, "making.log"), "w") as log:
        return subprocess.Popen([sys.executable, os.path.abspath(__file__), archive], env=env, start_new_session=True,
                                stdout=log, stderr=subprocess.STDOUT)


def stop(process):
    """Ends a making that has not ended, with its JVM (Spark's Python daemon, a group of its own, ends with the JVM):
    nothing of it outlives the tests."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    for partial in glob.glob(os.path.join(FOLDER, f"*.{process.pid}.partial")):
        os.remove(partial)


def work(session, folder):
    import pandas as pd
    from pyspark.sql import Window
    from pyspark.sql import functions as F

    frame = session.createDataFrame(pd.DataFrame({"k": [i % 3 for i in range(60)], "x": [float(i) for i in range(60)],
                                                  "s": [f"t{i}" for i in range(60)]}))
    rows = session.createDataFrame([(i, f"t{i}", [1.0, 2.0]) for i in range(20)], "i int, s string, v array<double>")
    frame.groupBy("k").agg(F.sum("x"), F.count("*"), F.collect_list("s")).collect()
    frame.join(rows, "s", "left").withColumn("r", F.row_number().over(Window.partitionBy("k").orderBy("x"))).toPandas()
    frame.select(F.udf(lambda s: s.upper())("s"), F.pandas_udf(lambda x: x * 2, "double")("x")).collect()
    frame.mapInPandas(lambda batches: (batch for batch in batches), frame.schema).count()
    frame.groupBy("k").applyInPandas(lambda part: part.head(1), frame.schema).collect()
    frame.rdd.map(lambda row: row.x).sum()
    persisted = frame.persist()
    persisted.count()
    persisted.unpersist()
    frame.write.mode("overwrite").parquet(os.path.join(folder, "p"))
    frame.write.mode("overwrite").option("header", "true").csv(os.path.join(folder, "c"))
    session.read.parquet(os.path.join(folder, "p")).union(
        session.read.csv(os.path.join(folder, "c"), header=True, schema=frame.schema)).count()
    sqlite3.connect(os.path.join(folder, "t.db")).close()
    url = f"jdbc:sqlite:{os.path.join(folder, 't.db')}"
    frame.write.jdbc(url, "t", mode="overwrite", properties={"driver": "org.sqlite.JDBC"})
    session.read.jdbc(url, "t", properties={"driver": "org.sqlite.JDBC"}).count()
    frame.createOrReplaceTempView("v")
    session.sql("SELECT k, avg(x) FROM v GROUP BY k ORDER BY k").collect()


def run_the_work(folder):
    from pyspark import SparkContext
    from pyspark.sql import SparkSession
    from zorvane_veq_utils.joblib.launcher import jdbc_jars

    session = (SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false")
               .config("spark.default.parallelism", "2").config("spark.sql.shuffle.partitions", "1")
               .config("spark.jars", jdbc_jars()).getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    for arrow in ("true", "false"):
        session.conf.set("spark.sql.execution.arrow.pyspark.enabled", arrow)
        work(session, folder)
    session.stop()
    # The JVM writes the archive as it exits, which it does once its standard input closes: wait for that here.
    gateway = SparkContext._gateway
    gateway.proc.stdin.close()
    gateway.proc.wait()


def make(archive):
    """Writes the archives beside `archive` under names of this process's own, and renames them once whole (the
    launcher's first, since the workers look for `archive`): a run that is stopped halfway, or one beside it, leaves
    no half archive at either name."""
    partial = f"{archive}.{os.getpid()}.partial"
    launcher_partial = f"{launcher_archive(archive)}.{os.getpid()}.partial"
    env = dict(os.environ,
               SPARK_SUBMIT_OPTS=f"{os.environ.get('SPARK_SUBMIT_OPTS', '')} -XX:ArchiveClassesAtExit={partial} {QUIET}",
               SPARK_LAUNCHER_OPTS=f"{os.environ.get('SPARK_LAUNCHER_OPTS', '')} "
                                   f"-XX:ArchiveClassesAtExit={launcher_partial} {QUIET}")
    try:
        with tempfile.TemporaryDirectory() as folder:
            done = subprocess.run([sys.executable, os.path.abspath(__file__), "--work", folder], cwd=folder, env=env,
                                  capture_output=True, text=True)
        if done.returncode != 0 or not os.path.exists(partial) or not os.path.exists(launcher_partial):
            sys.stderr.write(done.stderr[-3000:])
            return 1
        os.replace(launcher_partial, launcher_archive(archive))
        os.replace(partial, archive)
        return 0
    finally:
        for name in (partial, launcher_partial):
            if os.path.exists(name):
                os.remove(name)


if __name__ == "__main__":
    if sys.argv[1] == "--work":
        run_the_work(sys.argv[2])
    else:
        sys.exit(make(sys.argv[1]))
