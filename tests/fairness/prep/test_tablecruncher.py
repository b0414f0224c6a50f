import numpy as np
import pandas as pd
import pytest
from orvanta.metrics.fairness.impl.equityhelpers import FairnessMetricUtils
from orvanta.metrics.fairness.util.tablecruncher import (
    dataframe_transformation,
    has_column,
    process_data_with_filter,
    process_favorable_label,
    process_protected_attributes,
    validate_columns,
)

AGES = [None, 17, 18, 20, 25, 26, 40, 75, 80]


@pytest.fixture(scope="module")
def people(spark):
    rows = [(i, age, label) for i, (age, label) in enumerate(zip(AGES, ["yes", "no", None, "maybe", "no", "yes",
                                                                           "no", "maybe", "yes"]))]
    return spark.createDataFrame(rows, "id int, age int, label string")


def column(frame, name):
    return [row[name] for row in frame.orderBy("id").collect()]


def test_dataframe_transformation(spark_each, people):
    assert dataframe_transformation(spark_each, people) is people
    converted = dataframe_transformation(spark=spark_each, data_frame=pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}))
    assert type(converted).__name__ == "DataFrame" and converted.columns == ["a", "b"]
    assert [tuple(row) for row in converted.collect()] == [(1, "x"), (2, "y")]


@pytest.mark.parametrize(
    "cell, expected",
    [
        (np.float64(0.5), 0.5),
        (np.int64(3), 3),
        (np.bool_(True), True),
        (np.str_("x"), "x"),
        (np.array([0.25, 0.75]), [0.25, 0.75]),
        ([np.float64(1.0), np.float64(2.5)], [1.0, 2.5]),
        ([np.array([1.0]), [np.float64(2.0)]], [[1.0], [2.0]]),
    ],
    ids=repr,
)
# Arrow cannot carry a name holding a lone surrogate, so Spark takes such a frame by rows even with Arrow on.
@pytest.mark.parametrize("name", ["v", "v\udc80"], ids=ascii)
def test_numpy_cells_of_pandas_input_are_read_on_each_session(spark_each, cell, expected, name):
    # With Arrow off Spark infers types from exact Python types, and refuses NumPy values in an object column.
    frame = pd.DataFrame({"id": [1, 2], name: pd.Series([cell, None], dtype=object)})
    converted = dataframe_transformation(spark_each, frame)
    assert converted.columns == ["id", name]
    assert [row[1] for row in converted.orderBy("id").collect()] == [expected, None]
    assert frame[name][0] is cell  # the caller's frame is left as it was


@pytest.mark.parametrize(
    "spark_given, frame, message",
    [
        (False, None, "Parameters invalid: spark is None."),
        (True, None, "Parameters invalid: dataframe is None."),
        (True, [[1, 2]], "Parameters invalid: dataframe is not a spark dataframe or pandas dataframe."),
    ],
)
def test_dataframe_transformation_refuses(spark, spark_given, frame, message):
    with pytest.raises(ValueError) as caught:
        dataframe_transformation(spark if spark_given else None, frame)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "reference, monitored, expected",
    [
        # Inclusive ranges; a null attribute ends as 0.
        ([[26, 75]], [[18, 25]], [0, 0, -1, -1, -1, 1, 1, 1, 0]),
        # Value items, an equal-bound range, and overlap: the monitored group wins.
        ([17, [40, 40], [26, 80]], [80, [20.5, 25]], [0, 1, 0, 0, -1, 1, 1, 1, -1]),
        # A null value item matches nothing, a null attribute nothing either.
        ([[17, 17]], [None], [0, 1, 0, 0, 0, 0, 0, 0, 0]),
        ([], [], [0] * 9),
    ],
)
def test_process_protected_attributes(people, no_spark_job, reference, monitored, expected):
    with no_spark_job():
        recoded = process_protected_attributes(people, "age", reference, monitored)
    assert recoded.columns == ["id", "label", "age"]
    assert column(recoded, "age") == expected
    # The caller's frame keeps its column as it was.
    assert people.columns == ["id", "age", "label"] and column(people, "age") == AGES


@pytest.mark.parametrize(
    "reference, monitored, message",
    [
        ([[1]], [], "length must be 2 for a range: [1]"),
        ([[1, 2, 3]], [], "length must be 2 for a range: [1, 2, 3]"),
        ([[]], [], "length must be 2 for a range: []"),
        ([["18", 25]], [], "non-numeric type found for a range: ['18', 25]"),
        ([[18, None]], [], "non-numeric type found for a range: [18, None]"),
        ([[75, 26]], [], "invalid boundary for a range: [75, 26]"),
        # A valid item before the bad one does not save the call; the monitored list is reached after the reference.
        ([[26, 75]], [18, [30, 20]], "invalid boundary for a range: [30, 20]"),
    ],
)
def test_bad_range_items_are_refused(people, reference, monitored, message):
    with pytest.raises(ValueError) as caught:
        process_protected_attributes(people, "age", reference, monitored)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda df: process_protected_attributes(df, "no_such_column", [[1]], []),
        lambda df: process_data_with_filter(df, "no_such_column", "id", [[1]]),
    ],
)
def test_a_bad_range_item_is_reported_before_the_column_is_looked_up(people, call):
    with pytest.raises(ValueError) as caught:
        call(people)
    assert str(caught.value) == "length must be 2 for a range: [1]"


