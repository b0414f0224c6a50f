"""Hostile values, and valid arguments for the compiled callables, used by test_robustness_all.

A hostile value only tests the code behind a callable's argument checks when every other argument passes its own
check: each parameter therefore gets a valid value by default, from the table of sample calls (SAMPLES, by callable),
the instances that methods get as `self` (INSTANCES, by class), the parameter's name (BY_NAME), or the signature's
own default, in that order; what none of them knows takes the first of CANDIDATES under which the call gets past its
checks.
"""
import datetime as dt

import numpy as np
import pandas as pd


class Claims:
    """A sized object that lies: its length is 10**12, and every conversion to something it could hold raises. (A real
    range(10**12) would do too, but the interpreter's own `x in range(10**12)` for a non-int x walks the whole range
    without looking for Ctrl-C.)"""

    def __len__(self):
        return 10**12

    def __iter__(self):
        raise RuntimeError("hostile iteration")

    def __getitem__(self, position):  # a sequence to the interpreter, as pybind11's list conversion requires
        raise RuntimeError("hostile item")

    def __index__(self):
        raise RuntimeError("hostile index")

    def __float__(self):
        raise RuntimeError("hostile float")

    def __int__(self):
        raise RuntimeError("hostile int")

    def __repr__(self):
        return "Claims()"


class Raising:
    """An object whose comparison, hashing, truth test and text form raise."""

    def __eq__(self, other):
        raise RuntimeError("hostile comparison")

    def __hash__(self):
        raise RuntimeError("hostile hash")

    def __bool__(self):
        raise RuntimeError("hostile truth")

    def __str__(self):
        raise RuntimeError("hostile text")

    def __repr__(self):
        return "Raising()"


HOSTILE = [
    None, "\udcff", "a\udcffb", b"\xff", [1, 2, "x"], [["a"]], [[1, 2], [3]], object(), 2**62, -1, 2**64, -(2**40),
    10**5000, float("nan"), float("inf"), {"\udcff": "\udcff"}, ["\udcff"], Claims(), [Claims()], Raising(),
]


def probabilities(rows):
    """A model's scoring function: two classes, every row scored the same."""
    count = len(rows) if hasattr(rows, "__len__") else 1
    return np.tile([0.25, 0.75], (count, 1))


def scores_and_labels(rows):
    """A scoring function that answers (probabilities, predictions)."""
    scored = probabilities(rows)
    return scored, scored.argmax(axis=1)


def frame():
    return pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [0, 1, 1], "text": ["a b", "c d", "e"],
                         "x0": [-0.5, 0.5, 1.0], "x1": [0.7, 0.1, 0.2], "city": ["a", "b", "a"],
                         "prediction": ["neg", "pos", "pos"], "probability": [[0.6, 0.4], [0.3, 0.7], [0.2, 0.8]]})


def labelled_scores(rows, *meta):
    """An explainer's scoring function: (predictions, probabilities), positive where x0 is, else "neg"."""
    count = len(rows) if hasattr(rows, "__len__") else 1
    x0 = rows["x0"].to_numpy(dtype=float) if isinstance(rows, pd.DataFrame) and "x0" in rows else np.zeros(count)
    p = 1 / (1 + np.exp(-3 * x0))
    return np.where(p > 0.5, "pos", "neg"), np.column_stack([1 - p, p])


def explain_config(text=False):
    """A binary classification configuration: tabular (x0, x1, city) with training statistics, or one text column."""
    from orvanta.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
    from orvanta.metrics.explainability.entity.explain_config import ExplainConfig
    common = dict(problem_type=ProblemType.BINARY, prediction_column="prediction", probability_column="probability",
                  class_labels=["neg", "pos"], parameters={"lime": {"perturbations_count": 20}})
    if text:
        return ExplainConfig(input_data_type=InputDataType.TEXT, metric_types=[ExplainabilityMetricType.LIME],
                             features=["text"], **common)
    stats = {"base_values": {0: 0.0, 1: 0.5, 2: "a"}, "stds": {0: 1.0, 1: 1.0}, "mins": {0: -2.0, 1: -2.0},
             "maxs": {0: 2.0, 1: 2.0}, "categorical_counts": {2: {"a": 5, "b": 3}},
             "d_means": {0: 0.0, 1: 0.5}, "feature_frequencies": {2: {"a": 0.6, "b": 0.4}},
             "d_stds": {0: 1.0, 1: 1.0}, "d_mins": {0: -2.0, 1: -2.0}, "d_maxs": {0: 2.0, 1: 2.0}}
    return ExplainConfig(input_data_type=InputDataType.STRUCTURED,
                         metric_types=[ExplainabilityMetricType.CONTRASTIVE, ExplainabilityMetricType.LIME],
                         features=["x0", "x1", "city"], categorical_features=["city"], numeric_features=["x0", "x1"],
                         features_schema={"x0": "double", "x1": "double", "city": "string"}, training_stats=stats,
                         **common)


