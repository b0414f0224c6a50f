"""Subset scan plug-in."""
import math

import numpy as np
import pytest
from orvanta.common.utils.inputchecks import EmptyValue, UnexpectedType
from orvanta.metrics.fairness.impl.subsetscanplug import MDSSEvaluator
from scipy.optimize import minimize_scalar

from orvanta.metrics.fairness.impl import subsetscanplug

LOGGER = "orvanta.metrics.fairness.impl.subsetscanplug"


@pytest.fixture(scope="module")
def loans(spark):
    # Young applicants in region n are approved 8 times in 40, everybody else 32 times in 40 (mean 168/240 = 0.7).
    # "note" is unrelated and half null; "average" is a caller's column that separates the disadvantaged rows.
    rows = []
    for age in ("young", "middle", "old"):
        for region in ("n", "s"):
            target = (age, region) == ("young", "n")
            for i in range(40):
                approved = 1 if i < (8 if target else 32) else 0
                rows.append((age, region, approved, None if i % 2 else "a", "low" if target else "high"))
    return spark.createDataFrame(rows, "age string, region string, approved long, note string, average string")


def configuration(parameters, label="approved"):
    return {"configuration": {"label_column": label, "fairness": {
        "metrics_configuration": {"subset_scan": parameters}, "favourable_label": [1]}}}


def evaluate(spark, frame, parameters, **kwargs):
    return MDSSEvaluator().evaluate(spark, configuration(parameters, **kwargs), frame)["subset_scan"]


def bernoulli_llr(observed, n, p, negative):
    def llr(t):
        return observed * t - n * math.log(1 - p + p * math.exp(t))

    bounds = (-20.0, 0.0) if negative else (0.0, 20.0)
    return -minimize_scalar(lambda t: -llr(t), bounds=bounds, method="bounded", options={"xatol": 1e-12}).fun


def test_scan_finds_the_disadvantaged_group(spark, loans):
    frame = loans.drop("average")
    result = evaluate(spark, frame, {"direction": "negative", "num_iters": 3})
    assert result[0]["subset"] == {"age": ["young"], "region": ["n"]}
    # Rows with a null in the unrelated column "note" are scanned too: all 40 rows of the group count.
    assert result[0]["score"] == pytest.approx(bernoulli_llr(8, 40, 0.7, True) - 2.0, rel=1e-7)
    assert type(result[0]["score"]) is float


def test_the_scanners_verbose_line_is_a_debug_record(spark, loans, caplog):
    # The plug-in asks the scanner to be verbose; what the scanner says is for a host that asks for debug records,
    # not for every host's standard error.
    import logging

    caplog.set_level(logging.DEBUG)
    evaluate(spark, loans.drop("average"), {"direction": "negative"})
    scanner = [(r.levelno, r.getMessage()) for r in caplog.records if r.name.startswith("fairloom.")]
    assert [message for _, message in scanner if message.startswith("subset scan over ")]
    assert all(level == logging.DEBUG for level, _ in scanner)


def test_expectation_column(spark, loans):
    from pyspark.sql import functions as F

    frame = loans.drop("average", "note").withColumn("expected", F.lit(0.5))
    result = evaluate(spark, frame, {"expectation_column": "expected", "num_iters": 10})
    # Approvals above the expected half: every group but young applicants of region n (approved 32 of 40 each).
    assert result[0]["subset"] == {"age": ["middle", "old"]}
    assert result[0]["score"] == pytest.approx(bernoulli_llr(128, 160, 0.5, False) - 2.0, rel=1e-7)


class Recorder:
    calls = []

    def __init__(self, scorer):
        self.scorer = scorer

    def scan(self, **kwargs):
        Recorder.calls.append((self.scorer, kwargs))
        return {"a": (np.int64(1), np.float64(2.5))}, np.float64(3.5)


@pytest.mark.parametrize(
    "parameters, scorer, scorer_kwargs, scan_kwargs",
    [
        ({}, "Bernoulli", {"direction": "positive"}, {"penalty": 1.0, "num_iters": 1}),
        ({"scoreFunction": "BerkJones", "alpha": 0.3, "penalty": 2, "num_iters": 4, "direction": "negative"},
         "BerkJones", {"direction": "negative", "alpha": 0.3}, {"penalty": 2, "num_iters": 4}),
        ({"scoreFunction": "Poisson", "alpha": 0.3}, "Poisson", {"direction": "positive"}, {}),
    ],
)
def test_scan_arguments_and_plain_results(spark, loans, monkeypatch, parameters, scorer, scorer_kwargs,
                                          scan_kwargs):
    made = []

    def factory(name):
        return lambda **kwargs: made.append((name, kwargs)) or name

    monkeypatch.setattr(subsetscanplug, "MDSS", Recorder)
    monkeypatch.setattr(subsetscanplug, "scoreFunctions", {n: factory(n) for n in ("Bernoulli", "BerkJones",
                                                                                     "Poisson")})
    Recorder.calls.clear()
    result = evaluate(spark, loans, parameters)
    assert made == [(scorer, scorer_kwargs)]
    _, kwargs = Recorder.calls[0]
    assert kwargs["outcomes_column"] == "approved" and kwargs["verbose"] is True
    # The caller's column "average" is scanned as it was; the expectation has a name of its own.
    assert kwargs["expectations_column"] not in loans.columns
    assert sorted(r[0] for r in kwargs["data"].select("average").distinct().collect()) == ["high", "low"]
    assert kwargs["data"].count() == 240
    for key, value in scan_kwargs.items():
        assert kwargs[key] == value and type(kwargs[key]) is type(value)
    # The scanned frame carries the rounded label mean as its expectation.
    mean = kwargs["data"].select(kwargs["expectations_column"]).distinct().collect()
    assert [row[0] for row in mean] == [0.7]
    assert result == [{"subset": {"a": [1, 2.5]}, "score": 3.5}]
    assert type(result[0]["subset"]["a"][0]) is int and type(result[0]["score"]) is float


