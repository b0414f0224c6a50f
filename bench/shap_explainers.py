"""SHAP explainers against shap called directly, and SHAP job mode on two local Spark cores against one.

1. Kernel SHAP, regression: `ShapKernelExplainer.explain` over a linear NumPy model against `shap.KernelExplainer`
   given the same model.
2. Kernel SHAP, classification: a scikit-learn binary logistic regression, 8 features, background 100, 30 rows,
   exact (the default sample count enumerates every coalition of 8 features). Ours: `ShapKernelExplainer.explain`
   with the host's scoring callback (a pandas frame in, predictions and probabilities out), and the same through
   `MetricManager.evaluate` with an explainability configuration. Peers: `shap.KernelExplainer` given the same
   callback (wrapped to take shap's array as a frame and return the probabilities), and, beside it,
   `shap.KernelExplainer(model.predict_proba, background)`, shap's usual way.
3. Tree SHAP, random forest, 1000 and 10000 rows (`--large` adds 50000, about 20 minutes on a shared machine),
   against `shap.TreeExplainer` (interventional).
4. SHAP job mode (tree, 20000 rows, 4 partitions) on local[2] against local[1], each in a process of its own; the
   accumulated importances must equal each other and the in-process ones.

Every explainer is built inside the timed call, as a host builds one per request. Timing, comparison and the
ratio columns (ours / peer; above 1 is slower) are bench/benchlib.py's. Run from bench/ (so that Spark's Python
workers import the installed package, not the sources): `../.venv/bin/python shap_explainers.py`.
"""
import os
import pathlib
import pickle
import sys
import tempfile

import benchlib
import numpy as np
import pandas as pd

KERNEL_FEATURES = [f"f{i}" for i in range(8)]
# Ours loads shap on first use, the peers import it: loaded on both sides before the first call (see benchlib).
SHAP = ("shap",)
TREE_FEATURES = [f"f{i}" for i in range(20)]


def explain_config(problem_type, features, shap):
    from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType
    from orvanta.metrics.explainability.entity.explain_config import ExplainConfig

    return ExplainConfig(input_data_type=InputDataType.STRUCTURED, metric_types=[ExplainabilityMetricType.SHAP],
                         problem_type=problem_type, parameters={"shap": shap}, features=features)


def local_values(response, regression):
    records = response["local_explanations"]
    if regression:
        return np.array([r["shap_values"][0] for r in records])
    return np.array([r["shap_values"] for r in records])  # rows x classes x features


# ---- kernel SHAP, regression ------------------------------------------------------------------------------------

def kernel_regression(side, rows):
    rng = np.random.default_rng(0)
    weights = rng.normal(size=8)
    background = pd.DataFrame(rng.normal(size=(100, 8)), columns=KERNEL_FEATURES)
    data = pd.DataFrame(rng.normal(size=(rows, 8)), columns=KERNEL_FEATURES)
    if side == "ours":
        from orvanta.common.utils.constants import ProblemType
        from orvanta.metrics.explainability.explainers.shap.coalitionsampler import ShapKernelExplainer

        def ours():
            explainer = ShapKernelExplainer(explain_config(ProblemType.REGRESSION, KERNEL_FEATURES, {
                "algorithm": "kernel", "background_data": background,
                "scoring_fn": lambda frame: (frame.to_numpy(dtype=float) @ weights, None), "l1_reg": False}))
            return local_values(explainer.explain(data=data), True)
        return ours
    import shap

    def peer():
        explainer = shap.KernelExplainer(lambda array: np.asarray(array, dtype=float) @ weights, background)
        return np.asarray(explainer.shap_values(data, silent=True, l1_reg=False))
    return peer


# ---- kernel SHAP, classification --------------------------------------------------------------------------------

