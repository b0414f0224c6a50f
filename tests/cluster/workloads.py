"""The paths that run the library's code on Spark executors, run on one master and written as JSON, so that a
standalone cluster's results can be compared with local mode's.

    PYSPARK_PYTHON=... python workloads.py MASTER OUTPUT.json

Set up as docs/cluster.md tells a user: PYSPARK_PYTHON in the driver's environment only, the JDBC drivers on the
session, the evaluation job started by the job launcher with the master URL (and once more by spark-submit).
Each workload's result is a plain JSON value, with rows sorted so that partitioning does not change it.
"""
import concurrent.futures
import glob
import json
import os
import sqlite3
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd
from ending import end, started

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "examples"))

FEATURES = ["f0", "f1", "f2"]
PATH_PYTHON3_MARK = "ORVANTA_TEST_PYTHON3_FROM_PATH"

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


def interpreters(spark):
    """The interpreters of the executors' Python workers, each with the mark that the test's python3 on the workers'
    PATH sets (None for another interpreter)."""
    return sorted(set(spark.sparkContext.parallelize(range(4), 4).map(
        lambda _: (sys.executable, os.environ.get(PATH_PYTHON3_MARK))).collect()), key=str)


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


def counterfactual_text(spark, checkpoints):
    """The counterfactual text transformer: the letters' gender words swapped in the executors' Python workers, the
    result checkpointed into a folder that the driver and the executors share (one machine here)."""
    from orvanta.core.measurehub import MetricManager
    from text_fairness_demo import load, run_configuration

    letters = spark.createDataFrame(load()[["id", "letter"]]).repartition(3)
    params = {"doc_colname": "letter", "attribute_to_perturb": "gender", "keep_cols": ["id"]}
    result = MetricManager().fit_transformer(spark, run_configuration("VEQTextPerturbations", params), letters,
                                             checkpoint_dir=checkpoints)
    return sorted([row.asDict(recursive=True) for row in result.collect()], key=lambda row: row["id"])


def postprocessor(spark, twins):
    """The individual-fairness post-processor fitted on each letter beside its counterfactual: projections and
    logits as Spark columns on the executors, the neighbour graph on the driver; then the letters scored."""
    from orvanta.core.measurehub import MetricManager
    from text_fairness_demo import POSTPROCESSING, load, run_configuration

    letters = load()
    counterfactuals = pd.DataFrame([(row["id"], row["counterfactual_text"]) for row in twins],
                                   columns=["id", "counterfactual_text"])
    pairs = spark.createDataFrame(letters.merge(counterfactuals, on="id")).repartition(3)
    columns = {"original_text": "letter", "counterfactual_text": "counterfactual_text", "yhat": "scores"}
    fitted = MetricManager().fit_transformer(
        spark, run_configuration("VEQIndividualFairnessPostprocessor", POSTPROCESSING, columns), pairs)
    scored = fitted.predict_proba(spark, spark.createDataFrame(letters).repartition(3),
                                  {"original_text": "letter", "yhat": "scores"})
    return sorted([[row["idA"], row["f"]] for row in scored.select("idA", "f").collect()])


def text_fairness(spark, checkpoints):
    """The letters' counterfactuals, then the post-processor fitted on them."""
    twins = counterfactual_text(spark, checkpoints)
    return {"counterfactual_text": twins, "postprocessor": postprocessor(spark, twins)}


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