def test_failed_scan_gives_nan(spark, loans, monkeypatch, records):
    class Broken:
        def __init__(self, scorer):
            raise RuntimeError("no scanner")

    monkeypatch.setattr(subsetscanplug, "MDSS", Broken)
    result = evaluate(spark, loans, {})
    assert math.isnan(result[0]["subset"]) and math.isnan(result[0]["score"])
    assert records(LOGGER)[-3:] == [
        ("ERROR", "Multi dimensional subset scan failed since no scanner"),
        ("INFO", "Multi dimensional subset scan result: subnet is nan, score is nan"),
        ("INFO", "Multi dimensional subset scan finished."),
    ]


PENALTY = "penalty is a numeric with value > 0. please assign a positive number. "
ITERS = "num_iters is a integer with value > 0. please assign a positive integer. "
ALPHA = "alpha is a float with value > 0. please assign a positive float. "


@pytest.mark.parametrize(
    "parameters, text",
    [
        ({"penalty": 0, "alpha": -1.0}, PENALTY + ALPHA),
        ({"direction": "Positive"}, "direction should be positive or negative. "),
        ({"scoreFunction": "bernoulli"}, "Scoring function should be Bernoulli or BerkJones or Poisson. "),
        # Booleans and non-finite numbers are no valid parameters.
        ({"penalty": True, "num_iters": True}, PENALTY + ITERS),
        ({"penalty": math.inf, "alpha": math.nan}, PENALTY + ALPHA),
        ({"expectation_column": "nope"}, "expectation_column should specified an exist column in dataframe."),
    ],
)
def test_parameter_range_errors(spark, loans, records, parameters, text):
    with pytest.raises(ValueError) as raised:
        evaluate(spark, loans, parameters)
    assert str(raised.value) == text
    assert ("ERROR", text) in records(LOGGER)


@pytest.mark.parametrize(
    "parameters, error",
    [({"alpha": 1}, UnexpectedType), ({"num_iters": 2.0}, UnexpectedType), ({"direction": ""}, EmptyValue)],
)
def test_parameter_type_errors(spark, loans, parameters, error):
    with pytest.raises(error):
        evaluate(spark, loans, parameters)


def test_other_input_errors(spark, loans):
    with pytest.raises(ValueError, match="^Input dataframe should have the label_column: nope$"):
        evaluate(spark, loans, {}, label="nope")
    with pytest.raises(AttributeError):
        MDSSEvaluator().evaluate(spark, {"other": {}}, loans)
    with pytest.raises(UnexpectedType):
        MDSSEvaluator().evaluate(spark, configuration({}), loans.toPandas())
    with pytest.raises(EmptyValue):
        MDSSEvaluator().evaluate(spark, {"configuration": {"label_column": "approved", "fairness": {
            "metrics_configuration": {"subset_scan": {}}, "favourable_label": []}}}, loans)


def test_no_labelled_rows_left_is_a_clear_error(spark, loans):
    from pyspark.sql import functions as F

    frame = loans.withColumn("approved", F.lit(None).cast("long"))
    with pytest.raises(ValueError, match="No rows with a label"):
        evaluate(spark, frame, {})


def self_containing():
    value = []
    value.append(value)
    return value


@pytest.mark.parametrize(
    "returned, expected",
    [
        # Keys stay hashable (a tuple key is kept); NumPy values become plain ones.
        (({("age", "region"): [np.int64(1)]}, np.float64(2.0)), {"subset": {("age", "region"): [1]}, "score": 2.0}),
        # A result that holds itself cannot be made plain: the scan is reported as failed, the interpreter lives.
        ((self_containing(), 1.0), None),
    ],
)
def test_scan_results_made_plain(spark, loans, monkeypatch, returned, expected):
    class Fixed:
        def __init__(self, scorer):
            pass

        def scan(self, **kwargs):
            return returned

    monkeypatch.setattr(subsetscanplug, "MDSS", Fixed)
    entry = evaluate(spark, loans, {})[0]
    if expected is None:
        assert math.isnan(entry["subset"]) and math.isnan(entry["score"])
    else:
        assert entry == expected and type(entry["score"]) is float
