"""The metrics evaluation job against a plain PySpark script doing the same work, on local Spark.

1. MetricsEvaluationJob (fairness configuration: statistical parity difference, smoothed empirical differential
   fairness and the error rate ratio of sex) reads an SQLite table of 1e5 and 1e6 rows through Spark's JDBC source,
   evaluates through MetricManager and writes output.json; the peer, a plain PySpark script, reads the same table
   with Spark's JDBC source, computes the same three values with two groupBys and writes the same JSON text. Both
   read the table the same way: in one partition (nothing configured), then split on the id column's range into two
   partitions (the job's training-table entry names the column and the count; the peer asks for the bounds, as the
   job's reader does). Each size comes as a table of six columns and as one with twenty more numeric feature
   columns, as a training table has; the metrics read three columns. The three values of each side are compared.
2. The output write: the verbatim write of the JSON text that the job does against the Spark JSON round trip
   (parallelize, read.json, coalesce, write.json) on an evaluation result; the note says whether each output still
   holds the result as it was (key order and empty objects included).

bench/benchlib.py measures: the first call of each side in a fresh process (its Spark session started and its
table written before it; the JDBC driver and whatever the call loads on first use are inside it), then warm calls
taking turns in one session (minimum and median), with the ratios job / peer (target: at most 1.10).

Run: cd bench && ../.venv/bin/python jobs.py (or `make bench`).
"""
import glob
import itertools
import json
import math
import os
import shutil
import sqlite3
import sys
import tempfile

import benchlib
import numpy as np
import pandas as pd

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

from orvanta.core.scoringrun import MetricsEvaluationJob  # noqa: E402
from zorvane_veq_utils.joblib.launcher import local_spark_session  # noqa: E402

SIZES = (10**5, 10**6)
# Extra numeric feature columns beside the six that the metrics and the peer use or not: a cache of the whole table
# reads all of them, while each aggregation reads only the columns it needs.
EXTRA_FEATURES = (0, 20)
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
    # One groupBy gives the favourable counts of parity and smoothed differential, one the error rates.
    counts = {row["sex"]: (row["n"], row["f"]) for row in
              frame.groupBy("sex").agg(F.count(F.lit(1)).alias("n"), F.sum(good).alias("f")).collect()}
    errors = {row["sex"]: row["e"] for row in
              frame.groupBy("sex").agg(F.avg((F.col("label") != F.col("prediction")).cast("double")).alias("e"))
              .collect()}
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


def session():
    """The process's Spark session, started once, outside every timed call."""
    global _spark
    if _spark is None:
        _spark = local_spark_session("bench-jobs", cores=2)
    return _spark


_spark = None


def job_case(side, folder, db, partitions, column):
    """One run of the job or of the peer script on table `db`, its three values as the result; every run writes
    to a folder of its own."""
    spark, runs = session(), itertools.count()
    function = {"job": run_job, "peer": run_peer}[side]

    def call():
        out = os.path.join(folder, f"{side}-{db}-{partitions}-{os.getpid()}-{next(runs)}")
        return values(function(spark, folder, db, out, partitions, column))

    return call


def bench_job(folder):
    benchlib.header("evaluation job vs plain PySpark (read, parity, smoothed differential, error rate ratio, "
                    "output write)", case_width=34, side_width=8, ratio="job/peer")
    for rows in SIZES:
        for features in EXTRA_FEATURES:
            db = make_table(folder, rows, features)
            for partitions, column in READS:
                benchlib.measure(f"{rows} rows +{features} cols {partitions} part", job_case, ["job", "peer"],
                                 {"folder": folder, "db": db, "partitions": partitions, "column": column},
                                 tolerance=1e-12)


def spark_json_round_trip(spark, text, path):
    """The write that the evaluation job's output used to go through."""
    frame = spark.read.json(spark.sparkContext.parallelize([text]), multiLine=True)
    frame.coalesce(1).write.json(path, mode="overwrite")


RESULT = {"metrics_result": {
    "fairness": {"statistical_parity_difference": [{"sex": -0.15}, {"age": -0.08}], "sources": []},
    "explainability": {"shap": {"global_explanation": {"total_records": 1000, "features_importance": {
        "mean_abs": [{"zeta": 0.3, "alpha": 0.1, "empty": {}}] * 200}}}}}}


def write_case(side, folder):
    """One write of RESULT's JSON text; the result is whether the file read back holds it as it was written."""
    spark, text = session(), json.dumps(RESULT)
    job = MetricsEvaluationJob(spark, {}, {"url": "jdbc:sqlite:" + folder}, "sqlite", None, Quiet())
    path = os.path.join(folder, f"{side.replace(' ', '-')}-{os.getpid()}", "output.json")
    write = {"verbatim": lambda: job._MetricsEvaluationJob__save_metric_data(text, path),
             "spark json": lambda: spark_json_round_trip(spark, text, path)}[side]

    def call():
        write()
        written = read_output(path)
        return written == RESULT and json.dumps(written) == text

    return call


def bench_output_write(folder):
    benchlib.header(f"output write of one evaluation result ({len(json.dumps(RESULT))} characters): verbatim text vs "
                    "Spark JSON round trip", case_width=34, side_width=12, ratio="verbatim/spark")
    benchlib.measure("write output.json", write_case, ["verbatim", "spark json"], {"folder": folder}, check=None,
                     note=lambda found: "result kept as written: " + ", ".join(
                         f"{side} {found.value[side]}" for side in found.sides))


def main():
    folder = tempfile.mkdtemp(prefix="orvanta-bench-jobs-")
    try:
        bench_job(folder)
        bench_output_write(folder)
    finally:
        if _spark is not None:
            _spark.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    benchlib.run(main)