def matrix():
    return np.array([[0.0, 1.0], [1.0, 0.5], [0.5, 0.25]])


# Parameter name -> factory of a value that such a parameter usually takes.
BY_NAME = {
    **dict.fromkeys(["data_frame", "df", "input_df", "frame", "data_rows", "input_data", "dataframe", "data"], frame),
    **dict.fromkeys(["columns", "feature_columns", "keep_cols", "cat_cols", "additional_cols", "features",
                     "protected_attributes", "fields"], lambda: ["a"]),
    **dict.fromkeys(["X", "Xtrain", "Xtest", "x", "training", "points"], matrix),
    **dict.fromkeys(["y", "ytrain", "labels_array"], lambda: np.array([0.0, 1.0, 1.0])),
    **dict.fromkeys(["predictions", "prediction"], lambda: np.array([1, 1, 0])),
    **dict.fromkeys(["probabilities", "probability"], lambda: np.array([[0.25, 0.75], [0.5, 0.5], [0.9, 0.1]])),
    **dict.fromkeys(["predict_proba", "predict_fn"], lambda: probabilities),
    **dict.fromkeys(["scoring_fn", "score_fn"], lambda: labelled_scores),
    **dict.fromkeys(["explain_config", "config"], explain_config),
    **dict.fromkeys(["data_row", "row"], lambda: frame().iloc[0]),
    **dict.fromkeys(["table_name", "schema_name", "database_name", "name", "label", "prefix", "suffix", "col_name",
                     "doc_colname", "index_colname", "label_column", "prediction_column", "attribute", "msg",
                     "error_msg", "value_name", "el_name", "text", "input_X", "input_text", "partition_column"],
                    lambda: "a"),
    **dict.fromkeys(["configuration", "config_dict", "parameters", "metadata", "dict1", "dict2",
                     "categorical_counts", "column_counts", "training_stats"], dict),
    **dict.fromkeys(["spark", "sample_weight", "reason", "traceback"], lambda: None),
    **dict.fromkeys(["class_labels", "possible_predictions"], lambda: [0, 1]),
    **dict.fromkeys(["num_classes", "target_label", "data_size", "q", "top_k", "max_words", "seed", "restarts"],
                    lambda: 2),
    **dict.fromkeys(["alpha", "penalty", "beta", "kappa", "lr", "theta", "tau", "lambd", "eta", "value"], lambda: 0.5),
    **dict.fromkeys(["date", "timestamp"], lambda: dt.datetime(2020, 1, 2, 3, 4, 5)),
    "base_value": lambda: [0.0, 1.0, 2.0],
    "categorical_columns": list,
    "mode": lambda: "pp",
    "positive": lambda: True,
    "score_function": lambda: "Bernoulli",
}

_KERNEL_SCAN = {
    "codes": lambda: np.array([[0, 1], [1, 0]], dtype=np.int32), "cardinality": lambda: [2, 2],
    "count": lambda: [5.0, 4.0], "outcome": lambda: [3.0, 1.0], "expectation": lambda: [0.4, 0.3],
    "alpha": lambda: 0.2, "penalty": lambda: 0.1, "restarts": lambda: 1, "seed": lambda: 7,
    "subset": lambda: [[0], []],
}
_TEXT_COLUMN = {
    "offsets": lambda: np.array([0, 3, 5], dtype=np.int64), "data": lambda: b"a bcd", "valid": lambda: None,
}
_KERNELS = "fairloom.fairness.metrics._kernels."
_TEXT = "fairloom.annotate._textkernels."

