"""Factories of the valid values that robustness_samples' tables give the compiled callables: data and models,
configurations, and library objects, each made when a call asks for it. Library objects are imported where a factory
first needs them, in the child, so that loading this file loads none of the library."""
import importlib
import os
import types

import numpy as np
import pandas as pd


def library(path):
    """The object at the dotted `path` of the installed packages."""
    module, name = path.rsplit(".", 1)
    return getattr(importlib.import_module(module), name)


def made(table):
    """The values of a table of factories."""
    return {name: make() for name, make in table.items()}


# The dotted paths of the library's modules that the samples name.
_EXPLAINERS = "orvanta.metrics.explainability.explainers."
_IMPL = "orvanta.metrics.explainability.impl."
_CONTRASTIVE = _EXPLAINERS + "contrastive."
_ANOMALY = _EXPLAINERS + "contrastive_anamoly."
_LIME = _EXPLAINERS + "lime."
_SHAP = _EXPLAINERS + "shap."
_PROTODASH = _EXPLAINERS + "protodash."
_DRIFT = "orvanta.metrics.drift_v2."
_FAIRNESS = "orvanta.metrics.fairness."
_KERNELS = "fairloom.fairness.metrics._kernels."
_TEXT = "fairloom.annotate._textkernels."
_SMOOTHING = "fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers._smoothing."


# ---------------------------------------------------------------- data and models

def frame():
    return pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [0, 1, 1], "text": ["a b", "c d", "e"],
                         "x0": [-0.5, 0.5, 1.0], "x1": [0.7, 0.1, 0.2], "city": ["a", "b", "a"],
                         "prediction": ["neg", "pos", "pos"], "probability": [[0.6, 0.4], [0.3, 0.7], [0.2, 0.8]]})


def matrix():
    return np.array([[0.0, 1.0], [1.0, 0.5], [0.5, 0.25]])


def probabilities(rows):
    """A model's scoring function: two classes, every row scored the same."""
    count = len(rows) if hasattr(rows, "__len__") else 1
    return np.tile([0.25, 0.75], (count, 1))


def scores_and_labels(rows):
    """A scoring function that answers (probabilities, predictions)."""
    scored = probabilities(rows)
    return scored, scored.argmax(axis=1)


def labelled_scores(rows, *meta):
    """An explainer's scoring function: (predictions, probabilities), positive where x0 is, else "neg"."""
    count = len(rows) if hasattr(rows, "__len__") else 1
    x0 = rows["x0"].to_numpy(dtype=float) if isinstance(rows, pd.DataFrame) and "x0" in rows else np.zeros(count)
    p = 1 / (1 + np.exp(-3 * x0))
    return np.where(p > 0.5, "pos", "neg"), np.column_stack([1 - p, p])


# The tabular rows that the explainers explain: two numeric features and a categorical one, scored by
# labelled_scores, with the training statistics that describe them.
FEATURES = ["x0", "x1", "city"]
SCHEMA = {"x0": "double", "x1": "double", "city": "string"}


def rows():
    data = pd.DataFrame({"x0": [-0.5, 0.5], "x1": [0.7, 0.1], "city": ["a", "b"]})
    predictions, probabilities = labelled_scores(data)
    data["prediction"], data["probability"] = predictions.tolist(), probabilities.tolist()
    return data


def numeric_row():
    """A row as the contrastive search reads it: the categorical feature's code first, then the numbers."""
    return np.array([[0.3, 0.5, -0.5]])


def training_document():
    """The training statistics as a host stores them (feature positions as text)."""
    return {"feature_columns": list(FEATURES), "categorical_columns": ["city"], "class_labels": ["neg", "pos"],
            "d_bins": {"0": [0.0], "1": [0.3]}, "d_means": {"0": [-0.75, 0.75], "1": [0.15, 0.55]},
            "d_stds": {"0": [0.25, 0.25], "1": [0.05, 0.15]}, "d_mins": {"0": [-1.0, 0.0], "1": [0.1, 0.3]},
            "d_maxs": {"0": [0.0, 1.0], "1": [0.3, 0.7]},
            "feature_values": {"0": [0, 1], "1": [0, 1], "2": [0, 1]},
            "feature_frequencies": {"0": [2, 2], "1": [2, 2], "2": [2, 2]},
            "stds": {"0": 0.8, "1": 0.25}, "mins": {"0": -1.0, "1": 0.1}, "maxs": {"0": 1.0, "1": 0.7},
            "base_values": {"0": 0.0, "1": 0.3, "2": "a"}, "categorical_counts": {"2": {"a": 2, "b": 2}},
            "categorical_columns_encoding_mapping": {"2": ["a", "b"]}}


