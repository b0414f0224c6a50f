"""A favourable label or a reference or monitored group item that matches no row: the results stay what the
configuration gives, and one WARNING record per evaluation names the value, however many plug-ins read it."""
import json
import math

import pytest
from log_records import warnings
from orvanta.core.measurehub import MetricManager
from orvanta.metrics.fairness.impl.groupbalanceplug import StatisticalParityEvaluator
from orvanta.metrics.fairness.impl.subsetscanplug import MDSSEvaluator

# Every plug-in that reads the favourable label or the groups: parity, differential fairness and the measures read
# one shared count, the subset scan its own aggregate.
METRICS = {
    "statistical_parity_difference": {"features": [["sex"], ["age"]]},
    "smoothed_empirical_differential": {"features": [["sex"]]},
    "performance_measures": {"error_rate_ratio": {"features": [["sex"], ["age"]], "predict_column": "pred"}},
    "subset_scan": {"direction": "negative"},
}
SEX, AGE = 0, 1


def favourable(*labels):
    def change(configuration):
        configuration["configuration"]["fairness"]["favourable_label"] = list(labels)

    return change


def group(attribute, side, items):
    def change(configuration):
        configuration["configuration"]["fairness"]["protected_attributes"][attribute][side] = items

    return change


def label_text(value):
    return f"The favourable label {value!r} of label column 'label' matches no row. Check the value and its letter case."


def item_text(side, value, attribute):
    return (f"The {side} group item {value!r} of protected attribute {attribute!r} matches no row. Check the value and "
            "its letter case.")


def evaluate(spark, configuration, frame):
    return MetricManager().evaluate(spark, configuration, frame)["metrics_result"]["fairness"]


def same(left, right):
    return json.dumps(left, allow_nan=True) == json.dumps(right, allow_nan=True)


# Each case: the configuration with one value that matches nothing, the same configuration without that value (the
# rows are coded alike, so the results must be the same), and the record.
CASES = [
    pytest.param(favourable("yes", "Yes"), favourable("yes"), label_text("Yes"), id="favourable label, letter case"),
    pytest.param(group(SEX, "reference_group", ["m", "M"]), group(SEX, "reference_group", ["m"]),
                 item_text("reference", "M", "sex"), id="reference value"),
    pytest.param(group(SEX, "monitored_group", ["f", "female"]), group(SEX, "monitored_group", ["f"]),
                 item_text("monitored", "female", "sex"), id="monitored value"),
    pytest.param(group(AGE, "reference_group", [[18, 40], [100, 120]]), group(AGE, "reference_group", [[18, 40]]),
                 "The reference group range [100, 120] of protected attribute 'age' matches no row. Check its bounds.",
                 id="reference range"),
]


@pytest.mark.parametrize("unmatched, matched, text", CASES)
@pytest.mark.parametrize("as_pandas", [False, True], ids=["spark input", "pandas input"])
def test_one_record_per_unmatched_value_and_the_same_results(spark_each, credit, configure, caplog, unmatched,
                                                               matched, text, as_pandas):
    frame = credit.toPandas() if as_pandas else spark_each.createDataFrame(credit.toPandas())
    reference = configure(**METRICS)
    matched(reference)
    expected = evaluate(spark_each, reference, frame)
    assert warnings(caplog) == []

    configuration = configure(**METRICS)
    unmatched(configuration)
    assert same(evaluate(spark_each, configuration, frame), expected)
    assert warnings(caplog) == [text]


@pytest.mark.parametrize(
    "change, text, parity",
    [
        # No favourable row on either side: both rates are 0, "perfectly fair", as configured.
        (favourable("Yes"), label_text("Yes"), [{"sex": 0.0}, {"age": 0.0}]),
        # No reference row: the toolkit cannot compare, and the attribute is NaN.
        (group(SEX, "reference_group", ["M"]), item_text("reference", "M", "sex"), [{"sex": math.nan}, {"age": 0.5}]),
    ],
    ids=["favourable label", "reference group"],
)
def test_a_setting_that_matches_nothing_keeps_its_values(spark, credit, configure, caplog, change, text, parity):
    configuration = configure(**METRICS)
    change(configuration)
    result = evaluate(spark, configuration, credit)
    assert same(result["statistical_parity_difference"], parity)
    assert warnings(caplog) == [text]


def run_group(spark, configuration, frame):
    MetricManager().evaluate(spark, configuration, frame)


def run_parity(spark, configuration, frame):
    StatisticalParityEvaluator().evaluate(spark, configuration, frame)


def run_scan(spark, configuration, frame):
    MDSSEvaluator().evaluate(spark, configuration, frame)


@pytest.mark.parametrize("run", [run_group, run_parity, run_scan], ids=["group", "parity alone", "subset scan alone"])
def test_every_evaluation_writes_its_own_record(spark, credit, configure, caplog, run):
    configuration = configure(**METRICS)
    favourable("yes", "Yes")(configuration)
    # The same frame object twice: what one evaluation wrote does not silence the next.
    run(spark, configuration, credit)
    run(spark, configuration, credit)
    assert warnings(caplog) == [label_text("Yes")] * 2


def test_no_record_without_rows(spark, credit, configure, caplog):
    # Nothing tells a misspelt value from an empty frame.
    configuration = configure(**METRICS)
    configuration["configuration"]["fairness"]["metrics_configuration"].pop("subset_scan")
    evaluate(spark, configuration, credit.where("age > 1000"))
    assert warnings(caplog) == []


# Each favourable label and group item adds its condition to one grouping key of the shared count (an equality, then
# `when` and `otherwise`: 5 round trips to Spark) and its check, a single `max` aggregate of that same condition
# (4: the function and its place in the aggregate list); the favourable label is coded once more by the parity
# plug-in (5). Built as a projected flag and a `max(when(...))` per check, a check took 14.
@pytest.mark.parametrize(
    "change, trips_each",
    [
        (favourable("yes", "y1", "y2", "y3", "y4"), 5 + 4 + 5),
        (group(SEX, "monitored_group", ["f", "g1", "g2", "g3", "g4"]), 5 + 4),
    ],
    ids=["favourable labels", "group items"],
)
def test_each_checked_value_costs_few_round_trips(spark_each, credit, configure, round_trips, change, trips_each):
    def trips(configuration):
        run_parity(spark_each, configuration, credit)  # the first run loads what later runs reuse
        return round_trips(lambda: run_parity(spark_each, configuration, credit))

    base = configure(statistical_parity_difference={"features": [["sex"]]})
    more = configure(statistical_parity_difference={"features": [["sex"]]})
    change(more)
    assert trips(more) - trips(base) <= 4 * trips_each


# One list may hold the favourable values of the truth and of the decision: with performance measures a value serves
# their prediction column too, and is named only when no row of the label or of that column holds it. "region" holds
# x and y: x is a value of the prediction column, z of none.
@pytest.mark.parametrize("labels, texts", [
    (["yes", "x"], []),
    (["yes", "z"], [label_text("z")]),
], ids=["value of the prediction column", "value of no column"])
def test_a_favourable_value_is_matched_in_every_column_it_serves(spark, credit, configure, caplog, labels, texts):
    # The subset scan checks the labels in an aggregate of its own.
    configuration = configure(
        statistical_parity_difference={"features": [["sex"]]}, subset_scan={},
        performance_measures={"error_rate_ratio": {"features": [["sex"]], "predict_column": "region"}})
    favourable(*labels)(configuration)
    evaluate(spark, configuration, credit)
    assert warnings(caplog) == texts
