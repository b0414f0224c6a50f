import collections

import pytest

from orvanta.common.utils import settingshelpers as sh

ACCESSORS = [
    (sh.get_feature_columns, "feature_columns", []),
    (sh.get_categorical_columns, "categorical_columns", []),
    (sh.get_label_column, "label_column", ""),
    (sh.get_prediction_column, "prediction_field", ""),
    (sh.get_record_id_column, "record_id_column", "scoring_id"),
    (sh.get_record_timestamp_column, "record_timestamp_column", "scoring_timestamp"),
]
LIST_ACCESSORS = [a for a in ACCESSORS if a[2] == []]


@pytest.mark.parametrize("accessor, key, default", ACCESSORS)
def test_defaults_and_present_values(accessor, key, default):
    assert accessor({}) == default
    assert accessor({"other": 1}) == default
    value = ["a", "b"] if default == [] else "col"
    configuration = {key: value}
    assert accessor(configuration) is value  # the configuration's own object, not a copy
    # Present but null or empty: that value, not the default.
    assert accessor({key: None}) is None
    empty = [] if default == [] else ""
    assert accessor({key: empty, "x": 1}) == empty


@pytest.mark.parametrize("accessor, key, default", LIST_ACCESSORS)
def test_list_default_is_new_on_every_call(accessor, key, default):
    first, second = accessor({}), accessor({})
    assert first == [] and first is not second


@pytest.mark.parametrize(
    "accessor, value, word, got",
    [
        (sh.get_feature_columns, ("a", "b"), "list", "tuple"),
        (sh.get_categorical_columns, "a", "list", "str"),
        (sh.get_label_column, 3, "unicode", "int"),
        (sh.get_prediction_column, ["p"], "unicode", "list"),
        (sh.get_record_id_column, 1.5, "unicode", "float"),
        (sh.get_record_timestamp_column, {"a": 1}, "unicode", "dict"),
    ],
)
def test_result_type_is_exact(accessor, value, word, got):
    key = next(k for a, k, _ in ACCESSORS if a is accessor)
    with pytest.raises(TypeError) as caught:
        accessor({key: value})
    assert str(caught.value) == f"Expected {word}, got {got}"


def test_subclass_results_are_refused():
    class Name(str):
        pass

    with pytest.raises(TypeError, match="^Expected unicode, got Name$"):
        sh.get_label_column({"label_column": Name("y")})


@pytest.mark.parametrize("accessor, key, default", ACCESSORS)
def test_argument_tests(accessor, key, default):
    with pytest.raises(TypeError) as caught:
        accessor(collections.OrderedDict({key: default}))
    assert str(caught.value) == "Argument 'configuration' has incorrect type (expected dict, got OrderedDict)"
    with pytest.raises(TypeError, match=r"^argument after \*\* must be a mapping, not NoneType$"):
        accessor(None)
    with pytest.raises(TypeError):
        accessor(configuration={})
    with pytest.raises(TypeError):
        accessor()


def test_prediction_accessor_reads_prediction_field_only():
    assert sh.get_prediction_column({"prediction_column": "p"}) == ""
    assert sh.get_prediction_column({"prediction_field": "p"}) == "p"


def test_reads_the_top_level_only():
    run_configuration = {"configuration": {"label_column": "y", "record_id_column": "id"}}
    assert sh.get_label_column(run_configuration) == ""
    assert sh.get_label_column(run_configuration["configuration"]) == "y"
    assert sh.get_record_id_column(run_configuration) == "scoring_id"
    # Keys are one step each: a dotted key name is looked up as it is.
    assert sh.get_label_column({"label_column.x": "z"}) == ""


def test_returned_list_is_the_configuration_own():
    configuration = {"feature_columns": ["a"]}
    sh.get_feature_columns(configuration).append("b")
    assert configuration["feature_columns"] == ["a", "b"]