def stats_reader():
    return library("orvanta.metrics.explainability.util.baselinefetch.TrainingStatsReader")(
        training_document(), dict(SCHEMA))


def texts():
    data = pd.DataFrame({"text": ["good plan", "bad plan here"]})
    data["prediction"], data["probability"] = text_scores(data)
    return data


def text_scores(data, *meta):
    """Positive for a text that says "good"."""
    p = np.array([0.8 if "good" in str(text) else 0.3 for text in data["text"]])
    return np.where(p > 0.5, "pos", "neg").tolist(), np.column_stack([1 - p, p]).tolist()


def images():
    image = np.zeros((8, 8, 3))
    image[:4] = 1.0
    return pd.DataFrame({"image": [image.tolist()], "prediction": ["pos"], "probability": [[0.5, 0.5]]})


def image_scores(batch, *meta):
    """The brighter the image, the more positive; the decisions are left to the explainer."""
    shares = np.asarray(batch, dtype=float).reshape(len(batch), -1).mean(axis=1)
    return None, np.column_stack([1 - shares, shares]).tolist()


def regression_rows():
    """Rows of an additive regression model with the observed targets that it missed."""
    data = pd.DataFrame({"x0": [-0.5, 0.5], "x1": [0.7, 0.1]})
    data["prediction"] = regression_line(data)
    data["target"] = [1.5, 0.0]
    return data


def regression_line(X):
    """The additive regression model's predictions for the rows of X."""
    return np.asarray(X, dtype=float).sum(axis=1)


def regression_scores(rows, *meta):
    return regression_line(rows), None


def tree_model():
    data = regression_rows()
    return library("sklearn.tree.DecisionTreeRegressor")(max_depth=2, random_state=0).fit(
        data[["x0", "x1"]], data["target"])


def drift_rows():
    return pd.DataFrame({"x0": [-0.5, 0.5, 1.0, 0.2], "city": ["a", "b", "a", "a"],
                         "prediction": ["neg", "pos", "pos", "neg"]})


# ---------------------------------------------------------------- configurations

def explain_config(kind="tabular"):
    """An explainer configuration: "tabular" (binary, LIME and contrastive, with training statistics), "text" (one
    text column), "image", "regression" (the anomaly explainer's), "tree" (tree SHAP), "kernel" (kernel SHAP) or
    "protodash"."""
    constants = "orvanta.common.utils.constants."
    metric, data_type, problem = (library(constants + name) for name in [
        "ExplainabilityMetricType", "InputDataType", "ProblemType"])
    binary = dict(problem_type=problem.BINARY, prediction_column="prediction", probability_column="probability")
    tabular = dict(input_data_type=data_type.STRUCTURED, features=list(FEATURES), categorical_features=["city"],
                   numeric_features=["x0", "x1"], features_schema=dict(SCHEMA))
    numeric = dict(input_data_type=data_type.STRUCTURED, problem_type=problem.REGRESSION, features=["x0", "x1"],
                   numeric_features=["x0", "x1"], prediction_column="prediction")
    config = {
        "text": lambda: dict(input_data_type=data_type.TEXT, features=["text"], class_labels=["neg", "pos"],
                             metric_types=[metric.LIME, metric.INPUT_REDUCTION],
                             parameters={"lime": {"perturbations_count": 20}}, **binary),
        "image": lambda: dict(input_data_type=data_type.IMAGE, features=["image"], metric_types=[metric.LIME],
                              parameters={"lime": {"perturbations_count": 10, "features_count": 4,
                                                   "image_segment_algo": "slic"}}, **binary),
        "regression": lambda: dict(metric_types=[metric.CONTRASTIVE_ANAMOLY], label_column="target", parameters={
            "contrastive_anamoly": {"sigma_yf": 1.0, "x_scales": [0.5, 0.5]}}, **numeric),
        "tree": lambda: dict(metric_types=[metric.SHAP], parameters={"shap": {
            "algorithm": "tree", "model": tree_model(), "background_data": regression_rows()[["x0", "x1"]]}},
            **numeric),
        "kernel": lambda: dict(metric_types=[metric.SHAP], parameters={"shap": {
            "algorithm": "kernel", "scoring_fn": labelled_scores, "background_data": rows()[FEATURES],
            "class_labels": ["neg", "pos"], "perturbations_count": 20}}, **tabular, **binary),
        "protodash": lambda: dict(metric_types=[metric.PROTODASH], label_column="label", parameters={
            "protodash": {"prototype_count": 2}}, training_data=rows()[FEATURES].assign(label=rows()["prediction"]),
            **tabular, **binary),
        "tabular": lambda: dict(metric_types=[metric.CONTRASTIVE, metric.LIME],
                                training_stats=stats_reader().training_stats, class_labels=["neg", "pos"],
                                parameters={"lime": {"perturbations_count": 20}}, **tabular, **binary),
    }[kind]()
    return library("orvanta.metrics.explainability.entity.explain_config.ExplainConfig")(**config)


