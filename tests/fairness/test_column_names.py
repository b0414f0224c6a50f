"""Caller column names are literal names in every fairness plug-in: a dot, a backquote, a blank, non-ASCII letters
or a lone surrogate (a name Spark holds but its gateway cannot be sent) must measure as a plain name does, on a
Spark frame and on a pandas frame alike."""
import math

import numpy as np
import pandas as pd
import pytest
from orvanta.core.measurehub import MetricManager

METRICS = {
    "statistical_parity_difference": {"features": [["sex"]]},
    "smoothed_empirical_differential": {"features": [["sex"]]},
    "performance_measures": {"error_rate_ratio": {"features": [["sex"]], "predict_column": "pred"}},
    "subset_scan": {"direction": "negative", "num_iters": 2},
    "mean_individual_disparity": {"original_scores_column": "o", "perturbed_scores_column": "p"},
}
COLUMNS = ["sex", "age", "label", "pred", "region", "o", "p"]
# Each caller column renamed to its own name followed by the mark.
MARKS = [".x", "`x`", " x", "é名", "\udc80"]


def numbers(value):
    """Every number in a result, at any depth."""
    if isinstance(value, dict):
        return [n for v in value.values() for n in numbers(v)]
    if isinstance(value, list):
        return [n for v in value for n in numbers(v)]
    return [value] if isinstance(value, (int, float)) else []


def renamed(value, names):
    """The value with every column name in it (keys, texts) replaced by its new name."""
    if isinstance(value, dict):
        return {names.get(k, k): renamed(v, names) for k, v in value.items()}
    if isinstance(value, list):
        return [renamed(v, names) for v in value]
    return names.get(value, value) if isinstance(value, str) else value


@pytest.fixture(scope="module")
def scored(credit):
    scores = [([0.25, 0.75], [0.5, 0.5])] * 4 + [([0.875, 0.125], [0.625, 0.375])] * 4
    return [tuple(row) + pair for row, pair in zip(credit.collect(), scores)]


def frame(spark, kind, rows, names):
    """The rows as a Spark frame or as a pandas frame (scores as NumPy arrays, as pandas users hold them)."""
    from pyspark.sql.types import ArrayType, DoubleType, LongType, StringType, StructField, StructType

    columns = [names.get(c, c) for c in COLUMNS]
    if kind == "pandas":
        return pd.DataFrame([row[:5] + tuple(np.array(s) for s in row[5:]) for row in rows], columns=columns)
    types = [StringType(), LongType(), StringType(), StringType(), StringType(), ArrayType(DoubleType()),
             ArrayType(DoubleType())]
    return spark.createDataFrame(rows, StructType([StructField(c, t) for c, t in zip(columns, types)]))


def evaluate(spark, configure, rows, metric, names, kind="spark"):
    configuration = configure(**{metric: renamed(METRICS[metric], names)})
    configuration["configuration"]["label_column"] = names.get("label", "label")
    for attribute in configuration["configuration"]["fairness"]["protected_attributes"]:
        attribute["feature"] = names.get(attribute["feature"], attribute["feature"])
    result = MetricManager().evaluate(spark, configuration, frame(spark, kind, rows, names))
    return result["metrics_result"]["fairness"][metric]


@pytest.fixture(scope="module")
def plain_results():
    """Each metric's result on plain names and a Spark frame, measured once for the module."""
    return {}


@pytest.mark.parametrize("mark", MARKS, ids=ascii)
@pytest.mark.parametrize("metric", list(METRICS))
@pytest.mark.parametrize("kind", ["spark", "pandas"], ids=["spark-input", "pandas-input"])
def test_awkward_names_measure_as_plain_ones(spark_each, configure, scored, plain_results, kind, metric, mark):
    names = {c: c + mark for c in COLUMNS}
    if metric not in plain_results:
        plain_results[metric] = evaluate(spark_each, configure, scored, metric, {})
    plain = plain_results[metric]
    # A failed measurement is NaN, and NaN objects compare equal by identity: the plain run must measure.
    assert numbers(plain) and all(math.isfinite(n) for n in numbers(plain))
    assert evaluate(spark_each, configure, scored, metric, names, kind) == renamed(plain, names)