def classification_case(rows):
    """A fitted binary logistic regression, its background and rows, and the host's scoring callback."""
    from sklearn.linear_model import LogisticRegression

    rng = np.random.default_rng(3)
    train = rng.normal(size=(2000, 8))
    labels = np.where(train @ rng.normal(size=8) + 0.3 * rng.normal(size=2000) > 0, "approve", "decline")
    model = LogisticRegression().fit(train, labels)
    background = pd.DataFrame(rng.normal(size=(100, 8)), columns=KERNEL_FEATURES)
    data = pd.DataFrame(rng.normal(size=(rows, 8)), columns=KERNEL_FEATURES)

    def score(frame):  # the host's callback: a frame of feature values in, (predictions, probabilities) out
        probabilities = model.predict_proba(frame.to_numpy(dtype=float))
        return model.classes_[probabilities.argmax(axis=1)], probabilities
    return model, background, data, score


def kernel_classification(side, rows):
    model, background, data, score = classification_case(rows)
    if side == "explain":
        from orvanta.common.utils.constants import ProblemType
        from orvanta.metrics.explainability.explainers.shap.coalitionsampler import ShapKernelExplainer

        def ours():
            explainer = ShapKernelExplainer(explain_config(ProblemType.BINARY, KERNEL_FEATURES, {
                "algorithm": "kernel", "background_data": background, "scoring_fn": score}))
            return local_values(explainer.explain(data=data), False)
        return ours
    if side == "MetricManager":
        from orvanta.core.measurehub import MetricManager

        configuration = {"configuration": {
            "explainability": {"metrics_configuration": {"shap": {"algorithm": "kernel"}}},
            "problem_type": "binary", "input_data_type": "structured", "features": KERNEL_FEATURES}}

        def through_manager():
            result = MetricManager().evaluate(None, configuration, data, {}, None, scoring_fn=score,
                                              background_data=background)
            return local_values(result["metrics_result"]["explainability"]["shap"], False)
        return through_manager
    import shap

    def shap_values(explainer):
        values = np.asarray(explainer.shap_values(data, silent=True))  # rows x features x classes
        return np.transpose(values, (0, 2, 1))
    if side == "shap callback":
        def peer():
            return shap_values(shap.KernelExplainer(
                lambda array: score(pd.DataFrame(array, columns=KERNEL_FEATURES))[1], background))
        return peer

    def peer_usual():
        return shap_values(shap.KernelExplainer(model.predict_proba, background))
    return peer_usual


# ---- tree SHAP ----------------------------------------------------------------------------------------------------

def tree(side, rows):
    from sklearn.ensemble import RandomForestClassifier

    rng = np.random.default_rng(1)
    train = pd.DataFrame(rng.normal(size=(5000, 20)), columns=TREE_FEATURES)
    labels = (train.to_numpy() @ rng.normal(size=20) > 0).astype(int)
    model = RandomForestClassifier(n_estimators=10, max_depth=6, random_state=0, n_jobs=1).fit(train, labels)
    background = train.iloc[:100]
    data = pd.DataFrame(np.random.default_rng(rows).normal(size=(rows, 20)), columns=TREE_FEATURES)
    if side == "ours":
        from orvanta.common.utils.constants import ProblemType
        from orvanta.metrics.explainability.explainers.shap.forestattribution import ShapTreeExplainer

        def ours():
            explainer = ShapTreeExplainer(explain_config(ProblemType.BINARY, TREE_FEATURES, {
                "algorithm": "tree", "model": model, "background_data": background}))
            return local_values(explainer.explain(data=data), False)
        return ours
    import shap

    def peer():
        explainer = shap.TreeExplainer(model, data=background, feature_perturbation="interventional")
        values = np.asarray(explainer.shap_values(data))  # rows x features x classes
        return np.transpose(values, (0, 2, 1))
    return peer


# ---- job mode -----------------------------------------------------------------------------------------------------

MODEL_MODULE = """
import pickle


class Model:
    def __init__(self, path):
        with open(path, "rb") as stored:
            self.model = pickle.load(stored)
"""

JOB_FEATURES = [f"f{i}" for i in range(8)]
JOB_ROWS = 20000


def job_data():
    from sklearn.ensemble import RandomForestRegressor

    rng = np.random.default_rng(2)
    train = pd.DataFrame(rng.normal(size=(2000, 8)), columns=JOB_FEATURES)
    model = RandomForestRegressor(n_estimators=20, max_depth=6, random_state=0).fit(train, train.sum(axis=1))
    rows = pd.DataFrame(rng.normal(size=(JOB_ROWS, 8)), columns=JOB_FEATURES)
    rows["id"] = np.arange(len(rows))
    return train, model, rows