# Callable -> parameter values that its checks accept, where the names alone would not give them.
SAMPLES = {
    _KERNELS + "subset_scan": _KERNEL_SCAN,
    _KERNELS + "subset_score": _KERNEL_SCAN,
    _KERNELS + "smoothed_edf": {"totals": lambda: [4.0, 3.0], "favourable": lambda: [1.0, 2.0]},
    _KERNELS + "performance_measures": {"unprivileged": lambda: [1.0, 2.0, 3.0, 4.0],
                                        "privileged": lambda: [2.0, 1.0, 3.0, 1.0]},
    _KERNELS + "parity_difference": {"unprivileged_total": lambda: 4.0, "unprivileged_favourable": lambda: 1.0,
                                     "privileged_total": lambda: 3.0, "privileged_favourable": lambda: 2.0},
    **{_TEXT + name: {**_TEXT_COLUMN, "shift": lambda: None, "exceptions": lambda: [], "dims": lambda: 4,
                      "words": lambda: ["a"], "vectors": lambda: np.ones((1, 3)), "lowercase": lambda: True}
       for name in ["normalize", "tokenize", "embed_hashed", "embed_table"]},
    _TEXT + "Matcher.match": _TEXT_COLUMN,
    "fairloom.fairness.algorithms.postprocessing.equitysmoother_helpers._smoothing.laplacian_descent": {
        "indptr": lambda: np.array([0, 1, 2]), "indices": lambda: np.array([1, 0]),
        "data": lambda: np.array([1.0, 1.0]), "y": lambda: np.ones((2, 2)), "lambd": lambda: 1.0,
        "max_iters": lambda: 5, "tol": lambda: 1e-9,
    },
    "quorseti.algorithms.input_reduction.proseshrinker.IRExplainer_bb_text.explain_instance": {
        "input_X": lambda: "a b c", "top_k": lambda: 2, "info": lambda: False, "max_words": lambda: None,
    },
    "quorseti.algorithms.input_reduction.featureshrinker.IRExplainer_bb.explain_instance": {
        "input_X": lambda: np.array([1.0, 2.0, 3.0]), "info": lambda: False,
    },
    "orvanta.metrics.explainability.explainers.contrastive.pertinentfoil.compute_numeric_columns": {
        "base_value": lambda: [0.0, 1.0, 2.0], "categorical_columns": lambda: [1],
    },
    "orvanta.metrics.explainability.explainers.contrastive.pertinentfoil.categorical_to_real": {
        "columns": lambda: [0], "column_counts": lambda: {0: {"a": 3, "b": 1}},
    },
    "orvanta.metrics.explainability.explainers.contrastive.pertinentfoil.compute_sd_counts": {
        "sd": lambda: [1.0, 1.0], "columns": lambda: [0], "column_counts": lambda: {0: {"a": 3, "b": 1}},
        "cat_var_lookup": lambda: {0: {"a": 0.0, "b": 1.0}},
    },
}


def _pertinentfoil():
    from orvanta.metrics.explainability.explainers.contrastive.pertinentfoil import Pertinentfoil

    class Model:
        def predict(self, rows):
            return scores_and_labels(rows)

    return Pertinentfoil(Model(), [0.5, "a"], {1: {"a": 3, "b": 1}}, [1.0, 1.0], np.zeros((1, 2)),
                         np.ones((1, 2)), 2, max_iter=2, q=2)


def _ir_text():
    from quorseti.algorithms.input_reduction.proseshrinker import IRExplainer_bb_text
    return IRExplainer_bb_text(probabilities, class_labels=[0, 1], feature_columns=["text"])


def _ir_features():
    from quorseti.algorithms.input_reduction.featureshrinker import IRExplainer_bb
    return IRExplainer_bb(probabilities, class_labels=[0, 1])


def _matcher():
    from fairloom.annotate._textkernels import Matcher
    return Matcher([["a"], ["bcd"]])


def _explainer(path, text=False):
    def make():
        module, name = path.rsplit(".", 1)
        import importlib
        return getattr(importlib.import_module(module), name)(explain_config(text))
    return make


_EXPLAINERS = "orvanta.metrics.explainability.explainers."

# Class -> factory of an initialised instance; other classes are called without arguments, else made bare.
INSTANCES = {
    **{_EXPLAINERS + path: _explainer(_EXPLAINERS + path) for path in [
        "contrastive.gridfoil.ContrastiveTabularExplainer", "lime.gridsurrogate.LimeTabularExplainer",
        "shap.coalitionsampler.ShapKernelExplainer", "protodash.exemplarpicker.ProtoDashExplainer",
        "contrastive_anamoly.outlierfoil.ContrastiveAnomalyExplainer", "reasonerroot.BaseExplainer"]},
    **{_EXPLAINERS + path: _explainer(_EXPLAINERS + path, text=True) for path in [
        "lime.wordsurrogate.LimeTextExplainer", "input_reduction.prosetrimmer.InputReductionTextExplainer"]},
    "orvanta.metrics.explainability.explainers.contrastive.pertinentfoil.Pertinentfoil": _pertinentfoil,
    "quorseti.algorithms.input_reduction.proseshrinker.IRExplainer_bb_text": _ir_text,
    "quorseti.algorithms.input_reduction.featureshrinker.IRExplainer_bb": _ir_features,
    "fairloom.annotate._textkernels.Matcher": _matcher,
}

# Plain values tried in turn for a parameter that neither the tables nor the signature know.
CANDIDATES = [lambda: [0.0, 1.0], dict, lambda: "a", lambda: 1, frame, lambda: {"a": [0.0, 1.0]}]
