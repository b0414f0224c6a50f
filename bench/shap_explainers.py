"""SHAP explainers against shap called directly, and SHAP job mode on two local Spark cores against one.

Run with the worktree's interpreter: `.venv/bin/python bench/shap_explainers.py` (from bench/, so that Spark's
Python workers import the installed package, not the sources). Prints times, the ratio ours / shap (first call and
warm) with the largest difference between the values, and for job mode the speed-up of local[2] over local[1], the
driver's `evaluate` time and the largest difference between the accumulator's importances and the in-process ones.
"""
import os
import pathlib
import pickle
import sys
import tempfile
import time

import numpy as np
import pandas as pd

from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
from orvanta.metrics.explainability.explainers.shap.coalitionsampler import ShapKernelExplainer
from orvanta.metrics.explainability.explainers.shap.forestattribution import ShapTreeExplainer


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def config(problem_type, features, shap):
    return ExplainConfig(input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.SHAP],
                         problem_type=problem_type, parameters={"shap": shap}, features=features)


def local_values(response, regression):
    records = response["local_explanations"]
    if regression:
        return np.array([r["shap_values"][0] for r in records])
    return np.array([r["shap_values"] for r in records])  # rows x classes x features


def bench_kernel():
    import shap

    features = [f"f{i}" for i in range(8)]
    rng = np.random.default_rng(0)
    weights = rng.normal(size=8)
    background = pd.DataFrame(rng.normal(size=(100, 8)), columns=features)
    rows = pd.DataFrame(rng.normal(size=(50, 8)), columns=features)

    def ours():
        explainer = ShapKernelExplainer(config(ProblemType.REGRESSION, features, {
            "algorithm": "kernel", "background_data": background,
            "scoring_fn": lambda frame: (frame.to_numpy(dtype=float) @ weights, None), "l1_reg": False}))
        return local_values(explainer.explain(data=rows), True)

    def peer():
        explainer = shap.KernelExplainer(lambda array: np.asarray(array, dtype=float) @ weights, background)
        return np.asarray(explainer.shap_values(rows, silent=True, l1_reg=False))

    print("kernel SHAP, linear NumPy model, 8 features, background 100, 50 rows")
    print(f"{'call':<8}{'ours s':>10}{'shap s':>10}{'ratio':>8}{'max |diff|':>12}")
    for label in ("first", "warm"):
        t_ours, v_ours = timed(ours)
        t_peer, v_peer = timed(peer)
        print(f"{label:<8}{t_ours:>10.3f}{t_peer:>10.3f}{t_ours / t_peer:>8.2f}{np.abs(v_ours - v_peer).max():>12.2e}")


def bench_tree():
    import shap
    from sklearn.ensemble import RandomForestClassifier

    features = [f"f{i}" for i in range(20)]
    rng = np.random.default_rng(1)
    train = pd.DataFrame(rng.normal(size=(5000, 20)), columns=features)
    labels = (train.to_numpy() @ rng.normal(size=20) > 0).astype(int)
    model = RandomForestClassifier(n_estimators=10, max_depth=6, random_state=0, n_jobs=1).fit(train, labels)
    background = train.iloc[:100]

    print("\ntree SHAP, random forest (10 trees, depth 6), 20 features, background 100, two classes")
    print(f"{'rows':>8}{'call':>7}{'ours s':>10}{'shap s':>10}{'ratio':>8}{'max |diff|':>12}")
    for size in (1000, 10000, 50000):
        rows = pd.DataFrame(rng.normal(size=(size, 20)), columns=features)

        def ours():
            explainer = ShapTreeExplainer(config(ProblemType.BINARY, features, {
                "algorithm": "tree", "model": model, "background_data": background}))
            return local_values(explainer.explain(data=rows), False)

        def peer():
            explainer = shap.TreeExplainer(model, data=background, feature_perturbation="interventional")
            values = np.asarray(explainer.shap_values(rows))  # rows x features x classes
            return np.transpose(values, (0, 2, 1))

        for label in ("first", "warm") if size == 1000 else ("warm",):
            t_ours, v_ours = timed(ours)
            t_peer, v_peer = timed(peer)
            print(f"{size:>8}{label:>7}{t_ours:>10.3f}{t_peer:>10.3f}{t_ours / t_peer:>8.2f}"
                  f"{np.abs(v_ours - v_peer).max():>12.2e}")


MODEL_MODULE = """
import pickle


class Model:
    def __init__(self, path):
        with open(path, "rb") as stored:
            self.model = pickle.load(stored)
"""


def bench_job_mode():
    from pyspark.sql import SparkSession
    from sklearn.ensemble import RandomForestRegressor

    from orvanta.metrics.explainability.impl.attributionplug import ShapMetric

    features = [f"f{i}" for i in range(8)]
    rng = np.random.default_rng(2)
    train = pd.DataFrame(rng.normal(size=(2000, 8)), columns=features)
    model = RandomForestRegressor(n_estimators=20, max_depth=6, random_state=0).fit(train, train.sum(axis=1))
    rows = pd.DataFrame(rng.normal(size=(20000, 8)), columns=features)
    rows["id"] = np.arange(len(rows))
    folder = pathlib.Path(tempfile.mkdtemp(prefix="shap-bench-"))
    (folder / "model.py").write_text(MODEL_MODULE)
    (folder / "forest.pkl").write_bytes(pickle.dumps(model))
    train.iloc[:100].to_csv(folder / "background.csv", index=False)
    configuration = {"configuration": {
        "explainability": {"metrics_configuration": {"shap": {
            "algorithm": "tree", "model_class": "model.py", "model_file": "forest.pkl",
            "background_data_file": "background.csv", "data_chunk_size": 2500,
            "aggregation_methods": ["mean_abs", "max_abs", "mean_sq"]}}},
        "problem_type": "regression", "input_data_type": "structured", "features": features,
        "record_id_column": "id"}}
    in_process = ShapMetric().evaluate(None, configuration, rows, model=model,
                                       background_data=train.iloc[:100])["shap"]["global_explanation"]

    os.environ["PYSPARK_PYTHON"] = sys.executable
    print("\nSHAP job mode, tree, 20000 rows, 4 partitions, chunks of 2500 rows")
    print(f"{'master':<10}{'evaluate s':>12}{'action s':>10}{'max |diff| vs in process':>26}")
    times = {}
    for master in ("local[1]", "local[2]"):
        spark = (SparkSession.builder.master(master).appName("shap-bench").config("spark.ui.enabled", "false")
                 .config("spark.sql.execution.arrow.pyspark.enabled", "true").getOrCreate())
        spark.sparkContext.setLogLevel("ERROR")
        spark.sparkContext.setLocalProperty("spark.ui.showConsoleProgress", "false")
        frame = spark.createDataFrame(rows).repartition(4).cache()
        frame.count()
        t_eval, result = timed(lambda: ShapMetric().evaluate(spark, configuration, frame, is_job=True,
                                                             data_file_path=str(folder))["shap"])
        t_action, count = timed(lambda: result["local_explanations"].count())
        merged = result["global_explanation"].value
        assert count == len(rows) and merged["total_records"] == len(rows)
        diff = max(np.abs(np.array(merged["features_importance"][m]) - np.array(in_process["features_importance"][m])).max()
                   for m in in_process["features_importance"])
        times[master] = t_action
        print(f"{master:<10}{t_eval:>12.3f}{t_action:>10.3f}{diff:>26.2e}")
        spark.stop()
    print(f"speed-up local[2] over local[1]: {times['local[1]'] / times['local[2]']:.2f}")


if __name__ == "__main__":
    bench_kernel()
    bench_tree()
    bench_job_mode()
