"""One count of the frame per fairness evaluation: the counting plug-ins read their totals from one aggregation,
with the results the toolkit's own aggregations give, and fall back to those aggregations where it cannot serve."""
import json
import math
import uuid

import numpy as np
import pytest
from fairloom.fairness.metrics import counted
from fairloom.fairness.metrics.metrics import smoothed_empirical_differential_fairness, statistical_parity_difference
from orvanta.core.measurehub import MetricManager
from orvanta.metrics.fairness.impl.groupbalanceplug import StatisticalParityEvaluator

from orvanta.metrics.fairness.impl import groupbalanceplug, outcomerates, softdifferential

COUNTING_MODULES = (groupbalanceplug, softdifferential, outcomerates)

EVERY_COUNTING_METRIC = {
    "statistical_parity_difference": {"features": [["sex"], ["age"], ["region"]]},
    "smoothed_empirical_differential": {"features": [["sex"], ["region"], ["sex", "region"]]},
    "performance_measures": {
        "error_rate_ratio": {"features": [["sex"], ["age"]], "predict_column": "pred"},
        "false_positive_rate_difference": {"features": [["region"]], "predict_column": "label"},
    },
}
REGION = {"feature": "region", "reference_group": ["x"], "monitored_group": ["y"]}


def spark_jobs(spark, run):
    """run()'s result and the number of Spark jobs it started, counted under a job group of its own."""
    context = spark.sparkContext
    group = f"fairness-counts-{uuid.uuid4()}"
    context.setJobGroup(group, group)
    try:
        result = run()
    finally:
        context.setLocalProperty("spark.jobGroup.id", None)
    return result, len(context.statusTracker().getJobIdsForGroup(group))


def fairness_of(spark, configuration, frame):
    return MetricManager().evaluate(spark, configuration, frame)["metrics_result"]["fairness"]


def same(left, right):
    # NaN-aware and exact: JSON writes both NaNs alike and every float in full.
    return json.dumps(left, allow_nan=True) == json.dumps(right, allow_nan=True)


@pytest.fixture
def per_call(monkeypatch):
    """Leaves every toolkit call to aggregate the frame itself, as where the toolkit has no counted frames."""

    def disable():
        for module in COUNTING_MODULES:
            monkeypatch.delattr(module, "counted")

    return disable


@pytest.fixture
def answers(monkeypatch):
    """(counted function, whether it answered) per toolkit call: answered from counts, or the frame aggregated."""
    log = []
    for name in ("tally", "group_totals"):
        real = getattr(counted, name)

        def spy(*args, real=real, name=name, **kwargs):
            result = real(*args, **kwargs)
            log.append((name, result is not None))
            return result

        monkeypatch.setattr(counted, name, spy)
    return log


@pytest.mark.parametrize("as_pandas", [False, True], ids=["spark input", "pandas input"])
def test_one_count_serves_every_counting_plugin(spark_each, credit, configure, per_call, answers, as_pandas):
    configuration = configure(**EVERY_COUNTING_METRIC)
    configuration["configuration"]["fairness"]["protected_attributes"].append(REGION)
    frame = credit.toPandas() if as_pandas else credit
    shared, jobs = spark_jobs(spark_each, lambda: fairness_of(spark_each, configuration, frame))
    # Three parity attributes, three sets, three measure pairs: every toolkit call read the one count.
    assert sorted(answers) == [("group_totals", True)] * 3 + [("tally", True)] * 6
    per_call()
    alone, jobs_alone = spark_jobs(spark_each, lambda: fairness_of(spark_each, configuration, frame))
    assert same(shared, alone)
    assert jobs <= 4 < jobs_alone


