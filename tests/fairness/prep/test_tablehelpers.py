import logging
import pickle

import pytest
from pyspark.ml.linalg import DenseVector

from orvanta.common.utils.faultcodes import ArgumentsError
from orvanta.metrics.fairness.util import tablehelpers
from orvanta.metrics.fairness.util.tablehelpers import arr2vector, str2Array, str2vector, validate_transform_dataframe

import log_records

LOGGER = "orvanta.metrics.fairness.util.tablehelpers"


def warnings_of(caplog):
    return [document["message_details"] for level, document in log_records.logged(caplog, LOGGER)
            if level == "WARNING"]


def missing(name):
    return f"\nColumn {name} not found in DataFrame.\n"


def wrong_type(name, wanted):
    return f"\nColumn {name} does not have the required data type {wanted} and can not convert it to required data type.\n"


def test_module_values():
    assert tablehelpers.COLUMN_MISS_ERROR.format("a") == missing("a")
    assert tablehelpers.DATA_TYPE_ERROR.format("a", "int") == wrong_type("a", "int")
    assert tablehelpers.udf_str2Array.returnType.simpleString() == "array<double>"
    assert tablehelpers.udf_arr2Vector.returnType.simpleString() == "vector"


@pytest.mark.parametrize(
    "text, expected, warning",
    [
        ("[1.5, 2.5]", [1.5, 2.5], None),
        ("[]", [], None),
        # Integers become doubles, as the declared column type needs.
        ("[1, -2, 0.5]", [1.0, -2.0, 0.5], None),
        # Not a list of numbers: the whole cell is null instead of nulls hidden inside the array.
        ("[1, 'a']", None, None),
        ("[True, 0.5]", None, None),
        ("[0.5, None]", None, None),
        ("[[0.5]]", None, None),
        ("[1" + "0" * 400 + "]", None, None),
        ("5", None, None),
        ("(1.5, 2.5)", None, None),
        ("abc", None, "Failed to convert [abc] to array"),
        (None, None, "Failed to convert [None] to array"),
        # Only literals are evaluated, never code.
        ("__import__('os').getcwd()", None, "Failed to convert [__import__('os').getcwd()] to array"),
    ],
)
def test_str2Array(caplog, text, expected, warning):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    result = str2Array(text)
    assert result == expected
    if expected:
        assert all(type(x) is float for x in result)
    assert warnings_of(caplog) == ([warning] if warning else [])


def test_element_functions_take_their_argument_by_position_only():
    for function in (str2Array, arr2vector, str2vector):
        with pytest.raises(TypeError):
            function(v="[1.0]")


@pytest.mark.parametrize(
    "function, value, expected",
    [
        (arr2vector, [1.0, 2.0], DenseVector([1.0, 2.0])),
        (arr2vector, None, None),
        (arr2vector, [1.0, None], None),
        (str2vector, "[1.0, 2]", DenseVector([1.0, 2.0])),
        (str2vector, "[1.0, 'x']", None),
        (str2vector, "abc", None),
    ],
)
def test_vector_functions(function, value, expected):
    assert function(value) == expected


def test_column_functions_pickle_by_reference():
    from pyspark import cloudpickle

    for function in (str2Array, arr2vector, str2vector):
        assert pickle.loads(cloudpickle.dumps(function)) is function
        assert LOGGER.encode() in cloudpickle.dumps(function)


@pytest.fixture(scope="module")
def cells(spark):
    rows = [
        (1, "[1.5, 2.5]", [1.0, 2.0], 10, "a"),
        (2, "[]", [3.0], 20, "b"),
        (3, "abc", [4.0], 30, "c"),
        (4, None, [5.0], 40, "d"),
        (5, "[1, 2]", None, 50, "e"),
        (6, "[1, 'x']", [6.0, None], 60, "f"),
        (7, "5", [7.0], None, "g"),
    ]
    return spark.createDataFrame(rows, "id bigint, text string, arr array<double>, n int, tag string")


