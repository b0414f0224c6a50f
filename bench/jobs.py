"""The metrics evaluation job against a plain PySpark script doing the same work, on local Spark.

1. MetricsEvaluationJob (fairness configuration: statistical parity difference of sex) reads an SQLite table of 1e5
   and 1e6 rows through Spark's JDBC source, evaluates through MetricManager and writes output.json; the peer reads
   the same table with spark.read.jdbc, computes the same difference with a groupBy and writes the same JSON text.
   Prints the first call (in a fresh process, its Spark session started before it) and the warm calls of each, the
   ratios job / peer (target: at most 1.10), whether the two results agree, and the "own" ratio, which leaves out
   the evaluation itself (MetricManager.evaluate in the job, the groupBy in the peer).
2. The output write: the verbatim write of the JSON text that the job does against the Spark JSON round trip
   (parallelize, read.json, coalesce, write.json) it replaced, on one evaluation result; prints both times and
   whether each output still holds the result as it was (key order and empty objects included; the round trip is
   expected to lose them).

bench/benchlib.py measures and reports. Run: cd bench && ../.venv/bin/python jobs.py (or `make bench`).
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

import benchlib
import numpy as np
import pandas as pd

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

from orvanta.core.measurehub import MetricManager  # noqa: E402
from orvanta.core.scoringrun import MetricsEvaluationJob  # noqa: E402
from zorvane_veq_utils.joblib.launcher import local_spark_session  # noqa: E402

from orvanta.core import scoringrun  # noqa: E402

SIZES = (10**5, 10**6)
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


def evaluation(side, folder, rows):
    """side: "job" (MetricsEvaluationJob) or "peer" (plain PySpark). Each call writes to a new output folder."""
    logging.disable(logging.INFO)
    scoringrun.MetricManager = TimedManager
    spark = local_spark_session("bench-jobs", cores=2)
    runs = [0]
    function = run_job if side == "job" else run_peer

    def call():
        runs[0] += 1
        out = os.path.join(folder, f"{side}-{rows}-{os.getpid()}-{runs[0]}")
        result = function(spark, folder, rows, out)
        spent = TimedManager.spent if side == "job" else run_peer.spent
        SPENT.setdefault(side, []).append(spent)
        return result["metrics_result"]["fairness"]["statistical_parity_difference"][0]["sex"]
    return call


# The seconds of each call spent in the evaluation itself, per side, in call order (for the "own" ratio).
SPENT = {}


def bench_job(folder):
    benchlib.header("evaluation job vs plain PySpark (read, statistical parity difference, output write)",
                    case_width=14, ratio="job/peer")
    for rows in SIZES:
        make_table(folder, rows)
        SPENT.clear()
        measured = benchlib.measure(f"{rows} rows", evaluation, ["job", "peer"], {"folder": folder, "rows": rows})
        # The first entry is the untimed call's; the warm calls follow.
        own = {side: min(t - s for t, s in zip(measured.warm[side], SPENT[side][1:])) for side in measured.sides}
        print(f"  own job/peer (without the evaluation itself, best warm): {own['job'] / own['peer']:.2f}; "
              f"statistical parity difference {measured.value['job']:.6f}")


def spark_json_round_trip(spark, text, path):
    """The write that the evaluation job's output used to go through."""
    frame = spark.read.json(spark.sparkContext.parallelize([text]), multiLine=True)
    frame.coalesce(1).write.json(path, mode="overwrite")


RESULT = {"metrics_result": {
    "fairness": {"statistical_parity_difference": [{"sex": -0.15}, {"age": -0.08}], "sources": []},
    "explainability": {"shap": {"global_explanation": {"total_records": 1000, "features_importance": {
        "mean_abs": [{"zeta": 0.3, "alpha": 0.1, "empty": {}}] * 200}}}}}}


def output_write(side, folder):
    """side: "verbatim" (the job's write) or "spark json round trip"; the value: is the result kept as written."""
    logging.disable(logging.INFO)
    spark = local_spark_session("bench-jobs", cores=2)
    text = json.dumps(RESULT)
    path = os.path.join(folder, side.replace(" ", "-"), "output.json")
    if side == "verbatim":
        job = MetricsEvaluationJob(spark, {}, {"url": "jdbc:sqlite:" + folder}, "sqlite", None, Quiet())

        def write():
            job._MetricsEvaluationJob__save_metric_data(text, path)
    else:
        def write():
            spark_json_round_trip(spark, text, path)

    def call():
        write()
        return read_output(path) == RESULT and json.dumps(read_output(path)) == text
    return call


def bench_output_write(folder):
    benchlib.header(f"output write of one evaluation result ({len(json.dumps(RESULT))} characters): the job's "
                    "verbatim text against the Spark JSON round trip it replaced", case_width=14, side_width=23)
    measured = benchlib.measure("write", output_write, ["verbatim", "spark json round trip"], {"folder": folder},
                                check=None, note=lambda m: "result kept as written (key order, empty objects): "
                                + ", ".join(f"{side} {m.value[side]}" for side in m.sides))
    if not measured.value["verbatim"]:
        benchlib.fail("output write: the job's output does not hold the result as written")


def main():
    # The engine's records of every run would bury the table.
    logging.disable(logging.INFO)
    scoringrun.MetricManager = TimedManager
    folder = tempfile.mkdtemp(prefix="orvanta-bench-jobs-")
    spark = local_spark_session("bench-jobs", cores=2)
    try:
        bench_job(folder)
        bench_output_write(folder)
    finally:
        spark.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    benchlib.run(main)