# sex: m reference, f monitored; age: a null row; score: a double with NaN and null; flag: an integral label.
TRICKY_ROWS = [
    ("m", 25, 0.25, "yes", "yes", "x", 1),
    ("m", 35, float("nan"), "no", "yes", "y", 0),
    ("m", None, 0.75, "yes", "no", "x", 1),
    ("m", 55, 0.5, "yes", None, "y", 1),
    ("f", 22, None, "no", "no", "x", 0),
    ("f", 33, 0.125, "no", "yes", "y", 0),
    ("f", 44, 0.875, "yes", "yes", "x", 1),
    ("f", 66, 0.5, "no", "no", "y", 1),
    ("u", 50, 0.5, "yes", "no", "x", 0),
]
TRICKY_SCHEMA = "sex string, age long, score double, label string, pred string, region string, flag int"


def overlapping(configuration):
    # A row in both groups counts as reference for the measures and as reference for parity.
    configuration["configuration"]["fairness"]["protected_attributes"][0]["monitored_group"] = ["m", "f"]


def label_as_attribute(configuration):
    configuration["configuration"]["fairness"]["protected_attributes"].append(
        {"feature": "label", "reference_group": ["yes"], "monitored_group": ["no"]})
    metrics = configuration["configuration"]["fairness"]["metrics_configuration"]
    metrics["statistical_parity_difference"]["features"].append(["label"])
    metrics["smoothed_empirical_differential"]["features"] += [["label"], ["sex", "label"]]
    metrics["performance_measures"]["error_rate_ratio"]["features"].append(["label"])


def score_predictions(configuration):
    # NaN and null predictions leave the measures' rows; a double compared with "yes" is never favourable.
    configuration["configuration"]["fairness"]["metrics_configuration"]["performance_measures"][
        "average_odds_difference"] = {"features": [["sex"]], "predict_column": "score"}


def integral_label(configuration):
    configuration["configuration"]["label_column"] = "flag"
    configuration["configuration"]["fairness"]["favourable_label"] = [1]


def score_attribute(configuration):
    configuration["configuration"]["fairness"]["protected_attributes"].append(
        {"feature": "score", "reference_group": [[0.0, 0.5], 0.875], "monitored_group": [[0.6, 0.8]]})
    metrics = configuration["configuration"]["fairness"]["metrics_configuration"]
    metrics["statistical_parity_difference"]["features"].append(["score"])
    metrics["smoothed_empirical_differential"]["features"].append(["score", "region"])


@pytest.mark.parametrize(
    "change",
    [overlapping, label_as_attribute, score_predictions, integral_label, score_attribute],
)
def test_counts_give_the_toolkits_own_results(spark, configure, per_call, answers, change):
    frame = spark.createDataFrame(TRICKY_ROWS, TRICKY_SCHEMA)
    configuration = configure(**json.loads(json.dumps(EVERY_COUNTING_METRIC)))
    configuration["configuration"]["fairness"]["protected_attributes"].append(REGION)
    change(configuration)
    shared = fairness_of(spark, configuration, frame)
    assert any(answered for _, answered in answers)
    per_call()
    assert same(shared, fairness_of(spark, configuration, frame))


def test_standalone_plugin_counts_once_for_any_number_of_attributes(spark, credit, configure, answers):
    def jobs(features):
        run = lambda: StatisticalParityEvaluator().evaluate(  # noqa: E731
            spark, configure(statistical_parity_difference={"features": features}), credit)
        return spark_jobs(spark, run)[1]

    assert jobs([["sex"], ["age"], ["sex"], ["age"]]) == jobs([["sex"]])
    assert answers and all(answered for _, answered in answers)