def test_a_truth_value_is_a_numeric_range_bound(spark):
    flags = spark.createDataFrame([(1, True), (2, False), (3, None)], "id int, flag boolean")
    assert column(process_protected_attributes(flags, "flag", [[True, True]], [[False, False]]), "flag") == [1, -1, 0]


def test_process_data_with_filter_keeps_unmatched_values(people):
    from pyspark.sql import functions as F

    frame = people.withColumn("code", F.lit(7))
    filtered = process_data_with_filter(frame, "age", "code", [[18, 20], 80])
    assert column(filtered, "code") == [7, 7, 1, 1, 7, 7, 7, 7, 1]
    filtered = process_data_with_filter(frame, "age", "code", [17], hit_value=-3)
    assert column(filtered, "code") == [7, -3, 7, 7, 7, 7, 7, 7, 7]


@pytest.mark.parametrize(
    "favourable, codes, expected",
    [
        (["yes", "maybe"], {}, [1, 0, 0, 1, 0, 1, 0, 1, 1]),
        (["yes"], {"favorable_label_value": "good", "unfavorable_label_value": "bad"},
         ["good", "bad", "bad", "bad", "bad", "good", "bad", "bad", "good"]),
        ([], {}, [0] * 9),
    ],
)
def test_process_favorable_label(people, no_spark_job, favourable, codes, expected):
    with no_spark_job():
        recoded = process_favorable_label(people, "label", favourable, **codes)
    assert recoded.columns == ["id", "age", "label"]
    assert column(recoded, "label") == expected
    assert column(people, "label")[:2] == ["yes", "no"]


def test_fairness_metric_utils_matches_process_favorable_label(people):
    mine = FairnessMetricUtils.process_favorable(people, "label", ["no"])
    assert mine.collect() == process_favorable_label(people, "label", ["no"]).collect()
    assert column(mine, "label") == [0, 1, 0, 0, 1, 0, 1, 0, 0]
    with pytest.raises(TypeError):
        FairnessMetricUtils.process_favorable(people, "label", ["no"], 1)


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda df: process_protected_attributes(df, "age", "abc", []), "reference_group"),
        (lambda df: process_protected_attributes(df, "age", [[18, 25]], "17"), "monitored_group"),
        (lambda df: process_data_with_filter(df, "age", "id", "17"), "filter_list"),
        (lambda df: process_favorable_label(df, "label", "yes"), "favorable_label"),
        (lambda df: FairnessMetricUtils.process_favorable(df, "label", "yes"), "favorable"),
    ],
)
def test_a_list_given_as_text_is_refused(people, call, argument):
    with pytest.raises(ValueError) as caught:
        call(people)
    assert str(caught.value) == f"Parameters invalid: {argument} must be a list, not a string."


def test_temporary_columns_leave_the_callers_columns_alone(spark):
    # Spark resolves names without letter case, so a differently cased name would be hit as well.
    frame = spark.createDataFrame(
        [(1, 30, "yes", 11, 12, 13), (2, 80, "no", 21, 22, 23)],
        "id int, age int, label string, __attribute_processed int, _FIXED_favorable int, __Attribute_Processed_1 int",
    )
    recoded = process_protected_attributes(frame, "age", [[18, 40]], [])
    recoded = process_favorable_label(recoded, "label", ["yes"])
    recoded = FairnessMetricUtils.process_favorable(recoded.withColumnRenamed("label", "y"), "y", [1])
    assert recoded.columns == [
        "id", "__attribute_processed", "_FIXED_favorable", "__Attribute_Processed_1", "age", "y"]
    assert [tuple(row) for row in recoded.orderBy("id").collect()] == [(1, 11, 12, 13, 1, 1), (2, 21, 22, 23, 0, 0)]


def test_has_column(people):
    assert has_column(people, "age") and not has_column(people, "Age")
    assert FairnessMetricUtils.has_column(df=people, column="label")
    assert has_column(pd.DataFrame({"x": [1]}), "x")


@pytest.mark.parametrize("columns", ["age", ["age"], ["id", "age", "label"]])
def test_validate_columns_passes(people, columns):
    assert validate_columns(people, columns) is None


@pytest.mark.parametrize(
    "columns, message",
    [
        # Every listed column is required, and the message names the missing ones.
        (["age", "gender"], "column ['gender'] not found in dataframe."),
        (["race", "age", "gender"], "column ['race', 'gender'] not found in dataframe."),
        ([], "column [] not found in dataframe."),
        ("Age", "column Age not found in dataframe."),
        (("age",), "type of columns is not list or str, but <class 'tuple'>."),
        (None, "type of columns is not list or str, but <class 'NoneType'>."),
        # Names are joined as texts, whatever characters they hold.
        ("\udc80", "column \udc80 not found in dataframe."),
    ],
)
def test_validate_columns_refuses(people, columns, message):
    with pytest.raises(ValueError) as caught:
        validate_columns(people, columns)
    assert str(caught.value) == message


def test_validate_columns_wants_exactly_a_spark_frame():
    with pytest.raises(ValueError) as caught:
        validate_columns(pd.DataFrame({"age": [1]}), "age")
    assert str(caught.value) == "subclass is not DataFrame but <class 'pandas.core.frame.DataFrame'>"
