"""The metrics evaluation job against a plain PySpark script doing the same work, on local Spark.

1. One session, runs interleaved: MetricsEvaluationJob (fairness configuration: statistical parity difference of
   sex) reads an SQLite table of 1e5 and 1e6 rows through Spark's JDBC source, evaluates through MetricManager and
   writes output.json; the peer reads the same table with spark.read.jdbc, computes the same difference with a
   groupBy and writes the same JSON text. Prints the first call and the best warm call of each, the ratio
   job / peer (target: at most 1.10) and whether the two results agree.
2. The output write: the Spark JSON round trip (parallelize, read.json, coalesce, write.json) against the verbatim
   write of the JSON text that the job does, on the evaluation result; prints both times and whether each output
   still holds the result as it was (key order and empty objects included).

Run: cd bench && ../.venv/bin/python jobs.py (or `make bench`).
"""
import glob
import json
import logging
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
WARM_RUNS = 4
CONFIGURATION = {
    "problem_type": "binary", "label_column": "prediction",
    "fairness": {
        "metrics_configuration": {"statistical_parity_difference": {"features": [["sex"]]}},
        "protected_attributes": [{"feature": "sex", "reference_group": ["male"], "monitored_group": ["female"]}],
        "favourable_label": ["good"], "unfavourable_label": ["bad"],
    },
}


class Quiet:
    def info(self, text):
        pass


def make_table(folder, rows, seed=0):
    rng = np.random.default_rng(seed)
    sex = np.where(rng.random(rows) < 0.5, "female", "male")
    approve = np.where(sex == "female", 0.55, 0.7)
    frame = pd.DataFrame({"id": np.arange(rows), "sex": sex, "age": rng.integers(18, 80, rows),
                          "income": rng.normal(50000, 15000, rows).round(2),
                          "prediction": np.where(rng.random(rows) < approve, "good", "bad")})
    with sqlite3.connect(os.path.join(folder, f"credit{rows}.db")) as connection:
        frame.to_sql("scored", connection, index=False, chunksize=100000)


class TimedManager(MetricManager):
    """MetricManager that notes how long the engine's evaluation took inside the job."""

    spent = 0.0

    def evaluate(self, *args, **kwargs):
        start = time.perf_counter()
        try:
            return super().evaluate(*args, **kwargs)
        finally:
            TimedManager.spent = time.perf_counter() - start


def run_job(spark, folder, rows, out):
    arguments = {"metric_configuration": CONFIGURATION, "output_file_path": out,
                 "tables": [{"type": "training", "db": f"credit{rows}", "table": "scored"}]}
    MetricsEvaluationJob(spark, arguments, {"url": "jdbc:sqlite:" + folder}, "sqlite", None, Quiet()).run_job()
    return read_output(os.path.join(out, "output.json"))


def run_peer(spark, folder, rows, out):
    from pyspark.sql import functions as F

    frame = (spark.read.format("jdbc").option("url", f"jdbc:sqlite:{folder}/credit{rows}.db")
             .option("dbtable", "scored").option("driver", "org.sqlite.JDBC").load())
    start = time.perf_counter()
    rates = {row["sex"]: row["rate"] for row in
             frame.groupBy("sex").agg(F.avg((F.col("prediction") == "good").cast("double")).alias("rate")).collect()}
    run_peer.spent = time.perf_counter() - start
    result = {"metrics_result": {"fairness": {"statistical_parity_difference": [
        {"sex": rates["female"] - rates["male"]}], "sources": []}}}
    spark.sparkContext.parallelize([json.dumps(result)], 1).saveAsTextFile(os.path.join(out, "output.json"))
    return read_output(os.path.join(out, "output.json"))


def read_output(folder):
    (part,) = [path for path in glob.glob(os.path.join(folder, "part-*")) if not path.endswith(".crc")]
    with open(part) as handle:
        return json.loads(handle.read().splitlines()[0])


def timed(function, *args):
    start = time.perf_counter()
    result = function(*args)
    return time.perf_counter() - start, result


def bench_job(spark, folder):
    print("evaluation job vs plain PySpark (read, statistical parity difference, output write)")
    print("  'own' leaves out the evaluation itself (MetricManager.evaluate in the job, the groupBy in the peer):")
    print("  what is left is the job's read set-up, output write and bookkeeping against the peer's")
    print(f"{'rows':>9} {'job first':>10} {'peer first':>11} {'job warm':>9} {'peer warm':>10} {'job/peer':>9} "
          f"{'own job/peer':>13}  agree")
    for rows in SIZES:
        make_table(folder, rows)
        times = {"job": [], "peer": []}
        own = {"job": [], "peer": []}
        results = {}
        for run in range(1 + WARM_RUNS):
            for name, function in (("job", run_job), ("peer", run_peer)) if run % 2 == 0 else (
                    ("peer", run_peer), ("job", run_job)):
                out = os.path.join(folder, f"{name}-{rows}-{run}")
                elapsed, results[name] = timed(function, spark, folder, rows, out)
                times[name].append(elapsed)
                own[name].append(elapsed - (TimedManager.spent if name == "job" else run_peer.spent))
        job = results["job"]["metrics_result"]["fairness"]["statistical_parity_difference"][0]["sex"]
        peer = results["peer"]["metrics_result"]["fairness"]["statistical_parity_difference"][0]["sex"]
        warm_job, warm_peer = min(times["job"][1:]), min(times["peer"][1:])
        own_ratio = min(own["job"][1:]) / min(own["peer"][1:])
        print(f"{rows:>9} {times['job'][0]:>9.2f}s {times['peer'][0]:>10.2f}s {warm_job:>8.2f}s {warm_peer:>9.2f}s "
              f"{warm_job / warm_peer:>8.2f}x {own_ratio:>12.2f}x  {abs(job - peer) < 1e-9} ({job:.6f})")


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