def job_files(folder):
    """The credit decisions in <folder>/credit.db, and the evaluation job's arguments and connection files."""
    from jobs_demo import DATA, FAIRNESS

    os.makedirs(folder)
    with sqlite3.connect(os.path.join(folder, "credit.db")) as connection:
        pd.read_csv(DATA).to_sql("scored", connection, index=False)
    arguments = {"metric_configuration": FAIRNESS, "tables": [{"type": "training", "db": "credit", "table": "scored"}],
                 "storage": {"location_type": "sqlite"}, "output_file_path": os.path.join(folder, "out")}
    connection = {"location_type": "sqlite", "jdbc_connection_properties": {"url": "jdbc:sqlite:" + folder}}
    for name, content in (("arguments", arguments), ("connection", connection)):
        with open(os.path.join(folder, name + ".json"), "w") as handle:
            json.dump(content, handle)
    return ["--job", "orvanta.core.scoringrun.MetricsEvaluationJob",
            "--arguments", os.path.join(folder, "arguments.json"),
            "--connection", os.path.join(folder, "connection.json"),
            "--status-file", os.path.join(folder, "status.jsonl")]


def run_job(command, timeout=1800):
    """Runs a job's command to its end. One that outlasts `timeout` is ended with everything it started, and its
    output so far is the failure's text: the driver then fails instead of waiting for ever on the cluster."""
    process = started(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        end(process)
        stdout, stderr = process.communicate()
        raise RuntimeError(f"{os.path.basename(command[0])} did not end within {timeout} s:\n{stderr[-5000:]}")
    return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)


def job_result(folder, process):
    """The part files' documents and the statuses of a run of the evaluation job."""
    if process.returncode != 0:
        raise RuntimeError(f"the evaluation job failed:\n{process.stderr[-5000:]}")
    documents = []
    for name in sorted(glob.glob(os.path.join(folder, "out", "output.json", "part-*"))):
        with open(name) as handle:
            documents.extend(json.loads(line) for line in handle if line.strip())
    with open(os.path.join(folder, "status.jsonl")) as handle:
        statuses = [json.loads(line).get("status") for line in handle if line.strip()]
    return {"output": documents, "statuses": [status for status in statuses if status]}


def evaluation_job(master, folder):
    """The metrics evaluation job under the job launcher with the master URL: its table is read through JDBC on
    the executors, with the drivers that the launcher puts on its session."""
    arguments = job_files(folder)
    process = run_job([sys.executable, "-m", "zorvane_veq_utils.joblib.launcher", "--master", master, *arguments])
    return job_result(folder, process)


def submitted_evaluation_job(master, folder):
    """The same job started by spark-submit, whose master the launcher keeps; the drivers go to spark-submit's
    --jars as well, since the driver's JVM is running before the launcher's session starts."""
    import pyspark
    from zorvane_veq_utils.joblib import launcher

    arguments = job_files(folder)
    process = run_job([os.path.join(os.path.dirname(pyspark.__file__), "bin", "spark-submit"), "--master", master,
                       "--jars", launcher.jdbc_jars(), launcher.__file__, *arguments])
    return job_result(folder, process)


def main(master, output):
    scratch = tempfile.mkdtemp(prefix="orvanta-cluster-", dir=os.path.dirname(os.path.abspath(output)))
    spark = session(master)
    # Each job is an application of its own, started once this one is registered (the session's start waits for
    # that), so the cluster lists them in this order; they run beside its workloads, on cores of their own.
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        jobs = {"evaluation_job": pool.submit(evaluation_job, master, os.path.join(scratch, "job")),
                "submitted_evaluation_job": pool.submit(submitted_evaluation_job, master,
                                                        os.path.join(scratch, "submitted"))}
        try:
            # The letters' twins and the post-processor fitted on them (the longest chain: the twins' first run
            # starts the executors' Python workers cold) run beside the other workloads, as a host's threads would
            # share one session.
            text = pool.submit(text_fairness, spark, os.path.join(scratch, "checkpoints"))
            results = {
                "interpreters": interpreters(spark),
                "fairness": fairness(spark),
                "text_transformer": text_transformer(spark),
                "shap_job_mode": shap_job_mode(spark, os.path.join(scratch, "shap")),
                "explainability_group": explainability_group(spark),
            }
            results.update(text.result())
        finally:
            spark.stop()
        results.update((name, job.result()) for name, job in jobs.items())
    with open(output, "w") as handle:
        json.dump(results, handle)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