def run_configuration(metrics=None, kind="tabular"):
    """A run of MetricManager.evaluate, of the explainability group or of one of its plug-ins: tabular LIME unless
    `metrics` names other explainers; "regression" for the anomaly explainer, "text" for input reduction."""
    body = {
        "tabular": {"problem_type": "binary", "input_data_type": "structured", "features": list(FEATURES),
                    "categorical_features": ["city"], "numeric_features": ["x0", "x1"],
                    "features_schema": dict(SCHEMA), "prediction_column": "prediction",
                    "probability_column": "probability", "training_statistics": stats_reader().training_stats},
        "regression": {"problem_type": "regression", "input_data_type": "structured", "features": ["x0", "x1"],
                       "label_column": "target", "prediction_column": "prediction"},
        "text": {"problem_type": "binary", "input_data_type": "unstructured_text", "features": ["text"],
                 "class_labels": ["neg", "pos"]},
    }[kind]
    metrics = {"lime": {"perturbations_count": 20}} if metrics is None else metrics
    return {"configuration": {**body, "explainability": {"metrics_configuration": metrics}}}


def fairness_body():
    return {"metrics_configuration": {"statistical_parity_difference": {"features": [["city"]]}},
            "protected_attributes": [{"feature": "city", "reference_group": ["a"], "monitored_group": ["b"]}],
            "favourable_label": ["pos"], "unfavourable_label": ["neg"]}


DRIFT_CONTROLS = {"continuous_density_samples": 20, "continuous_statistics_plot_samples": 5}
DRIFT_BODY = {"problem_type": "binary", "feature_columns": ["x0", "city"], "categorical_columns": ["city"],
              "prediction_column": "prediction"}


def drift_configuration(production=False):
    """A drift build that writes no archive; a production build against baseline_archive()."""
    if not production:
        return {"configuration": {**DRIFT_BODY, "drift_v2": {"metrics_configuration": {
            "archive_creation_flag": False, "drift_controls": DRIFT_CONTROLS}}}}
    return {"configuration": {"monitoring_run_id": "run", "drift_v2": {"metrics_configuration": {
        "baseline_archive_path": baseline_archive(), "archive_creation_flag": False}}}}


def baseline_archive():
    """The path of a baseline archive, written into the current folder (the child's temporary folder) when missing."""
    path = os.path.abspath("robustness-baseline.tar.gz")
    if not os.path.exists(path):
        library(_DRIFT + "impl.shiftassessor.DriftMetricsEvaluator")().fit(configuration={"configuration": {
            **DRIFT_BODY, "drift_v2": {"metrics_configuration": {
                "archive_dir_path": os.path.dirname(path), "archive_file_name": os.path.basename(path),
                "drift_controls": DRIFT_CONTROLS}}}}, data_frame=drift_rows())
    return path


