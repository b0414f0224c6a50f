"""LimeTabularResponse on hand-made lime explanations."""
from types import SimpleNamespace

import pytest
from orvanta.common.utils.constants import ProblemType
from orvanta.metrics.explainability.explainers.lime.gridsurrogate import LimeTabularResponse

NO_INSIGHT = ("Local explanation could not be generated. An attempt to learn the model behavior around the "
              "transaction did not provide any meaningful insights.")


class FakeExplanation:
    """The parts of lime's explanation object that the response reads."""

    def __init__(self, by_label, scaled_row=(1.0, 1.0, 1.0)):
        self.by_label = by_label
        self.domain_mapper = SimpleNamespace(scaled_row=list(scaled_row))

    def as_list(self, label=1):
        return list(self.by_label[label])

    def available_labels(self):
        return list(self.by_label)


ENTRIES = [("age > 46.54", 0.6), ("city=a", -0.3), ("income <= 34.20", 0.1)]


def response(by_label=None, problem_type=ProblemType.BINARY, prediction="yes", probability=(0.2, 0.8),
             possible=("no", "yes"), label_map=None, labels=(1,), discretize=True, scaled_row=(1.0, 1.0, 1.0)):
    return LimeTabularResponse(
        lime_explanation=FakeExplanation(by_label or {1: ENTRIES}, scaled_row), problem_type=problem_type,
        features=["age", "income", "city"], categorical_features=["city"], numeric_features=["age", "income"],
        prediction=prediction, possible_predictions=list(possible), label_map=dict(label_map or {}),
        discretize_continuous=discretize, probability=None if probability is None else list(probability),
        labels=None if labels is None else list(labels))


def test_binary_response_entries():
    result = response()
    first, others = result.predictions
    assert (first.value, first.probability) == ("yes", 0.8)
    assert [(f.feature_name, f.weight, f.raw_weight) for f in first.explanation_features] == [
        ("age", pytest.approx(0.6), 0.6), ("city", pytest.approx(-0.3), -0.3), ("income", pytest.approx(0.1), 0.1)]
    assert first.explanation_features[1].feature_value == "a"
    assert (others.value, others.explanation_features, others.probability) == ("no", None, pytest.approx(0.2))


@pytest.mark.parametrize("problem_type, prediction, possible, others", [
    (ProblemType.BINARY, "maybe", ("no", "yes"), "Others"),
    (ProblemType.BINARY, "yes", ("yes",), "Others"),
    (ProblemType.MULTICLASS, "yes", ("no", "yes"), "Others"),
    (ProblemType.BINARY, 1, (0, 1), "0")])
def test_others_label(problem_type, prediction, possible, others):
    assert response(problem_type=problem_type, prediction=prediction, possible=possible).predictions[1].value == others


def test_regression_has_one_entry_without_probability():
    result = response(problem_type=ProblemType.REGRESSION, prediction=12.5, probability=None, labels=None)
    assert len(result.predictions) == 1
    assert (result.predictions[0].value, result.predictions[0].probability) == ("12.5", None)


def test_missing_prediction_takes_the_largest_probability_index():
    result = response(prediction=None, probability=(0.2, 0.5, 0.3), possible=())
    assert result.predictions[0].value == "1"


@pytest.mark.parametrize("label_map, used", [({"yes": 0}, 0), ({}, 2)])
def test_tied_labels_choose_through_the_label_map(label_map, used):
    by_label = {2: [("age > 1", 0.2)], 0: [("age > 0", 0.5)]}
    result = response(by_label=by_label, labels=(0, 2), label_map=label_map)
    assert result.raw_features == by_label[used]


def test_unexplained_label_and_meaningless_weights_raise():
    with pytest.raises(Exception) as caught:
        response(labels=(5,))
    assert str(caught.value) == "Could not find explanation for the label 5"
    for entries in ([], [("age > 1", 0.0), ("city=a", 0.0)]):
        with pytest.raises(Exception) as caught:
            response(by_label={1: entries})
        assert str(caught.value) == NO_INSIGHT


def test_undiscretised_weights_scale_by_the_row_and_resort():
    entries = [("age", 0.5), ("city=a", -0.4), ("income", 0.3)]
    result = response(by_label={1: entries}, discretize=False, scaled_row=(0.5, -2.0, 1.0))
    assert result.weighted_features == [("income", pytest.approx(-0.6)), ("city=a", -0.4), ("age", 0.25)]
    features = result.predictions[0].explanation_features
    assert [(f.feature_name, f.raw_weight) for f in features] == [("income", 0.3), ("city", -0.4), ("age", 0.5)]
    assert not hasattr(features[0], "feature_range") and features[1].feature_value == "a"


@pytest.mark.parametrize("weights, scaled_row, order", [
    ((0.5, -0.5, 0.5), (1.0, 1.0, 1.0), ["age", "city", "income"]),        # equal sizes keep lime's order
    ((0.5, -0.25, 0.1), (0.1, 3.0, 1.0), ["income", "city", "age"]),       # age 0.05, income 0.3
    ((1, -2, 3), (1.0, 1.0, 1.0), ["income", "city", "age"]),              # whole-number weights
    ((0.5, -0.5, float("nan")), (1.0, 1.0, 1.0), ["age", "city", "income"]),
])
def test_undiscretised_entries_order_by_size(weights, scaled_row, order):
    entries = [("age", weights[0]), ("city=a", weights[1]), ("income", weights[2])]
    result = response(by_label={1: entries}, discretize=False, scaled_row=scaled_row)
    assert [f.feature_name for f in result.predictions[0].explanation_features] == order


@pytest.mark.parametrize("weights, dominate", [
    ((-0.75, 0.25, 0.25), True), ((-0.5, 0.25, 0.25), False), ((-0.5, 0.0, 0.5), False), ((-0.1, 0.0, 0.0), True)])
def test_negative_weights_dominate(weights, dominate):
    entries = [(name, w) for name, w in zip(["age > 1", "city=a", "income > 2"], weights)]
    assert response(by_label={1: entries}).negative_weights_dominate() is dominate


@pytest.mark.parametrize("expression, name, value", [
    (" city = a", "city", " a"),        # blanks around the name
    ("city=", "city", ""),
    ("city\u00a0=b=c", "city", "b=c"),  # any white space the text form strips; the value keeps its own "="
])
def test_an_expression_naming_a_categorical_feature_gives_its_value(expression, name, value):
    entries = [(expression, 0.5), ("age <= 3", 0.25), ("income > 2", 0.25)]
    features = response(by_label={1: entries}).predictions[0].explanation_features
    assert (features[0].feature_name, features[0].feature_value) == (name, value)
    # A discretised numeric feature's comparison is cut at its "=" and is no category: it gets a range.
    assert features[1].feature_name == "age" and not hasattr(features[1], "feature_value")