def job_configuration():
    return {"configuration": {
        "explainability": {"metrics_configuration": {"shap": {
            "algorithm": "tree", "model_class": "model.py", "model_file": "forest.pkl",
            "background_data_file": "background.csv", "data_chunk_size": 2500,
            "aggregation_methods": ["mean_abs", "max_abs", "mean_sq"]}}},
        "problem_type": "regression", "input_data_type": "structured", "features": JOB_FEATURES,
        "record_id_column": "id"}}


def job_mode(side, folder):
    """side: the Spark master. The call evaluates and runs the action that explains every row."""
    from orvanta.metrics.explainability.impl.attributionplug import ShapMetric
    from pyspark.sql import SparkSession

    _, _, rows = job_data()
    os.environ["PYSPARK_PYTHON"] = sys.executable
    spark = (SparkSession.builder.master(side).appName("shap-bench").config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.execution.arrow.pyspark.enabled", "true").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    frame = spark.createDataFrame(rows).repartition(4).cache()
    frame.count()
    configuration = job_configuration()

    def call():
        result = ShapMetric().evaluate(spark, configuration, frame, is_job=True, data_file_path=folder)["shap"]
        count = result["local_explanations"].count()
        merged = result["global_explanation"].value
        return {"rows": count, "total_records": merged["total_records"],
                "importance": {m: np.asarray(v) for m, v in merged["features_importance"].items()}}
    return call


def bench_job_mode():
    from orvanta.metrics.explainability.impl.attributionplug import ShapMetric

    train, model, rows = job_data()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="shap-bench-"))
    (folder / "model.py").write_text(MODEL_MODULE)
    (folder / "forest.pkl").write_bytes(pickle.dumps(model))
    train.iloc[:100].to_csv(folder / "background.csv", index=False)
    in_process = ShapMetric().evaluate(None, job_configuration(), rows, model=model,
                                       background_data=train.iloc[:100])["shap"]["global_explanation"]
    expected = {"rows": JOB_ROWS, "total_records": JOB_ROWS,
                "importance": {m: np.asarray(v) for m, v in in_process["features_importance"].items()}}

    benchlib.header("SHAP job mode: tree, 20000 rows, 4 partitions, chunks of 2500 rows; evaluate and the action, "
                    "each master in a process of its own", ratio="2 cores/1")
    measured = benchlib.measure("job mode", job_mode, ["local[2]", "local[1]"], {"folder": str(folder)},
                                tolerance=1e-9, separate=True)
    for master in measured.sides:
        gap = benchlib.largest_difference(measured.value[master], expected)
        print(f"  {master}: max |diff| of the accumulated importances vs in process {gap:.1e}")
        if gap > 1e-9:
            benchlib.fail(f"job mode on {master}: accumulated importances differ from the in-process ones ({gap:.1e})")


def main():
    benchlib.header("kernel SHAP, regression: linear NumPy model, 8 features, background 100, no l1 regularisation")
    benchlib.measure("50 rows", kernel_regression, ["ours", "shap"], {"rows": 50}, tolerance=1e-8, preload=SHAP)

    benchlib.header("kernel SHAP, classification: logistic regression, 8 features, background 100, exact "
                    "(every coalition), values rows x classes x features", case_width=12, side_width=20)
    benchlib.measure("30 rows", kernel_classification,
                     ["explain", "MetricManager", "shap callback", "shap predict_proba"], {"rows": 30},
                     tolerance=1e-8, preload=SHAP, ours=2,
                     note="ratios on ours' lines: against shap given the same callback; on the predict_proba line: "
                          "explain against it")

    benchlib.header("tree SHAP: random forest (10 trees, depth 6), 20 features, background 100, two classes")
    for rows in (1000, 10000) + ((50000,) if "--large" in sys.argv[1:] else ()):
        benchlib.measure(f"{rows} rows", tree, ["ours", "shap"], {"rows": rows}, tolerance=1e-8, preload=SHAP)

    bench_job_mode()


if __name__ == "__main__":
    benchlib.run(main)