def test_too_wide_a_count_falls_back_and_a_failing_set_is_still_nan(spark, configure, records, monkeypatch,
                                                                     answers):
    from pyspark.sql import functions as F

    # More distinct values of "wide" than the count brings to the driver: the sets aggregate on their own.
    frame = spark.range(70_000).select(
        F.col("id").alias("wide"),
        F.when(F.col("id") % 2 == 0, "m").otherwise("f").alias("sex"),
        F.when(F.col("id") % 4 == 0, "yes").otherwise("no").alias("label"))
    real = softdifferential.sed_metric

    class Failing:
        @staticmethod
        def smoothed_empirical_differential_fairness(frame, names, *args, **kwargs):
            if names == ["sex"]:
                raise RuntimeError("boom")
            return real.smoothed_empirical_differential_fairness(frame, names, *args, **kwargs)

    monkeypatch.setattr(softdifferential, "sed_metric", Failing)
    configuration = configure(statistical_parity_difference={"features": [["sex"]]},
                              smoothed_empirical_differential={"features": [["sex"], ["wide"]]})
    configuration["configuration"]["fairness"]["protected_attributes"] = [
        {"feature": "sex", "reference_group": ["m"]}, {"feature": "wide", "reference_group": [0]}]
    fairness = fairness_of(spark, configuration, frame)
    # Parity still reads the count (without the raw values); "wide" aggregates itself: one-row groups, log 2.
    assert fairness["statistical_parity_difference"] == [{"sex": -0.5}]
    assert math.isnan(fairness["smoothed_empirical_differential"][0]["sex"])
    assert fairness["smoothed_empirical_differential"][1]["wide"] == pytest.approx(0.5)
    assert sorted(answers) == [("group_totals", False), ("tally", True)]
    assert ("ERROR", "Compute smoothed empirical differential fairness for ['sex'] failed since boom") in records(
        "orvanta.metrics.fairness.impl.softdifferential")


def test_each_evaluation_counts_its_own_frame(spark, credit, configure):
    configuration = configure(statistical_parity_difference={"features": [["sex"]]})
    assert fairness_of(spark, configuration, credit)["statistical_parity_difference"] == [{"sex": -0.5}]
    # The same frame object under another favourable label: nothing of the first count may be read again.
    configuration["configuration"]["fairness"]["favourable_label"] = ["no"]
    assert fairness_of(spark, configuration, credit)["statistical_parity_difference"] == [{"sex": 0.5}]
    assert not any("totals" in name for name in vars(credit))


# Literals compared with an integral and a text column: where counts answer, they must answer as Spark does.
LITERALS = ["1", "01", " 1", "1.0", "x", 1, 1.0, True, None]


@pytest.mark.parametrize("literal", LITERALS, ids=repr)
@pytest.mark.parametrize("column_type", ["int", "string"])
def test_counted_comparisons_follow_spark(spark, literal, column_type):
    values = [0, 1, 1, 2] if column_type == "int" else ["0", "1", "1", "x"]
    frame = spark.createDataFrame([(v, label) for v, label in zip(values, [1, 0, 1, 1])],
                                  f"grp {column_type}, label int")
    other = 0 if column_type == "int" else "0"

    def parity(df):
        try:
            return statistical_parity_difference(df, ["grp"], "label", 1, [{"grp": literal}], [{"grp": other}])
        except ValueError as error:
            return str(error)

    spark_value = parity(frame)
    marked = counted.with_counts(frame, {"grp": np.array(values, dtype=object), "label": [1, 0, 1, 1]}, [1] * 4)
    assert parity(marked) == spark_value


def test_counted_differential_fairness_merges_groups_and_refuses_what_it_cannot_group(spark):
    frame = spark.createDataFrame([("a", 1), ("a", 0), ("b", 1)], "g string, label int")
    expected = smoothed_empirical_differential_fairness(frame, ["g"], "label", 1)
    # The same rows counted twice over in other groupings: "a" split in two, a group without rows.
    marked = counted.with_counts(frame, {"g": ["a", "a", "b", "c"], "label": [1, 0, 1, 1]}, [1, 1, 1, 0])
    assert counted.group_totals(marked, ["g"], "label", 1) is not None
    assert smoothed_empirical_differential_fairness(marked, ["g"], "label", 1) == expected
    assert counted.group_totals(counted.with_counts(frame, {"g": [float("nan")], "label": [1]}, [3]), ["g"],
                                "label", 1) is None
    with pytest.raises(ValueError, match="one value per counted group"):
        counted.with_counts(frame, {"g": ["a"]}, [1, 2])
