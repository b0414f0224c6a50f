import math

import pytest
from orvanta.metrics.explainability.explainers.lime.fieldspecreader import FeatureObjectParser, RelationalExpr


def fields(record):
    return dict(vars(record))


@pytest.mark.parametrize("expression, name, feature_range", [
    ("20.00 < age <= 30.00", "age", {"min": "20.00", "min_inclusive": False, "max": "30.00", "max_inclusive": True}),
    ("20.00<age<=30.00", "age", {"min": "20.00", "min_inclusive": False, "max": "30.00", "max_inclusive": True}),
    ("1.5 <= age < 3", "age", {"min": "1.5", "min_inclusive": True, "max": "3", "max_inclusive": False}),
    ("age <= 30.00", "age", {"max": "30.00", "max_inclusive": True}),
    ("age < 30.00", "age", {"max": "30.00", "max_inclusive": False}),
    ("age > -1.50", "age", {"min": "-1.50", "min_inclusive": False}),
    ("age >= 2", "age", {"min": "2", "min_inclusive": True}),
    ("1 <= 5.00", "1", {"max": "5.00", "max_inclusive": True}),
    ("0.50 < 1 <= 1.00", "1", {"min": "0.50", "min_inclusive": False, "max": "1.00", "max_inclusive": True}),
    ("20.00 < monthly income <= 30.00", "monthly income",
     {"min": "20.00", "min_inclusive": False, "max": "30.00", "max_inclusive": True}),
    ("age <= 30.00 and more", "age", {"max": "30.00", "max_inclusive": True}),
    ("age <= 1e3", "age", {"max": "1", "max_inclusive": True}),
    ("age <= 1.5e+03", "age", {"max": "1.5e+03", "max_inclusive": True}),
    ("1 < age > 2", "age", {"min": "2", "min_inclusive": False}),
])
def test_discretised_expressions(expression, name, feature_range):
    feature = FeatureObjectParser.get_feature_object(
        weighted_feature=(expression, 0.25), is_categorical=False, discretize_continuous=True,
        raw_feature=(expression, 1.5))
    assert list(fields(feature)) == ["weight", "raw_weight", "feature_name", "feature_range"]
    assert (feature.weight, feature.raw_weight, feature.feature_name) == (0.25, 1.5, name)
    assert fields(feature.feature_range) == feature_range
    assert list(fields(feature.feature_range)) == list(feature_range)
    # The feature object and the parsed comparison agree.
    parsed_name, parsed_range = FeatureObjectParser.parse_feature_expr(expression).translate()
    assert (parsed_name, fields(parsed_range)) == (name, feature_range)


@pytest.mark.parametrize("expression, message", [
    ("30.00 > age", "An error occurred while computing feature importance for 30.00 > age"),
    ("age <=", "An error occurred while computing feature importance for age <="),
    ("30.00 > age >= 20.00", "An invalid operator was found in the feature importance expression for >"),
    ("age = 3", "An invalid operator was found in the feature importance expression for ="),
    ("age == 3", "An invalid operator was found in the feature importance expression for =="),
    ("x=1 <= 3", "An invalid operator was found in the feature importance expression for ="),
])
def test_malformed_expressions_raise(expression, message):
    with pytest.raises(Exception) as caught:
        FeatureObjectParser.get_feature_object((expression, 1.0), False, True, None)
    assert str(caught.value) == message
    with pytest.raises(Exception) as caught:
        FeatureObjectParser.parse_feature_expr(expression).translate()
    assert str(caught.value) == message


def test_a_subclass_parses_its_own_way():
    class OwnParser(FeatureObjectParser):
        @classmethod
        def parse_feature_expr(cls, value):
            return RelationalExpr({"feature_name": value.upper(), "right_operator": "<", "right_operand": "1"})

    feature = OwnParser.get_feature_object(("20.00 < age <= 30.00", 0.5), False, True, None)
    assert feature.feature_name == "20.00 < AGE <= 30.00"
    assert fields(feature.feature_range) == {"max": "1", "max_inclusive": False}


@pytest.mark.parametrize("expression, name, value", [
    ("color=red", "color", "red"),
    ("color= red", "color", " red"),
    ("formula=a=b", "formula", "a=b"),  # the value keeps its own "="
])
def test_categorical_expressions(expression, name, value):
    feature = FeatureObjectParser.get_feature_object((expression, -0.5), True, True, None)
    assert fields(feature) == {"weight": -0.5, "feature_name": name, "feature_value": value}


def test_categorical_without_value_and_plain_numeric():
    with pytest.raises(IndexError):
        FeatureObjectParser.get_feature_object(("color", 1.0), True, True, None)
    feature = FeatureObjectParser.get_feature_object(("  age ", 0.1), False, False, ("  age ", 2.0))
    assert fields(feature) == {"weight": 0.1, "raw_weight": 2.0, "feature_name": "age"}


def test_relational_expr_text_form():
    parsed = FeatureObjectParser.parse_feature_expr("20.00 < age <= 30.00")
    assert isinstance(parsed, RelationalExpr)
    assert str(parsed) == ("{'left_operand': '20.00', 'left_operator': '<', 'feature_name': 'age', "
                           "'right_operand': '30.00', 'right_operator': '<='}")
    one_sided = FeatureObjectParser.parse_feature_expr("age > 3")
    assert str(one_sided).startswith("{'left_operand': None, 'left_operator': None")


@pytest.mark.parametrize("entries, expected", [
    ([("a", 0.5), ("b", -1.5)], [("a", 0.25), ("b", -0.75)]),
    ([], []),
    ([("a", 0.0), ("b", 0.0)], [("a", 0.0), ("b", 0.0)]),  # nothing to share out: zeros, not NaN
])
def test_normalize_feature_weights(entries, expected):
    original = list(entries)
    result = FeatureObjectParser.normalize_feature_weights(entries)
    assert result == expected and entries == original
    assert not any(math.isnan(w) for _, w in result)
