"""The metrics evaluation job against a plain PySpark script doing the same work, on local Spark.

1. One session, runs interleaved: MetricsEvaluationJob (fairness configuration: statistical parity difference,
   smoothed empirical differential fairness and the error rate ratio of sex) reads an SQLite table of 1e5 and 1e6
   rows through Spark's JDBC source, evaluates through MetricManager and writes output.json; the peer, a plain
   PySpark script, reads the same table with Spark's JDBC source, computes the same three values with two groupBys
   and writes the same JSON text. Both read the table the same way: in one partition (nothing configured), then
   split on the id column's range into two partitions (the job's training-table entry names the column and the
   count; the peer asks for the bounds, as the job's reader does). Each size comes as a table of six columns and as
   one with twenty more numeric feature columns, as a training table has; the metrics read three columns. After an
   untimed run of each on a small table (the JDBC driver and the engine's modules loaded), prints the first call
   and the best warm call of each, the ratios job / peer (target: at most 1.10) and whether the values agree.
2. The output write: the Spark JSON round trip (parallelize, read.json, coalesce, write.json) against the verbatim
   write of the JSON text that the job does, on the evaluation result; prints both times and whether each output
   still holds the result as it was (key order and empty objects included).

Run: cd bench && ../.venv/bin/python jobs.py (or `make bench`).
"""
import glob
import json
import logging
import math
import os
import shutil
import sqlite3
import sys
import tempfile
import time

import numpy as np
import pandas as pd

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

from orvanta.core.measurehub import MetricManager  # noqa: E402
from orvanta.core.scoringrun import MetricsEvaluationJob  # noqa: E402
from zorvane_veq_utils.joblib.launcher import local_spark_session  # noqa: E402

from orvanta.core import scoringrun  # noqa: E402

SIZES = (10**5, 10**6)
# Extra numeric feature columns beside the six that the metrics and the peer use or not: a cache of the whole table
# reads all of them, while each aggregation reads only the columns it needs.
EXTRA_FEATURES = (0, 20)
WARM_RUNS = 4
# Both read the table the same way: in one partition (nothing configured), or split on the id column's range into
# as many partitions as the session has cores (the job's training-table entry names the column and the count).
READS = ((1, None), (2, "id"))
METRICS = {
    "statistical_parity_difference": {"features": [["sex"]]},
    "smoothed_empirical_differential": {"features": [["sex"]]},
    "performance_measures": {"error_rate_ratio": {"features": [["sex"]], "predict_column": "prediction"}},
}
CONFIGURATION = {
    "problem_type": "binary", "label_column": "label",
    "fairness": {
        "metrics_configuration": METRICS,
        "protected_attributes": [{"feature": "sex", "reference_group": ["male"], "monitored_group": ["female"]}],
        "favourable_label": ["good"], "unfavourable_label": ["bad"],
    },
}


class Quiet:
    def info(self, text):
        pass


def make_table(folder, rows, features=0, seed=0):
    """The database credit<rows>x<features> with the table "scored"; returns the database name."""
    rng = np.random.default_rng(seed)
    sex = np.where(rng.random(rows) < 0.5, "female", "male")
    label = np.where(rng.random(rows) < np.where(sex == "female", 0.55, 0.7), "good", "bad")
    # The model errs more often on the monitored group.
    wrong = rng.random(rows) < np.where(sex == "female", 0.2, 0.1)
    frame = pd.DataFrame({"id": np.arange(rows), "sex": sex, "age": rng.integers(18, 80, rows),
                          "income": rng.normal(50000, 15000, rows).round(2), "label": label,
                          "prediction": np.where(wrong, np.where(label == "good", "bad", "good"), label)})
    for index in range(features):
        frame[f"x{index}"] = rng.normal(0, 1, rows).round(4)
    db = f"credit{rows}x{features}"
    with sqlite3.connect(os.path.join(folder, db + ".db")) as connection:
        frame.to_sql("scored", connection, index=False, chunksize=100000)
    return db


class TimedManager(MetricManager):
    """MetricManager that notes how long the engine's evaluation took inside the job."""

    spent = 0.0

    def evaluate(self, *args, **kwargs):
        start = time.perf_counter()
        try:
            return super().evaluate(*args, **kwargs)
        finally:
            TimedManager.spent = time.perf_counter() - start