# ---------------------------------------------------------------- library objects

def explainer(kind, path):
    """The explainer of class `path` on the configuration of that kind, initialised as its explain does it."""
    made = library(path)(explain_config(kind))
    made.initialize()
    return made


def pertinentfoil():
    class Model:
        def predict(self, rows):
            return scores_and_labels(rows)

    return library(_CONTRASTIVE + "pertinentfoil.Pertinentfoil")(
        Model(), ["a", 0.0, 1.0], {0: {"a": 3, "b": 2}}, np.ones(3), np.full((1, 3), -2.0), np.full((1, 3), 2.0), 3,
        max_iter=2, q=2, debug=False)


def contrastive_explainer():
    return explainer("tabular", _CONTRASTIVE + "gridfoil.ContrastiveTabularExplainer")


def transaction():
    """The contrastive explainer's view of the first row."""
    made = contrastive_explainer()
    return library(_CONTRASTIVE + "gridfoil.Transaction")(made.config, made.pertinentfoil_stats,
                                                           rows().iloc[0][FEATURES].to_dict())


def pertinentfoil_model():
    return library(_CONTRASTIVE + "gridfoil.PertinentfoilModel")(transaction(), labelled_scores)


def single_feature_arguments():
    view = transaction()
    return {"model": library(_CONTRASTIVE + "gridfoil.PertinentfoilModel")(view, labelled_scores),
            "base_values": view.base_values, "categorical_counts": view.categorical_counts,
            "standard_devs": view.stds, "lower_bounds": view.lb, "upper_bounds": view.ub}


class LimeExplanation:
    """The parts of lime's explanation of one row that the responses read: (feature, weight) pairs of label 1."""

    def __init__(self, pairs):
        self.pairs, self.local_exp = pairs, {1: [(0, 0.4)]}
        self.domain_mapper = types.SimpleNamespace(scaled_row=[1.0, 1.0, 1.0])

    def as_list(self, label=1):
        return list(self.pairs)

    def available_labels(self):
        return [1]


def binary_problem():
    return library("orvanta.common.utils.constants.ProblemType").BINARY


LIME_TABULAR_RESPONSE = {
    "lime_explanation": lambda: LimeExplanation([("x0 > 0.00", 0.6), ("city=a", -0.3), ("x1 <= 0.30", 0.1)]),
    "problem_type": binary_problem, "features": lambda: list(FEATURES), "categorical_features": lambda: ["city"],
    "numeric_features": lambda: ["x0", "x1"], "prediction": lambda: "pos", "possible_predictions": lambda: ["neg", "pos"],
    "label_map": dict, "discretize_continuous": lambda: True, "probability": lambda: [0.2, 0.8], "labels": lambda: [1],
}
LIME_TEXT_RESPONSE = {
    "input_text": lambda: "good bad plan", "tokenize_fn": lambda: None, "problem_type": binary_problem,
    "lime_explanation": lambda: LimeExplanation([("good", 0.4), ("bad", -0.1)]),
    "possible_predictions": lambda: ["neg", "pos"], "label_map": dict, "prediction": lambda: "pos",
    "probability": lambda: [0.3, 0.7], "labels": lambda: [1], "bow": lambda: True,
}


def shap_explanation_arguments():
    constants = "orvanta.metrics.explainability.entity.constants."
    local, overall = library(constants + "ExplanationType").LOCAL, library(constants + "ExplanationType").GLOBAL
    return {"data_rows": regression_rows(), "shap_values": [[0.5, -0.25], [-0.75, 0.5]], "base_values": 0.5,
            "config": explain_config("tree"), "algorithm": "tree",
            "aggregation_methods": [library(constants + "ShapAggregationMethod").MEAN_ABS], "class_labels": None,
            "explanation_types": [local, overall]}


def drift_statistics(column):
    return library(_DRIFT + "impl.shiftassessor.DriftMetricsEvaluator")().fit(
        configuration=drift_configuration(), data_frame=drift_rows()).statistics[column]


def coroutine(path, data=None):
    """A query's coroutine, not yet started, reading through `data`."""
    return library(path)("select 1", data)
