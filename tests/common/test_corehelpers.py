import collections

import numpy as np
import pandas as pd
import pytest
from orvanta.common.utils.corehelpers import cleanup_null_values, convert_to_pandas, get, get_python_types

X = object()


@pytest.mark.parametrize(
    "obj, path, default, expected",
    [
        ({"a": {"b": 1}}, "a.b", None, 1),
        ({"a": {"b": 1}}, ["a", "b"], None, 1),
        ({"a": {"b": 1}}, ("a", "b"), None, 1),
        ({"a": {"b": 1}}, "a.c", 5, 5),
        ({"a": {"b": 0}}, "a.b.c", 5, 5),  # 0 would have to be walked further
        ({"a": {"b": 0}}, "a.b", 5, 0),  # a false value at the end of the path is returned
        ({"a": None}, "a", 5, None),
        ({"a": {}}, "a.b", 5, 5),
        ({}, "a", 5, 5),
        ({"": 1}, "", 5, 1),  # the empty string is the path of one empty key
        ({"a": {"": {"b": 2}}}, "a..b", None, 2),
        ({"a.b": 1}, "a.b", 5, 5),
        ({"a.b": 1}, ["a.b"], None, 1),
        ({1: {2: X}}, [1, 2], None, X),
        ({1: {2: X}}, "1.2", 7, 7),  # a string path never reaches integer keys
        ({"a": {"b": 1}}, iter(["a", "b"]), None, 1),
    ],
)
def test_get(obj, path, default, expected):
    assert get(obj, path, default) == expected


def test_get_keyword_arguments_and_default():
    assert get(obj={"a": 1}, path="b") is None
    assert get(path="a", obj={"a": 1}, default=2) == 1


def test_get_returns_stored_objects_and_a_copy_for_an_empty_path():
    inner = {"b": 1}
    obj = {"a": inner}
    assert get(obj, "a") is inner
    whole = get(obj, [], 5)
    assert whole == obj and whole is not obj
    assert get({}, [], 5) == {}


def test_get_walks_anything_with_keys_and_get():
    assert get({"a": collections.OrderedDict(b=3)}, "a.b") == 3


@pytest.mark.parametrize(
    "obj, path, error, text",
    [
        (None, "a", TypeError, "argument after ** must be a mapping, not NoneType"),
        (collections.OrderedDict(a=1), "a", TypeError,
         "Argument 'obj' has incorrect type (expected dict, got OrderedDict)"),
        (collections.defaultdict(int), "a", TypeError,
         "Argument 'obj' has incorrect type (expected dict, got defaultdict)"),
        ([], "a", TypeError, "Argument 'obj' has incorrect type (expected dict, got list)"),
        ({"a": {"b": 1}}, "a.b.c", AttributeError, "'int' object has no attribute 'keys'"),
        ({"a": 1}, 5, TypeError, "not iterable"),
        ({"a": {"b": 1}}, ["a", ["b"]], TypeError, "unhashable"),
        ({"a": np.array([1, 2]), "b": 1}, "a.x", ValueError, "truth value"),
    ],
)
def test_get_failures(obj, path, error, text):
    with pytest.raises(error) as caught:
        get(obj, path)
    assert text in str(caught.value)


def test_get_does_not_change_its_argument():
    obj = {"a": {"b": None}}
    get(obj, "a.b.c", 1)
    assert obj == {"a": {"b": None}}


def test_cleanup_null_values_in_place():
    inner_list = [None, {"x": None}]
    obj = {"a": None, "b": {"c": None, "d": 1, "f": {"g": None}}, "e": inner_list,
           "o": collections.OrderedDict(h=None)}
    assert cleanup_null_values(obj) is None
    # Lists and dictionary subclasses are not entered; emptied dictionaries stay.
    assert obj == {"b": {"d": 1, "f": {}}, "e": [None, {"x": None}], "o": collections.OrderedDict(h=None)}
    assert obj["e"] is inner_list


@pytest.mark.parametrize("bad, error", [(None, AttributeError), ([None], AttributeError)])
def test_cleanup_null_values_failures(bad, error):
    with pytest.raises(error):
        cleanup_null_values(bad)


def test_cleanup_null_values_on_a_self_containing_dictionary():
    obj = {"a": None}
    obj["self"] = obj
    with pytest.raises(RecursionError):
        cleanup_null_values(obj)


@pytest.mark.parametrize(
    "value, expected, expected_type",
    [
        (np.array([[1, 2], [3, 4]]), [[1, 2], [3, 4]], list),
        (np.int64(3), 3, int),
        (np.bool_(True), True, bool),
        (np.float64(1.5), 1.5, float),
        (np.complex128(1 + 2j), 1 + 2j, complex),
        (np.float32(0.5), 0.5, float),
        (5, 5, int),
        (True, True, bool),
        ("s", "s", str),
        (None, None, type(None)),
        ([np.int32(1), [np.float64(2.0)]], [1, [2.0]], list),
        (np.array(["a", "b"]), ["a", "b"], list),
    ],
)
def test_get_python_types(value, expected, expected_type):
    result = get_python_types(value)
    assert result == expected
    assert type(result) is expected_type
    if isinstance(expected, list) and expected and isinstance(expected[0], list):
        assert all(type(x) is int for row in result for x in row)


def test_get_python_types_containers():
    # Tuples are left alone, items and all.
    pair = (np.int64(1), np.int64(2))
    assert get_python_types(pair) is pair
    key = np.int64(1)
    source = collections.OrderedDict([(key, np.float64(2.0)), ("b", [np.int8(3)])])
    result = get_python_types(source)
    assert type(result) is dict and list(result) == [key, "b"]
    assert type(next(iter(result))) is np.int64
    assert type(result[key]) is float and type(result["b"][0]) is int
    assert type(source[key]) is np.float64  # the argument is not changed


def test_get_python_types_failures():
    with pytest.raises(TypeError):
        get_python_types(np.array(5))
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(RecursionError):
        get_python_types(cyclic)


def test_convert_to_pandas_passes_pandas_through():
    frame = pd.DataFrame({"a": [1, 2]})
    assert convert_to_pandas(frame) is frame

    class SubFrame(pd.DataFrame):
        pass

    sub = SubFrame({"a": [1]})
    assert convert_to_pandas(sub) is sub
    with pytest.raises(AttributeError):
        convert_to_pandas([1, 2])


def test_convert_to_pandas_collects_spark_frames(spark):
    frame = spark.createDataFrame(pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}))
    result = convert_to_pandas(frame)
    assert isinstance(result, pd.DataFrame)
    assert result.to_dict("list") == {"a": [1, 2], "b": ["x", "y"]}


@pytest.mark.parametrize(
    "function, name", [(cleanup_null_values, "json_obj"), (get_python_types, "obj"), (convert_to_pandas, "df")]
)
def test_single_argument_functions_are_positional_only(function, name):
    with pytest.raises(TypeError):
        function(**{name: pd.DataFrame()})
