"""The paths that run the library's code on Spark executors, run on one master and written as JSON, so that a
standalone cluster's results can be compared with local mode's.

    python workloads.py MASTER OUTPUT.json

Each workload's result is a plain JSON value, with rows sorted so that partitioning does not change it.
"""
import json
import os
import sqlite3
import sys
import tempfile

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "examples"))

FEATURES = ["f0", "f1", "f2"]

MODEL_MODULE = """
import numpy as np


class Model:
    def __init__(self, path):
        self.path = path

    def scoring_fn(self, frame, *meta):
        return frame.to_numpy(dtype=float) @ np.array([1.0, 2.0, -3.0]), None
"""


def session(master):
    from pyspark.sql import SparkSession
    from zorvane_veq_utils.joblib.launcher import jdbc_jars

    spark = (SparkSession.builder.master(master).appName("orvanta-cluster-workloads")
             .config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false")
             .config("spark.executor.memory", "512m")
             .config("spark.executor.cores", "1")
             .config("spark.jars", jdbc_jars())
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def rows(count, seed):
    frame = pd.DataFrame(np.random.RandomState(seed).normal(size=(count, 3)), columns=FEATURES)
    frame["id"] = range(count)
    return frame


def fairness(spark):
    """Every fairness plug-in: parity and differential fairness aggregate on the executors, mean individual
    disparity runs the shipped column functions there, the subset scan groups its cells there."""
    from fairness_demo import evaluate_fairness, load

    data = spark.createDataFrame(load()).repartition(3)
    return evaluate_fairness(spark, data)


def text_transformer(spark):
    """Protected-attribute extraction: the annotation stages run in the executors' Python workers."""
    from orvanta.core.measurehub import MetricManager

    texts = spark.createDataFrame(
        [("She thanked the nurse", 1), ("The doctor and him", 2), ("plain words", 3), ("Her brother called", 4),
         ("his sister and her son", 5), ("the man and the woman", 6)], "t string, k int").repartition(3)
    configuration = {"configuration": {"fairness": {"metrics_configuration": {"VEQTextPrepareStructuredData": {
        "params": {"doc_colname": "t", "keep_cols": ["k"]}}}}}}
    result = MetricManager().fit_transformer(spark, configuration, texts)
    return sorted([row.asDict(recursive=True) for row in result.collect()], key=lambda row: row["k"])


def shap_job_mode(spark, folder):
    """SHAP job mode: the explainer runs on the executors from the shipped module, partial importances come back
    through the accumulator."""
    from orvanta.metrics.explainability.impl.attributionplug import ShapMetric

    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "model.py"), "w") as handle:
        handle.write(MODEL_MODULE)
    rows(30, 1)[FEATURES].to_csv(os.path.join(folder, "background.csv"), index=False)
    configuration = {"configuration": {
        "explainability": {"metrics_configuration": {"shap": {
            "algorithm": "kernel", "model_class": "model.py", "background_data_file": "background.csv",
            "perturbations_count": 30, "aggregation_methods": ["mean_abs", "max_abs"]}}},
        "problem_type": "regression", "input_data_type": "structured", "features": FEATURES,
        "record_id_column": "id"}}
    data = spark.createDataFrame(rows(12, 2)).repartition(3)
    result = ShapMetric().evaluate(spark, configuration, data, is_job=True, data_file_path=folder)["shap"]
    stored = result["local_explanations"]
    local = sorted(((int(row["record_id"]), json.loads(row["explanation"])["shap_values"]) for row in stored.collect()))
    stored.unpersist()
    return {"local": local, "global": result["global_explanation"].value}


def explainability_group(spark):
    """Tree SHAP in process through MetricManager, on a Spark frame that the plug-in collects."""
    from orvanta.core.measurehub import MetricManager
    from sklearn.ensemble import RandomForestRegressor

    train = rows(80, 3)
    model = RandomForestRegressor(n_estimators=5, max_depth=3, random_state=0).fit(train[FEATURES], train["f0"])
    configuration = {"configuration": {
        "explainability": {"metrics_configuration": {"shap": {"algorithm": "tree"}}},
        "problem_type": "regression", "input_data_type": "structured", "features": FEATURES,
        "record_id_column": "id"}}
    # In the rows' order: the plug-in collects the frame, and a shuffle would change the order of the explanations.
    data = spark.createDataFrame(rows(6, 4))
    result = MetricManager().evaluate(spark, configuration, data, {}, None, model=model,
                                      background_data=train[FEATURES])
    shap = result["metrics_result"]["explainability"]["shap"]
    return {"local": [entry["shap_values"] for entry in shap["local_explanations"]],
            "global": shap["global_explanation"]}


def evaluation_job(spark, folder):
    """The metrics evaluation batch job: the table is read through JDBC on the executors."""
    from jobs_demo import DATA, FAIRNESS
    from orvanta.core.scoringrun import MetricsEvaluationJob

    os.makedirs(folder, exist_ok=True)
    with sqlite3.connect(os.path.join(folder, "credit.db")) as connection:
        pd.read_csv(DATA).to_sql("scored", connection, index=False)
    arguments = {"metric_configuration": FAIRNESS, "tables": [{"type": "training", "db": "credit", "table": "scored"}],
                 "storage": {"location_type": "sqlite"}, "output_file_path": os.path.join(folder, "out")}
    job = MetricsEvaluationJob(spark, arguments, {"url": "jdbc:sqlite:" + folder}, "sqlite",
                               os.path.join(folder, "status.jsonl"))
    job.run_job()
    output = os.path.join(folder, "out", "output.json")
    parts = sorted(name for name in os.listdir(output) if name.startswith("part-"))
    documents = []
    for name in parts:
        with open(os.path.join(output, name)) as handle:
            documents.extend(json.loads(line) for line in handle if line.strip())
    with open(os.path.join(folder, "status.jsonl")) as handle:
        statuses = [json.loads(line).get("status") for line in handle if line.strip()]
    return {"output": documents, "statuses": [status for status in statuses if status]}


def main(master, output):
    spark = session(master)
    scratch = tempfile.mkdtemp(prefix="orvanta-cluster-")
    try:
        results = {
            "fairness": fairness(spark),
            "text_transformer": text_transformer(spark),
            "shap_job_mode": shap_job_mode(spark, os.path.join(scratch, "shap")),
            "explainability_group": explainability_group(spark),
            "evaluation_job": evaluation_job(spark, os.path.join(scratch, "job")),
        }
    finally:
        spark.stop()
    with open(output, "w") as handle:
        json.dump(results, handle)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
