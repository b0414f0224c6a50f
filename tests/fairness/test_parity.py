"""Statistical parity difference plug-in."""
import math

import pytest
from orvanta.metrics.fairness.impl.groupbalanceplug import StatisticalParityEvaluator

from orvanta.metrics.fairness.impl import groupbalanceplug

LOGGER = "orvanta.metrics.fairness.impl.groupbalanceplug"


def evaluate(spark, configuration, frame):
    return StatisticalParityEvaluator().evaluate(spark, configuration, frame)["statistical_parity_difference"]


def test_differences_of_each_attribute(spark, credit, configure, records):
    configuration = configure(statistical_parity_difference={"features": [["sex"], ["age"], ["sex"]]})
    result = evaluate(spark, configuration, credit)
    # sex: f 1/4 - m 3/4.  age 18..40: 25 yes, 35 no, 22 no, 33 no -> 1/4; others 3/4 -> 3/4 - 1/4.
    assert result == [{"sex": -0.5}, {"age": 0.5}, {"sex": -0.5}]
    assert records(LOGGER) == [
        ("INFO", "Statistical parity difference evaluation started"),
        ("DEBUG", "parsed protected_attributes: {'sex': ['m'], 'age': [[18, 40]]}"),
        ("DEBUG", "parsed features_to_evaluate: ['sex', 'age', 'sex']"),
        ("INFO", "Statistical parity differential fairness for sex is -0.5"),
        ("INFO", "Statistical parity differential fairness for age is 0.5"),
        ("INFO", "Statistical parity differential fairness for sex is -0.5"),
        ("INFO", "Statistical parity differential fairness evaluation finished"),
    ]


def test_perfect_parity_is_recorded(spark, configure):
    frame = spark.createDataFrame([("m", "yes"), ("m", "no"), ("f", "yes"), ("f", "no")], "sex string, label string")
    configuration = configure(statistical_parity_difference={"features": [["sex"]]})
    configuration["configuration"]["fairness"]["protected_attributes"] = [{"feature": "sex", "reference_group": ["m"]}]
    assert evaluate(spark, configuration, frame) == [{"sex": 0.0}]


def test_pandas_input_and_null_rows(spark, configure):
    import pandas as pd

    frame = pd.DataFrame({"sex": ["m", "m", None, "f", "f"], "age": [30, 50, 40, None, 60],
                          "label": ["yes", "no", "no", "no", "yes"]})
    configuration = configure(statistical_parity_difference={"features": [["sex"]]})
    # Rows with a null sex or a null age (configured, though not evaluated) are left out: m 1/2, f 1/1.
    assert evaluate(spark, configuration, frame) == [{"sex": 0.5}]


def test_toolkit_failure_gives_nan_and_the_next_attribute_goes_on(spark, credit, configure, records, monkeypatch):
    real = groupbalanceplug.spd_metric

    class Failing:
        @staticmethod
        def statistical_parity_difference(frame, names, *args, **kwargs):
            if names == ["sex"]:
                raise RuntimeError("boom")
            return real.statistical_parity_difference(frame, names, *args, **kwargs)

    monkeypatch.setattr(groupbalanceplug, "spd_metric", Failing)
    result = evaluate(spark, configure(statistical_parity_difference={"features": [["sex"], ["age"]]}), credit)
    assert math.isnan(result[0]["sex"]) and result[1] == {"age": 0.5}
    logged = records(LOGGER)
    assert ("ERROR", "Compute Statistical parity differential fairness for sex failed since boom") in logged
    assert ("INFO", "Statistical parity differential fairness for sex is nan") in logged


@pytest.mark.parametrize(
    "features, reference, error, text",
    [
        (None, ["m"], ValueError, 'Value of "metrics_to_evaluate" is empty.'),
        ([["sex", "age"]], ["m"], ValueError, "the length of feature ['sex', 'age'] is not 1."),
        ([["region"]], ["m"], ValueError, "feature ['region'] is not found in protected_attributes."),
        ([["sex"]], ["m", [1, 2, 3]], Exception, "attribution in wrong type."),
        # Ranges are checked as the other range readers check them: [25, 18] would silently mark nothing.
        ([["sex"]], [[25, 18]], ValueError, "invalid boundary for a range: [25, 18]"),
        ([["sex"]], [["a", "z"]], ValueError, "non-numeric type found for a range: ['a', 'z']"),
    ],
)
def test_configuration_errors_end_the_evaluation(spark, credit, configure, records, features, reference, error, text):
    configuration = configure(statistical_parity_difference={} if features is None else {"features": features})
    configuration["configuration"]["fairness"]["protected_attributes"][0]["reference_group"] = reference
    with pytest.raises(error) as raised:
        evaluate(spark, configuration, credit)
    assert str(raised.value) == text
    assert ("ERROR", text) in records(LOGGER)
    assert all("finished" not in message for _, message in records(LOGGER))


def test_missing_column_of_an_unevaluated_attribute_fails(spark, credit, configure):
    configuration = configure(statistical_parity_difference={"features": [["sex"]]})
    configuration["configuration"]["fairness"]["protected_attributes"].append(
        {"feature": "income", "reference_group": [1]})
    with pytest.raises(ValueError, match="column income not found in dataframe."):
        evaluate(spark, configuration, credit)


def test_argument_types_are_checked_first(spark, credit, configure, records):
    from collections import OrderedDict

    with pytest.raises(TypeError, match="Argument 'configuration' has incorrect type"):
        evaluate(spark, OrderedDict(configure()), credit)
    assert records(LOGGER) == []


@pytest.mark.parametrize(
    "reference, expected",
    [([[18, 25]], [0, 1, 1, 0, 0]), ([17, [25, 30]], [1, 0, 1, 1, 0]), ([99], [0, 0, 0, 0, 0])],
)
def test_reference_coding(spark, reference, expected):
    from pyspark.sql import functions as F

    frame = spark.createDataFrame([(17,), (18,), (25,), (26,), (None,)], "age long")
    frame = frame.withColumn("_fixed_majorities", F.lit("mine"))
    coded = StatisticalParityEvaluator._process_data(frame, "age", reference)
    # The coded attribute moves last; a caller's column of the temporary's name survives.
    assert coded.columns == ["_fixed_majorities", "age"]
    rows = coded.collect()
    assert [r.age for r in rows] == expected
    assert {r._fixed_majorities for r in rows} == {"mine"}


@pytest.mark.parametrize("attribute, label", [("__rows", "label"), ("x y", "label"), ("sex", "__rows")])
def test_column_names_like_internal_ones_or_with_blanks(spark, configure, attribute, label):
    # A caller's column named like a helper column, or a name with a blank, must be measured as any other.
    frame = spark.createDataFrame([("m", "yes"), ("m", "no"), ("f", "yes"), ("f", "yes")],
                                  f"`{attribute}` string, `{label}` string")
    configuration = configure(statistical_parity_difference={"features": [[attribute]]})
    configuration["configuration"]["label_column"] = label
    configuration["configuration"]["fairness"]["protected_attributes"] = [
        {"feature": attribute, "reference_group": ["m"]}]
    # f 2/2 against m 1/2.
    assert evaluate(spark, configuration, frame) == [{attribute: 0.5}]