def run_job(spark, folder, db, out, partitions, column):
    training = {"type": "training", "db": db, "table": "scored"}
    if column:
        training.update(partition_column=column, num_partitions=partitions)
    arguments = {"metric_configuration": CONFIGURATION, "output_file_path": out, "tables": [training]}
    MetricsEvaluationJob(spark, arguments, {"url": "jdbc:sqlite:" + folder}, "sqlite", None, Quiet()).run_job()
    return read_output(os.path.join(out, "output.json"))


def peer_read(spark, folder, db, partitions, column):
    """The table through Spark's JDBC source, as a script would read it: split on the column's range when given."""
    url = f"jdbc:sqlite:{folder}/{db}.db"
    reader = spark.read.format("jdbc").option("url", url).option("driver", "org.sqlite.JDBC")
    if column:
        # SQLite's driver answers MIN and MAX of an integer column as decimals.
        bounds = (reader.option("query", f"SELECT MIN({column}) AS lo, MAX({column}) AS hi FROM scored")
                  .load().first())
        reader = (spark.read.format("jdbc").option("url", url).option("driver", "org.sqlite.JDBC")
                  .option("partitionColumn", column).option("lowerBound", math.floor(bounds["lo"]))
                  .option("upperBound", math.ceil(bounds["hi"])).option("numPartitions", partitions))
    return reader.option("dbtable", "scored").load()


def run_peer(spark, folder, db, out, partitions, column):
    from pyspark.sql import functions as F

    frame = peer_read(spark, folder, db, partitions, column)
    good = (F.col("label") == "good").cast("double")
    start = time.perf_counter()
    # One groupBy gives the favourable counts of parity and smoothed differential, one the error rates.
    counts = {row["sex"]: (row["n"], row["f"]) for row in
              frame.groupBy("sex").agg(F.count(F.lit(1)).alias("n"), F.sum(good).alias("f")).collect()}
    errors = {row["sex"]: row["e"] for row in
              frame.groupBy("sex").agg(F.avg((F.col("label") != F.col("prediction")).cast("double")).alias("e"))
              .collect()}
    run_peer.spent = time.perf_counter() - start
    rate = {sex: f / n for sex, (n, f) in counts.items()}
    logs = [(math.log((f + 1) / (n + 2)), math.log((n - f + 1) / (n + 2))) for n, f in counts.values()]
    epsilon = max(max(p[k] for p in logs) - min(p[k] for p in logs) for k in (0, 1))
    result = {"metrics_result": {"fairness": {
        "statistical_parity_difference": [{"sex": rate["female"] - rate["male"]}],
        "smoothed_empirical_differential": [{"sex": math.exp(-epsilon)}],
        "performance_measures": {"error_rate_ratio": {"sex": errors["female"] / errors["male"]}},
        "sources": []}}}
    spark.sparkContext.parallelize([json.dumps(result)], 1).saveAsTextFile(os.path.join(out, "output.json"))
    return read_output(os.path.join(out, "output.json"))


def values(result):
    fairness = result["metrics_result"]["fairness"]
    return (fairness["statistical_parity_difference"][0]["sex"], fairness["smoothed_empirical_differential"][0]["sex"],
            fairness["performance_measures"]["error_rate_ratio"]["sex"])


def read_output(folder):
    (part,) = [path for path in glob.glob(os.path.join(folder, "part-*")) if not path.endswith(".crc")]
    with open(part) as handle:
        return json.loads(handle.read().splitlines()[0])


def timed(function, *args):
    start = time.perf_counter()
    result = function(*args)
    return time.perf_counter() - start, result


def warm_up(spark, folder):
    """One untimed run of each on a small table, so that neither first call pays for loading the JDBC driver and
    the engine's modules."""
    db = make_table(folder, 1000)
    for function in (run_job, run_peer):
        function(spark, folder, db, os.path.join(folder, f"warm-up-{function.__name__}"), 1, None)


