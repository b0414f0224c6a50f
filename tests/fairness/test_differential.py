"""Smoothed empirical differential fairness plug-in."""
import math

import pytest
from orvanta.metrics.fairness.impl.softdifferential import SmoothedEmpiricalEvaluator

from orvanta.metrics.fairness.impl import softdifferential

LOGGER = "orvanta.metrics.fairness.impl.softdifferential"


def evaluate(spark, configuration, frame):
    return SmoothedEmpiricalEvaluator().evaluate(spark, configuration, frame)["smoothed_empirical_differential"]


def test_attribute_sets(spark, credit, configure):
    configuration = configure(smoothed_empirical_differential={"features": [["sex"], ["sex", "region"]]})
    configuration["configuration"]["fairness"]["protected_attributes"].append({"feature": "region"})
    result = evaluate(spark, configuration, credit)
    assert [list(entry) for entry in result] == [["sex"], ["sex,region"]]
    # sex: m 3/4, f 1/4 smoothed (3+1)/6 and (1+1)/6: epsilon log 2 for both outcomes.
    assert result[0]["sex"] == pytest.approx(0.5)
    # sex x region: (m,x) 2/2, (m,y) 1/2, (f,x) 1/2, (f,y) 0/2 -> favourable 3/4 .. 1/4, unfavourable 3/4 .. 1/4.
    assert result[1]["sex,region"] == pytest.approx(1 / 3)


def test_a_constant_decision_over_groups_of_different_sizes(spark, configure):
    # Every decision favourable, groups of 3 and 17 rows: the other outcome's smoothed probabilities 1/5 and 1/19
    # differ the most, so the value is 5/19, not 1 (docs/configuration.md).
    frame = spark.createDataFrame([("m", "yes")] * 3 + [("f", "yes")] * 17, "sex string, label string")
    configuration = configure(smoothed_empirical_differential={"features": [["sex"]]})
    configuration["configuration"]["fairness"]["protected_attributes"] = [{"feature": "sex"}]
    assert evaluate(spark, configuration, frame) == [{"sex": pytest.approx(5 / 19)}]


def test_failed_set_is_nan_and_the_next_set_goes_on(spark, credit, configure, records, monkeypatch):
    real = softdifferential.sed_metric

    class Failing:
        @staticmethod
        def smoothed_empirical_differential_fairness(frame, names, *args, **kwargs):
            if names == ["sex"]:
                raise RuntimeError("boom")
            return real.smoothed_empirical_differential_fairness(frame, names, *args, **kwargs)

    monkeypatch.setattr(softdifferential, "sed_metric", Failing)
    result = evaluate(spark, configure(smoothed_empirical_differential={"features": [["sex"], ["age"]]}), credit)
    # Every age is a group of one row: smoothed rates 2/3 and 1/3, epsilon log 2.
    assert math.isnan(result[0]["sex"]) and result[1]["age"] == pytest.approx(0.5)
    logged = records(LOGGER)
    assert ("ERROR", "Compute smoothed empirical differential fairness for ['sex'] failed since boom") in logged
    assert logged[-1] == ("INFO", "Smoothed empirical differential fairness evaluation finished.")


@pytest.mark.parametrize(
    "parameters, error, text",
    [
        ({}, ValueError, 'Value of "features_to_evaluate" is empty.'),
        ({"features": [["nope"]]}, ValueError, "column nope not found in dataframe."),
        ({"features": [["region"]]}, ValueError, "Attribute region in not in available protected attribute list"),
        (None, Exception, "argument of type 'NoneType' is not iterable"),
    ],
)
def test_configuration_errors(spark, credit, configure, records, parameters, error, text):
    with pytest.raises(error) as raised:
        evaluate(spark, configure(smoothed_empirical_differential=parameters), credit)
    assert str(raised.value) == text
    assert ("ERROR", text) in records(LOGGER)
