import numpy as np
import pytest
from orvanta.common.utils.mapsummer import DictParam, merge_two_dicts
from pyspark import AccumulatorParam

S = "text"


@pytest.mark.parametrize(
    "dict1, dict2, expected",
    [
        ({"a": 1}, {"a": 2}, {"a": 3}),
        ({"a": 1.5}, {"b": 2}, {"a": 1.5, "b": 2}),
        ({"a": {"x": 1}}, {"a": {"x": 2, "y": S}}, {"a": {"x": 3, "y": S}}),
        ({"a": "old"}, {"a": "new"}, {"a": "new"}),
        ({"a": True}, {"a": True}, {"a": True}),  # booleans are replaced, not added
        ({"a": [1]}, {"a": [2]}, {"a": [2]}),  # lists are replaced, not joined
        ({"a": None}, {"a": 5}, {"a": 5}),
        ({}, {"a": 1, "b": {"c": 2}}, {"a": 1, "b": {"c": 2}}),
        ({"a": 1}, {}, {"a": 1}),
        ({"a": np.int64(2)}, {"a": 3}, {"a": 5}),
        ({"a": 1 + 1j}, {"a": 1}, {"a": 2 + 1j}),
        ({"a": np.float32(0.5)}, {"a": np.float64(0.25)}, {"a": 0.75}),
        ({"a": 1}, {"a": True}, {"a": 2}),  # a number followed by a boolean still adds, as before
        # A null contributes nothing: the accumulated value stands.
        ({"a": 5}, {"a": None}, {"a": 5}),
        ({"a": {"x": 1}}, {"a": None}, {"a": {"x": 1}}),
        ({"a": "s"}, {"a": None}, {"a": "s"}),
        ({"a": None}, {"a": None}, {"a": None}),
        ({}, {"a": None}, {"a": None}),  # a new key keeps its null entry
        # A value of another kind replaces the accumulated one instead of failing the accumulator.
        ({"a": 5}, {"a": "s"}, {"a": "s"}),
        ({"a": 5}, {"a": {"x": 1}}, {"a": {"x": 1}}),
        ({"a": {"x": 1}}, {"a": 7}, {"a": 7}),
        ({"a": {"x": 1}}, {"a": [1]}, {"a": [1]}),
        ({"m": {"g": {"v": 1, "n": None}}}, {"m": {"g": {"v": None, "n": 2}}}, {"m": {"g": {"v": 1, "n": 2}}}),
    ],
)
def test_merge_two_dicts(dict1, dict2, expected):
    before1, before2 = repr(dict1), repr(dict2)
    result = merge_two_dicts(dict1, dict2)
    assert result == expected
    assert result is not dict1 and result is not dict2
    assert (repr(dict1), repr(dict2)) == (before1, before2)  # neither input changes


def test_key_order_and_shared_objects():
    only_first, inner2 = [1], {"c": 2}
    dict1 = {"b": 1, "a": only_first, "n": {"x": 1}}
    dict2 = {"z": inner2, "b": 2, "n": {"y": 2}}
    result = merge_two_dicts(dict2=dict2, dict1=dict1)
    assert list(result) == ["b", "a", "n", "z"]
    assert result["a"] is only_first and result["z"] is inner2
    assert result["n"] == {"x": 1, "y": 2} and result["n"] is not dict1["n"]


def test_numpy_arrays_add_elementwise():
    result = merge_two_dicts({"a": 1}, {"a": np.array([1, 2])})
    assert result["a"].tolist() == [2, 3]


@pytest.mark.parametrize(
    "dict1, dict2, error",
    [
        (None, {"a": 1}, AttributeError),
        ((1,), {"a": 1}, AttributeError),
        ({"a": 1}, None, AttributeError),
        ({"a": 1}, [("a", 1)], AttributeError),
    ],
)
def test_merge_failures(dict1, dict2, error):
    with pytest.raises(error):
        merge_two_dicts(dict1, dict2)


def test_merge_of_self_containing_dictionaries_fails_cleanly():
    cyclic = {}
    cyclic["a"] = cyclic
    with pytest.raises(RecursionError):
        merge_two_dicts(cyclic, cyclic)


def test_dict_param():
    assert DictParam.__bases__ == (AccumulatorParam,)
    param = DictParam()
    zeros = [param.zero(), param.zero({"a": 1}), param.zero(value=None)]
    assert zeros == [{}, {}, {}]
    assert len({id(z) for z in zeros}) == 3
    current = {"a": 1}
    assert param.addInPlace(current, {"a": 2}) == {"a": 3}
    assert current == {"a": 1}  # despite its name, nothing changes in place


def test_accumulator_merges_evaluation_results(spark):
    accumulator = spark.sparkContext.accumulator({}, DictParam())
    accumulator.add({"metrics_result": {"g": {"m": 0.25, "label": "s1"}}})
    accumulator.add({"metrics_result": {"g": {"m": 0.5, "label": "s2"}}})
    assert accumulator.value == {"metrics_result": {"g": {"m": 0.75, "label": "s2"}}}

    # Added on the executors: the parameter travels to the workers, whose partial values merge on the driver.
    results = [{"metrics_result": {"g": {"m": 1.0, "drift": None}}} for _ in range(4)]
    spark.sparkContext.parallelize(results, 2).foreach(lambda result: accumulator.add(result))
    assert accumulator.value == {"metrics_result": {"g": {"m": 4.75, "label": "s2", "drift": None}}}