def rows_of(frame, name):
    return {row["id"]: row[name] for row in frame.collect()}


def test_text_to_array_end_to_end(cells, no_spark_job):
    with no_spark_job():
        converted = validate_transform_dataframe(cells, {"text": "array", "id": "int"})
    assert converted.schema["text"].dataType.simpleString() == "array<double>"
    # The conversion runs on Spark's Python workers; rows whose cell became null are dropped.
    assert rows_of(converted, "text") == {1: [1.5, 2.5], 2: [], 5: [1.0, 2.0]}
    assert cells.schema["text"].dataType.simpleString() == "string"


def test_array_and_text_to_vector_end_to_end(cells):
    # Null arrays and arrays holding a null give a null vector, so their rows are dropped instead of failing.
    converted = validate_transform_dataframe(cells, {"arr": "vector"})
    assert converted.schema["arr"].dataType.simpleString() == "vector"
    assert rows_of(converted, "arr") == {1: DenseVector([1.0, 2.0]), 2: DenseVector([3.0]), 3: DenseVector([4.0]),
                                         4: DenseVector([5.0]), 7: DenseVector([7.0])}
    converted = validate_transform_dataframe(data_frame=cells, fields={"text": "vector"})
    assert rows_of(converted, "text") == {1: DenseVector([1.5, 2.5]), 2: DenseVector([]), 5: DenseVector([1.0, 2.0])}
    # A vector column is already what is wanted.
    again = validate_transform_dataframe(converted, {"text": "vector"})
    assert rows_of(again, "text") == rows_of(converted, "text")


@pytest.mark.parametrize(
    "fields, kept",
    [
        # Accepted as they are; only the rows with nulls in the named columns go.
        ({"n": "any", "tag": "string"}, [1, 2, 3, 4, 5, 6]),
        ({"id": "int", "n": "int"}, [1, 2, 3, 4, 5, 6]),
        ({"arr": "double"}, [1, 2, 3, 4, 6, 7]),
        ({"arr": "array"}, [1, 2, 3, 4, 6, 7]),
        ({"tag": ""}, [1, 2, 3, 4, 5, 6, 7]),
        ({}, [1, 2, 3, 4, 5, 6, 7]),
    ],
)
def test_columns_that_already_fit(cells, fields, kept):
    converted = validate_transform_dataframe(cells, fields)
    assert converted.schema == cells.schema
    assert sorted(rows_of(converted, "id")) == kept


@pytest.mark.parametrize(
    "fields, message",
    [
        # Presence is checked for every column before any type.
        ({"n": "vector", "score": "array"}, missing("score")),
        ({"Tag": "string"}, missing("Tag")),
        ({"n": "float"}, wrong_type("n", "float")),
        ({"n": "array"}, wrong_type("n", "array")),
        ({"tag": "vector", "n": "vector"}, wrong_type("n", "vector")),
    ],
)
def test_refusals(cells, fields, message):
    with pytest.raises(ArgumentsError) as caught:
        validate_transform_dataframe(cells, fields)
    assert isinstance(caught.value, ValueError)
    assert str(caught.value) == message


@pytest.mark.parametrize("element", ["array<float>", "array<int>"])
def test_only_arrays_of_doubles_become_vectors(spark, element):
    frame = spark.createDataFrame([([1],)], "a array<int>").selectExpr(f"cast(a as {element}) as a")
    with pytest.raises(ArgumentsError) as caught:
        validate_transform_dataframe(frame, {"a": "vector"})
    assert str(caught.value) == wrong_type("a", "vector")


def test_bad_arguments(cells):
    with pytest.raises(TypeError):
        validate_transform_dataframe(cells, {"n": 1})
    with pytest.raises(AttributeError):
        validate_transform_dataframe(cells, None)
    with pytest.raises(AttributeError):
        validate_transform_dataframe({"n": [1]}, {"n": "int"})