def bench_job(spark, folder):
    print("evaluation job vs plain PySpark (read, parity, smoothed differential and error rate ratio, output write)")
    print("  'own' leaves out the evaluation itself (MetricManager.evaluate in the job, the groupBys in the peer):")
    print("  what is left is the job's read set-up, output write and bookkeeping against the peer's")
    print(f"{'rows':>9} {'extra':>5} {'parts':>5} {'job first':>10} {'peer first':>11} {'first j/p':>10} "
          f"{'job warm':>9} {'peer warm':>10} {'warm j/p':>9} {'own j/p':>8}  agree")
    warm_up(spark, folder)
    for rows in SIZES:
        for features in EXTRA_FEATURES:
            db = make_table(folder, rows, features)
            for partitions, column in READS:
                bench_case(spark, folder, db, rows, features, partitions, column)


def bench_case(spark, folder, db, rows, features, partitions, column):
    times = {"job": [], "peer": []}
    own = {"job": [], "peer": []}
    results = {}
    for run in range(1 + WARM_RUNS):
        for name, function in (("job", run_job), ("peer", run_peer)) if run % 2 == 0 else (
                ("peer", run_peer), ("job", run_job)):
            out = os.path.join(folder, f"{name}-{db}-{partitions}-{run}")
            elapsed, results[name] = timed(function, spark, folder, db, out, partitions, column)
            times[name].append(elapsed)
            own[name].append(elapsed - (TimedManager.spent if name == "job" else run_peer.spent))
    job, peer = values(results["job"]), values(results["peer"])
    agree = all(math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12) for a, b in zip(job, peer))
    first_job, first_peer = times["job"][0], times["peer"][0]
    warm_job, warm_peer = min(times["job"][1:]), min(times["peer"][1:])
    own_ratio = min(own["job"][1:]) / min(own["peer"][1:])
    print(f"{rows:>9} {features:>5} {partitions:>5} {first_job:>9.2f}s {first_peer:>10.2f}s "
          f"{first_job / first_peer:>9.2f}x {warm_job:>8.2f}s {warm_peer:>9.2f}s {warm_job / warm_peer:>8.2f}x "
          f"{own_ratio:>7.2f}x  {agree} ({', '.join(f'{v:.6f}' for v in job)})", flush=True)


def spark_json_round_trip(spark, text, path):
    """The write that the evaluation job's output used to go through."""
    frame = spark.read.json(spark.sparkContext.parallelize([text]), multiLine=True)
    frame.coalesce(1).write.json(path, mode="overwrite")


def bench_output_write(spark, folder):
    job = MetricsEvaluationJob(spark, {}, {"url": "jdbc:sqlite:" + folder}, "sqlite", None, Quiet())
    result = {"metrics_result": {
        "fairness": {"statistical_parity_difference": [{"sex": -0.15}, {"age": -0.08}], "sources": []},
        "explainability": {"shap": {"global_explanation": {"total_records": 1000, "features_importance": {
            "mean_abs": [{"zeta": 0.3, "alpha": 0.1, "empty": {}}] * 200}}}}}}
    text = json.dumps(result)
    print("\noutput write of one evaluation result "
          f"({len(text)} characters): Spark JSON round trip vs verbatim text")
    writers = {"spark json round trip": lambda path: spark_json_round_trip(spark, text, path),
               "verbatim": lambda path: job._MetricsEvaluationJob__save_metric_data(text, path)}
    for name, write in writers.items():
        path = os.path.join(folder, name.replace(" ", "-"), "output.json")
        first, _ = timed(write, path)
        warm = min(timed(write, path)[0] for _ in range(WARM_RUNS))
        kept = read_output(path) == result and json.dumps(read_output(path)) == text
        print(f"  {name:<22} first {first:6.3f}s  warm {warm:6.3f}s  result kept as written: {kept}")


def main():
    # The engine's records of every run would bury the table.
    logging.disable(logging.INFO)
    scoringrun.MetricManager = TimedManager
    folder = tempfile.mkdtemp(prefix="orvanta-bench-jobs-")
    spark = local_spark_session("bench-jobs", cores=2)
    try:
        bench_job(spark, folder)
        bench_output_write(spark, folder)
    finally:
        spark.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
