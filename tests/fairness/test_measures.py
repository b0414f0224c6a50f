"""Group performance measures plug-in."""
import math

import pytest
from orvanta.metrics.fairness.impl.outcomerates import PerformanceMeasureEvaluator

from orvanta.metrics.fairness.impl import outcomerates

LOGGER = "orvanta.metrics.fairness.impl.outcomerates"


def evaluate(spark, configuration, frame):
    return PerformanceMeasureEvaluator().evaluate(spark, configuration, frame)["performance_measures"]


def test_measures_of_monitored_against_reference(spark, credit, configure, records):
    configuration = configure(performance_measures={
        "average_odds_difference": {"features": [["sex"]], "predict_column": "pred"},
        "error_rate_ratio": {"features": [["sex"]], "predict_column": "pred"},
        "false_negative_rate_difference": {"features": [["sex"], ["sex"]], "predict_column": "pred"},
    })
    result = evaluate(spark, configuration, credit)
    # f (monitored): tp 1 fp 1 tn 2 fn 0.  m (reference): tp 2 fp 1 tn 0 fn 1.
    assert list(result) == ["average_odds_difference", "error_rate_ratio", "false_negative_rate_difference"]
    assert result["average_odds_difference"]["sex"] == pytest.approx(0.5 * ((1 / 3 - 1) + (1 - 2 / 3)))
    assert result["error_rate_ratio"]["sex"] == pytest.approx(0.25 / 0.5)
    assert result["false_negative_rate_difference"]["sex"] == pytest.approx(-1 / 3)
    logged = records(LOGGER)
    assert ("WARNING", "Warning: Duplicated feature sex for performance measure metric "
                       "false_negative_rate_difference") in logged
    assert logged[-1] == ("INFO", "Measure fairness evaluation finished")


def test_prediction_column_that_is_also_the_label_is_coded_once(spark, credit, configure):
    configuration = configure(performance_measures={
        "error_rate_difference": {"features": [["sex"], ["age"]], "predict_column": "label"},
        "false_positive_rate_difference": {"features": [["sex"]], "predict_column": "label"},
    })
    result = evaluate(spark, configuration, credit)
    assert result == {"error_rate_difference": {"sex": 0.0, "age": 0.0},
                      "false_positive_rate_difference": {"sex": 0.0}}


def test_each_prediction_column_is_measured_on_its_own_counts(spark, credit, configure):
    # Two prediction columns in one evaluation: the measures of one must not take in the values of the other.
    configuration = configure(performance_measures={
        "error_rate_difference": {"features": [["sex"]], "predict_column": "pred"},
        "false_positive_rate_difference": {"features": [["sex"]], "predict_column": "label"},
    })
    result = evaluate(spark, configuration, credit)
    # pred: f error 1/4, m error 2/4.  label against itself: no false positives anywhere.
    assert result == {"error_rate_difference": {"sex": pytest.approx(-0.25)},
                      "false_positive_rate_difference": {"sex": 0.0}}


def test_failed_pair_is_nan(spark, credit, configure, records, monkeypatch):
    real = outcomerates.performance_measures

    def failing(frame, **kwargs):
        if kwargs["unprivileged_group"] == [{"sex": 1}]:
            raise RuntimeError("boom")
        return real(frame, **kwargs)

    monkeypatch.setattr(outcomerates, "performance_measures", failing)
    configuration = configure(performance_measures={
        "error_rate_difference": {"features": [["sex"], ["age"]], "predict_column": "pred"},
    })
    result = evaluate(spark, configuration, credit)
    assert math.isnan(result["error_rate_difference"]["sex"])
    # age: monitored 41..90 (45 yes/yes, 55 yes/no, 44 yes/yes, 66 no/no) error 1/4; reference 18..40 error 2/4.
    assert result["error_rate_difference"]["age"] == pytest.approx(-0.25)
    assert ("ERROR", "Compute Measure metrics for sex failed since boom") in records(LOGGER)


@pytest.mark.parametrize(
    "change, error, text",
    [
        (lambda c: c["configuration"].update(problem_type="regression"), ValueError,
         "problem_type only supports binary and multi_classification,but gets regression"),
        (lambda c: c["configuration"]["fairness"]["metrics_configuration"]["performance_measures"].update(
            {"Error_Rate_Ratio": {}}) or c["configuration"]["fairness"]["metrics_configuration"][
            "performance_measures"].pop("error_rate_ratio"), ValueError,
         "No valid metric found, please check the metric names in metrics_configuration."),
        (lambda c: c["configuration"]["fairness"]["metrics_configuration"]["performance_measures"][
            "error_rate_ratio"].update(features=[["sex", "age"]]), ValueError,
         "No valid features found in metric configuration."),
        (lambda c: c["configuration"]["fairness"]["metrics_configuration"]["performance_measures"][
            "error_rate_ratio"].update(predict_column="nope"), ValueError, "column nope not found in dataframe."),
        (lambda c: c["configuration"]["fairness"]["protected_attributes"][0].pop("monitored_group"), ValueError,
         'No "monitored_group" provided.'),
        (lambda c: c["configuration"]["fairness"]["metrics_configuration"].update(performance_measures=None),
         Exception, "the performance measures configuration must be a dictionary, not NoneType"),
    ],
)
def test_configuration_errors(spark, credit, configure, records, change, error, text):
    configuration = configure(performance_measures={
        "error_rate_ratio": {"features": [["sex"]], "predict_column": "pred"}})
    change(configuration)
    with pytest.raises(error) as raised:
        evaluate(spark, configuration, credit)
    assert str(raised.value) == text
    assert ("ERROR", text) in records(LOGGER)


def test_construction_plan_orders_and_warnings(credit, records):
    attributes = {"sex": {}, "age": {}}
    plan = PerformanceMeasureEvaluator._construct_metrics_to_evaluate({
        "error_rate_ratio": {"features": [["age"], ["sex", "age"], ["region"]], "predict_column": "pred"},
        "unknown": "never read",
        "error_rate_difference": {"features": [["sex"], ["age"]], "predict_column": "label"},
        "average_odds_difference": {"features": [["age"]], "predict_column": "pred"},
    }, attributes, credit)
    assert plan == {"pred": {"age": ["error_rate_ratio", "average_odds_difference"]},
                    "label": {"sex": ["error_rate_difference"], "age": ["error_rate_difference"]}}
    assert [m for level, m in records(LOGGER) if level == "WARNING"] == [
        "the length of the features in metric configuration should be 1.",
        "the features in metric configuration not found in protected attributes.",
        "Warning: The metric name unknown not supported.",
    ]
